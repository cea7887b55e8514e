# The host-access ledger's layouts, written from the layouts alone, for the oracles that build
# ledger records (ledger_vectors.py, event_hash.py, ../../ruri/testdata/migration_vectors.py):
# length-framed fields under a label, grant and event bytes, head hashes, and the canonical JSON.
import base64
import hashlib
import json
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


def u64(n):
    return struct.pack(">Q", n)


def opt_time(t):
    return b"\x00" if t is None else b"\x01" + t.encode()


def host_id(pub):
    alphabet = "0123456789abcdefghjkmnpqrstvwxyz"
    n = int.from_bytes(hashlib.sha256(pub).digest()[:20], "big")
    return "".join(alphabet[(n >> (155 - 5 * i)) & 31] for i in range(32))


def device_id(pub):
    return hashlib.sha256(fields("ruzozar/device-id/v1", b"ed25519", pub)).hexdigest()


def principal(n):
    return "%08x-0000-4000-8000-%012x:%08x-1111-4111-8111-%012x" % (n, n, n + 1, n + 1)


def grant_bytes(g):
    return fields("ruzozar/host-device-grant/v1", g["principal"].encode(), g["hostId"].encode(),
                  g["connectorPub"], g["deviceId"].encode(), g["devicePub"], g["enrollmentId"].encode(),
                  opt_time(g["enrolledAt"]), u64(g["revision"]), g["rights"].encode())


# An event without a grant (a revocation) carries an empty signed grant.
def event_bytes(e):
    signed_grant = b""
    if e["grant"] is not None:
        signed_grant = fields("ruzozar/signed-host-grant/v1", grant_bytes(e["grant"]), e["grant"]["signature"])
    return fields("ruzozar/host-access-event/v1", e["principal"].encode(), e["hostId"].encode(),
                  e["connectorPub"], u64(e["revision"]), e["previousHead"], e["operation"].encode(),
                  e["transactionId"].encode(), e["deviceId"].encode(), e["enrollmentId"].encode(),
                  opt_time(e["at"]), signed_grant)


def head(e):
    return hashlib.sha256(fields("ruzozar/host-access-head/v1", event_bytes(e), e["signature"])).digest()


def to_json(v):
    # Byte strings as standard padded base64; everything else as compact JSON with the escapes
    # of the canonical form.
    def conv(x):
        if isinstance(x, bytes):
            return base64.b64encode(x).decode()
        if isinstance(x, dict):
            return {k: conv(y) for k, y in x.items()}
        if isinstance(x, list):
            return [conv(y) for y in x]
        return x
    text = json.dumps(conv(v), separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text
