#!/usr/bin/env python3
"""Writes what machine-pair-config.json must hold for a service profile, with Python's json.

argv: profile file, mode (1, 2 or 3), state folder. The profile is assumed to pass the target
selection; the members go in file order, "v3" left out, absent lists and objects as null, targets
sorted by name, and <, >, &, U+2028 and U+2029 escaped.
"""
import json
import sys

profile = json.load(open(sys.argv[1], encoding="utf-8"))
mode = int(sys.argv[2])
lower = {k.lower(): v for k, v in profile.items()}

def member(name, default):
    return lower.get(name.lower(), default)

out = {}
out["servingBaseline"] = member("servingBaseline", "")
out["signalUrl"] = member("signalUrl", "")
out["stunUrls"] = member("stunUrls", None)
out["stateDir"] = sys.argv[3]
out["environment"] = member("environment", "")
targets = member("targets", None)
out["targets"] = None if targets is None else {k: targets[k] for k in sorted(targets)}
out["enabledTargets"] = {1: ["rdp"], 2: ["stream"], 3: ["vnc"]}[mode]
lease = member("lease", None)
if lease is not None:
    lease_lower = {k.lower(): v for k, v in lease.items()}
    written = {}
    for name in ("issuer", "kid", "pubBase64"):
        written[name] = lease_lower.get(name.lower(), "")
    for name in ("previousKid", "previousPubBase64"):
        if lease_lower.get(name.lower(), ""):
            written[name] = lease_lower[name.lower()]
    lease = written
out["lease"] = lease
out["approvalPolicy"] = member("approvalPolicy", "")
out["principal"] = member("principal", "")
out["authSecretFile"] = member("authSecretFile", "")

text = json.dumps(out, ensure_ascii=False, separators=(",", ":"))
for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
    text = text.replace(raw, escaped)
sys.stdout.buffer.write(text.encode("utf-8"))
