#!/usr/bin/env python3
"""Computes the maintenance boundary's digests independently, one hex line per argument.

Each argument is KIND:FIELD,FIELD,... with text and byte fields in hex and numbers in decimal:
  binding:PRINCIPAL,PID,START,CREDENTIAL
  mutation:OPERATION,ARGUMENT,TARGET
  connection:NONCE,PRINCIPAL,PID,START,CREDENTIAL
  fingerprint:ALGORITHM,KEY
"""
import hashlib
import struct
import sys


def field(data):
    return struct.pack(">Q", len(data)) + data


def digest(*fields):
    return hashlib.sha256(b"".join(field(f) for f in fields)).digest()


def binding(principal, pid, start, credential):
    return digest(bytes.fromhex(principal), struct.pack("<IQ", int(pid), int(start)), bytes.fromhex(credential))


for item in sys.argv[1:]:
    kind, _, rest = item.partition(":")
    parts = rest.split(",")
    if kind == "binding":
        out = binding(*parts)
    elif kind == "mutation":
        out = digest(b"KIV-HOST-WU-2A-V1", *(bytes.fromhex(p) for p in parts))
    elif kind == "connection":
        out = digest(b"KIV-HOST-B1-LOCAL-CONNECTION-v1", bytes.fromhex(parts[0]), binding(*parts[1:]))
    elif kind == "fingerprint":
        out = digest(b"KIV-HOST-REMOTE-KEY-FINGERPRINT-v1", bytes.fromhex(parts[0]), bytes.fromhex(parts[1]))
    else:
        sys.exit("unknown kind " + kind)
    print(out.hex())
