#!/usr/bin/env bash
# Runs a test program on a private X server (Xvfb) with a window manager (openbox) and a private
# D-Bus session, with the XDG folders in a temporary folder. Listing the tests needs none of it.
set -uo pipefail
for a in "$@"; do
  if [ "$a" = "--gtest_list_tests" ]; then exec "$@"; fi
done
tmp=$(mktemp -d /tmp/pelmar-headless.XXXXXX)
export XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/run
export NO_AT_BRIDGE=1 GTK_A11Y=none PELMAR_HEADLESS=1
mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Xvfb chooses a free display itself and tells which.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 1 300); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
if [ ! -s "$tmp/display" ]; then
  echo "Xvfb did not start"; cat "$tmp/xvfb.log"; kill "$xvfb" 2>/dev/null; rm -rf "$tmp"; exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$tmp/display")"

# The window manager can take long to come up on a loaded machine; the tests that need it wait
# for it themselves as well. One that ended at start says why in its log.
export PELMAR_HEADLESS_WM_LOG=$tmp/openbox.log
dbus-run-session -- bash -c '
  openbox --sm-disable >"$PELMAR_HEADLESS_WM_LOG" 2>&1 &
  wm=$!
  for _ in $(seq 1 1200); do
    wmctrl -m >/dev/null 2>&1 && break
    if ! kill -0 "$wm" 2>/dev/null; then
      echo "openbox ended before it managed the display:"; cat "$PELMAR_HEADLESS_WM_LOG"; break
    fi
    sleep 0.1
  done
  "$@"
  status=$?
  kill "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
  exit $status
' headless "$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$tmp"
exit $status
