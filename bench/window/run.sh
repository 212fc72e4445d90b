#!/usr/bin/env bash
# The control panel's figures side by side in one run: the window (first
# paint, idle memory, bridge round trip; velk_bench_window) and the page
# (bundle size, the live log under 1,000 engine lines a second; page/run.mjs).
# Usage: bench/window/run.sh [build folder, default build-bench]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
echo "machine load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/velk_bench_window" -program "$build/bin/velksd-gui"
echo "machine load between: $(cut -d' ' -f1-3 /proc/loadavg)"
VELKSD_BIN="$build/bin" node "$root/bench/page/run.mjs"
echo "machine load after: $(cut -d' ' -f1-3 /proc/loadavg)"
