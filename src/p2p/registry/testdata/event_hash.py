#!/usr/bin/python3
# Independent oracle for the ledger's canonical bytes: prints the head hashes of the two events
# that canonical_test.cc builds (an enroll event with its grant, a revoke event without one).
import hashlib

from ledger_layouts import fields, opt_time, u64


def grant_bytes(g):
    return fields("ruzozar/host-device-grant/v1", b"p", b"h", b"c", b"d", b"k", b"e",
                  opt_time(None), u64(1), b"connect")


def event_bytes(revision, head, op, tx, at, signed_grant):
    return fields("ruzozar/host-access-event/v1", b"p", b"h", b"c", u64(revision), head,
                  op.encode(), tx.encode(), b"d", b"e", opt_time(at), signed_grant)


signed_grant = fields("ruzozar/signed-host-grant/v1", grant_bytes(None), b"s")
enroll = event_bytes(1, bytes(32), "enroll", "e", None, signed_grant)
revoke = event_bytes(2, b"p", "revoke", "t", "2026-01-01T00:00:00Z", b"")
for ev in (enroll, revoke):
    print(hashlib.sha256(fields("ruzozar/host-access-head/v1", ev, b"s")).hexdigest())
