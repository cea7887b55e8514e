#!/usr/bin/python3
# Independent oracle for the access-device request bytes and the pair claim bytes, written from
# their layouts alone; authorization_test.cc holds what it prints. Host seed 00 01 .. 1f, device
# seed 81 82 .. a0.
import hashlib
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def key(first):
    k = Ed25519PrivateKey.from_private_bytes(bytes((first + i) & 0xFF for i in range(32)))
    return k, k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def fields(label, *values):
    out = label.encode()
    for v in values:
        out += struct.pack("<Q", len(v)) + v
    return out


def host_id(pub):
    alphabet = "0123456789abcdefghjkmnpqrstvwxyz"
    n = int.from_bytes(hashlib.sha256(pub).digest()[:20], "big")
    return "".join(alphabet[(n >> (155 - 5 * i)) & 31] for i in range(32))


host, host_pub = key(0x00)
device, device_pub = key(0x81)
principal = "00000001-0000-4000-8000-000000000001:00000002-1111-4111-8111-000000000002"
request = fields("ruzozar/access-device-request/v1", b"host-access-device-v1", b"txn-000000000001", b"rdv1",
                 struct.pack(">Q", 1767225600), struct.pack(">Q", 0), bytes(32), principal.encode(),
                 host_id(host_pub).encode(), host_pub, device_pub, b"Laptop")
claim = fields("kiv-claim-client-v1", b"rdv1", principal.encode(), host_id(host_pub).encode(), host_pub, device_pub)
print("request bytes sha256", hashlib.sha256(request).hexdigest())
print("device signature    ", device.sign(request).hex())
print("claim bytes sha256  ", hashlib.sha256(claim).hexdigest())
