#!/usr/bin/env bash
# The program with the local development service, inside the namespace that
# tests/peers/in_provider_namespace.sh makes (see scripts/run.sh). Everything
# started here ends with the namespace when the program ends.
set -euo pipefail
cd "$(dirname "$0")/.."
coproc SERVICE { exec node tests/peers/service/server.mjs \
  --https 127.0.0.2:443 --https 127.0.0.3:443 \
  --tls-cert "$VELMO_PROVIDER_PKI/server.crt" --tls-key "$VELMO_PROVIDER_PKI/server.key" \
  --origin velmo://app; }
read -r ports <&"${SERVICE[0]}"
echo "development service ready: $ports (sign up in the window; accounts last until the program ends)" >&2
DISPLAY="$VELMO_RUN_DISPLAY" XAUTHORITY="$VELMO_RUN_XAUTHORITY" GDK_BACKEND=x11 ./build/VELMO "$@"
