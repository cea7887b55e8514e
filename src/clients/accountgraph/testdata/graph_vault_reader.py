#!/usr/bin/python3
"""An independent reader of a managed graph vault file.

Written from the file and record descriptions alone, it shares no code with the store: it derives
the vault key (Argon2id, through libsodium, which runs one lane), opens the AES-256-GCM sealing, reads the record document, checks the
records a managed graph vault holds (format, scope, mode, the graph document, the sync repository,
the binding index) and writes each of the graph document and the repository again in its compact
form, which must give back the stored bytes exactly.

  graph_vault_reader.py VAULT PASSPHRASE KIND SCOPE_KEY EPOCH T_COST MEMORY_KIB LANES

On success it prints one line per record, "<key> <sha-256 of the value in hex>", in key order,
and exits 0. A refusal prints the refusal text on one line and exits 2.
"""

import base64
import hashlib
import json
import re
import sys

import nacl.pwhash
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAX_JSON_INTEGER = 2**53 - 1
KINDS = ["profile", "folder", "tag", "favorite", "template", "broker", "credentialMetadata",
         "providerFolderOverlay"]
IDENTITY = {"tag": "name", "favorite": "profileId"}
HEX64 = re.compile(r"^[0-9a-f]{64}$")


class Refused(Exception):
    pass


class Obj(list):
    """A JSON object: its members as (name, value) pairs, in the order written."""


def pairs(items):
    names = [k for k, _ in items]
    if len(set(names)) != len(names):
        raise Refused("duplicate member")
    return Obj(items)


def parse(text):
    if text.startswith(b"\xef\xbb\xbf"):
        raise Refused("byte-order mark")
    try:
        return json.loads(text.decode("utf-8"), object_pairs_hook=pairs)
    except (ValueError, UnicodeDecodeError) as e:
        raise Refused("malformed json: %s" % e)


def is_object(v):
    return isinstance(v, Obj)


def member(obj, name):
    for k, v in obj:
        if k == name:
            return v
    return None


def has(obj, name):
    return any(k == name for k, _ in obj)


def depth(v):
    if is_object(v):
        return 1 + max([depth(x) for _, x in v] or [0])
    if isinstance(v, list):
        return 1 + max([depth(x) for x in v] or [0])
    return 1


def write_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\t\n\f\r":
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[ch])
        elif o < 0x20 or ch in "<>&" or o in (0x2028, 0x2029):
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return json.dumps(v)
    if isinstance(v, str):
        return write_string(v)
    if is_object(v):
        return "{" + ",".join(write_string(k) + ":" + write(x) for k, x in v) + "}"
    return "[" + ",".join(write(x) for x in v) + "]"


def unsigned(v):
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= MAX_JSON_INTEGER


def strict(obj, declared):
    if not is_object(obj):
        raise Refused("not an object")
    for k, _ in obj:
        if k.lower() not in [d.lower() for d in declared]:
            raise Refused("unknown member %s" % k)


def check_graph(raw, scope):
    if len(raw) > 8 * 1024 * 1024:
        raise Refused("graph raw validation: BYTES_LIMIT")
    g = parse(raw)
    if depth(g) > 128:
        raise Refused("graph raw validation: DEPTH_LIMIT")
    strict(g, ["v", "scopeKey", "graphGeneration", "records"])
    if member(g, "v") != 2 or not unsigned(member(g, "graphGeneration")):
        raise Refused("graph closed aggregate is incomplete")
    records = member(g, "records")
    if not is_object(records):
        raise Refused("graph closed aggregate is incomplete")
    strict(records, KINDS)
    for kind in KINDS:
        if not is_object(member(records, kind)):
            raise Refused("graph closed aggregate is incomplete")
    if len(g) != 4:
        raise Refused("graph root is not closed")
    if member(g, "scopeKey") != scope:
        raise Refused("graph scope does not match native scope")
    if len(records) != 8:
        raise Refused("graph record maps are not closed")
    for kind in KINDS:
        entries = member(records, kind)
        keys = [k for k, _ in entries]
        if keys != sorted(keys, key=lambda k: k.encode("utf-8")):
            raise Refused("graph %s map out of order" % kind)
        for key, env in entries:
            if not is_object(env) or len(env) not in (5, 6):
                raise Refused("graph %s/%s envelope malformed" % (kind, key))
            if member(env, "type") != kind or member(env, "id") != key:
                raise Refused("graph %s/%s envelope identity mismatch" % (kind, key))
            deleted = member(env, "deleted")
            if not isinstance(deleted, bool):
                raise Refused("graph %s/%s deletion malformed" % (kind, key))
            doc = member(env, "doc")
            if deleted:
                if doc is not None:
                    raise Refused("graph %s/%s tombstone has document" % (kind, key))
                continue
            if not is_object(doc):
                raise Refused("graph %s/%s live document missing" % (kind, key))
            if member(doc, IDENTITY.get(kind, "id")) != key:
                raise Refused("graph %s/%s document identity mismatch" % (kind, key))
            revision = member(env, "revision")
            if not is_object(revision):
                raise Refused("graph %s/%s revision missing" % (kind, key))
            if has(doc, "updatedAt") and member(doc, "updatedAt") != member(revision, "wallTime"):
                raise Refused("graph %s/%s updatedAt does not match revision" % (kind, key))
    again = write(g).encode("utf-8")
    if again != raw:
        at = next((i for i in range(min(len(again), len(raw))) if again[i] != raw[i]), min(len(again), len(raw)))
        raise Refused("graph document is not in its compact form at byte %d: %r / %r" % (at, raw[at - 20:at + 20], again[at - 20:at + 20]))
    return g


