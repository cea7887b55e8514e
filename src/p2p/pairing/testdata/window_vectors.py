#!/usr/bin/python3
# Independent oracle for the pairing window's proof bytes and the local enrolment digest, written
# from their layouts alone: a raw label, then length-framed items (8-byte little-endian lengths,
# numbers 8 bytes big-endian). window_test.cc holds what it prints.
import hashlib
import struct


def frame(*fields):
    return b"".join(struct.pack("<Q", len(f)) + f for f in fields)


def u64(n):
    return struct.pack(">Q", n)


def proof(nonce, host_id, rendezvous, expiry):
    return b"kiv-pairwin-v1" + frame(nonce, host_id.encode(), rendezvous.encode(), u64(expiry))


def request_bytes(r):
    return b"ruzozar/access-device-request/v1" + frame(
        r["capability"].encode(), r["transactionId"].encode(), r["rendezvous"].encode(), u64(r["expiresAt"]),
        u64(r["expectedRevision"]), r["expectedHead"], r["principal"].encode(), r["hostId"].encode(),
        r["connectorPub"], r["devicePub"], r["label"].encode())


def digest(r):
    return hashlib.sha256(b"ruzozar/local-enrollment-approval/v2" + frame(request_bytes(r))).hexdigest()


print("proof_small =", proof(b"\x01\x02", "h", "7K3M", 1).hex())
print("proof_real =", proof(bytes(range(32)), "4kvettpbzr80kg1gtz55cz1ks943148m", "7K3M", 1800000600).hex())
REQUEST = {
    "capability": "host-access-device-v1",
    "transactionId": "tx-0123456789abcdef",
    "rendezvous": "7K3M",
    "expiresAt": 1800000600,
    "expectedRevision": 4,
    "expectedHead": bytes([0x11] * 32),
    "principal": "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210",
    "hostId": "4kvettpbzr80kg1gtz55cz1ks943148m",
    "connectorPub": bytes([0x22] * 32),
    "devicePub": bytes([0x33] * 32),
    "label": "Laptop",
}
print("digest =", digest(REQUEST))
