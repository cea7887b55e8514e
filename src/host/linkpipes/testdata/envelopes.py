#!/usr/bin/env python3
"""Writes the stored envelopes from the wire's member order, independently of the C++ encoder."""
import json

def envelope(seq, kind, body):
    members = [
        ("v", 2),
        ("ticket_id", [0x11] * 16),
        ("installation_id", [0x22] * 16),
        ("broker_epoch", [0xE1] * 16),
        ("generation", 3),
        ("policy_revision", 7),
        ("stream_id", [0x5A] * 16),
        ("seq", seq),
        ("kind", kind),
        ("body", body),
    ]
    return "{" + ",".join(json.dumps(k) + ":" + json.dumps(v, separators=(",", ":")) for k, v in members) + "}"

window = {"host_id": "host-1", "code": "ABCD-EFGH", "expires_at": 1700000600}
with open("window-envelope.json", "w") as f:
    f.write(envelope(1, "window", window))
