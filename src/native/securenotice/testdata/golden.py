#!/usr/bin/env python3
"""Writes notice_request.hex: the 112-byte "KIVSN002" notice request, packed field by field with
struct from the record's table, independently of the C++ codec. Run it from this folder."""
import struct

FIELDS = [
    (0, "8s", b"KIVSN002", "magic"),
    (8, "<I", 1, "kind 1 (request)"),
    (12, "<I", 0x01020304, "console session"),
    (16, "<I", 3, "three devices"),
    (20, "<I", 0, "zero"),
    (24, "16s", bytes(range(0x10, 0x20)), "nonce"),
    (40, "16s", bytes(range(0x20, 0x30)), "boot id"),
    (56, "<Q", 0x1112131415161718, "generation"),
    (64, "<Q", 0x2122232425262728, "console generation"),
    (72, "<Q", 0x0000000000989A68, "deadline tick"),
    (80, "<Q", 0x0000000000000007, "request sequence 7"),
    (88, "<Q", 0x01D9A0B2C3D4E5F6, "the notice's creation time"),
    (96, "<Q", 0, "paint tick (zero in a request)"),
    (104, "<Q", 0, "zero"),
]

lines = ["# The notice request, written by golden.py."]
at = 0
for offset, fmt, value, what in FIELDS:
    assert offset == at, (offset, at)
    packed = struct.pack(fmt, value)
    lines.append("%-4d %-34s # %s" % (offset, packed.hex(), what))
    at += len(packed)
assert at == 112, at
with open("notice_request.hex", "w") as f:
    f.write("\n".join(lines) + "\n")
