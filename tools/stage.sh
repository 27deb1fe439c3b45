# Sourced by build.sh, test.sh, .ci/run and tools/sample-release: runs one named stage of the
# build or the tests and prints its wall time, so that a slow stage shows in every log.
#   stage NAME COMMAND [ARGS...]
#       the command's output as it comes (the tests: a failing test shows its own output); the
#       lines "stage NAME: started" and "stage NAME: N s"
#   quiet_stage NAME WHAT COMMAND [ARGS...]
#       the command's output goes to the log file $ZM_LOG (its path printed once); one line
#       "stage NAME: WHAT ... N s", with a progress figure (packages N of M, objects N of M)
#       while a stage takes longer than a few seconds: rewritten in place on a terminal, else
#       added to the same line every 30 s.
#       A failing stage says so and shows the log's last lines.
# Both pass the command's exit code on.
stage() {
  local name=$1 started=$SECONDS code=0
  shift
  echo "stage $name: started"
  "$@" || code=$?
  if [ $code -eq 0 ]; then
    echo "stage $name: $((SECONDS - started)) s"
  else
    echo "stage $name: failed with code $code after $((SECONDS - started)) s"
  fi
  return $code
}

# The progress of what the log holds from byte $1 on: apt-get's downloads and set-ups, or the
# last "[N/M]" step of ninja.
stage_progress() {
  tail -c "+$(($1 + 1))" "$ZM_LOG" 2>/dev/null | awk '
    # apt-get sets up the upgraded packages as well as the new ones.
    /newly installed/ { total = 0; for (i = 1; i < NF; i++) if ($(i + 1) == "newly" || $(i + 1) == "upgraded,") total += $i }
    /^Get:[0-9]+ / { split($1, got, ":"); fetched = got[2] }
    /^Setting up / { set++ }
    match($0, /^\[[0-9]+\/[0-9]+\]/) { split(substr($0, 2, RLENGTH - 2), step, "/"); done = step[1]; all = step[2] }
    END {
      if (all) printf "objects %d of %d", done, all
      else if (set) printf "packages %d of %d set up", set, total
      else if (fetched) printf "packages %d of %d downloaded", fetched, total
    }'
}

quiet_stage() {
  local name=$1 what=$2 started=$SECONDS code=0 from pid shown=0 progress tty=0 elapsed last=0
  shift 2
  : "${ZM_LOG:=$PWD/build-logs/build.log}"
  export ZM_LOG
  mkdir -p "$(dirname "$ZM_LOG")"
  if [ -z "${ZM_LOG_SHOWN:-}" ]; then
    echo "full output in $ZM_LOG"
    export ZM_LOG_SHOWN=1
  fi
  echo "==== $name: $what ($*)" >> "$ZM_LOG"
  from=$(stat -c %s "$ZM_LOG")
  "$@" >> "$ZM_LOG" 2>&1 < /dev/null &
  pid=$!
  [ -t 1 ] && tty=1
  printf 'stage %s: %s ...' "$name" "$what"
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.2
    elapsed=$((SECONDS - started))
    [ $elapsed -ge 3 ] && [ $elapsed -ne $last ] || continue
    last=$elapsed
    if [ $tty -eq 1 ]; then
      progress="$(stage_progress "$from")"
      printf '\r\033[Kstage %s: %s ... %s%s' "$name" "$what" "${progress:+$progress, }" "$elapsed s"
    elif [ $((elapsed - shown)) -ge 30 ]; then
      # No terminal to rewrite: the figure goes on the same line, so the stage stays one line.
      shown=$elapsed
      progress="$(stage_progress "$from")"
      printf ' %s%s ...' "${progress:+$progress at }" "$elapsed s"
    fi
  done
  wait "$pid" || code=$?
  local outcome="$((SECONDS - started)) s"
  [ $code -eq 0 ] || outcome="failed with code $code after $((SECONDS - started)) s"
  if [ $tty -eq 1 ]; then
    printf '\r\033[Kstage %s: %s ... %s\n' "$name" "$what" "$outcome"
  else
    printf ' %s\n' "$outcome"
  fi
  if [ $code -ne 0 ]; then
    echo "---- the last lines of this stage in $ZM_LOG:"
    tail -c "+$((from + 1))" "$ZM_LOG" | tail -n 40
    echo "----"
  fi
  return $code
}
