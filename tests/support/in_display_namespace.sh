#!/usr/bin/env bash
# Runs a command in mount and network namespaces of its own, so that the X
# displays it starts through tests/support/xvfb_display.py (their lock files,
# socket files and abstract sockets) are out of every other test's reach.
# Process ids and the file system stay shared. Where the namespaces cannot be
# made the command runs as it is, on shared displays.
#
#   in_display_namespace.sh <command> [arguments...]
#
# Environment given to the command: VELMO_IN_DISPLAY_NAMESPACE=1 and
# VELMO_SCRATCH, a scratch folder removed afterwards.
set -euo pipefail

if [ "${VELMO_IN_DISPLAY_NAMESPACE:-}" != 1 ]; then
  user_ns=()
  if [ "$(id -u)" -ne 0 ]; then user_ns=(--user --map-root-user); fi
  if ! unshare "${user_ns[@]}" --mount --net true 2>/dev/null; then
    echo "cannot make a private namespace here; the displays are shared" >&2
    exec "$@"
  fi
  exec unshare "${user_ns[@]}" --mount --net env VELMO_IN_DISPLAY_NAMESPACE=1 bash "$0" "$@"
fi

scratch="$(mktemp -d /tmp/velmo-display-ns.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
ip link set lo up
export VELMO_SCRATCH="$scratch"
"$@"
