#!/usr/bin/python3
# The host pin binding bytes and the device's Ed25519 signature of them, computed from the
# record's layout alone for the C++ tests to compare against: one "name hex" line each.
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def field(b):
    return struct.pack("<Q", len(b)) + b


def binding(principal, host_id, connector_pub, host_os, paired_at):
    return (b"kiv-binding-v1" + field(principal) + field(host_id) + field(connector_pub) + field(host_os) +
            struct.pack(">q", paired_at))


device = Ed25519PrivateKey.from_private_bytes(bytes(range(0x90, 0xB0)))
full = binding("principal-\u00e9".encode(), b"0123456789abcdefghjkmnpqrstvwxyz", bytes(range(32)), b"windows",
               1_800_000_000)
print("empty", binding(b"", b"", b"", b"", 1).hex())
print("before-epoch", binding(b"", b"", b"", b"", -1).hex())
print("full", full.hex())
print("full-sig", device.sign(full).hex())
