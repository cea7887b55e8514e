#!/usr/bin/env python3
"""Writes the stream agent's golden vectors, packed field by field with struct from the records'
tables, independently of the C++ codecs:
  agent_record.hex  the 240-byte "KIVSA004" record, every field a distinct value;
  frame_header.hex  the 144-byte "KIVPX002" frame header, every field a distinct value.
Run it from this folder; the tests read the files it writes."""
import struct


def write(name, title, fields):
    lines = ["# " + title + " Written by golden.py."]
    at = 0
    for offset, fmt, value, what in fields:
        assert offset == at, (name, offset, at)
        packed = struct.pack(fmt, value)
        lines.append("%-4d %-34s # %s" % (offset, packed.hex(), what))
        at += len(packed)
    with open(name, "w") as f:
        f.write("\n".join(lines) + "\n")
    return at


size = write("agent_record.hex", "The agent record, operation 3 (grant), flags 5.", [
    (0, "8s", b"KIVSA004", "magic"),
    (8, "<I", 3, "operation 3"),
    (12, "<I", 5, "flags 5"),
    (16, "16s", bytes(range(0x10, 0x20)), "nonce"),
    (32, "16s", bytes(range(0x20, 0x30)), "boot"),
    (48, "16s", bytes(range(0x30, 0x40)), "agent"),
    (64, "<Q", 0x0102030405060708, "revision"),
    (72, "<Q", 0x1112131415161718, "console"),
    (80, "<Q", 0x2122232425262728, "desktopEpoch"),
    (88, "<Q", 0x3132333435363738, "sequence"),
    (96, "16s", bytes(range(0x40, 0x50)), "connection"),
    (112, "<I", 2, "desktop 2"),
    (116, "<I", 0x51525354, "kind"),
    (120, "<I", 0x61000001, "args[0]"),
    (124, "<I", 0x61000002, "args[1]"),
    (128, "<I", 0x61000003, "args[2]"),
    (132, "<I", 0x61000004, "args[3]"),
    (136, "<I", 0x61000005, "args[4]"),
    (140, "<I", 0x61000006, "args[5]"),
    (144, "<Q", 0x7172737475767778, "expires"),
    (152, "<Q", 0x8182838485868788, "controlEpoch"),
    (160, "16s", bytes(range(0x90, 0xA0)), "installation"),
    (176, "16s", bytes(range(0xA0, 0xB0)), "local"),
    (192, "32s", bytes(range(0xB0, 0xD0)), "enrollment"),
    (224, "<I", 0xD1D2D3D4, "runtime PID"),
    (228, "<I", 0, "reserved"),
    (232, "<Q", 0xE1E2E3E4E5E6E7E8, "runtime Start"),
])
assert size == 240, size

size = write("frame_header.hex", "The frame header of a 1920 x 1080 frame on the secure desktop.", [
    (0, "<I", 0x00000010, "sequence 16"),
    (4, "<I", 1920, "width"),
    (8, "<I", 1080, "height"),
    (12, "<I", 1920 * 4, "stride"),
    (16, "<I", 2, "desktop 2"),
    (20, "<I", 0, "zero"),
    (24, "<Q", 0x1112131415161718, "console"),
    (32, "<Q", 0x2122232425262728, "desktopEpoch"),
    (40, "<Q", 0x0102030405060708, "revision"),
    (48, "<Q", 0x0000000A0B0C0D0E, "tick of the last new frame"),
    (56, "<i", -5, "pointer x"),
    (60, "<i", 1079, "pointer y"),
    (64, "<I", 1, "pointer shape present"),
    (68, "<I", 0, "zero"),
    (72, "16s", bytes(range(0x30, 0x40)), "agent id"),
    (88, "8s", b"KIVPX002", "magic"),
    (96, "16s", bytes(range(0x20, 0x30)), "boot id"),
    (112, "<I", 1920 * 1080 * 4, "pixel bytes"),
    (116, "<I", 1, "one"),
    (120, "<I", 24 + 96 * 32 + 4 * 32, "pointer shape bytes (a 32 x 32 shape)"),
    (124, "<I", 1, "one"),
    (128, "<Q", 0x0000000A0B0C0D1F, "publish tick"),
    (136, "<Q", 0, "zero"),
])
assert size == 144, size
