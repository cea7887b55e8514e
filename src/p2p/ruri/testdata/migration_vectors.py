#!/usr/bin/python3
# Independent oracle for the migration of a first-form paired store, written from the layouts
# alone: the paired-access file that migrating the two entries below must give (host seed
# 00 01 .. 1f; device keys from seeds 81 and 82), byte for byte. migration_test.cc holds its
# SHA-256 and length.
import base64
import hashlib
import json
import struct
import time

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
    return fields("ruzozar/host-device-grant/v1", g["principal"].encode(), g["hostId"].encode(), g["connectorPub"],
                  g["deviceId"].encode(), g["devicePub"], g["enrollmentId"].encode(), opt_time(g["enrolledAt"]),
                  u64(g["revision"]), g["rights"].encode())


def event_bytes(e):
    sg = fields("ruzozar/signed-host-grant/v1", grant_bytes(e["grant"]), e["grant"]["signature"])
    return fields("ruzozar/host-access-event/v1", e["principal"].encode(), e["hostId"].encode(), e["connectorPub"],
                  u64(e["revision"]), e["previousHead"], e["operation"].encode(), e["transactionId"].encode(),
                  e["deviceId"].encode(), e["enrollmentId"].encode(), opt_time(e["at"]), sg)


def head(e):
    return hashlib.sha256(fields("ruzozar/host-access-head/v1", event_bytes(e), e["signature"])).digest()


def to_json(v):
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


host, host_pub = key(0x00)
hid = host_id(host_pub)
# (principal, device seed, label, pairedAt, approval policy), in file order.
entries = [(principal(2), 0x82, "Desk <2>", 0, ""), (principal(1), 0x81, "Laptop", 1767225600, "other-device")]

doc = {"v": 2, "hostId": hid, "connectorPub": host_pub, "bindings": [], "quarantine": [], "outbox": []}
for p, seed, label, at, policy in sorted(entries):
    _, dev = key(seed)
    did = device_id(dev)
    tx = hashlib.sha256(("ruzozar/migration/v1/" + p + "/" + hid + "/" + did).encode()).hexdigest()
    when = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(at)) if at > 0 else None
    grant = {"principal": p, "hostId": hid, "connectorPub": host_pub, "deviceId": did, "devicePub": dev,
             "enrollmentId": tx, "enrolledAt": when, "revision": 1, "rights": "connect"}
    grant["signature"] = host.sign(grant_bytes(grant))
    event = {"principal": p, "hostId": hid, "connectorPub": host_pub, "revision": 1, "previousHead": bytes(32),
             "operation": "enroll", "transactionId": tx, "deviceId": did, "enrollmentId": tx, "at": when,
             "grant": grant}
    event["signature"] = host.sign(event_bytes(event))
    state = {"principal": p, "hostId": hid, "connectorPub": host_pub, "revision": 1, "headHash": head(event),
             "devices": {did: {"grant": grant, "label": label, "revocation": None}}, "events": [event]}
    doc["bindings"].append({"access": state, "approvalPolicy": policy, "legacyDeviceId": did,
                            "committed": {did: True}})
    doc["outbox"].append({"event": event, "phase": "legacy-pending-signal", "receipt": None, "acknowledgment": None})

text = to_json(doc).encode()
print("migrated sha256", hashlib.sha256(text).hexdigest())
print("migrated bytes ", len(text))
