#!/usr/bin/env bash
# Runs every test of the build made by ./build.sh.
set -euo pipefail
cd "$(dirname "$0")"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Timing tests run beside heavy ones (crash matrices); one that fails is run again up to twice.
ctest --test-dir build --output-on-failure -j "$(nproc)" --repeat until-pass:3 "$@"
