#!/usr/bin/env bash
# The desktop program in a real window under Xvfb: size, background, menu accelerator,
# second launch and a clean stop. Usage: window_test.sh <lumvexdb_desktop>
set -uo pipefail
bin=$1
work=$(mktemp -d)
export HOME=$work/home XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/share
export LUMVEXDB_DATA_DIR=$work/data LUMVEXDB_LOG=debug NO_COLOR=1
mkdir -p "$HOME" "$XDG_DATA_HOME/keyrings"
eval "$(printf '\n' | gnome-keyring-daemon --unlock --daemonize --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL
out=$work/out.log
fail() { echo "FAIL: $*"; echo "--- program output"; tail -40 "$out" || true; exit 1; }
cleanup() { [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

"$bin" >"$out" 2>&1 &
pid=$!
wid=""
for _ in $(seq 1 100); do
  wid=$(xdotool search --onlyvisible --name '^LumvexDB$' 2>/dev/null | head -1 || true)
  [ -n "$wid" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program exited early"
  sleep 0.1
done
[ -n "$wid" ] || fail "no visible window named LumvexDB"
grep -q "LumvexDB desktop server ready" "$out" || fail "no server-ready line"
# The page itself asks for the window once its first screen is up, not the shell's fall-back timer.
for _ in $(seq 1 50); do grep -q "Window shown: the page is ready" "$out" && break; sleep 0.1; done
grep -q "Window shown: the page is ready" "$out" || fail "the page never asked the shell to show the window"

geometry=$(xwininfo -id "$wid")
echo "$geometry" | grep -q "Width: 1440" || fail "window width is not 1440"
echo "$geometry" | grep -q "Height: 900" || fail "window height is not 900"

# Let the page paint, then the dominant colour of the window must be the page's #121212.
sleep 3
import -window "$wid" "$work/window.png"
top=$(convert "$work/window.png" -format %c histogram:info:- | sort -rn | head -1 || true)
echo "dominant colour: $top"
echo "$top" | grep -qi "#121212" || fail "the window is not painted #121212"

# The settings accelerator reaches the page as a browser event.
xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool key --window "$wid" ctrl+comma || fail "xdotool could not send ctrl+comma"
for _ in $(seq 1 50); do grep -q "event=lumvexdb-open-settings" "$out" && break; sleep 0.1; done
grep -q "event=lumvexdb-open-settings" "$out" || fail "ctrl+comma did not dispatch lumvexdb-open-settings"

# A second launch hands over to the first and exits 0.
timeout 20 "$bin" >"$work/second.log" 2>&1 || fail "the second launch did not exit 0"
for _ in $(seq 1 50); do grep -q "Second-instance launch detected; focusing existing window" "$out" && break; sleep 0.1; done
grep -q "Second-instance launch detected; focusing existing window" "$out" || fail "no focus line in the first instance"

# Closing the window (its accelerator, as without a window manager) stops the server and ends the process within the bound.
wid=$(xdotool search --onlyvisible --name '^LumvexDB$' 2>/dev/null | head -1)
[ -n "$wid" ] || fail "the window vanished after the second launch"
xdotool windowfocus --sync "$wid" 2>/dev/null || true
xdotool key --window "$wid" ctrl+w || xdotool key ctrl+w || fail "xdotool could not send ctrl+w"
for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the program did not exit after its window closed"
wait "$pid" || true
pid=""
grep -q "Window closed — shutting down server..." "$out" || fail "no shutdown line"
[ "$(grep -c 'Window closed — shutting down server...' "$out")" -eq 1 ] || fail "shutdown logged more than once"
echo "window test passed"
