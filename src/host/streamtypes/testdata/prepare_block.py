#!/usr/bin/env python3
"""Writes prepare_block.hex: the stream worker's prepare block for the shadow-server library,
packed field by field from the block's table with struct, independently of the C++ encoder."""
import os
import struct

FIELDS = [
    # (offset, format, value, what)
    (0, "<I", 152, "block size"),
    (4, "<I", 1, "version 1"),
    (8, "<I", 1920, "width 1920"),
    (12, "<I", 1080, "height 1080"),
    (16, "<Q", 0x0000001C, "read-only pixel section handle 28"),
    (24, "16s", bytes(range(0xA0, 0xB0)), "agent id"),
    (40, "16s", bytes(range(0x10, 0x20)), "binding Epoch"),
    (56, "<Q", 0x0102030405060708, "console"),
    (64, "<Q", 7, "desktop epoch 7"),
    (72, "<Q", 42, "policy revision 42"),
    (80, "<I", 2, "desktop 2 (Winlogon)"),
    (84, "<I", 0, "zero"),
]
CALLBACKS = ["begin", "end", "consume", "authenticated", "closed", "view", "input", "current"]
for i, name in enumerate(CALLBACKS):
    FIELDS.append((88 + 8 * i, "<Q", 0x00007F0000001000 + 0x10 * (i + 1), "callback %d: %s" % (i + 1, name)))

lines = ["# The stream worker's prepare block (152 bytes), written by prepare_block.py."]
at = 0
for offset, fmt, value, what in FIELDS:
    assert offset == at, (offset, at)
    packed = struct.pack(fmt, value)
    lines.append("%-4d %-34s # %s" % (offset, packed.hex(), what))
    at += len(packed)
assert at == 152
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "prepare_block.hex"), "w") as out:
    out.write("\n".join(lines) + "\n")
