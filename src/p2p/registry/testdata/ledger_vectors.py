#!/usr/bin/python3
# Independent oracle for the host-access ledger, written from its layouts alone: device id, grant
# and event bytes with their Ed25519 signatures (host seed 00 01 .. 1f), head hashes, a receipt
# signed by the service key (seed 40 41 .. 5f), the host's acknowledgment of it, and the canonical
# JSON of the folded state. ledger_test.cc and receipts_test.cc hold what it prints.
import hashlib

from ledger_layouts import (device_id, event_bytes, fields, grant_bytes, head, host_id, key, principal, to_json,
                            u64)


def ident(prefix, n):
    return "%s-%012d" % (prefix, n)


def grant_hash(g):
    return hashlib.sha256(fields("ruzozar/host-grant-hash/v1", grant_bytes(g), g["signature"])).digest()


def receipt_bytes(r):
    return fields("ruzozar/host-access-receipt/v1", r["principal"].encode(), r["hostId"].encode(),
                  r["deviceId"].encode(), r["enrollmentId"].encode(), r["transactionId"].encode(),
                  u64(r["revision"]), r["eventHash"], r["grantHash"], r["signalPub"])


def receipt_hash(r):
    return hashlib.sha256(fields("ruzozar/signed-host-access-receipt/v1", receipt_bytes(r), r["signature"])).digest()


def ack_bytes(a):
    return fields("ruzozar/access-device-committed/v1", a["principal"].encode(), a["hostId"].encode(),
                  a["deviceId"].encode(), a["enrollmentId"].encode(), a["transactionId"].encode(),
                  u64(a["revision"]), a["eventHash"], a["receiptHash"])


host, host_pub = key(0x00)
signal, signal_pub = key(0x40)
_, device_pub = key(0x81)
hid = host_id(host_pub)
p = principal(1)
enrollment = ident("enroll", 1)

grant = {"principal": p, "hostId": hid, "connectorPub": host_pub, "deviceId": device_id(device_pub),
         "devicePub": device_pub, "enrollmentId": enrollment, "enrolledAt": "2026-01-02T03:04:05Z",
         "revision": 1, "rights": "connect"}
grant["signature"] = host.sign(grant_bytes(grant))
enroll = {"principal": p, "hostId": hid, "connectorPub": host_pub, "revision": 1, "previousHead": bytes(32),
          "operation": "enroll", "transactionId": enrollment, "deviceId": grant["deviceId"],
          "enrollmentId": enrollment, "at": "2026-01-02T03:04:05Z", "grant": grant}
enroll["signature"] = host.sign(event_bytes(enroll))
revoke = {"principal": p, "hostId": hid, "connectorPub": host_pub, "revision": 2, "previousHead": head(enroll),
          "operation": "revoke", "transactionId": ident("revoke", 2), "deviceId": grant["deviceId"],
          "enrollmentId": enrollment, "at": "2026-02-03T04:05:06Z", "grant": None}
revoke["signature"] = host.sign(event_bytes(revoke))

receipt = {"principal": p, "hostId": hid, "deviceId": enroll["deviceId"], "enrollmentId": enrollment,
           "transactionId": enrollment, "revision": 1, "eventHash": head(enroll), "grantHash": grant_hash(grant),
           "signalPub": signal_pub}
receipt["signature"] = signal.sign(receipt_bytes(receipt))
ack = {"principal": p, "hostId": hid, "deviceId": enroll["deviceId"], "enrollmentId": enrollment,
       "transactionId": enrollment, "revision": 1, "eventHash": head(enroll), "receiptHash": receipt_hash(receipt)}
ack["signature"] = host.sign(ack_bytes(ack))

state = {"principal": p, "hostId": hid, "connectorPub": host_pub, "revision": 2, "headHash": head(revoke),
         "devices": {grant["deviceId"]: {"grant": grant, "label": "Desk <&> \u2028\t", "revocation": revoke}},
         "events": [enroll, revoke]}

print("device id      ", grant["deviceId"])
print("grant signature", grant["signature"].hex())
print("enroll head    ", head(enroll).hex())
print("revoke head    ", head(revoke).hex())
print("grant hash     ", grant_hash(grant).hex())
print("receipt hash   ", receipt_hash(receipt).hex())
print("ack signature  ", ack["signature"].hex())
print("state json sha256", hashlib.sha256(to_json(state).encode()).hexdigest())
print("state json bytes ", len(to_json(state).encode()))
