#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, then builds.
#   ./build.sh            into build/: tests and engine with AddressSanitizer and
#                         UndefinedBehaviorSanitizer; the fuzz targets into build-fuzz/ (clang);
#                         the win-x64 console launcher and its tests into build-win/
#                         (tools/windows/build.sh --no-test)
#   ./build.sh --release  an optimised build into build-release/ (benchmarks, the launcher)
# Each stage prints its wall time ("stage NAME: N s").
set -euo pipefail
cd "$(dirname "$0")"
. tools/stage.sh
. tools/packages.sh

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

if [ "${1:-}" = "--release" ]; then
  stage packages tools/install-packages.sh "${ZM_LINUX_PACKAGES[@]}"
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_SANITIZE=OFF "${launcher[@]}"
  stage build-release cmake --build build-release
  exit 0
fi

# Every package at once: one look-up of the archive's index, one download.
stage packages tools/install-packages.sh --with-sources \
  "${ZM_LINUX_PACKAGES[@]}" "${ZM_FUZZ_PACKAGES[@]}" "${ZM_WINDOWS_PACKAGES[@]}"
# Line tables only (-g1): every sanitizer report still names its files and lines, and the build
# writes far less (CMAKE_CXX_FLAGS_DEBUG=-g gives a debugger the rest).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DZM_SANITIZE=ON -DZM_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
stage build-linux cmake --build build
stage build-fuzz tests/fuzz/run.sh --build-only
stage build-windows tools/windows/build.sh --no-test
