#!/usr/bin/env bash
# Runs every test of the builds made by ./build.sh: the sanitizer build's, then each fuzz target
# for a short time (tests/fuzz/run.sh), then the win-x64 build's under wine
# (tools/windows/test.sh). With arguments, only the sanitizer build's ctest runs, with them:
#   ./test.sh -R Journal
set -euo pipefail
cd "$(dirname "$0")"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Timing tests run beside heavy ones (crash matrices); one that fails is run again up to twice.
ctest --test-dir build --output-on-failure -j "$(nproc)" --repeat until-pass:3 "$@"
[ $# -eq 0 ] || exit 0
tests/fuzz/run.sh
tools/windows/test.sh
