#!/usr/bin/env python3
"""Golden bytes of the host's registration proof, written from the proof's format alone.

The proof bytes are the 15 ASCII bytes "kiv-register-v1", then the challenge nonce and then the host
id (UTF-8), each after its length as an unsigned 64-bit little-endian number; the proof is their
Ed25519 signature (64 bytes) by the host key. The key here is the one whose 32-byte seed is the bytes
0, 1, ..., 31. Run it to rewrite register_proof_golden.json beside it (or give another path to write).
"""
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SEED = bytes(range(32))


def field(b):
    return struct.pack("<Q", len(b)) + b


def proof_bytes(nonce, host_id):
    return b"kiv-register-v1" + field(nonce) + field(host_id.encode("utf-8"))


def cases():
    key = Ed25519PrivateKey.from_private_bytes(SEED)
    rows = [
        (b"", ""),
        (bytes([0xAA, 0xBB, 0xCC]), "h1"),
        (bytes(range(32)), "host-0123456789abcdef"),
        (bytes(range(255, 223, -1)), "h\u00f4te \u2603"),
        (bytes(300), "x" * 256),
    ]
    out = []
    for nonce, host in rows:
        b = proof_bytes(nonce, host)
        out.append({"nonce": nonce.hex(), "hostId": host, "bytes": b.hex(), "proof": key.sign(b).hex()})
    return out


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "register_proof_golden.json")
    key = Ed25519PrivateKey.from_private_bytes(SEED)
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"seed": SEED.hex(), "pub": pub.hex(), "proofs": cases()}, f, indent=1, ensure_ascii=True)
        f.write("\n")


if __name__ == "__main__":
    main()
