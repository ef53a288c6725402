#!/usr/bin/env bash
# Runs the browser tests inside the private namespace.
#   run.sh <source dir> <velmo-page-relay> <velmo-ipc> <built page dir> [test files...]
set -euo pipefail
source_dir="$1" relay="$2" ipc="$3" dist="$4"
shift 4
if [ ! -x /usr/bin/chromium ] || [ ! -d "$source_dir/frontend/node_modules/playwright-core" ]; then
  echo "Chromium or playwright-core is not installed; skipping" >&2
  exit 77
fi
if [ "$#" -eq 0 ]; then set -- "$source_dir"/tests/browser/*.test.mjs; fi
exec bash "$source_dir/tests/peers/in_provider_namespace.sh" \
  env VELMO_PAGE_RELAY="$relay" VELMO_IPC="$ipc" VELMO_DIST="$dist" \
  node --test --test-concurrency=1 "$@"
