#!/usr/bin/env python3
"""Second implementation of the journal's "CJ1" files and the sealed "CD1"
delivery texts, on Python's cryptography package.

Usage: sealed_formats_peer.py CASE_FILE
The case file (JSON) names a key, the associated data and either a file or a
text sealed by the program, with the plaintext it must hold. The peer opens
them, then seals its own versions and writes them next to the case file
(".peer-cj1" and ".peer-cd1") for the program to open. Exit status 0 when
everything it opened matched.
"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def open_record(blob, magic, key, aad):
    if blob[:3] != magic:
        raise SystemExit("wrong magic %r" % blob[:3])
    return AESGCM(key).decrypt(blob[3:15], blob[15:], aad)


def seal_record(magic, key, aad, plaintext):
    nonce = os.urandom(12)
    return magic + nonce + AESGCM(key).encrypt(nonce, plaintext, aad)


def main(path):
    with open(path, encoding="utf-8") as f:
        case = json.load(f)
    journal_key = bytes.fromhex(case["journal_key_hex"])
    journal_aad = case["journal_aad"].encode("ascii")
    with open(case["journal_file"], "rb") as f:
        record = open_record(f.read(), b"CJ1", journal_key, journal_aad)
    if record != case["journal_record"].encode("utf-8"):
        raise SystemExit("journal record differs: %r" % record[:80])

    delivery_key = bytes.fromhex(case["delivery_key_hex"])
    binding = case["delivery_binding"].encode("utf-8")
    sealed = base64.b64decode(case["delivery_text"], validate=True)
    plaintext = open_record(sealed, b"CD1", delivery_key, binding)
    if plaintext != case["delivery_plaintext"].encode("utf-8"):
        raise SystemExit("delivery plaintext differs: %r" % plaintext[:80])

    with open(path + ".peer-cj1", "wb") as f:
        f.write(seal_record(b"CJ1", journal_key, journal_aad, record))
    with open(path + ".peer-cd1", "w", encoding="ascii") as f:
        f.write(base64.b64encode(seal_record(b"CD1", delivery_key, binding, plaintext)).decode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