def check_repository(raw, body, scope):
    if len(raw) > 1024 * 1024:
        raise Refused("managed vault requires account graph coordinator")
    r = parse(raw)
    strict(r, ["v", "scope", "actorId", "graphGeneration", "clock", "nextSequence", "pending",
               "rescanRequired", "baseline"])
    coordinator = Refused("managed vault requires account graph coordinator")
    if member(r, "scope") != scope:
        raise coordinator
    clock = member(r, "clock")
    strict(clock, ["lastWallTime", "counter"])
    last, counter = member(clock, "lastWallTime"), member(clock, "counter")
    previous = 0
    for p in member(r, "pending"):
        strict(p, ["sequence", "graphGeneration", "record"])
        seq, gen = member(p, "sequence"), member(p, "graphGeneration")
        if not (previous < seq <= member(r, "nextSequence")) or not (1 <= gen <= member(r, "graphGeneration")):
            raise coordinator
        previous = seq
        rev = member(member(p, "record"), "revision")
        wall, n = member(rev, "wallTime"), member(rev, "counter")
        if last is None:
            if wall != "" or n != 0:
                raise coordinator
        elif not (wall.encode() < last.encode() or (wall == last and n <= counter)):
            raise coordinator
    baseline = member(r, "baseline")
    if baseline is not None:
        strict(baseline, ["etag", "generation", "configEpoch", "digest", "empty", "acknowledgedThrough"])
        if member(r, "nextSequence") < member(baseline, "acknowledgedThrough"):
            raise coordinator
        if member(baseline, "digest") != hashlib.sha256(body or b"").hexdigest():
            raise coordinator
        if member(baseline, "empty") != (body is None):
            raise coordinator
    elif body is not None:
        raise coordinator
    if write(r).encode("utf-8") != raw:
        raise Refused("repository is not in its compact form")


def check_index(raw, scope, records):
    ix = parse(raw)
    strict(ix, ["v", "scopeKey", "entries"])
    if member(ix, "scopeKey") != scope:
        raise Refused("managed vault requires account graph coordinator")
    previous = ""
    for e in member(ix, "entries"):
        cid = member(e, "credentialId")
        if not cid.encode() > previous.encode():
            raise Refused("managed vault requires account graph coordinator")
        previous = cid
        if member(e, "credentialKind") == "prompt" and member(e, "state") == "bound":
            raise Refused("managed vault requires account graph coordinator")
        handle = member(e, "handle")
        if handle is not None and "secret/" + member(handle, "bindingId") not in records:
            raise Refused("bound secret missing")
    if write(ix).encode("utf-8") != raw:
        raise Refused("binding index is not in its compact form")


def main(argv):
    path, passphrase, kind, scope, epoch, t_cost, memory, lanes = argv[1:9]
    data = open(path, "rb").read()
    if not (53 <= len(data) <= 16 * 1024 * 1024) or data[:8] != b"KIVVAULT" or data[8] != 1:
        raise Refused("vault storage failure")
    salt, nonce, sealed = data[9:25], data[25:37], data[37:]
    if int(lanes) != 1:
        raise Refused("only one Argon2id lane is supported here")
    key = nacl.pwhash.argon2id.kdf(32, passphrase.encode(), salt, opslimit=int(t_cost),
                                   memlimit=int(memory) * 1024)
    try:
        document = AESGCM(key).decrypt(nonce, sealed, data[:25])
    except Exception:
        raise Refused("vault unlock failed")
    doc = parse(document)
    records = {}
    for k, v in doc:
        records[k] = None if v is None else base64.b64decode(v, validate=True)
    if records.get("meta/format") != b"graph-v2":
        raise Refused("managed vault requires account graph coordinator")
    for k in records:
        if not re.match(r"^(meta|graph|local|bindings|clone|archive|sync|secret)/.", k):
            raise Refused("managed vault requires account graph coordinator")
    s = parse(records["meta/scope"])
    strict(s, ["kind", "scopeKey", "archiveId"])
    if member(s, "kind") != kind or member(s, "scopeKey") != scope:
        raise Refused("invalid managed scope context")
    m = parse(records["meta/mode"])
    strict(m, ["mode", "lifecycleEpoch"])
    if member(m, "lifecycleEpoch") != int(epoch):
        raise Refused("invalid managed scope context")
    allowed = {"local": ["writable"], "account": ["writable", "deleting-readOnly"]}[kind]
    if member(m, "mode") not in allowed:
        raise Refused("invalid managed scope context")
    if ("local/v2/deletion-intent" in records) != (member(m, "mode") == "deleting-readOnly"):
        raise Refused("invalid managed account lifecycle transition")
    try:
        check_graph(records["graph/v2"], scope)
    except Refused as e:
        raise Refused(str(e))
    body = records.get("sync/v1/baseline-body")
    if "sync/v1/repository" in records:
        check_repository(records["sync/v1/repository"], body, scope)
    elif body is not None:
        raise Refused("managed vault requires account graph coordinator")
    if "bindings/v2/index" in records:
        check_index(records["bindings/v2/index"], scope, records)
    for k in sorted(records, key=lambda k: k.encode()):
        print(k, hashlib.sha256(records[k] or b"").hexdigest())
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Refused as e:
        print(str(e))
        sys.exit(2)
    except (KeyError, TypeError, AttributeError) as e:
        print("malformed record: %r" % (e,))
        sys.exit(2)
