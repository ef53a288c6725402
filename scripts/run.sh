#!/usr/bin/env bash
# Installs the dependencies, builds and starts the program on this display,
# with the local development service and the fake model provider, inside a
# private network namespace where the build's service and authentication
# names and the provider's name reach those peers on loopback. The
# local-development build's authentication host lies under the vendor's real
# domain, so outside that namespace a typed password would leave the machine;
# inside it nothing reaches the open network. Every run starts fresh: the
# peers keep their records in memory and the program's folders and keyring
# are scratch, all gone when the window closes.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

# The private network namespace reaches a display only through its socket
# file: a Wayland socket path, or the X server's socket under /tmp/.X11-unix
# (neither a TCP display nor the X server's abstract socket can be reached
# from inside). The program's scratch HOME means the display's cookie file is
# named explicitly.
if [ -n "${WAYLAND_DISPLAY:-}" ]; then
  case "$WAYLAND_DISPLAY" in
    /*) socket="$WAYLAND_DISPLAY" ;;
    *) socket="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY" ;;
  esac
  [ -S "$socket" ] || fail "the Wayland socket $socket does not exist"
  export VELMO_RUN_WAYLAND="$socket"
elif [ -n "${DISPLAY:-}" ]; then
  if [[ "$DISPLAY" =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]]; then
    socket="/tmp/.X11-unix/X${BASH_REMATCH[2]}"
  else
    fail "DISPLAY=$DISPLAY is reached over the network, which the private namespace cannot do; the program needs a local X server (:N) or Wayland"
  fi
  [ -S "$socket" ] || fail "the X server of DISPLAY=$DISPLAY has no socket file $socket"
  export VELMO_RUN_DISPLAY="$DISPLAY" VELMO_RUN_XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
else
  fail "no display (neither WAYLAND_DISPLAY nor DISPLAY is set)"
fi

bash scripts/install-deps.sh
bash scripts/build.sh
status=0
bash tests/peers/in_provider_namespace.sh bash scripts/run_in_namespace.sh "$@" || status=$?
if [ "$status" -eq 77 ]; then
  # The program is never started outside the namespace.
  fail "this machine does not allow a private network namespace (it needs root, or unprivileged user namespaces)"
fi
exit "$status"
