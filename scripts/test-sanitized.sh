#!/usr/bin/env bash
# The unit-test programs built with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer into build-sanitized/, and run there; any report
# fails the run. The credential store's tests against a real keyring run in
# the same way, as the leak check of the keyring path.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-sanitized -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_SANITIZE=ON >/dev/null
cmake --build build-sanitized -j"${JOBS:-$(nproc)}" --target velmo_unit_tests \
  velmo_test_credentials_keyring velmo_credentials_crash_helper
# alloc_dealloc_mismatch stays off: Asio picks its frame allocator by whether
# a standard header came before its own, so two translation units can pair
# its operator-new allocation with its free() release (the same memory on
# glibc, but reported).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:alloc_dealloc_mismatch=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd build-sanitized
# The unit-test programs' cases are named Suite.Case; the script tests'
# names have no point.
ctest --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 600 -R '\.'
ctest --output-on-failure --timeout 600 -R '^credentials_keyring'
