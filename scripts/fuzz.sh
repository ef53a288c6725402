#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang 16 into build-fuzz/ and
# runs each for SECONDS (default 10) from its seed inputs; a property that
# does not hold, a sanitizer report or a crash fails the run and leaves the
# input in build-fuzz/findings/. Run by hand with a longer time:
#   scripts/fuzz.sh 600 [target-name...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
shift || true
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_FUZZ=ON \
  -DVELMO_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"${JOBS:-$(nproc)}" --target velmo_fuzz_all

# Seeds: files of the test suite that show each input's real form.
declare -A seeds=(
  [json_reader_fuzz]="tests/customer_turn/fixtures contract"
  [provider_reply_fuzz]="fuzz/seeds/provider_reply"
  [turn_checks_fuzz]="tests/customer_turn/fixtures"
  [url_checks_fuzz]="fuzz/seeds/url_checks"
  [base64_fuzz]="fuzz/seeds/base64"
  [task_envelope_fuzz]="fuzz/seeds/base64"
  [sealed_delivery_fuzz]="fuzz/seeds/base64"
  [journal_entry_file_fuzz]="fuzz/seeds/journal_entry_file"
)
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
mkdir -p build-fuzz/findings
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for target in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target (${seconds}s)"
  # shellcheck disable=SC2086
  "build-fuzz/velmo_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$target-" "$corpus" ${seeds[$target]:-} 2>&1 | tail -n 12 || status=1
done
exit $status
