#!/usr/bin/env bash
# Runs a command inside the current D-Bus session with a fresh gnome-keyring whose login
# keyring is created and unlocked with an empty password. The daemon ends with the session.
set -euo pipefail
HOME=$(mktemp -d)
export HOME
trap 'rm -rf "$HOME"' EXIT
export XDG_DATA_HOME="$HOME/.local/share"
# Temp files of the command land under the trap too, even when it dies.
export TMPDIR="$HOME/tmp"
mkdir -p "$XDG_DATA_HOME/keyrings" "$TMPDIR"
eval "$(printf '\n' | gnome-keyring-daemon --unlock --daemonize --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL
status=0
"$@" || status=$?
exit $status
