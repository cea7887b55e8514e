#!/usr/bin/python3
# Independent oracle for the access-device admission bytes, proof hash and authorization, and for
# the access-management request, challenge and proof bytes and the row digest, written from their
# layouts alone; admissionproof_test.cc holds what it prints. Host seed 20 21 .. 3f, device seed
# 81 82 .. a0.
import base64
import hashlib
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def key(first):
    k = Ed25519PrivateKey.from_private_bytes(bytes((first + i) & 0xFF for i in range(32)))
    return k, k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def host_id(pub):
    alphabet = "0123456789abcdefghjkmnpqrstvwxyz"
    n = int.from_bytes(hashlib.sha256(pub).digest()[:20], "big")
    return "".join(alphabet[(n >> (155 - 5 * i)) & 31] for i in range(32))


# "ruzozar/<kind>/v1\0", then 32-bit big-endian framed fields, integers as decimal text.
ORDER = ["capability", "principal", "hostId", "deviceId", "enrollmentId", "sid", "attemptIdBase64", "gen",
         "nonceBase64", "transportPubBase64", "target", "authorizationDigestBase64", "leaseDigestBase64",
         "revision", "headBase64", "issuedAt", "expiresAt", "challengeSigBase64", "proofHashBase64"]


def admission_bytes(a):
    out = b"ruzozar/" + a["type"].encode() + b"/v1\x00"
    for name in ORDER:
        v = a[name]
        v = str(v).encode() if isinstance(v, int) else v.encode()
        out += struct.pack(">I", len(v)) + v
    return out


def sign_admission(k, a):
    a = dict(a)
    a["sigBase64"] = b64url(k.sign(admission_bytes(a)))
    return a


def proof_hash(a):
    return b64url(hashlib.sha256(admission_bytes(a) + a["sigBase64"].encode()).digest())


def labeled(label, *values):
    out = label.encode()
    for v in values:
        out += struct.pack("<Q", len(v)) + v
    return out


host, host_pub = key(0x20)
device, device_pub = key(0x81)
principal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210"

challenge = {
    "type": "access-device-challenge-v3", "capability": "host-access-device-v1",
    "sid": "0123456789abcdef0123456789abcdef", "hostId": host_id(host_pub), "principal": principal,
    "attemptIdBase64": b64url(bytes([3]) * 16), "gen": 1, "transportPubBase64": b64url(bytes([1]) * 32),
    "target": "rdp", "leaseDigestBase64": b64url(bytes([2]) * 32),
    "authorizationDigestBase64": b64url(bytes([3]) * 32), "revision": 5, "headBase64": b64url(bytes([4]) * 32),
    "nonceBase64": b64url(bytes([5]) * 32), "issuedAt": 1800000000, "expiresAt": 1800000060, "deviceId": "",
    "enrollmentId": "", "challengeSigBase64": "", "proofHashBase64": "",
}
challenge = sign_admission(host, challenge)
proof = dict(challenge, type="access-device-proof-v3", deviceId="c" * 64, enrollmentId="enrollment-0001x",
             challengeSigBase64=challenge["sigBase64"])
proof = sign_admission(device, proof)
authorized = sign_admission(host, dict(proof, type="access-device-authorized-v3", proofHashBase64=proof_hash(proof)))
print("challenge bytes sha256 ", hashlib.sha256(admission_bytes(challenge)).hexdigest())
print("challenge sigBase64    ", challenge["sigBase64"])
print("proof sigBase64        ", proof["sigBase64"])
print("proof hash             ", proof_hash(proof))
print("authorized sigBase64   ", authorized["sigBase64"])

request = labeled("ruzozar/access-management-request/v1", b"host-access-device-management-v1", b"list",
                  b"request-0123456789", principal.encode(), host_id(host_pub).encode(), host_pub, b"c" * 64,
                  b"enrollment-0001x", struct.pack(">Q", 1800000060))
nonce = bytes([7]) * 32
challenge_bytes = labeled("ruzozar/access-management-challenge/v1", request, nonce)
challenge_sig = host.sign(challenge_bytes)
proof_bytes = labeled("ruzozar/access-management/list-proof/v1", challenge_bytes, challenge_sig)
print("request bytes sha256   ", hashlib.sha256(request).hexdigest())
print("challenge signature    ", challenge_sig.hex())
print("proof bytes sha256     ", hashlib.sha256(proof_bytes).hexdigest())
print("device proof signature ", device.sign(proof_bytes).hex())
digest_label = "ruzozar/access-management-snapshot-digest/v1"
print("digest of two rows     ", hashlib.sha256(labeled(digest_label, b"row-one", b"row-two")).hexdigest())
print("digest of no rows      ", hashlib.sha256(digest_label.encode()).hexdigest())
