#!/usr/bin/env python3
"""Recomputes the desktop contract checksum independently of the build script.

The checksum is the SHA-256 of the document without contract_checksum_sha256,
written compact with sorted members and every non-ASCII character escaped;
Python's json module with sort_keys and ensure_ascii writes exactly that text
for a document of strings, integers, booleans and null.
"""
import hashlib
import json
import sys


def main(path):
    with open(path, "rb") as f:
        raw = f.read()
    document = json.loads(raw.decode("utf-8"))
    stored = document.pop("contract_checksum_sha256")
    text = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    computed = hashlib.sha256(text.encode("ascii")).hexdigest()
    if computed != stored:
        print(f"stored {stored}, computed {computed}", file=sys.stderr)
        return 1
    # The stored form: two-space indent, sorted members, final newline.
    pretty = json.dumps(dict(document, contract_checksum_sha256=stored), sort_keys=True, indent=2, ensure_ascii=False) + "\n"
    if pretty.encode("utf-8") != raw:
        print("the document is not in its stored form", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
