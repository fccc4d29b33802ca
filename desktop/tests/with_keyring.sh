#!/usr/bin/env bash
# Runs a command inside the current D-Bus session with a fresh, unlocked gnome-keyring.
set -euo pipefail
export HOME=$(mktemp -d)
export XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$XDG_DATA_HOME/keyrings"
eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"
status=0
"$@" || status=$?
kill "${GNOME_KEYRING_PID:-0}" 2>/dev/null || true
rm -rf "$HOME"
exit $status
