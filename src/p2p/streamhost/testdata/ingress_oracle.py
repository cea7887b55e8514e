#!/usr/bin/env python3
"""An independent reading of the ingress message format with Python's json and base64.

Reads a JSON list of cases on stdin, each {"kind", "connection" (hex), "install" (object or
null), "ours" (a message text)}. For each it writes one line: "1" when Python's decoding of "ours"
gives back exactly the fields, in the member order of the format ("0" otherwise), a space, and
the message Python builds from the fields.
"""
import base64
import json
import sys

ORDER = ["host_id", "device_id", "enrollment_id", "sid", "boot_id", "worker_id",
         "desktop_epoch", "policy_revision", "access_revision", "ttl_ms", "ticket"]
BYTES = {"boot_id", "worker_id", "ticket"}


def b64(hexs):
    return base64.urlsafe_b64encode(bytes.fromhex(hexs)).rstrip(b"=").decode()


def unb64(text):
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if base64.urlsafe_b64encode(raw).rstrip(b"=").decode() != text:
        raise ValueError("not canonical")
    return raw.hex()


def build(case):
    members = [("v", 1), ("type", case["kind"]), ("connection_id", b64(case["connection"]))]
    if case["install"] is not None:
        for name in ORDER:
            value = case["install"][name]
            members.append((name, b64(value) if name in BYTES else value))
    return json.dumps(dict(members), separators=(",", ":"), ensure_ascii=False)


def matches(case):
    pairs = json.loads(case["ours"], object_pairs_hook=lambda p: p)
    names = [n for n, _ in pairs]
    want = ["v", "type", "connection_id"] + (ORDER if case["install"] is not None else [])
    if names != want:
        return False
    got = dict(pairs)
    if got["v"] != 1 or type(got["v"]) is not int or got["type"] != case["kind"]:
        return False
    if unb64(got["connection_id"]) != case["connection"]:
        return False
    for name in ORDER if case["install"] is not None else []:
        value = unb64(got[name]) if name in BYTES else got[name]
        if value != case["install"][name]:
            return False
    return True


for c in json.load(sys.stdin):
    sys.stdout.write(("1 " if matches(c) else "0 ") + build(c) + "\n")
