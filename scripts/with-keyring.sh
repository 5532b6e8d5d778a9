#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked, throw-away
# keyring, so that tests use a real credential store and never the user's own.
set -uo pipefail
if [ $# -eq 0 ]; then echo "usage: $0 command [args...]" >&2; exit 2; fi
keyring_home=$(mktemp -d /tmp/fitloom-keyring-XXXXXX)
trap 'rm -rf "$keyring_home"' EXIT
export FITLOOM_KEYRING_HOME="$keyring_home"
dbus-run-session -- bash -c '
  export HOME="$FITLOOM_KEYRING_HOME" XDG_DATA_HOME="$FITLOOM_KEYRING_HOME/.local/share"
  printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  for i in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  exec "$@"' bash "$@" 2> >(grep -v "Failed to set fd limit" >&2)
