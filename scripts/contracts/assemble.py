#!/usr/bin/python3
"""Assembles the embedded contract set.

  assemble.py check     CONTRACTS                 verify registry, manifest and digests
  assemble.py build     CONTRACTS OUT_DIR         check, write numeric-policy.json and the C++ table
  assemble.py manifest  CONTRACTS                 rewrite manifest.json from the schema files

The set is the tree CONTRACTS/schemas (registered schema documents and tooling files) plus
CONTRACTS/framing (documents embedded with their codecs at the same path below schemas/, outside
the manifest and the registry). The numeric
policy is generated here from the schemas, so the two never drift.
"""
import hashlib
import json
import os
import sys

SOURCE_PREFIX = "clients/contract/"
REGISTRY = "schemas/tooling/schema-registry.json"
POLICY = "schemas/tooling/numeric-policy.json"
# Sub-schema ids that boundary operations check documents against, besides the entries.
POLICY_FRAGMENT_ENTRIES = [
    "/contracts/client/profile/v1/library#/$defs/BrokerProfile",
    "/contracts/client/profile/v1/library#/$defs/ProviderFolderSnapshot",
    "/contracts/client/profile/v1/library#/$defs/SafeBrokerProfile",
    "/contracts/client/profile/v1/library#/$defs/ProviderFolderOverlay",
    "/contracts/client/profile/v1/vault#/$defs/CredentialMetadata",
    "/contracts/client/profile/v1/settings#/$defs/SettingsDoc",
    "/contracts/client/tasks/v1/tasks#/$defs/Task",
]
MAX_PATTERN_SEGMENTS = 48


class BuildError(Exception):
    pass


class RawNumber(str):
    """A JSON number kept as its lexeme."""


def load_json(path):
    with open(path, "rb") as fh:
        data = fh.read()
    try:
        return json.loads(data.decode("utf-8"), parse_float=RawNumber, parse_int=RawNumber)
    except (UnicodeDecodeError, ValueError) as err:
        raise BuildError("%s: invalid JSON: %s" % (path, err))


