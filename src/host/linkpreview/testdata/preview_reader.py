#!/usr/bin/python3
"""Reads a preview event stream as the host manager does, with Python's own json module.

Usage: preview_reader.py GENERATION FILE

Every line must end in a line feed, be at most 16,383 bytes with it, and hold one JSON object
with no repeated member. Each record must carry "v" 1, the generation given and a sequence that
starts at 1 and rises by 1, a type the link writes, and only the members that type may carry.
Each accepted record is written again on stdout as compact JSON in its own member order, one a
line, so the caller can compare it with what was sent. Any refusal: a message on stderr, exit 1.
"""
import json
import sys

TYPES = {"pair-window", "pair-approval", "pair-saved", "error", "access-devices",
         "registered", "client-open", "client-closed", "registration-lost"}
ERROR_WORDS = {"cohort-denied", "relay-offline", "pairing-failed", "pair-save-failed",
               "pair-recovery-required"}
ROUTES = {"relay", "direct-host", "direct-srflx"}
MEMBERS = {"v", "generation", "sequence", "type", "approval", "devices", "code", "expiry",
           "hostId", "error", "route"}
APPROVAL = ["approvalId", "requestDigest", "hostId", "transactionId", "principal", "label",
            "fingerprint", "expiresAt"]


def refuse(n, why):
    sys.stderr.write("line %d: %s\n" % (n, why))
    sys.exit(1)


def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated member")
    return dict(pairs)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def clean(text):
    return isinstance(text, str) and not any(c in text for c in "\r\n\0")


def check(n, rec, generation, sequence):
    if not isinstance(rec, dict):
        refuse(n, "not an object")
    extra = set(rec) - MEMBERS
    if extra:
        refuse(n, "unknown members %s" % sorted(extra))
    if rec.get("v") != 1 or not is_int(rec.get("v")):
        refuse(n, "preview record header")
    if rec.get("generation") != generation or not is_int(rec.get("generation")):
        refuse(n, "generation %r" % rec.get("generation"))
    if rec.get("sequence") != sequence or not is_int(rec.get("sequence")):
        refuse(n, "sequence %r, want %d" % (rec.get("sequence"), sequence))
    kind = rec.get("type")
    if kind not in TYPES:
        refuse(n, "preview record type %r" % kind)
    if "devices" in rec and kind != "access-devices":
        refuse(n, "unexpected device result")
    if "approval" in rec and kind != "pair-approval":
        refuse(n, "unexpected enrollment approval")
    if ("code" in rec or "expiry" in rec) and kind != "pair-window":
        refuse(n, "unexpected secret")
    if "hostId" in rec and (not clean(rec["hostId"]) or len(rec["hostId"]) > 128):
        refuse(n, "preview host id")
    if "route" in rec and rec["route"] not in ROUTES:
        refuse(n, "preview route")
    if kind == "error":
        err = rec.get("error")
        parts = err.split(":") if isinstance(err, str) else []
        ui_code = len(parts) == 3 and parts[0] == "pair" and all(parts[1:])
        if not isinstance(err, str) or not (err in ERROR_WORDS or ui_code):
            refuse(n, "preview error")
    elif "error" in rec:
        refuse(n, "error member on %s" % kind)
    if kind == "pair-window":
        code, expiry = rec.get("code"), rec.get("expiry")
        if not clean(code) or not 8 <= len(code) <= 128 or not is_int(expiry) or expiry <= 0:
            refuse(n, "preview pair window")
    if kind == "pair-approval":
        a = rec.get("approval")
        if not isinstance(a, dict) or set(a) - set(APPROVAL) or not is_int(a.get("expiresAt")):
            refuse(n, "enrollment approval")
    if kind == "access-devices" and not isinstance(rec.get("devices"), dict):
        refuse(n, "device result")


def main():
    generation = int(sys.argv[1])
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        refuse(0, "stream does not end with a line feed")
    out = []
    for n, raw in enumerate(data.split(b"\n")[:-1], start=1):
        if len(raw) + 1 > 16383:
            refuse(n, "line of %d bytes" % (len(raw) + 1))
        try:
            rec = json.loads(raw.decode("utf-8"), object_pairs_hook=no_repeats)
        except ValueError as e:
            refuse(n, "not JSON: %s" % e)
        check(n, rec, generation, n)
        out.append(json.dumps(rec, separators=(",", ":"), ensure_ascii=False))
    sys.stdout.write("".join(line + "\n" for line in out))


main()
