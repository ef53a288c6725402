#!/usr/bin/env bash
# Installs everything the program, its build and its tests need on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libasio-dev
  libicu-dev libbrotli-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libfontconfig-dev
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  nodejs python3 python3-cryptography openssl iproute2
  dbus dbus-x11 gnome-keyring xvfb xauth imagemagick x11-utils python3-xlib
  xdg-utils python3-pyatspi python3-gi libsecret-tools
  chromium libnss3-tools
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may already come from elsewhere (a newer npm than Debian's); only a
# machine without any npm takes Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end tooling (esbuild and the test helpers), from the lock file.
if [ -f frontend/package.json ]; then
  (cd frontend && export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
fi

# The official Codex command-line program that velmo-codex-sidecar drives,
# from its own lock file; the build places only its Linux binary beside the
# sidecar.
if [ -f tools/codex/package.json ]; then
  (cd tools/codex && npm ci --no-audit --no-fund)
fi
