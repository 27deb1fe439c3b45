#!/usr/bin/env bash
# Runs the hashing and zstd benchmarks, then times the command-line tools on the same files.
#   bench/compare.sh            (after ./build.sh --release)
# Files live in $ZM_BENCH_DIR (default /tmp/zm-bench), made by the benchmarks on first run.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
dir="${ZM_BENCH_DIR:-/tmp/zm-bench}"
runs="${RUNS:-5}"

build-release/bench/hashing_bench --benchmark_filter='BM_Sha256File/'
build-release/bench/zstd_bench

# Best wall time of $runs runs of a command, in seconds.
best() {
  local best="" t
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

t=$(best openssl dgst -sha256 "$dir/hash-1g.bin")
echo "openssl dgst -sha256 hash-1g.bin: best of $runs ${t} s ($(echo "scale=3; 1.073741824 / $t" | bc) GB/s)"
t=$(best zstd -q -d -c "$dir/object-1g.bin.zst")
echo "zstd -d -c object-1g.bin.zst > /dev/null: best of $runs ${t} s ($(echo "scale=3; 1.073741824 / $t" | bc) GB/s)"