def dump(value):
    """Compact JSON that writes numbers exactly as they were read."""
    if isinstance(value, RawNumber):
        return str(value)
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(dump(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + dump(v) for k, v in value.items()) + "}"
    raise BuildError("unexpected value %r" % (value,))


def asset_of(path):
    if not path.startswith(SOURCE_PREFIX):
        raise BuildError("registry path %s does not begin with %s" % (path, SOURCE_PREFIX))
    rest = os.path.normpath(path[len(SOURCE_PREFIX):])
    if rest.startswith("..") or os.path.isabs(rest):
        raise BuildError("registry path %s leaves the set" % path)
    return "schemas/" + rest


def read_registry(root):
    reg = load_json(os.path.join(root, REGISTRY))
    if reg.get("offlineOnly") is not True:
        raise BuildError("schema registry is not offline-only")
    ids = set()
    resources = []
    for r in reg.get("resources", []):
        rid, path = r["id"], r["path"]
        if rid in ids:
            raise BuildError("schema registry duplicate: %s" % rid)
        ids.add(rid)
        resources.append((rid, path))
    by_id = dict(resources)
    for t in reg.get("trustedEntries", []):
        if by_id.get(t["uri"]) != t["path"]:
            raise BuildError("trusted entry %s is not a resource with the same path" % t["uri"])
    return reg, resources


def schema_files(root):
    out = []
    for d, _, files in os.walk(os.path.join(root, "schemas")):
        for f in files:
            rel = os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
            if rel.startswith("schemas/tooling/"):
                continue
            out.append(rel)
    return sorted(out)


def sha256(path):
    with open(path, "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()


def check(root):
    reg, resources = read_registry(root)
    manifest = load_json(os.path.join(root, "manifest.json"))
    if str(manifest.get("schemaVersion")) != "1" or manifest.get("algorithm") != "sha256":
        raise BuildError("manifest.json: schemaVersion 1 and algorithm sha256 required")
    rows = {}
    for row in manifest.get("resources", []):
        if row["asset"] in rows:
            raise BuildError("manifest.json: asset listed twice: %s" % row["asset"])
        if asset_of(row["source"]) != row["asset"]:
            raise BuildError("manifest.json: source %s does not name asset %s" % (row["source"], row["asset"]))
        rows[row["asset"]] = row
    for asset, row in rows.items():
        path = os.path.join(root, asset)
        if not os.path.isfile(path):
            raise BuildError("manifest.json: asset missing: %s" % asset)
        digest = sha256(path)
        if digest != row["sha256"]:
            raise BuildError("manifest.json: digest mismatch for %s: listed %s, file %s"
                             % (asset, row["sha256"], digest))
    files = set(schema_files(root))
    unlisted = sorted(files - set(rows))
    if unlisted:
        raise BuildError("manifest.json: schema files not listed: %s" % ", ".join(unlisted))
    for rid, path in resources:
        asset = asset_of(path)
        if asset not in rows:
            raise BuildError("schema asset missing: %s" % path)
        doc = load_json(os.path.join(root, asset))
        if isinstance(doc, dict) and doc.get("$id") not in (None, rid):
            raise BuildError("%s: $id %s differs from its registered id %s" % (asset, doc.get("$id"), rid))
    return reg, resources


def write_manifest(root):
    _, resources = read_registry(root)
    by_asset = {asset_of(p): p for _, p in resources}
    rows = []
    for asset in schema_files(root):
        source = by_asset.get(asset, SOURCE_PREFIX + asset[len("schemas/"):])
        rows.append({"source": source, "asset": asset, "sha256": sha256(os.path.join(root, asset))})
    doc = {"schemaVersion": 1, "algorithm": "sha256", "resources": rows}
    with open(os.path.join(root, "manifest.json"), "w") as fh:
        json.dump(doc, fh, indent=2)
        fh.write("\n")


# ---- numeric policy -------------------------------------------------------------------------

def escape_token(name):
    return name.replace("~", "~0").replace("/", "~1")


def unescape_token(tok):
    return tok.replace("~1", "/").replace("~0", "~")


def split_uri(uri):
    if "#" in uri:
        base, frag = uri.split("#", 1)
        return base, frag
    return uri, ""


def resolve_fragment(doc, frag):
    node = doc
    if frag in ("", "/"):
        return node if frag == "" else None
    if not frag.startswith("/"):
        return None
    for tok in frag[1:].split("/"):
        tok = unescape_token(tok)
        if isinstance(node, dict) and tok in node:
            node = node[tok]
        elif isinstance(node, list) and tok.isdigit() and int(tok) < len(node):
            node = node[int(tok)]
        else:
            return None
    return node


class PolicyBuilder:
    def __init__(self, docs, base):
        self.docs = docs  # id -> document
        self.base = base
        self.rows = []
        self.keys = {}

    def resolve(self, ref, base_id):
        if ref.startswith("#"):
            target_id, frag = base_id, ref[1:]
        elif ref.startswith("/"):
            target_id, frag = split_uri(self.base + ref)
        else:
            target_id, frag = split_uri(ref)
        doc = self.docs.get(target_id)
        if doc is None:
            raise BuildError("numeric policy: reference %s from %s leaves the set" % (ref, base_id))
        node = resolve_fragment(doc, frag)
        if node is None:
            raise BuildError("numeric policy: reference %s from %s does not resolve" % (ref, base_id))
        return node, target_id, target_id + "#" + frag

    def consts_of(self, branch, base_id, depth=0):
        """Member name -> const value that a branch pins on its own object."""
        if not isinstance(branch, dict) or depth > 8:
            return {}
        out = {}
        if isinstance(branch.get("$ref"), str):
            node, bid, _ = self.resolve(branch["$ref"], base_id)
            out.update(self.consts_of(node, bid, depth + 1))
        for member in branch.get("allOf", []) if isinstance(branch.get("allOf"), list) else []:
            out.update(self.consts_of(member, base_id, depth + 1))
        props = branch.get("properties")
        if isinstance(props, dict):
            for name, sub in props.items():
                if isinstance(sub, dict) and "const" in sub and not isinstance(sub["const"], (dict, list)):
                    out[name] = sub["const"]
        return out

    def walk(self, entry, node, base_id, node_ptr, segs, selectors, refs, branch_tag):
        if len(segs) > MAX_PATTERN_SEGMENTS or not isinstance(node, dict):
            return
        if isinstance(node.get("$ref"), str):
            target, tid, uri = self.resolve(node["$ref"], base_id)
            if uri not in refs:
                self.walk(entry, target, tid, split_uri(uri)[1], segs, selectors, refs | {uri}, branch_tag)
        if isinstance(node.get("allOf"), list):
            for i, member in enumerate(node["allOf"]):
                self.walk(entry, member, base_id, "%s/allOf/%d" % (node_ptr, i), segs, selectors, refs, branch_tag)
        for kw in ("oneOf", "anyOf"):
            if not isinstance(node.get(kw), list):
                continue
            for i, branch in enumerate(node[kw]):
                pins = self.consts_of(branch, base_id)
                extra = [{"instancePointer": "".join("/" + s for s in segs) + "/" + escape_token(k), "const": v}
                         for k, v in sorted(pins.items())]
                self.walk(entry, branch, base_id, "%s/%s/%d" % (node_ptr, kw, i), segs, selectors + extra, refs,
                          branch_tag + ((node_ptr, kw, i),) if not extra else branch_tag)
        self.emit(entry, node, base_id, node_ptr, segs, selectors, branch_tag)
        if isinstance(node.get("properties"), dict):
            for name, sub in node["properties"].items():
                self.walk(entry, sub, base_id, "%s/properties/%s" % (node_ptr, escape_token(name)),
                          segs + [escape_token(name)], selectors, refs, branch_tag)
        for kw in ("additionalProperties", "items"):
            if isinstance(node.get(kw), dict):
                self.walk(entry, node[kw], base_id, "%s/%s" % (node_ptr, kw), segs + ["*"], selectors, refs, branch_tag)
        if isinstance(node.get("patternProperties"), dict):
            for pat, sub in node["patternProperties"].items():
                self.walk(entry, sub, base_id, "%s/patternProperties/%s" % (node_ptr, escape_token(pat)),
                          segs + ["*"], selectors, refs, branch_tag)
        if isinstance(node.get("prefixItems"), list):
            for i, sub in enumerate(node["prefixItems"]):
                self.walk(entry, sub, base_id, "%s/prefixItems/%d" % (node_ptr, i), segs + [str(i)], selectors, refs,
                          branch_tag)

    def emit(self, entry, node, base_id, node_ptr, segs, selectors, branch_tag):
        types = node.get("type")
        types = [types] if isinstance(types, str) else (types if isinstance(types, list) else [])
        numeric_const = isinstance(node.get("const"), RawNumber)
        numeric_enum = [v for v in node.get("enum", []) if isinstance(v, RawNumber)] \
            if isinstance(node.get("enum"), list) else []
        if not ("integer" in types or "number" in types or numeric_const or numeric_enum):
            return
        if "number" in types:
            kind = "number"
        elif "integer" in types:
            kind = "integer"
        else:
            values = [node["const"]] if numeric_const else numeric_enum
            kind = "integer" if all("." not in v and "e" not in v.lower() for v in values) else "number"
        row = {
            "entryUri": entry,
            "instancePointerPattern": "".join("/" + s for s in segs),
            "canonicalSchemaUri": base_id,
            "canonicalSchemaPointer": node_ptr,
            "numericKind": kind,
        }
        for kw in ("minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf"):
            if isinstance(node.get(kw), RawNumber):
                row[kw] = node[kw]
        if numeric_const:
            row["const"] = node["const"]
        if numeric_enum:
            row["allowedNumericValues"] = numeric_enum
        if node.get("x-kiv-canonical-unsigned-integer") is True:
            row["canonicalUnsignedInteger"] = True
        if len(selectors) == 1:
            row["unionSelector"] = selectors[0]
        elif len(selectors) > 1:
            row["requiredSelectors"] = selectors
        key = (entry, row["instancePointerPattern"], dump(selectors))
        bounds = dump({k: v for k, v in row.items() if k not in ("canonicalSchemaUri", "canonicalSchemaPointer")})
        seen = self.keys.setdefault(key, [])
        for tag, b in seen:
            if b == bounds:
                return  # the same row reached along another path
            if tag != branch_tag and not is_prefix(tag, branch_tag) and not is_prefix(branch_tag, tag):
                raise BuildError("numeric policy: rows for %s at %s differ between branches that no const "
                                 "member tells apart" % (entry, row["instancePointerPattern"]))
        seen.append((branch_tag, bounds))
        self.rows.append(row)


def is_prefix(a, b):
    return len(a) <= len(b) and b[:len(a)] == a


def build_policy(root, reg, resources):
    docs = {}
    base = None
    for rid, path in resources:
        docs[rid] = load_json(os.path.join(root, asset_of(path)))
        b = rid[: rid.index("/contracts/client/")]
        if base is None:
            base = b
        elif base != b:
            raise BuildError("ids use two contract bases: %s and %s" % (base, b))
    builder = PolicyBuilder(docs, base)
    entries = [t["uri"] for t in reg.get("trustedEntries", [])]
    entries += [rid for rid, _ in resources
                if rid.startswith(base + "/contracts/client/entries/") and rid not in entries]
    entries += [base + f for f in POLICY_FRAGMENT_ENTRIES]
    for entry in entries:
        doc_id, frag = split_uri(entry)
        node = resolve_fragment(docs[doc_id], frag) if doc_id in docs else None
        if node is None:
            continue  # a definition its family has not written yet: its numbers have no rows
        builder.walk(entry, node, doc_id, frag, [], [], frozenset(), ())
    lines = ['{"schemaVersion":1,"rawLexemeRequired":true,"exactDecimalMath":true,"arrayWildcard":"*","rows":[']
    lines.append(",\n".join(dump(r) for r in builder.rows))
    lines.append("]}\n")
    return "\n".join(lines).encode("utf-8")


# ---- embedded table -------------------------------------------------------------------------

def c_literal(data):
    return "".join("\\%03o" % b for b in data)


def write_table(files, out_path):
    lines = [
        "// Generated by scripts/contracts/assemble.py. Do not edit.",
        "#include <cstddef>",
        '#include "contract/contractset/embedded.h"',
        "",
        "namespace kiv::contract::contractset::internal {",
        "",
        "const EmbeddedFile kEmbeddedFiles[] = {",
    ]
    for path, data in files:
        chunks = [data[i:i + 64] for i in range(0, len(data), 64)] or [b""]
        lines.append('    {"%s",' % path)
        for c in chunks:
            lines.append('     "%s"' % c_literal(c))
        lines.append("     , %d}," % len(data))
    lines += [
        "};",
        "const std::size_t kEmbeddedFileCount = sizeof(kEmbeddedFiles) / sizeof(kEmbeddedFiles[0]);",
        "",
        "}  // namespace kiv::contract::contractset::internal",
        "",
    ]
    text = "\n".join(lines)
    if os.path.exists(out_path) and open(out_path).read() == text:
        return
    with open(out_path, "w") as fh:
        fh.write(text)


def build(root, out):
    reg, resources = check(root)
    os.makedirs(out, exist_ok=True)
    policy = build_policy(root, reg, resources)
    policy_path = os.path.join(out, "numeric-policy.json")
    if not os.path.exists(policy_path) or open(policy_path, "rb").read() != policy:
        with open(policy_path, "wb") as fh:
            fh.write(policy)
    files = []
    for d, _, names in os.walk(os.path.join(root, "schemas")):
        for f in names:
            full = os.path.join(d, f)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            files.append((rel, open(full, "rb").read()))
    # Codec documents sit beside the schemas in the embedded set, outside manifest and registry.
    framing = os.path.join(root, "framing")
    for d, _, names in os.walk(framing):
        for f in names:
            full = os.path.join(d, f)
            rel = "schemas/" + os.path.relpath(full, framing).replace(os.sep, "/")
            if os.path.exists(os.path.join(root, rel)):
                raise BuildError("framing document %s collides with a schema file" % rel)
            load_json(full)
            files.append((rel, open(full, "rb").read()))
    files.append((POLICY, policy))
    files.sort()
    write_table(files, os.path.join(out, "contract_set_data.cc"))


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "check":
            check(argv[2])
        elif len(argv) == 4 and argv[1] == "build":
            build(argv[2], argv[3])
        elif len(argv) == 3 and argv[1] == "manifest":
            write_manifest(argv[2])
        else:
            sys.stderr.write(__doc__)
            return 2
    except BuildError as err:
        sys.stderr.write("contract set: %s\n" % err)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
