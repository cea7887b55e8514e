#!/usr/bin/env python3
"""Golden status texts of the policy control session, written from the text's rule alone.

The text is the availability's status word, "; secret=" and the secret's state, "; generation="
and the password generation in decimal, "; attached=" and "true" or "false". Under READY_OFF, when
the digest whose password this process delivered differs from the availability's state digest
and the store's confirmed OFF digest equals that state digest, it ends with "; off-delivery=
unconfirmed; if you do not have this password, rotate". Run it to rewrite status_text_golden.json
beside it (or give another path to write).
"""
import json
import os
import sys

STATUSES = ["UNAVAILABLE", "PENDING_TIGHTEN", "PENDING_OFF", "ABSENT_NEW", "READY_REQUIRED", "READY_OFF"]
SECRETS = ["UNAVAILABLE", "ABSENT", "PRESENT"]
GENERATIONS = [0, 3, 2 ** 64 - 1]
DIGEST = "q3Jx0digestOfTheState"
OTHER = "zz9OtherDigest"
# (delivered digest, confirmed OFF digest or None)
DELIVERIES = [("", None), ("", DIGEST), (DIGEST, DIGEST), (OTHER, DIGEST), (OTHER, OTHER)]


def text(status, secret, generation, attached, delivered, confirmed):
    t = "%s; secret=%s; generation=%d; attached=%s" % (status, secret, generation, "true" if attached else "false")
    if status == "READY_OFF" and delivered != DIGEST and confirmed == DIGEST:
        t += "; off-delivery=unconfirmed; if you do not have this password, rotate"
    return t


def cases():
    out = []
    for status in STATUSES:
        for secret in SECRETS:
            for generation in GENERATIONS:
                for attached in (False, True):
                    for delivered, confirmed in DELIVERIES:
                        out.append({"status": status, "secret": secret, "generation": str(generation),
                                    "attached": attached, "stateDigest": DIGEST, "delivered": delivered,
                                    "confirmedOff": confirmed,
                                    "text": text(status, secret, generation, attached, delivered, confirmed)})
    return out


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "status_text_golden.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"status": cases()}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
