#!/usr/bin/env bash
# Runs a test suite again and again on an overloaded machine and names every test that failed,
# with how often: a test that passes only on an idle machine fails here sooner or later.
#   tools/stress-tests.sh [RUNS] [CTEST ARGUMENTS...]            the sanitizer build (build/)
#   tools/stress-tests.sh --windows [RUNS] [CTEST ARGUMENTS...]  the win-x64 build under wine
# RUNS defaults to 5. Each run is `ctest -j16` (ZM_STRESS_JOBS) with stress-ng beside it:
# --cpu on every core (ZM_STRESS_CPU) and --io 2, at the lowest priority, so that the tests
# wait for the processor and the disk. Other builds: ZM_STRESS_BUILD=build-release. Each run's
# output stays in <build>/stress/run-N.log. The code is 0 when no test failed.
# Run `nice -n 10 tools/stress-tests.sh` on a machine that others use.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/packages.sh

windows=0
if [ "${1:-}" = "--windows" ]; then
  windows=1
  shift
fi
runs=5
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  runs=$1
  shift
fi
jobs=${ZM_STRESS_JOBS:-16}
cpu=${ZM_STRESS_CPU:-$(nproc)}
if [ $windows -eq 1 ]; then
  build=$(pwd)/build-win
  suite=(tools/windows/test.sh)
else
  build=$(pwd)/${ZM_STRESS_BUILD:-build}
  suite=(ctest --test-dir "$build" --output-on-failure)
fi
[ -f "$build/CTestTestfile.cmake" ] || { echo "no build in $build" >&2; exit 1; }
command -v stress-ng >/dev/null || tools/install-packages.sh "${ZM_STRESS_PACKAGES[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
logs=$build/stress
mkdir -p "$logs"
load=""
trap '[ -z "$load" ] || kill "$load" 2>/dev/null || true' EXIT

declare -A failures=()
failed_runs=0
for ((run = 1; run <= runs; run++)); do
  nice -n 19 stress-ng --cpu "$cpu" --io 2 --quiet &
  load=$!
  log=$logs/run-$run.log
  started=$SECONDS
  code=0
  "${suite[@]}" -j "$jobs" "$@" >"$log" 2>&1 || code=$?
  kill "$load" 2>/dev/null || true
  wait "$load" 2>/dev/null || true
  load=""
  # ctest's closing list: "  12 - Suite.Case (Failed)", "(Timeout)"...; a parameterised case
  # also names its parameter ("  # GetParam() = ..."), which is left out.
  names=$(sed -n '/The following tests FAILED:/,$p' "$log" |
    sed -n 's/^[[:space:]]*[0-9]\+ - \(.*\) ([^()]*)$/\1/p' | sed 's/[[:space:]]*# GetParam() = .*//')
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (code $code)")
  echo "run $run/$runs: $summary, $((SECONDS - started)) s"
  if [ "$code" -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    [ -n "$names" ] || names="(no test named: see $log)"
  fi
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    echo "  failed: $name"
    failures[$name]=$((${failures[$name]:-0} + 1))
  done <<<"$names"
done

echo "$runs runs, $failed_runs with a failure; logs in $logs"
for name in "${!failures[@]}"; do
  echo "${failures[$name]} $name"
done | sort -k1,1nr -k2 | sed 's/^\([0-9]*\) \(.*\)$/  \2: failed in \1 of '"$runs"' runs/'
[ "$failed_runs" -eq 0 ]
