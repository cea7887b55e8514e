#!/usr/bin/env python3
"""Golden bytes of the host's session reports, written from the message format alone.

A report is the compact JSON object of the members "v" (1), "type" ("report"), "sid", "side"
("b"), "outcome" and "payload", in that order; "paths" is left out when there are none, "outcome"
and "payload" when empty. A failed session's payload is {"failureClass": class}; a bridged one's is
{"connToChanBytes", "chanToConnBytes", "highWaterBufferedAmount"}, unsigned 64-bit numbers, and
without the bridge's counters there is no payload. Run it to rewrite report_golden.json beside it
(or give another path to write).
"""
import json
import os
import sys


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def report(sid, outcome, payload):
    members = [("v", 1), ("type", "report"), ("sid", sid), ("side", "b")]
    if outcome:
        members.append(("outcome", outcome))
    if payload is not None:
        members.append(("payload", payload))
    return compact(dict(members))


SID = "0123456789abcdef0123456789abcdef"
FAILURE_CLASSES = ["handshake-timeout", "lease", "lease-lapsed", "approval-denied", "identity",
                   "authorization", "local-target", "revoked", "update-required"]
BRIDGE_COUNTERS = [
    (0, 0, 0),
    (14, 36, 0),
    (1, 65536, 262144),
    (2 ** 32, 2 ** 53 + 1, 2 ** 64 - 1),
]


def cases():
    out = []
    for c in FAILURE_CLASSES:
        out.append({"kind": "failed", "sid": SID, "class": c,
                    "bytes": report(SID, "failed", {"failureClass": c})})
    for a, b, h in BRIDGE_COUNTERS:
        payload = dict([("connToChanBytes", a), ("chanToConnBytes", b), ("highWaterBufferedAmount", h)])
        out.append({"kind": "bridged", "sid": SID, "counters": [str(a), str(b), str(h)],
                    "bytes": report(SID, "bridge-closed", payload)})
    out.append({"kind": "bridged", "sid": SID, "counters": None, "bytes": report(SID, "bridge-closed", None)})
    # A session id as the peer sent it, escaped where JSON needs it.
    odd = 'sid "quoted" \\ \u00e9'
    out.append({"kind": "failed", "sid": odd, "class": "lease",
                "bytes": report(odd, "failed", {"failureClass": "lease"})})
    return out


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "report_golden.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"reports": cases()}, f, indent=1, ensure_ascii=True)
        f.write("\n")


if __name__ == "__main__":
    main()
