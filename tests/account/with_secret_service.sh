#!/bin/sh
# Runs a test program with a Secret Service of its own: a fresh HOME, a
# private D-Bus session and gnome-keyring unlocked with an empty password.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export OSTREVAN_SECRET_SERVICE_TEST=1
dbus-run-session -- sh -c 'printf "\n" | gnome-keyring-daemon --unlock --daemonize --components=secrets >/dev/null; gnome-keyring-daemon --start --components=secrets >/dev/null; exec "$@"' sh "$@"
