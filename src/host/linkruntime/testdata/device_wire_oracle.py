#!/usr/bin/env python3
"""Writes the device request and response of the Import pipe's device action, with Python's json.

argv: output folder. Each file is one pipe message as the wire carries it: compact JSON, members
in the order the records list them, texts left out when empty in a command, "localCompleted" and
"pendingFleetSync" left out when false in a result, "devices" an empty list when there are none,
"enrolledAt" null when absent, and text other than quotes, backslashes and control characters
(non-ASCII, <, >, &, U+2028) written as it is, in UTF-8.
"""
import json
import os
import sys

out_dir = sys.argv[1]

REQUEST_ID = "00112233445566778899aabbccddeeff"
DEV_A = "0f" * 32
DEV_B = "a1" * 31 + "b2"
DEV_C = "fe" * 32
PRINCIPAL = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"


def command(generation, action, principal="", device="", enrollment="", confirm="", cursor=""):
    c = {"generation": generation, "requestId": REQUEST_ID, "action": action}
    for name, value in (("principal", principal), ("deviceId", device), ("enrollmentId", enrollment),
                        ("confirmFingerprint", confirm), ("cursor", cursor)):
        if value:
            c[name] = value
    return c


def view(device, enrollment, label, enrolled_at, state, pending, can_remove):
    return {"principal": PRINCIPAL, "deviceId": device, "fingerprint": device, "enrollmentId": enrollment,
            "label": label, "enrolledAt": enrolled_at, "currentDevice": False, "state": state,
            "pendingSync": pending, "canRemove": can_remove}


def result(devices, cursor, more, error, local=False, fleet=False):
    r = {}
    if local:
        r["localCompleted"] = True
    if fleet:
        r["pendingFleetSync"] = True
    r["requestId"] = REQUEST_ID
    r["devices"] = list(devices)
    r["cursor"] = cursor
    r["more"] = more
    r["error"] = error
    return r


# 2^53 + 1 does not survive a trip through a double.
BIG = 9007199254740993

files = {
    "device-request-list.json": {"v": 2, "command": command(7, "list", cursor=DEV_A)},
    "device-request-remove.json": {
        "v": 2,
        "command": command(BIG, "remove", principal=PRINCIPAL, device=DEV_B,
                           enrollment="enr_01-Kx9mQ4vR7tZ2", confirm=DEV_B)},
    "device-request-repair.json": {"v": 2, "command": command(1, "repair")},
    "device-response-list.json": {
        "v": 2, "generation": 7,
        "result": result([view(DEV_B, "enr_01-Kx9mQ4vR7tZ2", "B\u00fcro <laptop> & \"dock\"", "2026-03-01T09:30:00Z",
                               "active", False, True),
                          view(DEV_C, "enr-02_pending", "\u624b\u673a \u2028 phone", None, "pending", True, False)],
                         DEV_C, True, "")},
    "device-response-remove.json": {
        "v": 2, "generation": BIG, "result": result([], "", False, "", local=True, fleet=True)},
    "device-response-sync-pending.json": {
        "v": 2, "generation": 1, "result": result([], "", False, "sync-pending", local=True)},
}

for name, record in files.items():
    text = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(text.encode("utf-8"))
