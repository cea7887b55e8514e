#!/usr/bin/env python3
"""Independent reader and writer of the link custody's stored records.

Written from the record layout alone: members in their listed order and named exactly, compact,
standard padded base64 for byte strings, null for an absent list, byte string or record, the
characters < > & U+2028 U+2029 escaped, omit-empty members left out when empty, integers in
their ranges. Usage: custody_oracle.py GOLDEN_DIR

Every golden file is checked and written again by this module; a difference exits 1. Then one
line per derived record goes to stdout: "accept NAME JSON" for canonical records holding values
the goldens do not, "refuse NAME JSON" for spellings the canonical form excludes.
"""

import base64
import binascii
import json
import os
import sys

U8, U64, I64 = (0, 2**8 - 1), (0, 2**64 - 1), (-(2**63), 2**63 - 1)

# name, kind, omitted when empty
EVENT = [("principal", "str", False), ("hostId", "str", False), ("connectorPub", "bytes", False),
         ("revision", U64, False), ("previousHead", "bytes", False), ("operation", "str", False),
         ("transactionId", "str", False), ("deviceId", "str", False), ("enrollmentId", "str", False),
         ("at", "nstr", False), ("grant", "object", False), ("signature", "bytes", False)]
REQUEST = [("capability", "str", False), ("transactionId", "str", False), ("rendezvous", "str", False),
           ("expiresAt", I64, False), ("expectedRevision", U64, False), ("expectedHead", "bytes", False),
           ("principal", "str", False), ("hostId", "str", False), ("connectorPub", "bytes", False),
           ("devicePub", "bytes", False), ("label", "str", False)]
AUTHORIZATION = [("request", ("record", REQUEST), False), ("deviceSignature", "bytes", False),
                 ("hostSignature", "bytes", False), ("claimSignature", "bytes", False),
                 ("acceptSignature", "bytes", False)]
BUNDLE = [("event", ("record", EVENT), False), ("receipt", "object", False),
          ("acknowledgment", "object", False)]
ENROLLMENT = [("Kind", U8, False), ("DevicePub", "bytes", False), ("Label", "str", False),
              ("PairedAt", I64, False), ("DeviceID", "str", True), ("EnrollmentID", "str", True),
              ("Request", ("record", REQUEST), True), ("Authorization", ("record", AUTHORIZATION), True),
              ("Bundle", ("record", BUNDLE), True)]
PIN = [("PublicationOrder", U64, True), ("RevokeEvent", ("record", EVENT), True),
       ("ObservedCheckpoint", ("record", EVENT), True), ("Version", U8, True), ("KeyRef", "str", True),
       ("CeremonyID", "str", False), ("Principal", "str", False), ("RuriRef", "str", False),
       ("HostID", "str", False), ("ConnectorPub", "bytes", False), ("State", U8, False),
       ("Baseline", "str", False), ("ConnectorVersion", "str", False), ("HostName", "str", False),
       ("HostOS", "str", False), ("Targets", "strlist", False), ("Enrollment", ("record", ENROLLMENT), False),
       ("BindingB64", "str", False), ("BindingSigB64", "str", False), ("PairedAt", I64, False),
       ("LocalRevision", U64, False)]
# PublicationOrder is a present-or-absent number: present 0 is written, so its emptiness is absence.
PRESENCE_ONLY = {"PublicationOrder"}
PENDING = [("Operation", "str", False), ("ExpectedLocalRevision", U64, False), ("Candidate", ("record", PIN), False)]
ACCESS = [("Pin", ("record", PENDING), False), ("Request", ("record", REQUEST), False), ("Digest", "bytes", False)]
INTENT = [(n, "str", False) for n in ("Operation", "Principal", "RuriRef", "HostID", "KeyRef", "DeviceID",
                                       "EnrollmentID")]


def schema_of(name):
    """The record a golden file or a derived record holds, by its name."""
    for prefix, schema in (("pending-", PENDING), ("access-", ACCESS), ("intent-", INTENT)):
        if name.startswith(prefix):
            return schema
    return PIN


class Refused(Exception):
    pass


def pairs(text):
    """Parses one JSON value, keeping member order and duplicates, integers exact."""
    def no_float(s):
        raise Refused("non-integer number " + s)
    dec = json.JSONDecoder(object_pairs_hook=lambda p: ("obj", p), parse_float=no_float,
                           parse_constant=no_float)
    value, end = dec.raw_decode(text)
    if end != len(text):
        raise Refused("data after the value")
    return value


