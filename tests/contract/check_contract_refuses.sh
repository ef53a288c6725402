#!/usr/bin/env bash
# The build's contract check must refuse a document whose content no longer
# matches its stored checksum, and one that left the stored form.
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
node "$source_dir/contract/check-contract.mjs" --document "$source_dir/contract/desktop-contract.json"
# One character of one description changed.
sed '0,/"description": "A claimed customer turn\."/s//"description": "A claimed customer turn!"/' \
  "$source_dir/contract/desktop-contract.json" >"$work/changed.json"
cmp -s "$work/changed.json" "$source_dir/contract/desktop-contract.json" && { echo "mutation did not apply"; exit 1; }
if node "$source_dir/contract/check-contract.mjs" --document "$work/changed.json" 2>"$work/err"; then
  echo "a changed document passed the check"; exit 1
fi
grep -q contract_checksum_sha256 "$work/err"
# Re-indented: same checksum, but no longer the stored form.
python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), indent=4, sort_keys=True))' \
  "$source_dir/contract/desktop-contract.json" >"$work/indented.json"
if node "$source_dir/contract/check-contract.mjs" --document "$work/indented.json" 2>"$work/err"; then
  echo "a re-indented document passed the check"; exit 1
fi
grep -q 'stored form' "$work/err"
echo ok
