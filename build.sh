#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, then builds.
#   ./build.sh            into build/: tests and engine with AddressSanitizer and
#                         UndefinedBehaviorSanitizer; the fuzz targets into build-fuzz/ (clang);
#                         the win-x64 console launcher and its tests into build-win/
#                         (tools/windows/build.sh --no-test)
#   ./build.sh --release  an optimised build into build-release/ (benchmarks, the launcher)
# Each stage prints one line, what it does and its wall time; the package manager's and the
# build's own output go to build-logs/build.log (or $ZM_LOG), whose last lines a failing stage
# shows.
set -euo pipefail
cd "$(dirname "$0")"
. tools/stage.sh
. tools/packages.sh
if [ -z "${ZM_LOG:-}" ]; then
  export ZM_LOG="$PWD/build-logs/build.log"
  mkdir -p build-logs
  : > "$ZM_LOG"
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

if [ "${1:-}" = "--release" ]; then
  quiet_stage packages "installing the Debian packages that are missing" \
    tools/install-packages.sh "${ZM_LINUX_PACKAGES[@]}"
  quiet_stage configure-release "configuring the optimised build in build-release/" \
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_SANITIZE=OFF "${launcher[@]}"
  quiet_stage build-release "building the launcher, the tests and the benchmarks, optimised" \
    cmake --build build-release
  exit 0
fi

# Every package at once: one look-up of the archive's index, one download.
quiet_stage packages "installing the Debian packages that are missing" tools/install-packages.sh --with-sources \
  "${ZM_LINUX_PACKAGES[@]}" "${ZM_FUZZ_PACKAGES[@]}" "${ZM_WINDOWS_PACKAGES[@]}"
# Line tables only (-g1): every sanitizer report still names its files and lines, and the build
# writes far less (CMAKE_CXX_FLAGS_DEBUG=-g gives a debugger the rest). Linked by lld, which
# links each of the ninety sanitized test programs in half the time of the default linker.
quiet_stage configure-linux "configuring build/ with AddressSanitizer and UndefinedBehaviorSanitizer" \
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
  -DZM_SANITIZE=ON -DZM_BUILD_BENCH=OFF "${launcher[@]}"
quiet_stage build-linux "building the launcher, the engine and the tests in build/" cmake --build build
quiet_stage build-fuzz "building the fuzz targets in build-fuzz/" tests/fuzz/run.sh --build-only
quiet_stage build-windows "building the win-x64 console launcher and its tests in build-win/" \
  tools/windows/build.sh --no-test
