#!/usr/bin/env bash
# Runs the whole journey (or another road of this folder, by its script's
# name) in the shipped program's window inside the private namespace
# (tests/peers/in_provider_namespace.sh); screenshots go to the artifacts
# folder.
#   run.sh <source dir> <VELMO program> <artifacts dir> [script, default journey.py]
set -euo pipefail
source_dir="$1" velmo="$2" artifacts="$3" script="${4:-journey.py}"
missing=()
/usr/bin/python3 -c 'import pyatspi, Xlib' 2>/dev/null || missing+=("python3-pyatspi python3-xlib")
for tool in Xvfb secret-tool import convert node /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "missing: ${missing[*]} (scripts/install-deps.sh installs them)" >&2
  exit 1
fi
mkdir -p "$artifacts"
exec bash "$source_dir/tests/peers/in_provider_namespace.sh" \
  /usr/bin/python3 "$source_dir/tests/journey/$script" --velmo "$velmo" --artifacts "$artifacts"
