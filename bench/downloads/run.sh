#!/usr/bin/env bash
# Times a verified download of a large body from a loopback server beside
# `curl -o` of the same body and `sha256sum` of the written file, in one run,
# and prints the ratios: the console downloader, and the control panel's
# StartDownload with the progress events it sends the page. The server runs
# in a process of its own, so each downloader's peak memory is its own.
#
#   bench/downloads/run.sh [BUILD_DIR]      SIZE=bytes (default 2 GiB), ROUNDS=n (default 3)
#
# velksd's times include the fsync before the rename; curl's has none.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
size=${SIZE:-$((2 * 1024 * 1024 * 1024))}
rounds=${ROUNDS:-3}
out=$root/bench/out/downloads
bin=$build/bench/downloads/velk_bench_downloads
panel=$build/bench/downloads/velk_bench_panel_downloads

# g++ 12 at -O2 reports a false -Wrestrict on std::string concatenation.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_BENCH=ON -DVELK_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
cmake --build "$build" -j6 --target velk_bench_downloads velk_bench_panel_downloads >"$build/bench-build.log" 2>&1 ||
  { cat "$build/bench-build.log" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
need_kb=$(( (size / 1024) * 3 * rounds + 1048576 ))
avail_kb=$(df -Pk "$out" | awk 'NR == 2 { print $4 }')
if (( avail_kb < need_kb )); then
  echo "not enough free disk in $out: need $((need_kb / 1048576)) GiB" >&2
  exit 1
fi
mkfifo "$out/ctl"
"$bin" serve "$size" <"$out/ctl" >"$out/server.txt" &
server=$!
exec 3>"$out/ctl"  # the server runs while this stays open
cleanup() {
  exec 3>&- || true
  wait "$server" 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT
for _ in $(seq 1 600); do
  grep -q '^port ' "$out/server.txt" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^port /{print $2}' "$out/server.txt")
url="http://127.0.0.1:$port/file"

now() { date +%s.%N; }
mbps() { awk -v b="$size" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1048576 }'; }

ours_all=() panel_all=() curl_all=() curlsync_all=() sha_all=() peak_ours=0 peak_panel=0 peak_curl=0
events_all=() rate_max=0 gap_min=
run_ours() {
  local line
  line=$("$bin" fetch "$url" "$out" "ours-$r.bin")
  ours=$(awk '{print $2}' <<<"$line")
  rss=$(awk '{print $6}' <<<"$line")
}
run_panel() {
  local line
  line=$("$panel" "$url" "$out/panel-$r" "panel.bin")
  panel_s=$(awk '{print $2}' <<<"$line")
  panel_rss=$(awk '{print $6}' <<<"$line")
  events=$(awk '{print $8}' <<<"$line")
  rate=$(awk '{print $10}' <<<"$line")
  gap=$(awk '{print $12}' <<<"$line")
}
run_curl() {
  local t0 t1
  t0=$(now)
  /usr/bin/time -f '%M' -o "$out/curl.rss" curl -s --noproxy '*' -o "$out/curl-$r.bin" "$url"
  t1=$(now)
  sync "$out/curl-$r.bin"  # what the downloader does before its rename
  t2=$(now)
  curl_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  curlsync_s=$(awk -v a="$t0" -v b="$t2" 'BEGIN { printf "%.3f", b - a }')
  curl_rss=$(cat "$out/curl.rss")
}
printf '%-6s %10s %10s %10s %12s %10s %8s\n' round velksd panel curl curl+sync sha256sum events
# Every round writes files of its own and nothing is deleted before the end:
# the discards of a deleted file of gigabytes would keep the disk busy
# during the next round.
runs=(run_ours run_panel run_curl)
for r in $(seq 1 "$rounds"); do
  # Rotate who goes first, so that none always meets the others' dirty
  # pages.
  for i in 0 1 2; do
    sync
    ${runs[$(( (i + r) % 3 ))]}
  done

  t0=$(now)
  sum=$(sha256sum "$out/curl-$r.bin" | awk '{print $1}')
  t1=$(now)
  sha_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  cmp -s "$out/ours-$r.bin" "$out/curl-$r.bin" || { echo "the two downloads differ" >&2; exit 1; }
  cmp -s "$out/panel-$r/models/panel.bin" "$out/curl-$r.bin" || { echo "the panel's download differs" >&2; exit 1; }

  printf '%-6s %9ss %9ss %9ss %11ss %9ss %8s\n' "$r" "$ours" "$panel_s" "$curl_s" "$curlsync_s" "$sha_s" "$events"
  ours_all+=("$ours") panel_all+=("$panel_s") curl_all+=("$curl_s") curlsync_all+=("$curlsync_s") sha_all+=("$sha_s")
  events_all+=("$events")
  (( rss > peak_ours )) && peak_ours=$rss
  (( panel_rss > peak_panel )) && peak_panel=$panel_rss
  (( curl_rss > peak_curl )) && peak_curl=$curl_rss
  rate_max=$(awk -v a="$rate_max" -v b="$rate" 'BEGIN { print (b > a ? b : a) }')
  gap_min=$(awk -v a="${gap_min:-$gap}" -v b="$gap" 'BEGIN { print (b < a ? b : a) }')
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
best_ours=$(best "${ours_all[@]}") best_panel=$(best "${panel_all[@]}") best_curl=$(best "${curl_all[@]}")
best_sha=$(best "${sha_all[@]}") best_curlsync=$(best "${curlsync_all[@]}")
med_ours=$(median "${ours_all[@]}") med_panel=$(median "${panel_all[@]}") med_curl=$(median "${curl_all[@]}")

echo
echo "body: $size bytes, sha256 $sum; best of $rounds rounds (median in brackets)"
echo "velksd download + verify: ${best_ours}s ($(mbps "$best_ours") MiB/s) [${med_ours}s], peak memory $((peak_ours / 1024)) MiB"
echo "panel StartDownload:      ${best_panel}s ($(mbps "$best_panel") MiB/s) [${med_panel}s], peak memory $((peak_panel / 1024)) MiB, progress events ${events_all[*]}"
echo "                          at most $rate_max in one second, the final one included; shortest gap before the final one ${gap_min} ms"
echo "curl -o:                  ${best_curl}s ($(mbps "$best_curl") MiB/s) [${med_curl}s], peak memory $((peak_curl / 1024)) MiB"
echo "curl -o, then sync:       ${best_curlsync}s ($(mbps "$best_curlsync") MiB/s)"
echo "sha256sum of the file:    ${best_sha}s"
awk -v o="$best_ours" -v p="$best_panel" -v c="$best_curl" -v s="$best_sha" -v mo="$med_ours" -v mp="$med_panel" \
  -v mc="$med_curl" 'BEGIN {
  printf "throughput velksd / curl -o:               %.2fx [median %.2fx] (target >= 0.90x)\n", c / o, mc / mo
  printf "throughput panel / curl -o:                %.2fx [median %.2fx] (target >= 0.90x)\n", c / p, mc / mp
  printf "throughput velksd / (curl -o + sha256sum): %.2fx\n", (c + s) / o
}'
awk -v o="$best_ours" -v p="$best_panel" -v c="$best_curlsync" 'BEGIN {
  printf "throughput velksd / (curl -o + sync):      %.2fx\n", c / o
  printf "throughput panel / (curl -o + sync):       %.2fx\n", c / p
}'
awk -v p="$peak_ours" 'BEGIN { printf "velksd peak memory under 32 MiB: %s\n", (p < 32 * 1024 ? "yes" : "NO") }'
awk -v p="$peak_panel" 'BEGIN { printf "panel peak memory under 64 MiB: %s\n", (p < 64 * 1024 ? "yes" : "NO") }'
awk -v g="$gap_min" 'BEGIN { printf "panel progress events at most 4 a second (gaps of 250 ms and more): %s\n", (g >= 250 ? "yes" : "NO") }'
