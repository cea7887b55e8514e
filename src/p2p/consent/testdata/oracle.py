#!/usr/bin/python3
# Computes the approval request and response bytes and their Ed25519 signatures from the record
# layouts alone, for the C++ tests to compare against: one "name hex" line each.
# Its output is kept beside it as approval_golden.txt (python3 oracle.py > approval_golden.txt).
import hashlib
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def field(b):
    return struct.pack("<Q", len(b)) + b


def raw_pub(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


host = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
device = Ed25519PrivateKey.from_private_bytes(bytes(range(32, 64)))
initiator = bytes([0xA0 + i % 16 for i in range(32)])
nonce = bytes(range(0xF0, 0x100))

req = (b"kiv-approve-req-v1" + field(b"0123456789abcdef0123456789abcdef") + field(b"hostid-\xc3\xa9") +
       field(b"vnc") + field(b"principal-7") + field(initiator) + field(b"other-device") + field(nonce) +
       struct.pack(">q", 1_800_000_000))
empty = b"kiv-approve-req-v1" + field(b"") * 7 + struct.pack(">q", -1)


def response(req_bytes, verdict, responder):
    return (b"kiv-approve-resp-v1" + field(hashlib.sha256(req_bytes).digest()) + bytes([verdict]) +
            field(responder))


resp = response(req, 1, raw_pub(device))
print("host-pub", raw_pub(host).hex())
print("device-pub", raw_pub(device).hex())
print("request", req.hex())
print("request-sig", host.sign(req).hex())
print("empty-request", empty.hex())
print("response", resp.hex())
print("response-sig", device.sign(resp).hex())
print("deny-sig", device.sign(response(req, 0, raw_pub(device))).hex())
