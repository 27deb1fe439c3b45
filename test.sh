#!/usr/bin/env bash
# Runs every test of the builds made by ./build.sh: the sanitizer build's, then each fuzz target
# for a short time (tests/fuzz/run.sh), then the win-x64 build's under wine
# (tools/windows/test.sh). With arguments, only the sanitizer build's ctest runs, with them:
#   ./test.sh -R Journal
# Each stage prints its wall time ("stage NAME: N s"). A failed test is not run again.
set -euo pipefail
cd "$(dirname "$0")"
. tools/stage.sh
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# One test more than there are cores: the network and drive tests wait for their servers and
# drivers part of the time, which the extra test fills.
jobs=$(($(nproc) + 1))
if [ $# -gt 0 ]; then
  exec ctest --test-dir build --output-on-failure -j "$jobs" "$@"
fi
stage test-linux ctest --test-dir build --output-on-failure -j "$jobs"
stage test-fuzz tests/fuzz/run.sh
stage test-windows tools/windows/test.sh
