#!/usr/bin/env python3
"""Golden byte strings of remote access-device management, written from the format alone.

Every byte string is a fixed label followed by fields; each field is its length as an unsigned
64-bit little-endian number and then its bytes; integers inside are 8 bytes big-endian. The
records are given as the canonical JSON texts they travel as; a row signs the grant's hash and each
event's canonical bytes with its signature (the ledger layouts of ../../registry/testdata). Run it to rewrite
accessmanagement_golden.json beside it (or give another path to write).
"""
import base64
import hashlib
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "registry", "testdata"))
from ledger_layouts import event_bytes, fields  # noqa: E402


def field(b):
    return struct.pack("<Q", len(b)) + b


def u64(n):
    return field(struct.pack(">Q", n))


def text(s):
    return field(s.encode("utf-8"))


def b64(b):
    return base64.b64encode(b).decode("ascii")


def seq(start, n):
    return bytes((start + i) & 0xFF for i in range(n))


PRINCIPAL = "0000000a-0000-4000-8000-00000000000a:0000000b-1111-4111-8111-00000000000b"
REQUEST = {
    "capability": "host-access-device-management-v1",
    "operation": "list",
    "requestId": "req-0123456789abcdef",
    "principal": PRINCIPAL,
    "hostId": "host-id-for-the-golden-bytes",
    "connectorPub": seq(0x00, 32),
    "deviceId": "d" * 64,
    "enrollmentId": "enroll-000000000001",
    "expiresAt": 1_700_000_030,
}


def request_bytes(r):
    return (b"ruzozar/access-management-request/v1" + text(r["capability"]) + text(r["operation"]) +
            text(r["requestId"]) + text(r["principal"]) + text(r["hostId"]) + field(r["connectorPub"]) +
            text(r["deviceId"]) + text(r["enrollmentId"]) + u64(r["expiresAt"]))


def challenge_bytes(r, nonce):
    return b"ruzozar/access-management-challenge/v1" + field(request_bytes(r)) + field(nonce)


def proof_bytes(r, nonce, signature):
    label = ("ruzozar/access-management/" + r["operation"] + "-proof/v1").encode()
    return label + field(challenge_bytes(r, nonce)) + field(signature)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def grant_json(device):
    return compact({
        "principal": PRINCIPAL,
        "hostId": "host-id-for-the-golden-bytes",
        "connectorPub": b64(seq(0x00, 32)),
        "deviceId": device * 64,
        "devicePub": b64(seq(0x20, 32)),
        "enrollmentId": "enroll-000000000001",
        "enrolledAt": "2026-01-02T03:04:05Z",
        "revision": 1,
        "rights": "connect",
        "signature": b64(seq(0x60, 64)),
    })


def event_json(device, operation, revision, grant):
    return compact({
        "principal": PRINCIPAL,
        "hostId": "host-id-for-the-golden-bytes",
        "connectorPub": b64(seq(0x00, 32)),
        "revision": revision,
        "previousHead": b64(seq(0xA0, 32)),
        "operation": operation,
        "transactionId": "txn-%s-0000000000" % operation,
        "deviceId": device * 64,
        "enrollmentId": "enroll-000000000001",
        "at": "2026-01-02T03:04:05Z",
        "grant": json.loads(grant) if grant else None,
        "signature": b64(seq(0xC0, 64)),
    })


def grant_record(g):
    return dict(g, connectorPub=base64.b64decode(g["connectorPub"]), devicePub=base64.b64decode(g["devicePub"]),
                signature=base64.b64decode(g["signature"]))


def event_record(text_):
    e = json.loads(text_)
    return dict(e, connectorPub=base64.b64decode(e["connectorPub"]), previousHead=base64.b64decode(e["previousHead"]),
                signature=base64.b64decode(e["signature"]),
                grant=grant_record(e["grant"]) if e["grant"] is not None else None)


def grant_hash(g):
    from ledger_layouts import grant_bytes
    return hashlib.sha256(fields("ruzozar/host-grant-hash/v1", grant_bytes(g), g["signature"])).digest()


def row_bytes(row):
    enroll = event_record(row["enrollEvent"])
    revoke = b""
    if row["revokeEvent"]:
        r = event_record(row["revokeEvent"])
        revoke = event_bytes(r) + r["signature"]
    return (b"ruzozar/access-management-row/v1" + field(grant_hash(grant_record(json.loads(row["grant"])))) +
            field(event_bytes(enroll)) + field(enroll["signature"]) + field(revoke) + text(row["label"]) +
            text(row["state"]) + field(b"\x01" if row["pendingSync"] else b"\x00"))


def rows_digest(rows):
    data = b"ruzozar/access-management-snapshot-digest/v1"
    for r in rows:
        data += field(row_bytes(r))
    return hashlib.sha256(data).digest()


def page_bytes(r, snapshot, revision, head, page, pages, total, digest, own_rows):
    return (b"ruzozar/access-management-page/v1" + field(request_bytes(r)) + text(snapshot) + u64(revision) +
            field(head) + u64(page) + u64(pages) + u64(total) + field(digest) + field(rows_digest(own_rows)))


def main():
    nonce = seq(0x40, 32)
    signature = seq(0x90, 64)
    rows = []
    for device, state, revoked, pending, label in (("a", "active", False, False, "Desk"),
                                                   ("b", "revoked", True, True, "Läptop \u00e9")):
        g = grant_json(device)
        rows.append({
            "grant": g,
            "enrollEvent": event_json(device, "enroll", 1, g),
            "revokeEvent": event_json(device, "revoke", 2, None) if revoked else None,
            "label": label,
            "state": state,
            "pendingSync": pending,
        })
    all_digest = rows_digest(rows)
    head = seq(0xE0, 32)
    revoke_request = dict(REQUEST, operation="self-revoke")
    event_signature = seq(0xC0, 64)
    out = {
        "request": dict(REQUEST, connectorPub=b64(REQUEST["connectorPub"])),
        "nonce": b64(nonce),
        "challengeSignature": b64(signature),
        "rows": rows,
        "head": b64(head),
        "requestBytes": request_bytes(REQUEST).hex(),
        "challengeBytes": challenge_bytes(REQUEST, nonce).hex(),
        "listProofBytes": proof_bytes(REQUEST, nonce, signature).hex(),
        "selfRevokeProofBytes": proof_bytes(revoke_request, nonce, signature).hex(),
        "rowBytes": [row_bytes(r).hex() for r in rows],
        "rowsDigest": all_digest.hex(),
        "emptyRowsDigest": rows_digest([]).hex(),
        # Page 1 of 2 holding the second row only, with the digest of both.
        "pageBytes": page_bytes(REQUEST, "0123456789abcdef0123456789abcdef", 7, head, 1, 2, 2, all_digest,
                                rows[1:]).hex(),
        # The revocation bytes around the event's own canonical bytes: what comes before that field
        # (label and request) and after it (the event's signature and the flag, pendingSync true).
        "revocationBefore": (b"ruzozar/access-management-self-revoke-response/v1" +
                             field(request_bytes(revoke_request))).hex(),
        "revocationAfter": (field(event_signature) + field(b"\x01")).hex(),
        # The whole revocation bytes, the event's canonical bytes built from the ledger layouts.
        "revocationBytes": (b"ruzozar/access-management-self-revoke-response/v1" + field(request_bytes(revoke_request)) +
                            field(event_bytes(event_record(rows[1]["revokeEvent"]))) + field(event_signature) +
                            field(b"\x01")).hex(),
    }
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                               "accessmanagement_golden.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
