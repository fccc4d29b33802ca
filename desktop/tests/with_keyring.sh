#!/usr/bin/env bash
# Runs a command inside the current D-Bus session with a fresh gnome-keyring whose login
# keyring is created and unlocked with an empty password. The daemon ends with the session.
set -euo pipefail
export HOME=$(mktemp -d)
export XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$XDG_DATA_HOME/keyrings"
eval "$(printf '\n' | gnome-keyring-daemon --unlock --daemonize --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL
status=0
"$@" || status=$?
rm -rf "$HOME"
exit $status
