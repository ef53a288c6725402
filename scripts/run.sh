#!/usr/bin/env bash
# Installs the dependencies, builds and starts the program on this display,
# inside a private network namespace where the build's service and
# authentication names reach the local development service on loopback. The
# local-development build's authentication host lies under the vendor's real
# domain, so outside that namespace a typed password would leave the machine;
# inside it nothing reaches the open network.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: no X display (DISPLAY is not set)" >&2
  exit 1
fi
# The namespace gives the program a scratch HOME; the display's cookie stays where it is.
export VELMO_RUN_XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}" VELMO_RUN_DISPLAY="$DISPLAY"
exec bash tests/peers/in_provider_namespace.sh bash scripts/run_in_namespace.sh "$@"
