#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test; then the sanitized
# unit tests and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?
echo "screenshots of the whole journey in the window: $PWD/build/artifacts/whole-journey"
if [ -f frontend/package.json ] && grep -q '"test"' frontend/package.json; then
  (cd frontend && npm test) || status=$?
fi
# The unit tests again under the address and undefined-behaviour sanitizers,
# then every fuzz target for a few seconds.
bash scripts/test-sanitized.sh || status=$?
bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}" || status=$?
# What the failed tests wrote comes again here, at the end, where a reader of
# only the last lines of this run still finds it.
if [ "$status" -ne 0 ]; then
  python3 tests/support/failed_tests.py build build-sanitized || true
fi
exit $status
