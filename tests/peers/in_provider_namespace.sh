#!/usr/bin/env bash
# Runs a command where the program's compiled-in provider host name reaches
# the loopback fake provider, and the service and authentication host names
# of the local-development build reach loopback peers, unchanged program and
# browser and all: a private mount,
# network and pid namespace with a generated hosts file and a CA bundle that
# adds a throwaway test CA, both bind-mounted only inside it. Inside, the
# command runs in its own D-Bus session with an unlocked scratch keyring, and
# HOME and the XDG folders point at a scratch folder. The throwaway CA is also
# trusted by Chromium through a scratch NSS database in that HOME.
#
# Names and the loopback addresses they reach (every peer listens on 443):
#   api.openai.com                        127.0.0.1
#   api.velmo.test                        127.0.0.2   the development service
#   abcdefghij0123456789.supabase.co      127.0.0.3   its authentication endpoints
#
#   in_provider_namespace.sh <command> [arguments...]
#
# Environment given to the command: VELMO_PROVIDER_PKI (the CA and the server
# certificate for the fake provider), VELMO_SCRATCH. Exit code 77 means the
# namespace could not be made here (the test is skipped).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${VELMO_IN_PROVIDER_NAMESPACE:-}" != 1 ]; then
  user_ns=()
  if [ "$(id -u)" -ne 0 ]; then user_ns=(--user --map-root-user); fi
  if ! unshare "${user_ns[@]}" --mount --net --pid --fork --mount-proc true 2>/dev/null; then
    echo "cannot make a private namespace here; skipping" >&2
    exit 77
  fi
  exec unshare "${user_ns[@]}" --mount --net --pid --fork --mount-proc --kill-child \
    env VELMO_IN_PROVIDER_NAMESPACE=1 bash "$0" "$@"
fi

scratch="$(mktemp -d /tmp/velmo-provider-ns.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run" "$scratch/data" "$scratch/config" "$scratch/pki"
chmod 700 "$scratch/run"

ip link set lo up
# GLib's resolver skips the hosts file without a non-loopback IPv4 address.
ip addr add 198.18.0.1/32 dev lo

/usr/bin/python3 "$here/fake_provider.py" --pki "$scratch/pki" --make-pki-only \
  --name api.openai.com --name provider.test --name localhost \
  --name api.velmo.test --name abcdefghij0123456789.supabase.co >/dev/null
system_bundle=/etc/ssl/certs/ca-certificates.crt
cat "$system_bundle" "$scratch/pki/ca.crt" > "$scratch/bundle.crt"
{
  cat /etc/hosts
  printf '127.0.0.1 api.openai.com\n127.0.0.2 api.velmo.test\n127.0.0.3 abcdefghij0123456789.supabase.co\n'
} > "$scratch/hosts"
mount --bind "$scratch/hosts" /etc/hosts
mount --bind "$scratch/bundle.crt" "$system_bundle"

export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/data" \
  XDG_CONFIG_HOME="$scratch/config" VELMO_PROVIDER_PKI="$scratch/pki" VELMO_SCRATCH="$scratch"
if command -v certutil >/dev/null 2>&1; then
  mkdir -p "$HOME/.pki/nssdb"
  certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password
  certutil -A -d "sql:$HOME/.pki/nssdb" -n "velmo throwaway test CA" -t "C,," -i "$scratch/pki/ca.crt"
fi
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy

dbus-run-session -- bash -c '
  printf "%s" "velmo-namespace-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"
' velmo-namespace "$@"
