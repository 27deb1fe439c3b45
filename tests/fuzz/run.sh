#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer into build-fuzz/ and runs each one for a fixed
# time, two at a time, from the generated seeds, the checked-in seeds and the regression inputs.
# Fails when a target crashes (its input is kept under build-fuzz/crashes/<target>/) and prints
# the executions of every target.
#   tests/fuzz/run.sh                  every target
#   tests/fuzz/run.sh zstd pack        only these
#   tests/fuzz/run.sh --build-only     build the targets, run none (what ./build.sh does)
#   ZM_FUZZ_SECONDS=300 tests/fuzz/run.sh   longer runs (default 2.5 s per core, 10 s to 20 s)
#   ZM_FUZZ_JOBS=4 tests/fuzz/run.sh        more targets at once (default: half the cores, at least 2)
set -euo pipefail
cd "$(dirname "$0")/../.."
cores=$(nproc)
default_seconds=$((cores * 5 / 2))
[ "$default_seconds" -ge 10 ] || default_seconds=10
[ "$default_seconds" -le 20 ] || default_seconds=20
default_jobs=$((cores / 2))
[ "$default_jobs" -ge 2 ] || default_jobs=2
seconds="${ZM_FUZZ_SECONDS:-$default_seconds}"
jobs="${ZM_FUZZ_JOBS:-$default_jobs}"

. tools/packages.sh
tools/install-packages.sh "${ZM_FUZZ_PACKAGES[@]}"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Every file compiled alone (no batches), unlike build/: a file that compiles only because a
# batch before it included a header for it fails here, and so in CI.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  -DZM_FUZZ=ON -DZM_UNITY_BUILD=OFF -DZM_BUILD_TESTS=OFF -DZM_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz
[ "${1:-}" != "--build-only" ] || exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for file in tests/fuzz/*_fuzz.cpp; do
    name="$(basename "$file" _fuzz.cpp)"
    targets+=("$name")
  done
fi

run_one() {
  local target="$1"
  local corpus="build-fuzz/corpus/$target" crashes="build-fuzz/crashes/$target"
  mkdir -p "$corpus" "$crashes" build-fuzz/logs
  local inputs=("$corpus" "build-fuzz/seeds/$target")
  for extra in "tests/fuzz/seeds/$target" "tests/fuzz/regressions/$target"; do
    [ -d "$extra" ] && inputs+=("$extra")
  done
  local options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
    -artifact_prefix="$crashes/")
  case "$target" in
    format_read | validate | launcher_settings) options+=(-dict=tests/fuzz/json.dict) ;;
  esac
  if "build-fuzz/tests/fuzz/fuzz_$target" "${options[@]}" "${inputs[@]}" >"build-fuzz/logs/$target.log" 2>&1; then
    echo "ok" >"build-fuzz/logs/$target.result"
  else
    echo "FAILED" >"build-fuzz/logs/$target.result"
  fi
}

# The pack and archive targets write a small tree per input: memory is several times faster
# than the disk for that.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

running=0
for target in "${targets[@]}"; do
  [ -x "build-fuzz/tests/fuzz/fuzz_$target" ] || { echo "no fuzz target $target"; exit 1; }
  rm -f "build-fuzz/logs/$target.result"
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-20s %-8s %s\n' target result executions
for target in "${targets[@]}"; do
  result="$(cat "build-fuzz/logs/$target.result" 2>/dev/null || echo FAILED)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/logs/$target.log" | tail -1)"
  printf '%-20s %-8s %s\n' "$target" "$result" "${runs:-?}"
  if [ "$result" != ok ]; then
    failed=1
    echo "---- build-fuzz/logs/$target.log (end)"
    tail -40 "build-fuzz/logs/$target.log"
    echo "---- inputs kept in build-fuzz/crashes/$target/"
  fi
done
exit "$failed"
