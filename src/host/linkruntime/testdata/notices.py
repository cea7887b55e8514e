#!/usr/bin/env python3
"""Writes the stored history images from the file's member order, independently of the C++ encoder."""
import json

def dump(v):
    return json.dumps(v, separators=(",", ":"))

def notice(kind, at, generation, sequence, scope):
    enrollment, epoch, connection = scope
    return {"Kind": kind, "At": at, "Generation": generation, "Sequence": sequence,
            "Scope": {"Enrollment": [enrollment] * 32, "Epoch": [epoch] * 16, "Connection": [connection] * 16}}

start = 1700000000
# A start under generation 9, then one stream connection opened and still open.
events = [notice(1, start, 9, 1, (0, 0, 0)), notice(2, start, 9, 2, (0xAB, 0xE1, 0x07))]
image = {"Version": 2, "Unread": 2, "Seen": 0, "Events": events, "Open": [events[1]]}
with open("service-notices.json", "w") as f:
    f.write(dump(image))
# A fresh history holds no events: null, and no open list.
with open("service-notices-empty.json", "w") as f:
    f.write(dump({"Version": 2, "Unread": 0, "Seen": 0, "Events": None}))
