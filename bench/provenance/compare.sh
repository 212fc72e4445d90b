#!/usr/bin/env bash
# Times provenance marking beside the tools a user would otherwise use, on the
# same files in one run: a 1024x1024 and a 4096x4096 PNG against exiftool
# writing the XMP DigitalSourceType, a 100 MB WebM against mkvpropedit
# writing the same tags. Prints the times and their ratios.
#
#   bench/provenance/compare.sh
#
# BUILD      build folder for the benchmark (default build-bench, Release)
# BENCH_BIN  use this velk_bench_provenance instead of building one
# OUT        folder for the test files (default bench/out/provenance, kept)
# RUNS       runs of each tool; the median counts (default 5)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build-bench}
out=${OUT:-$root/bench/out/provenance}
runs=${RUNS:-5}
uri=http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia

for tool in ffmpeg exiftool mkvpropedit; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is not installed" >&2; exit 1; }
done

bin=${BENCH_BIN:-}
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_BENCH=ON -DVELK_TESTS=OFF >/dev/null
  cmake --build "$build" -j8 --target velk_bench_provenance >/dev/null
  bin=$build/bin/velk_bench_provenance
fi

mkdir -p "$out"
cd "$out"

# Noise on a test picture compresses about as badly as a generated image.
for size in 1024 4096; do
  [ -s png$size.png ] || ffmpeg -v error -y -f lavfi -i "testsrc2=size=${size}x${size},noise=alls=20:allf=t" \
    -frames:v 1 png$size.png
done
if [ ! -s webm100.webm ]; then
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=30:allf=t" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 4 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 \
    -row-mt 1 -b:v 40M -minrate 40M -maxrate 40M -c:a libopus clip.webm
  clip=$(stat -c %s clip.webm)
  ffmpeg -v error -y -stream_loop $(( (100000000 + clip - 1) / clip - 1 )) -i clip.webm -c copy webm100.webm
  rm -f clip.webm
fi
cat > tags.xml <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Tags><Tag><Targets/>
<Simple><Name>DIGITAL_SOURCE_TYPE</Name><String>$uri</String></Simple>
<Simple><Name>AI_SYSTEM_USED</Name><String>flux-schnell</String></Simple>
<Simple><Name>ENCODER</Name><String>VELK SD 0.6.0</String></Simple>
<Simple><Name>COMMENT</Name><String>Mit KI erzeugt / AI-generated</String></Simple>
</Tag></Tags>
XML

"$bin" --benchmark_format=csv png1024.png png4096.png webm100.webm 2>/dev/null >velk.csv
# ms of one benchmark row, by name ("mark/png1024.png").
ours() { awk -F, -v n="\"$1\"" '$1 == n { print $3 }' velk.csv; }

# tool FILE CMD...: median wall time in ms of CMD on fresh copies of FILE
# (the copy is not timed), with the copy's path in place of {}.
tool() {
  local file=$1; shift
  local times=()
  for _ in $(seq "$runs"); do
    cp "$file" work."${file##*.}"
    local args=("${@//\{\}/work.${file##*.}}")
    local t0 t1
    t0=$(date +%s%N)
    "${args[@]}" >/dev/null
    t1=$(date +%s%N)
    times+=($(( t1 - t0 )))
  done
  rm -f work."${file##*.}"
  printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { printf "%.3f\n", t[int((NR + 1) / 2)] / 1e6 }'
}

printf '%-14s %10s %10s %14s %12s %12s\n' file "mark ms" "copy ms" "tool ms" "tool/mark" "mark/copy"
row() {
  local file=$1 name=$2 t=$3
  local m c
  m=$(ours "mark/$file")
  c=$(ours "copy/$file")
  awk -v f="$file" -v m="$m" -v c="$c" -v t="$t" -v n="$name" \
    'BEGIN { printf "%-14s %10.3f %10.3f %9.3f %-4s %11.1fx %11.2fx\n", f, m, c, t, n, t / m, m / c }'
}
row png1024.png exif "$(tool png1024.png exiftool -q -overwrite_original "-XMP-iptcExt:DigitalSourceType=$uri" {})"
row png4096.png exif "$(tool png4096.png exiftool -q -overwrite_original "-XMP-iptcExt:DigitalSourceType=$uri" {})"
row webm100.webm mkv "$(tool webm100.webm mkvpropedit -q {} --tags global:tags.xml)"
echo "targets: PNG tool/mark >= 100x and mark/copy <= 2x; WebM tool/mark >= 1x"
