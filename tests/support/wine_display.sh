#!/usr/bin/env bash
# An X display for the win-x64 window tests under wine, started by CTest around them (the test
# programs under wine cannot start Linux programs themselves).
#
#   wine_display.sh start DIR WINE_ROOT   starts Xvfb, writes its display name to DIR/display and
#                                         stops the wineserver of WINE_ROOT, so that the next
#                                         program's desktop opens on this display
#   wine_display.sh stop DIR WINE_ROOT    stops that wineserver and Xvfb
#
# It also starts the HTTPS server of https_server.sh in DIR/https, for the launcher's saved
# address in the window's tests (CTest passes one fixture list to the tests it discovers).
set -euo pipefail

action=${1:-}
dir=${2:-}
wine_root=${3:-}
[ -n "$dir" ] && [ -n "$wine_root" ] && { [ "$action" = start ] || [ "$action" = stop ]; } ||
  { echo "usage: wine_display.sh start|stop DIR WINE_ROOT" >&2; exit 2; }
here=$(cd "$(dirname "$0")/../.." && pwd)

stop() {
  "$here/tools/windows/wine-run" --root="$wine_root" --stop
  bash "$here/tests/support/https_server.sh" stop "$dir/https"
  if [ -f "$dir/xvfb.pid" ]; then
    kill "$(cat "$dir/xvfb.pid")" 2>/dev/null || true
    rm -f "$dir/xvfb.pid"
  fi
  rm -f "$dir/display"
}

stop
[ "$action" = stop ] && exit 0

command -v Xvfb >/dev/null || { echo "wine_display.sh: Xvfb is not installed" >&2; exit 1; }
mkdir -p "$dir"
# Xvfb picks a free display itself and writes its number to descriptor 3 once it listens. Its
# standard streams go to a log, so that CTest, which reads this script's, does not wait for it.
rm -f "$dir/display.new"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$dir/display.new" \
  </dev/null >"$dir/xvfb.log" 2>&1 &
echo $! >"$dir/xvfb.pid"
for _ in $(seq 200); do
  [ -s "$dir/display.new" ] && break
  kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null || break
  sleep 0.05
done
[ -s "$dir/display.new" ] || { echo "wine_display.sh: Xvfb did not start: $(cat "$dir/xvfb.log")" >&2; exit 1; }
echo ":$(tr -d '[:space:]' <"$dir/display.new")" >"$dir/display"
rm -f "$dir/display.new"
bash "$here/tests/support/https_server.sh" start "$dir/https"
