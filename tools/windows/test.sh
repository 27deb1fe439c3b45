#!/usr/bin/env bash
# Runs the win-x64 tests of build-win/ (made by tools/windows/build.sh) under wine, less the
# cases that wine cannot run (tools/windows/wine-gaps.txt, each with its reason).
#   tools/windows/test.sh [CTEST ARGUMENTS...]     e.g. tools/windows/test.sh -R hashing
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(pwd)/build-win
[ -f "$build/CTestTestfile.cmake" ] || { echo "no win-x64 build in $build: run tools/windows/build.sh" >&2; exit 1; }

# The tests share one wineserver, which would otherwise stay up for ten minutes after them.
trap 'tools/windows/wine-run --root="$build/wine" --stop; tools/windows/wine-run --root="$build/wine-window" --stop' EXIT
gaps=$(grep -v -e '^#' -e '^$' tools/windows/wine-gaps.txt | paste -sd'|')
# Twice as many tests as cores: a test under wine spends about half its time waiting for the
# wineserver, and with one test per core the cores stood idle that long.
ctest --test-dir "$build" --output-on-failure -j "$(($(nproc) * 2))" -E "^(${gaps})\$" "$@"
