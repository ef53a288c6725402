#!/usr/bin/env bash
# The program with the local development service and the fake model provider,
# inside the namespace that tests/peers/in_provider_namespace.sh makes (see
# scripts/run.sh). Everything started here ends with the namespace when the
# program ends.
set -euo pipefail
cd "$(dirname "$0")/.."

# Both peers end when their standard input closes: give them one that stays
# open for as long as this script runs.
hold="$VELMO_SCRATCH/peers-hold"
mkfifo "$hold"
exec {hold_fd}<>"$hold"

# Starts a peer and puts the one line it prints when it is ready into the
# variable named first.
start_peer() {
  local into="$1" name="$2" out line
  shift 2
  exec {out}< <(exec "$@" <"$hold")
  if ! read -r -t 60 -u "$out" line; then
    echo "run: the $name did not start" >&2
    exit 1
  fi
  printf -v "$into" '%s' "$line"
}

# The model provider's name reaches this fake on 127.0.0.1; it answers every
# turn the program sends with a reply of the kind the turn asks for.
start_peer provider_line "fake model provider" /usr/bin/python3 tests/peers/fake_provider.py \
  --pki "$VELMO_PROVIDER_PKI" --host 127.0.0.1 --port 443
start_peer service_line "development service" node tests/peers/service/server.mjs \
  --https 127.0.0.2:443 --https 127.0.0.3:443 \
  --tls-cert "$VELMO_PROVIDER_PKI/server.crt" --tls-key "$VELMO_PROVIDER_PKI/server.key" \
  --origin velmo://app
control_port="$(printf '%s' "$service_line" | sed -n 's/.*"control_port":\([0-9][0-9]*\).*/\1/p')"
[ -n "$control_port" ] || { echo "run: the development service gave no control port" >&2; exit 1; }
user="$(node tests/peers/service/seed_user.mjs "$control_port" newcomer@example.com "Newcomer Ltd")"
email="$(printf '%s' "$user" | sed -n 's/.*"email":"\([^"]*\)".*/\1/p')"
password="$(printf '%s' "$user" | sed -n 's/.*"password":"\([^"]*\)".*/\1/p')"

cat <<EOF

VELMO local run: the window opens on your display.

  Sign in with   e-mail:   $email
                 password: $password

  Connect with the OpenAI API: type any text as the OpenAI API key (for
  example "local-run-key"), never a real key. The provider here is a local
  fake; a real key would be stored in this run's scratch keyring for nothing.

  The Codex subscription path needs the open network for its sign-in, which
  this local run does not have: choose OpenAI API here.

  The service, the provider and the keyring keep everything in memory or in
  a scratch folder; all of it is gone when the window closes.

EOF

if [ -n "${VELMO_RUN_WAYLAND:-}" ]; then
  display=(env -u DISPLAY GDK_BACKEND=wayland WAYLAND_DISPLAY="$VELMO_RUN_WAYLAND")
else
  display=(env -u WAYLAND_DISPLAY GDK_BACKEND=x11 DISPLAY="$VELMO_RUN_DISPLAY" XAUTHORITY="$VELMO_RUN_XAUTHORITY")
fi
# VELMO_PROGRAM: another build's program (the run command's own test).
"${display[@]}" "${VELMO_PROGRAM:-./build/VELMO}" "$@"
