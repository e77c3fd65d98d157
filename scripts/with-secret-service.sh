#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked headless gnome-keyring, so tests can
# use a real Secret Service without touching the user's own keyring.
set -euo pipefail
export HOME="$(mktemp -d)"
trap 'rm -rf "$HOME"' EXIT
exec dbus-run-session -- bash -c 'echo -n quorvane-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' _ "$@" 2> >(grep -v "Failed to set fd limit" >&2)
