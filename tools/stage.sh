# Sourced by build.sh, test.sh and .ci/run: runs one named stage of the build or the tests and
# prints its wall time, so that a slow stage shows in every log.
#   stage NAME COMMAND [ARGS...]
# The line reads "stage NAME: N s" on success; a failing stage says so and passes its code on.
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
