#!/usr/bin/env bash
# Every benchmark of the program, one after another in one run, each row with
# its baseline measured side by side in the same process (ours_ms,
# baseline_ms, ratio and the goal). Runs the programs built in build/ (run
# scripts/build.sh first); the window's start-up needs Xvfb and a session bus,
# as the tests do.
#
#   scripts/bench.sh [--runs N]    N: start-up runs of each window (default 9)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=9
if [ "${1:-}" = --runs ] && [ -n "${2:-}" ]; then runs=$2; fi
build=build
if [ ! -x "$build/bench/velmo_bench_journal" ]; then
  echo "bench.sh: no benchmark programs in $build/; run scripts/build.sh first" >&2
  exit 2
fi

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
# The journal's bench writes beside its working folder, on the disk whose
# flushes it measures.
for name in journal credentials turn_validation json_canonical connector_invocation turn_invocation; do
  echo "== $name"
  (cd "$build" && "./bench/velmo_bench_$name" --benchmark_counters_tabular=false 2>&1) \
    | grep -E '^(BM_|[A-Z][A-Za-z]+/)' | sed -E 's#/(iterations:[0-9]+/)?manual_time##' || status=1
done
echo "== window start-up"
dbus-run-session -- /usr/bin/python3 bench/host_startup.py --build "$build" --runs "$runs" 2>/dev/null || status=1
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
