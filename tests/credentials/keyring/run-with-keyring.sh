#!/usr/bin/env bash
# Runs a program against a real desktop keyring of its own: a private D-Bus
# session, a scratch home, and gnome-keyring's secret service with a login
# keyring unlocked by a fixed test password (never a real user's keyring).
# Usage: run-with-keyring.sh PROGRAM [ARGS...]
set -euo pipefail
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_CACHE_HOME="$scratch/home/.cache" XDG_RUNTIME_DIR="$scratch/run"
export VELMO_TEST_KEYRING_PASSWORD="velmo-test-keyring"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
status=0
dbus-run-session -- bash -c '
  printf %s "$VELMO_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$@"' run-with-keyring "$@" || status=$?
exit $status
