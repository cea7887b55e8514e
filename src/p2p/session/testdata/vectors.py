#!/usr/bin/python3
# Independent oracle for the session's signed and hashed bytes, written from their layouts alone:
# the session transcript's canonical bytes and Ed25519 signature (seed 00 01 .. 1f), and the
# session authorization digest of two authorizations (host code: no password generation and no
# salt; unattended password: both). transcript_test.cc and lease_v3_test.cc hold what it prints.
import base64
import hashlib
import json
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SID = "0123456789abcdef0123456789abcdef"
FP = "ab" * 32
PRINCIPAL = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210"
HOST = "0123456789abcdefghjkmnpqrstvwxyz"
INT64_MAX = 2**63 - 1


def transcript_bytes(c):
    order = ["v", "sid", "gen", "role", "selfFp", "selfId", "peerId", "proto", "iat", "exp"]
    body = json.dumps({k: c[k] for k in order}, separators=(",", ":"))
    return b"KIV-P2P-TRANSCRIPT-V1\x00" + body.encode()


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unb64url(text):
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    assert b64url(raw) == text
    return raw


def item(raw):
    return struct.pack("<Q", len(raw)) + raw


def digest(a):
    parts = [
        b"kiv-session-authorization-v3",
        struct.pack(">Q", a["v"]),
        a["sid"].encode(),
        unb64url(a["attemptIdBase64"]),
        a["principal"].encode(),
        a["hostId"].encode(),
        a["target"].encode(),
        struct.pack(">Q", a["associationGeneration"]),
        struct.pack(">Q", a["policyRevision"]),
        b"\x01" if a["twoFactorRequired"] else b"\x00",
        a["secondFactor"].encode(),
        a["policyAckState"].encode(),
        unb64url(a["hostCapabilityDigest"]),
        unb64url(a["transportPubBase64"]),
        b"\x00" if a["passwordGeneration"] is None else b"\x01" + struct.pack(">Q", a["passwordGeneration"]),
        b"\x00" if a["kdfSaltBase64"] is None else b"\x01" + unb64url(a["kdfSaltBase64"]),
    ]
    framed = b"".join(item(p) for p in parts)
    return framed, hashlib.sha256(framed).digest()


key = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
client = dict(v=1, sid=SID, gen=7, role="client", selfFp=FP, selfId=PRINCIPAL, peerId=HOST, proto="rdp",
              iat=-5, exp=100)
connector = dict(v=1, sid=SID, gen=INT64_MAX, role="connector", selfFp=FP, selfId=HOST, peerId=PRINCIPAL,
                 proto="stream", iat=INT64_MAX - 120, exp=INT64_MAX)
for name, c in (("client", client), ("connector", connector)):
    raw = transcript_bytes(c)
    print("transcript %s bytes: %s" % (name, raw.hex()))
    print("transcript %s sig:   %s" % (name, key.sign(raw).hex()))

host_code = dict(v=3, sid=SID, attemptIdBase64=b64url(bytes(range(16))), principal=PRINCIPAL, hostId=HOST,
                 target="rdp", associationGeneration=2, policyRevision=9, twoFactorRequired=True,
                 secondFactor="host-code", policyAckState="required",
                 hostCapabilityDigest=b64url(bytes(range(32, 64))), transportPubBase64=b64url(bytes(range(64, 96))),
                 passwordGeneration=None, kdfSaltBase64=None)
unattended = dict(host_code, target="stream", twoFactorRequired=False, secondFactor="unattended-password",
                  policyAckState="effective-off", passwordGeneration=5,
                  kdfSaltBase64=b64url(bytes(range(100, 116))))
for name, a in (("host-code", host_code), ("unattended", unattended)):
    framed, d = digest(a)
    print("authorization %s framed tail: %s" % (name, framed[-(8 + 9 + 8 + 17):].hex() if a["kdfSaltBase64"]
                                                   else framed[-18:].hex()))
    print("authorization %s digest: %s (%s)" % (name, d.hex(), b64url(d)))