def read_record(value, schema, path):
    if value is None:
        return None
    if not (isinstance(value, tuple) and value[0] == "obj"):
        raise Refused(path + ": not an object")
    members = value[1]
    names = [n for n, _ in members]
    if len(set(names)) != len(names):
        raise Refused(path + ": a member twice")
    order = [n for n, _, _ in schema]
    for n in names:
        if n not in order:
            raise Refused(path + ": unknown member " + n)
    positions = [order.index(n) for n in names]
    if positions != sorted(positions):
        raise Refused(path + ": members out of order")
    got = dict(members)
    out = {}
    for name, kind, omit in schema:
        if name not in got:
            if not omit:
                raise Refused(path + ": missing " + name)
            continue
        out[name] = read_value(got[name], kind, path + "/" + name)
    return out


def read_value(v, kind, path):
    if isinstance(kind, tuple) and kind[0] == "record":
        return read_record(v, kind[1], path)
    if isinstance(kind, tuple):
        if type(v) is not int or not kind[0] <= v <= kind[1]:
            raise Refused(path + ": integer out of range")
        return v
    if kind == "str":
        if not isinstance(v, str):
            raise Refused(path + ": not a text")
        return v
    if kind == "nstr":
        if v is not None and not isinstance(v, str):
            raise Refused(path + ": not a text or null")
        return v
    if kind == "bytes":
        if v is None:
            return None
        if not isinstance(v, str):
            raise Refused(path + ": not base64")
        try:
            raw = base64.b64decode(v, validate=True)
        except (binascii.Error, ValueError):
            raise Refused(path + ": not base64")
        if base64.b64encode(raw).decode() != v:
            raise Refused(path + ": not canonical base64")
        return raw
    if kind == "strlist":
        if v is None:
            return None
        if not isinstance(v, list) or not all(isinstance(x, str) for x in v):
            raise Refused(path + ": not a list of texts")
        return list(v)
    if kind == "object":
        return v  # kept as parsed: written back with the same canonical writer
    raise AssertionError(kind)


def text(s):
    out = json.dumps(s, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                    ("\u2029", "\\u2029")):
        out = out.replace(ch, esc)
    return out


