#!/usr/bin/python3
# Independent oracle for the migration of a first-form paired store, written from the layouts
# alone: the paired-access file that migrating the two entries below must give (host seed
# 00 01 .. 1f; device keys from seeds 81 and 82), byte for byte. migration_test.cc holds its
# SHA-256 and length.
import hashlib
import os
import sys
import time

# The ledger's own layouts, shared with the ledger's oracles.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "registry", "testdata"))
from ledger_layouts import device_id, event_bytes, grant_bytes, head, host_id, key, principal, to_json  # noqa: E402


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
