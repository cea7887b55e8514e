#!/usr/bin/python3
"""Independent check of a confirmed-off policy file.

Usage: offcommit_oracle.py POLICY_FILE CONNECTOR_PUBLIC_KEY_HEX

Reads the record as JSON (member order kept), checks that compact re-encoding gives the file's
bytes again, removes "offCommit", and verifies the commit signature (Ed25519, python3-cryptography)
over "kiv-host-confirmed-off-commit-v1", a zero byte and the record's JSON without the commit.
Prints "ok" or the first failure, and exits 0 only for "ok".
"""
import base64
import collections
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

LABEL = b"kiv-host-confirmed-off-commit-v1"


def b64url(text):
    if "=" in text:
        raise ValueError("padded base64url")
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if base64.urlsafe_b64encode(raw).rstrip(b"=").decode() != text:
        raise ValueError("not canonical base64url")
    return raw


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def main():
    path, pub_hex = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    record = json.loads(data, object_pairs_hook=collections.OrderedDict)
    if compact(record) != data:
        return "the file is not the compact encoding of its own record"
    if record.get("phase") != "confirmed-off":
        return "phase is %r" % record.get("phase")
    commit = record.pop("offCommit", None)
    if not commit or commit.get("v") != 1:
        return "no commit of version 1"
    sig = b64url(commit["connectorSigBase64"])
    if len(sig) != 64:
        return "commit signature is %d bytes" % len(sig)
    message = LABEL + b"\x00" + compact(record)
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(pub_hex)).verify(sig, message)
    except InvalidSignature:
        return "commit signature does not verify"
    return "ok"


if __name__ == "__main__":
    verdict = main()
    print(verdict)
    sys.exit(0 if verdict == "ok" else 1)
