#!/usr/bin/python3
# Independent oracle for the three canonical layouts, written from their rules alone: labeled
# fields with 64-bit little-endian lengths (integers 8 bytes big-endian), kind-tagged fields with
# 32-bit big-endian lengths (integers as decimal text), and a label, a zero byte and compact JSON.
# layouts_test.cc holds what it prints.
import json
import struct


def le64(*fields):
    return b"".join(struct.pack("<Q", len(f)) + f for f in fields)


def be32(*fields):
    return b"".join(struct.pack(">I", len(f)) + f for f in fields)


labeled = b"kiv-claim-client-v1" + le64(b"7K3M", b"", struct.pack(">Q", 2**63 + 5), bytes([0xff] * 3))
ruzozar = b"ruzozar/access-device-admission/v1\x00" + be32(b"sid-1", b"", str(18446744073709551615).encode(),
                                                          str(-42).encode(), bytes([0, 1]))
body = json.dumps({"v": 1, "sid": "s", "gen": 7}, separators=(",", ":"))
labeled_json = b"KIV-P2P-TRANSCRIPT-V1\x00" + body.encode()
print("labeled =", labeled.hex())
print("ruzozar =", ruzozar.hex())
print("labeled_json =", labeled_json.hex())
