#!/usr/bin/env bash
# The win-x64 console launcher and its tests: builds the static dependencies (once), cross
# builds into build-win/ and runs the tests under wine.
#
#   tools/windows/build.sh            dependencies, build, tests
#   tools/windows/build.sh --no-test  dependencies and build only
#   extra arguments after -- go to ctest, e.g. tools/windows/build.sh -- -R hashing
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

run_tests=1
ctest_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --no-test) run_tests=0 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

deps=${ZM_WIN_DEPS_PREFIX:-$repo/build-win-deps}
build=$repo/build-win

# The packages (cross compilers, wine, GoogleTest's sources, nginx for the HTTPS tests) come
# with the dependencies' script.
tools/windows/build-deps.sh "$deps"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# With assertions but without debug information (nothing reads it under wine), and at -Og:
# unoptimised objects hold every inline function in a section of its own, and MinGW's linker
# takes about 19 s to link a test program from them on one core, 2 s from these.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-Og -DCMAKE_C_FLAGS_DEBUG=-Og \
  -DZM_BUILD_BENCH=OFF -DZM_WIN_DEPS_PREFIX="$deps" "${launcher[@]}"
# The wineserver started by test discovery during the build serves the tests too; it ends
# when this script does, and so does the one of the window tests' own prefix.
trap 'tools/windows/wine-run --root="$build/wine" --stop; tools/windows/wine-run --root="$build/wine-window" --stop' EXIT
cmake --build "$build"
echo "built $build/src/launcher/ZelvoMarun.exe"

if [ $run_tests -eq 1 ]; then
  tools/windows/test.sh "${ctest_args[@]}"
fi
