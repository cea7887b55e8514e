#!/usr/bin/env python3
"""Golden bytes of one access-device view, written from the row's format alone.

A view is the compact JSON object of the members "principal", "deviceId", "fingerprint",
"enrollmentId", "label" (texts), "enrolledAt" (text, null when absent), "currentDevice" (bool),
"state" (text: "pending", "active" or "revoked"), "pendingSync" and "canRemove" (bools), in that
order, every member always written. Texts escape the quotation mark, the backslash and the control
characters; everything else beyond ASCII is raw UTF-8. Run it to rewrite access_device_view_golden.json
beside it (or give another path to write).
"""
import json
import os
import sys


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


MEMBERS = ["principal", "deviceId", "fingerprint", "enrollmentId", "label", "enrolledAt", "currentDevice",
           "state", "pendingSync", "canRemove"]


def view(principal, device, enrollment, label, enrolled_at, current, state, pending, can_remove):
    row = dict(zip(MEMBERS, [principal, device, device, enrollment, label, enrolled_at, current, state, pending,
                             can_remove]))
    return {"view": row, "bytes": compact(row)}


DEVICE = "SHA256:" + "Ab0-_" * 8 + "xyz"
ENROLLMENT = "0123456789abcdef0123456789abcdef"


def cases():
    return [
        # Nothing set: empty texts, no enrolment time, every flag false.
        view("", "", "", "", None, False, "pending", False, False),
        view("user:alice", DEVICE, ENROLLMENT, "Desk", "2026-12-29T23:45:00Z", False, "active", False, True),
        view("user:alice", DEVICE, ENROLLMENT, "Desk", None, False, "pending", True, False),
        view("user:bob", DEVICE, ENROLLMENT, "Laptop", "2026-01-01T00:00:00.123456789+01:00", False, "revoked", True,
             False),
        view("p", "d", "e", "L", "", True, "active", True, True),
        # Labels as an owner typed them: quotes, backslashes, control characters, beyond ASCII.
        view("user:\u00e9ve", DEVICE, ENROLLMENT, 'My "work" PC \\ 2', None, False, "active", False, True),
        view("p", "d", "e", "tab\there\nline\r ff\f bs\b nul\u0000 us\u001f", "t\u00e9", False, "active", False,
             False),
        view("p", "d", "e", "caf\u00e9 \u2603 \U0001F600 \u00a0", None, False, "active", False, False),
    ]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "access_device_view_golden.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"views": cases()}, f, indent=1, ensure_ascii=True)
        f.write("\n")


if __name__ == "__main__":
    main()