def write_any(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return text(v)
    if isinstance(v, list):
        return "[" + ",".join(write_any(x) for x in v) + "]"
    if isinstance(v, tuple) and v[0] == "obj":
        return "{" + ",".join(text(k) + ":" + write_any(x) for k, x in v[1]) + "}"
    raise AssertionError(type(v))


def empty(name, v):
    if name in PRESENCE_ONLY:
        return v is None
    return v is None or v == 0 or v == "" or v == [] or v == b""


def write_record(rec, schema):
    if rec is None:
        return "null"
    parts = []
    for name, kind, omit in schema:
        v = rec.get(name)
        if omit and empty(name, v):
            continue
        parts.append(text(name) + ":" + write_value(v, kind))
    return "{" + ",".join(parts) + "}"


def write_value(v, kind):
    if isinstance(kind, tuple) and kind[0] == "record":
        return write_record(v, kind[1])
    if kind == "bytes":
        return "null" if not v else text(base64.b64encode(v).decode())
    if kind == "strlist":
        return "null" if not v else write_any(v)
    return write_any(v)


def canonical(data, schema):
    """The record read from data, or Refused when data is not its canonical form."""
    rec = read_record(pairs(data), schema, "")
    if rec is None:
        raise Refused("null record")
    again = write_record(rec, schema)
    if again != data:
        raise Refused("not canonical")
    return rec


def main(folder):
    goldens = {}
    for name in sorted(os.listdir(folder)):
        schema = schema_of(name)
        with open(os.path.join(folder, name), encoding="utf-8", newline="") as f:
            data = f.read()
        try:
            goldens[name] = canonical(data, schema)
        except Refused as e:
            print("golden %s: %s" % (name, e), file=sys.stderr)
            return 1
    lines = []
    base = goldens["pin-state2-legacy.json"]

    def accept(label, rec, schema=PIN):
        data = write_record(rec, schema)
        canonical(data, schema)  # what this module writes it also reads
        lines.append("accept %s %s" % (label, data))

    def variant(**changes):
        rec = dict(base)
        rec.update(changes)
        return rec

    accept("pin-escapes", variant(HostName="A<b>&c\u2028d\u2029e \"q\" \\ \u00e9\t"))
    accept("pin-u64-max", variant(LocalRevision=2**64 - 1, PublicationOrder=2**64 - 1))
    accept("pin-i64-min", variant(PairedAt=-(2**63)))
    accept("pin-empty-lists", variant(Targets=None, ConnectorPub=None))
    accept("pin-version-2", variant(Version=2, KeyRef="ab" * 32))
    pending = goldens["pending-legacy.json"]
    accept("pending-u64-max", dict(pending, ExpectedLocalRevision=2**64 - 1), PENDING)

    good = write_record(base, PIN)
    refusals = [
        ("pin-space-after-brace", "{ " + good[1:]),
        ("pin-space-before-colon", good.replace('"State":', '"State" :', 1)),
        ("pin-order", good.replace('"HostID":', '"X":', 1)),  # replaced below
        ("pin-unknown-member", good[:-1] + ',"Extra":1}'),
        ("pin-second-value", good + good),
        ("pin-second-value-spaced", good + " 1"),
        ("pin-duplicate-member", good[:-1] + ',"LocalRevision":1}'),
        ("pin-lower-case-name", good.replace('"Principal":', '"principal":', 1)),
        ("pin-empty-list", write_record(variant(Targets=None), PIN).replace('"Targets":null', '"Targets":[]')),
        ("pin-empty-bytes", write_record(variant(ConnectorPub=None), PIN).replace('"ConnectorPub":null',
                                                                                  '"ConnectorPub":""')),
        ("pin-number-form", good.replace('"LocalRevision":1}', '"LocalRevision":1.0}')),
        ("pin-number-exponent", good.replace('"LocalRevision":1}', '"LocalRevision":1e0}')),
        ("pin-u64-over", good.replace('"LocalRevision":1}', '"LocalRevision":18446744073709551616}')),
        ("pin-u8-over", good.replace('"State":2', '"State":258')),
        ("pin-negative-state", good.replace('"State":2', '"State":-2')),
        ("pin-zero-version-written", '{"Version":0,' + good[1:]),
        ("pin-empty-keyref-written", '{"KeyRef":"",' + good[1:]),
        ("pin-null-publication-order", '{"PublicationOrder":null,' + good[1:]),
        ("pin-raw-less-than", write_record(variant(HostName="a<b"), PIN).replace("\\u003c", "<")),
        ("pin-raw-line-separator", write_record(variant(HostName="a\u2028b"), PIN).replace("\\u2028", "\u2028")),
        ("pin-needless-escape", good.replace('"Office PC"', '"\\u004ffice PC"')),
        ("pin-unpadded-base64", good.replace('=",', '",', 1)),
        ("pin-null", "null"),
        ("pin-array", "[" + good + "]"),
    ]
    # Move HostID after ConnectorPub: same members, another order.
    start = good.index('"HostID":')
    end = good.index('"ConnectorPub":')
    host_member = good[start:end]
    cp_end = good.index('"State":')
    reordered = good[:start] + good[end:cp_end] + host_member + good[cp_end:]
    refusals[2] = ("pin-order", reordered)
    revoked = write_record(goldens["pin-state4-revoked.json"], PIN)
    refusals.append(("pin-event-member-missing", revoked.replace('"operation":"revoke",', "", 1)))
    # The revoke event's "revision" moved before its "connectorPub".
    ev = revoked.index('"RevokeEvent":')
    a = revoked.index('"connectorPub":', ev)
    b = revoked.index('"revision":', ev)
    c = revoked.index('"previousHead":', ev)
    refusals.append(("pin-event-order", revoked[:a] + revoked[b:c] + revoked[a:b] + revoked[c:]))
    access = write_record(goldens["access-pending-granted.json"], ACCESS)
    iv = goldens["intent-revocation.json"]
    intent = write_record(iv, INTENT)
    refusals += [
        ("access-unknown-member", access[:-1] + ',"Extra":1}'),
        ("access-digest-unpadded", access[:-3] + '"}' if access.endswith('="}') else "unpadded digest not found"),
        ("access-request-member-missing", access.replace('"rendezvous":"ab12",', "", 1)),
        ("intent-unknown-member", intent[:-1] + ',"Extra":""}'),
        ("intent-member-missing", intent.replace(',"HostID":' + text(iv["HostID"]), "", 1)),
        ("intent-order", '{"Principal":' + text(iv["Principal"]) + ',"Operation":' + text(iv["Operation"]) +
         intent[intent.index(',"RuriRef":'):]),
        ("intent-number", intent.replace('"KeyRef":' + text(iv["KeyRef"]),
                                         '"KeyRef":1', 1)),
    ]
    accept("intent-escapes", dict(iv, EnrollmentID="a<b>&\u2028"), INTENT)
    for label, data in refusals:
        try:
            canonical(data, schema_of(label))
        except (Refused, ValueError):
            lines.append("refuse %s %s" % (label, data))
            continue
        print("derived refusal %s was accepted by this module" % label, file=sys.stderr)
        return 1
    for line in lines:
        assert "\n" not in line
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
