#!/usr/bin/python3
"""A second, independent implementation of the device cryptography:
it seals task envelopes for a device key and checks Ed25519 signatures, so
the C++ side is tested against something it did not build itself.

Reads one JSON request on stdin:
  {"seal": [{"device_public_b64", "plaintext_b64", optional "version_b64", "aad_b64"}],
   "verify": [{"public_b64", "message_b64", "signature_b64"}]}
and writes {"sealed": [envelope_b64...], "verified": [bool...]}.
"""
import base64
import json
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw
RAW_PUBLIC = serialization.PublicFormat.Raw


def b64(data):
    return base64.b64encode(data).decode("ascii")


def seal(request):
    device_public = base64.b64decode(request["device_public_b64"])
    plaintext = base64.b64decode(request["plaintext_b64"])
    version = base64.b64decode(request.get("version_b64", b64(b"A1")))
    aad = base64.b64decode(request.get("aad_b64", b64(b"A1")))
    ephemeral = X25519PrivateKey.generate()
    ephemeral_public = ephemeral.public_key().public_bytes(RAW, RAW_PUBLIC)
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(device_public))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
               info=b"velmo-task-envelope-v1" + ephemeral_public + device_public).derive(shared)
    nonce = os.urandom(12)
    return b64(version + ephemeral_public + nonce + AESGCM(key).encrypt(nonce, plaintext, aad))


def verify(request):
    key = Ed25519PublicKey.from_public_bytes(base64.b64decode(request["public_b64"]))
    try:
        key.verify(base64.b64decode(request["signature_b64"]), base64.b64decode(request["message_b64"]))
        return True
    except InvalidSignature:
        return False


def main():
    request = json.load(sys.stdin)
    json.dump({"sealed": [seal(r) for r in request.get("seal", [])],
               "verified": [verify(r) for r in request.get("verify", [])]}, sys.stdout)


if __name__ == "__main__":
    main()
