#!/usr/bin/env python3
"""Writes the relationship inventory of the account graph store (inventory_manifest.generated.cc).

The manifest lists, for the members of every library record document, what the member is: the
record's identity, a reference to another record, an identity outside the library, a member that
stays on this device, or a revision field. Rows come from the policy table below; every source
pointer is resolved in its contract schema, and the schema digests are those of the contract set's
manifest. Run from the repository root:

    python3 src/clients/accountgraph/tools/generate_inventory.py          # rewrite the file
    python3 src/clients/accountgraph/tools/generate_inventory.py --check  # fail when it differs
"""
import hashlib
import json
import os
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
OUT = os.path.join(ROOT, "src", "clients", "accountgraph", "inventory_manifest.generated.cc")
CONTRACT_BASE = "https://contracts.kiv.invalid/contracts/client/"

# Schema path in ids -> asset path in the contract set.
SCHEMAS = [
    ("local/graph/v2", "schemas/local/graph/v2.schema.json"),
    ("profile/v1/common", "schemas/profile/v1/common.schema.json"),
    ("profile/v1/library", "schemas/profile/v1/library.schema.json"),
    ("profile/v1/settings", "schemas/profile/v1/settings.schema.json"),
    ("profile/v1/sync", "schemas/profile/v1/sync.schema.json"),
    ("profile/v1/vault", "schemas/profile/v1/vault.schema.json"),
    ("providers/v1/avd", "schemas/providers/avd.schema.json"),
    ("providers/v1/proxmox", "schemas/providers/proxmox.schema.json"),
    ("providers/v1/rdp", "schemas/providers/rdp.schema.json"),
    ("providers/v1/ssh", "schemas/providers/ssh.schema.json"),
    ("providers/v1/stream", "schemas/providers/stream.schema.json"),
    ("providers/v1/vnc", "schemas/providers/vnc.schema.json"),
    ("providers/v1/windows365", "schemas/providers/windows365.schema.json"),
]

REFERENCED_SCHEMAS = [("profile/v2/stream", "schemas/profile/v2/stream.schema.json")]

KINDS = ["profile", "folder", "tag", "favorite", "template", "broker", "credentialMetadata",
         "providerFolderOverlay"]
PROVIDERS = ["avd", "proxmox", "rdp", "ssh", "stream", "vnc", "windows365"]
CLOUD = ["avd", "proxmox", "windows365"]

SYNC_DEFS = {"profile": "SyncConnectionProfile", "folder": "SyncFolder", "tag": "SyncTag",
             "favorite": "SyncFavorite", "template": "SyncTemplate", "broker": "SyncBrokerProfile",
             "credentialMetadata": "SyncCredentialMetadata",
             "providerFolderOverlay": "SyncProviderFolderOverlay"}

# The device's own documents the graph records are made from (local.K.source), in local/graph/v2:
# each kind's library record in its local form, and the credential store's binding of a secret.
LOCAL_DEFS = {"profile": "ProfileSource", "folder": "FolderSource", "tag": "TagSource",
              "favorite": "FavoriteSource", "template": "TemplateSource", "broker": "BrokerSource",
              "credentialMetadata": "CredentialMetadataSource",
              "providerFolderOverlay": "ProviderFolderOverlaySource",
              "credentialBinding": "CredentialBindingSource"}


def segments(pointer):
    out = []
    for part in pointer.split("/")[1:]:
        if part == "*":
            out.append({"kind": "arrayElement"})
        else:
            out.append({"kind": "property", "name": part})
    return out


def guard(pointer, const):
    return {"path": segments(pointer), "const": const}


def row(root, schema, source, path, shape, classification, target, required, nullable, clone,
        dependency, guards=()):
    ordered = path.endswith("/*")
    presence = {"required": required, "nullable": nullable, "ordered": ordered}
    r = {"rootEntry": root, "sourceSchemaId": CONTRACT_BASE + schema, "sourcePointer": source,
         "instancePath": segments(path) if path else [], "branchGuards": list(guards),
         "valueShape": shape, "classification": classification}
    if target:
        r["targetKind"] = target
    r["presence"] = presence
    r["cloneAction"] = clone
    r["dependencyAction"] = dependency
    return r


def ref(kind, path, target, guards=(), nullable=False, required=True, schema="profile/v1/common",
        source="/$defs/CredentialRef"):
    shape = "orderedArray" if path.endswith("/*") else "scalar"
    return row("graph.%s.doc" % kind, schema, source, path, shape, "relationship", target, required,
               nullable, "rewrite", "requireLiveClosure", guards)


def provider_guard(p):
    return guard("/provider", p)


def gateway_guard(prefix):
    return guard(prefix + "/gateway/credential/mode", "credential")


def doc_rows():
    rows = []
    ident = lambda kind, target, guards=(), clone="allocate": row(
        "graph.%s.doc" % kind, "profile/v1/common", "/$defs/Id", "/id", "scalar", "identity", target,
        True, False, clone, "none", guards)
    ext = lambda path, guards: row("graph.profile.doc", "profile/v1/common", "/$defs/RuriIdentity", path,
                                   "scalar", "externalIdentity", "", True, False, "preserve",
                                   "preserveExternal", guards)
    for p in PROVIDERS:
        g = [provider_guard(p)]
        for kind in ("profile", "template"):
            rows.append(ident(kind, kind, g))
            rows.append(ref(kind, "/credential/credentialId", "credentialMetadata", g))
            rows.append(ref(kind, "/settings/gateway/credential/credential/credentialId", "credentialMetadata",
                            g + [gateway_guard("/settings")]))
            rows.append(ref(kind, "/settings/ssh/certificates/*/credentialId", "credentialMetadata", g))
            rows.append(ref(kind, "/settings/ssh/jumpHosts/*", "profile", g, nullable=True, required=False,
                            schema="providers/v1/ssh", source="/$defs/SshSettings"))
        rows.append(ref("profile", "/folderId", "folder", g, nullable=True, source="/$defs/Id"))
        rows.append(ref("profile", "/templateId", "template", g, nullable=True, source="/$defs/Id"))
        rows.append(row("graph.profile.doc", "profile/v1/common", "/$defs/TagName", "/tags/*", "orderedArray",
                        "relationship", "tag", True, False, "preserve", "reuseTag", g))
        if p in ("rdp", "ssh", "stream", "vnc"):
            rows.append(ext("/target/deviceId", g + [guard("/target/kind", "ruri"), guard("/target/tag", p)]))
    for p in CLOUD:
        g = [provider_guard(p)]
        rows.append(ref("profile", "/target/brokerId", "broker", g, source="/$defs/Id"))
        # The members of the target's cloud resource are external identities too; their rows come
        # from the schema walk (EXTERNAL_PATHS), one for each member the provider's resource holds.
        rows.append(ident("broker", "broker", g))
        rows.append(ident("providerFolderOverlay", "providerFolderOverlay", g))
        rows.append(ref("providerFolderOverlay", "/brokerId", "broker", g, source="/$defs/Id"))
        rows.append(ref("providerFolderOverlay", "/mountFolderId", "folder", g, nullable=True, required=False,
                        source="/$defs/Id"))
        rows.append(ref("providerFolderOverlay", "/defaultCredential/credentialId", "credentialMetadata", g))
        d = "/defaults/" + p
        rows.append(ref("providerFolderOverlay", d + "/gateway/credential/credential/credentialId",
                        "credentialMetadata", g + [gateway_guard(d)]))
        rows.append(ref("providerFolderOverlay", d + "/ssh/certificates/*/credentialId", "credentialMetadata", g))
        rows.append(ref("providerFolderOverlay", d + "/ssh/jumpHosts/*", "profile", g, nullable=True,
                        required=False, schema="providers/v1/ssh", source="/$defs/SshSettings"))
        for local in ("/ssh/localeEnv", "/vnc/sshTunnel"):
            rows.append(row("graph.providerFolderOverlay.doc", "profile/v1/library", "/$defs/FolderDefaults",
                            d + local, "object", "localOnly", "", False, True, "strip", "forbidTransfer", g))
        if p in ("avd", "windows365"):
            rows.append(ref("broker", "/credentials/credential/credentialId", "credentialMetadata", g))
        else:
            rows.append(ref("broker", "/credentials/ticketCredential/credentialId", "credentialMetadata", g))
            rows.append(ref("broker", "/credentials/tokenCredential/credentialId", "credentialMetadata", g))
            rows.append(row("graph.broker.doc", "profile/v1/common", "/$defs/PveApiTarget",
                            "/endpoint/target/deviceId", "scalar", "externalIdentity", "", True, False, "preserve",
                            "preserveExternal", g + [guard("/endpoint/target/kind", "ruri"),
                                                     guard("/endpoint/target/tag", "pve-api")]))
    rows.append(ident("folder", "folder"))
    rows.append(ref("folder", "/parentId", "folder", nullable=True, source="/$defs/Id"))
    rows.append(ref("folder", "/defaultCredential/credentialId", "credentialMetadata"))
    for p in PROVIDERS:
        d = "/defaults/" + p
        rows.append(ref("folder", d + "/gateway/credential/credential/credentialId", "credentialMetadata",
                        [gateway_guard(d)]))
        rows.append(ref("folder", d + "/ssh/certificates/*/credentialId", "credentialMetadata"))
        rows.append(ref("folder", d + "/ssh/jumpHosts/*", "profile", nullable=True, required=False,
                        schema="providers/v1/ssh", source="/$defs/SshSettings"))
    rows.append(row("graph.tag.doc", "profile/v1/common", "/$defs/TagName", "/name", "scalar", "identity", "tag",
                    True, False, "preserve", "none"))
    rows.append(row("graph.favorite.doc", "profile/v1/common", "/$defs/Id", "/profileId", "scalar",
                    "relationship", "profile", True, False, "derivedKey", "deriveFromTarget"))
    rows.append(ident("credentialMetadata", "credentialMetadata"))
    return rows


def local_rows(doc):
    """The identity, reference and external identity rows of each kind's local source: the rows of
    its graph document, whose members the local form holds at the same paths. What stays on this
    device is marked in the schemas ("x-kiv-syncable": false) and found by the walk."""
    rows = []
    for r in doc:
        if r["classification"] == "localOnly":
            continue
        kind = r["rootEntry"][len("graph."):-len(".doc")]
        rows.append(dict(r, rootEntry="local.%s.source" % kind))
    return rows


def record_rows():
    rows = []
    for kind in KINDS:
        source = "/$defs/" + SYNC_DEFS[kind]
        if kind == "tag":
            clone, dep, target = "preserve", "none", "tag"
        elif kind == "favorite":
            clone, dep, target = "derivedKey", "deriveFromTarget", "profile"
        else:
            clone, dep, target = "allocate", "none", kind
        for entry in ("recordId", "mapKey"):
            shape = "mapKey" if entry == "mapKey" else "scalar"
            rows.append(row("graph.%s.%s" % (kind, entry), "profile/v1/sync", source, "", shape, "identity", target,
                            True, False, clone, dep))
        rows.append(row("graph.%s.revision" % kind, "profile/v1/sync", "/$defs/Revision", "", "object",
                        "revisionAuthority", "", True, False, "freshRevision", "none"))
        rows.append(row("graph.%s.restore" % kind, "profile/v1/sync", "/$defs/RestoreGrant", "", "object",
                        "revisionAuthority", "", False, False, "strip", "forbidTransfer"))
        for entry in ("deleted", "recordType"):
            rows.append(row("graph.%s.%s" % (kind, entry), "profile/v1/sync", source, "", "scalar", "value", "",
                            True, False, "preserve", "none"))
    rows.append(row("selection.profile.favoriteCompanion", "profile/v1/sync", "/$defs/SyncFavorite", "/profileId",
                    "synthetic", "relationship", "favorite", True, False, "preserve", "includeSelectedCompanion"))
    rows.append(row("selection.all.overlayCompanion", "profile/v1/sync", "/$defs/SyncProviderFolderOverlay",
                    "/brokerId", "synthetic", "relationship", "providerFolderOverlay", True, False, "preserve",
                    "includeSelectedCompanion"))
    return rows


# ---- The value rows: every leaf member path of each record document's schema ---------------------
#
# A schema node is read through $ref (absolute "/contracts/client/<schema>#<pointer>" or local
# "#<pointer>"), allOf (the parts merged: their properties and their required names), anyOf and
# oneOf (alternatives; a null alternative makes the member nullable, and an alternative that only
# constrains, such as {"not": ...}, adds no shape). A propertyNames rule does not narrow the rows:
# every member an object declares is a member path of it, so a provider's settings have rows for
# every settings block (as the reference rows of the policy table have: the SSH certificates and
# the gateway credential of every provider), whichever blocks the provider's schema admits. The
# rows are the leaves: a scalar member, an array element ("orderedArray", whose object members are
# walked too) and an object kept whole (one that declares no members). Object alternatives are
# told apart by guards on their discriminating members only (DISCRIMINATORS), held to a const whose
# values are not the same in every alternative; a member of alternatives that no guard tells apart,
# or of a union below an array element (where a guard matches on any element), is never required.
# So a stream profile's rows are guarded by "provider" = "stream" alone, whatever its schema version.

# The members that select a union's alternative: "provider" of profiles, templates, brokers and
# overlays, "mode" of a gateway credential, "kind" and "tag" of a link target, "kind" and "type" of
# a cloud resource. Other members held to a const ("schemaVersion", "credential_source") select no
# branch.
DISCRIMINATORS = ("provider", "mode", "kind", "tag", "type")

# Providers whose stored documents may still be of an earlier generation than the unions list (the
# stream profiles and templates of schema version 1, kept until they are rewritten): "provider"
# does not tell the generations apart, so no member of the branch's own object is required.
EARLIER_GENERATIONS = ("stream",)

SHAPE_KEYS = ("type", "properties", "items", "$ref", "allOf", "anyOf", "oneOf", "const", "enum",
              "additionalProperties", "propertyNames", "pattern", "minLength", "maxLength", "minimum",
              "maximum", "format")


# Members the walk classifies as identities outside the library: every member of a profile target's
# cloud resource (an AVD workspace and resource, a Windows 365 cloud PC, a Proxmox node and guest).
EXTERNAL_PATHS = {"graph.profile.doc": "/target/resource/", "local.profile.source": "/target/resource/"}


class Walker:
    def __init__(self, docs):
        self.docs = docs

    def deref(self, node, ctx):
        """(node, ctx) with every $ref followed; ctx is (schema, definition pointer)."""
        seen = 0
        while isinstance(node, dict) and "$ref" in node:
            ref = node["$ref"]
            where, _, pointer = ref.partition("#")
            schema = ctx[0] if not where else where[len("/contracts/client/"):]
            node = resolve(self.docs[schema], pointer)
            ctx = (schema, pointer)
            seen += 1
            if seen > 64:
                sys.exit("reference loop at " + ref)
        return node, ctx

    def local_only(self, node, ctx):
        """Whether the member's schema marks it as staying on this device: the node, a definition it
        refers to, or one of its alternatives carries "x-kiv-syncable": false."""
        for _ in range(64):
            if not isinstance(node, dict):
                return False
            if node.get("x-kiv-syncable") is False:
                return True
            if "$ref" not in node:
                break
            where, _, pointer = node["$ref"].partition("#")
            schema = ctx[0] if not where else where[len("/contracts/client/"):]
            node, ctx = resolve(self.docs[schema], pointer), (schema, pointer)
        return any(self.local_only(alt, ctx) for alt in (node.get("anyOf") or node.get("oneOf") or []))

    def alternatives(self, node, ctx):
        """(nullable, [(node, ctx)]) of the shapes a value may take."""
        node, ctx = self.deref(node, ctx)
        if not isinstance(node, dict):
            return False, []
        union = node.get("anyOf") or node.get("oneOf")
        if union is not None:
            nullable, out = False, []
            for alt in union:
                n, a = self.alternatives(alt, ctx)
                nullable = nullable or n
                out += a
            return nullable, out
        if node.get("type") == "null":
            return True, []
        if isinstance(node.get("type"), list):
            types = [t for t in node["type"] if t != "null"]
            nullable = "null" in node["type"]
            if not types:
                return True, []
            return nullable, [(dict(node, type=types[0] if len(types) == 1 else types), ctx)]
        if not any(k in node for k in SHAPE_KEYS):
            return False, []  # a constraint only ({"not": ...}, {"if": ...})
        return False, [(node, ctx)]

    def kind(self, node, ctx):
        if node.get("type") == "object" or "properties" in node or "propertyNames" in node:
            return "object"
        if "allOf" in node:
            kinds = {self.kind(*self.deref(part, ctx)) for part in node["allOf"]}
            kinds.discard("constraint")
            return "object" if kinds == {"object"} else "scalar"
        if node.get("type") == "array" or "items" in node:
            return "array"
        return "scalar"

    def merged(self, node, ctx):
        """An object's {name: (schema node, ctx)} and required names, over its allOf parts."""
        props, required = {}, set()
        parts = [(node, ctx)]
        while parts:
            part, pctx = parts.pop(0)
            part, pctx = self.deref(part, pctx)
            if not isinstance(part, dict):
                continue
            for name, sub in part.get("properties", {}).items():
                informed = self.alternatives(sub, pctx)[1]
                if name not in props or (informed and not self.alternatives(*props[name])[1]):
                    props[name] = (sub, pctx)
            required |= set(part.get("required", []))
            parts += [(p, pctx) for p in part.get("allOf", [])]
        return props, required

    def values(self, props):
        """{name: [values]} of the members held to a const (one value) or an enum (each value)."""
        out = {}
        for name, (sub, ctx) in props.items():
            n, _ = self.deref(sub, ctx)
            if isinstance(n, dict) and "const" in n:
                out[name] = [n["const"]]
            elif isinstance(n, dict) and isinstance(n.get("enum"), list):
                out[name] = list(n["enum"])
        return out

    def branches(self, objects, path):
        """For each object alternative and each value of its discriminators: (props, required names,
        guards, told apart). A discriminator is one of DISCRIMINATORS held to a const in some
        alternative whose values are not the same in every alternative; an enum of it counts each
        value alone."""
        held = [self.values(props) for (props, _), _ in objects]
        discriminators = set()
        for name in set().union(*held) if held else ():
            sets = [json.dumps(sorted(map(json.dumps, h[name]))) if name in h else None for h in held]
            if name in DISCRIMINATORS and len(set(sets)) > 1 and any(len(h.get(name, [])) == 1 for h in held):
                discriminators.add(name)
        out = []
        many = len(objects) > 1
        for ((props, req), _), h in zip(objects, held):
            names = sorted(discriminators & set(h))
            combos = [[]]
            for name in names:
                combos = [c + [(name, v)] for c in combos for v in h[name]]
            for combo in combos:
                g = [guard(path + "/" + name, v) for name, v in combo]
                told = (not many or bool(names)) and not any(
                    name == "provider" and v in EARLIER_GENERATIONS for name, v in combo)
                out.append((props, req, g, told))
        return out

    def member(self, rows, root, path, node, ctx, required, guards, under_array):
        nullable, alts = self.alternatives(node, ctx)
        kinds = {self.kind(n, c) for n, c in alts}
        def leaf(shape, where):
            external = EXTERNAL_PATHS.get(root)
            if external and path.startswith(external) and "/" not in path[len(external):]:
                rows.append(row(root, where[0], where[1], path, shape, "externalIdentity", "", required, nullable,
                                "preserve", "preserveExternal", guards))
                return
            rows.append(row(root, where[0], where[1], path, shape, "value", "", required, nullable, "preserve", "none",
                            guards))
        if not alts:
            leaf("scalar", ctx)
            return
        if self.local_only(node, ctx):
            # Kept whole: an object as one row, an array by its element, anything else as a scalar.
            where = alts[0][1]
            shape = "object" if kinds == {"object"} else "orderedArray" if kinds == {"array"} else "scalar"
            rows.append(row(root, where[0], where[1], path + "/*" if shape == "orderedArray" else path, shape,
                            "localOnly", "", required and shape != "orderedArray", nullable, "strip",
                            "forbidTransfer", guards))
            return
        if kinds == {"array"}:
            node, ctx = alts[0]
            self.element(rows, root, path + "/*", (node.get("items", {}), ctx), guards)
            return
        if kinds != {"object"}:
            leaf("scalar", alts[0][1])
            return
        objects = [(self.merged(n, c), c) for n, c in alts]
        if all(not props for (props, _), _ in objects):
            leaf("object", alts[0][1])
            return
        if path and all(props and all(self.local_only(*props[name]) for name in props) for (props, _), _ in objects):
            # Nothing of it leaves the device (a VNC tunnel's profile): the member is local-only whole.
            rows.append(row(root, alts[0][1][0], alts[0][1][1], path, "object", "localOnly", "", required, nullable,
                            "strip", "forbidTransfer", guards))
            return
        for props, req, g, told_apart in self.branches(objects, path):
            for name in props:
                sub, sctx = props[name]
                self.member(rows, root, path + "/" + name.replace("~", "~0").replace("/", "~1"), sub, sctx,
                            told_apart and not under_array and name in req, guards + g, under_array)

    def element(self, rows, root, path, item, guards):
        node, ctx = item
        nullable, alts = self.alternatives(node, ctx)
        where = alts[0][1] if alts else ctx
        rows.append(row(root, where[0], where[1], path, "orderedArray", "value", "", False, nullable, "preserve", "none",
                        guards))
        kinds = {self.kind(n, c) for n, c in alts}
        if kinds == {"object"}:
            # The element's members, as for a member object; nothing of them is required.
            objects = [(self.merged(n, c), c) for n, c in alts]
            for props, req, g, _ in self.branches(objects, path):
                for name in props:
                    sub, sctx = props[name]
                    self.member(rows, root, path + "/" + name.replace("~", "~0").replace("/", "~1"), sub, sctx,
                                False, guards + g, True)


def value_rows(docs, policy):
    """The value and local-only rows of every graph.K.doc and local.K.source entry that no policy row
    already classifies."""
    walker = Walker(docs)
    rows = []
    for kind in KINDS:
        root = "graph.%s.doc" % kind
        node, ctx = walker.deref({"$ref": "/contracts/client/profile/v1/sync#/$defs/" + SYNC_DEFS[kind]},
                                 ("profile/v1/sync", ""))
        walker.member(rows, root, "", {"$ref": "/contracts/client/%s#%s" % ctx}, ctx, True, [], False)
    for kind, name in LOCAL_DEFS.items():
        ctx = ("local/graph/v2", "/$defs/" + name)
        walker.member(rows, "local.%s.source" % kind, "", {"$ref": "/contracts/client/%s#%s" % ctx}, ctx, True, [],
                      False)
    def provider_of(r):
        for g in r["branchGuards"]:
            if g["path"] == [{"kind": "property", "name": "provider"}]:
                return g["const"]
        return None
    covered = {(r["rootEntry"], compact(r["instancePath"]), provider_of(r)) for r in policy}
    covered_any = {(r["rootEntry"], compact(r["instancePath"])) for r in policy if provider_of(r) is None}
    out, seen = [], set()
    for r in rows:
        key = (r["rootEntry"], compact(r["instancePath"]))
        if key in covered_any or key + (provider_of(r),) in covered:
            continue
        c = compact(r)
        if c not in seen:
            seen.add(c)
            out.append(r)
    return out


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, sort_keys=False)


def resolve(doc, pointer):
    for part in pointer.split("/")[1:]:
        part = part.replace("~1", "/").replace("~0", "~")
        doc = doc[part]
    return doc


def main():
    contract_manifest = json.load(open(os.path.join(ROOT, "contracts", "manifest.json")))
    by_asset = {r["asset"]: r["sha256"] for r in contract_manifest["resources"]}
    table, docs = [], {}
    for schema, asset in SCHEMAS:
        raw = open(os.path.join(ROOT, "contracts", asset), "rb").read()
        digest = hashlib.sha256(raw).hexdigest()
        if by_asset.get(asset) != digest:
            sys.exit("contract manifest digest differs for " + asset)
        docs[schema] = json.loads(raw)
        table.append((schema, digest))
    # Read for the references that reach it (the stream profile of schema version 2); not one of the
    # pinned thirteen.
    for schema, asset in REFERENCED_SCHEMAS:
        docs[schema] = json.load(open(os.path.join(ROOT, "contracts", asset)))
    graph_doc = doc_rows()
    policy = graph_doc + local_rows(graph_doc) + record_rows()
    rows = policy + value_rows(docs, policy)
    for r in rows:
        schema = r["sourceSchemaId"][len(CONTRACT_BASE):]
        if schema in docs:
            resolve(docs[schema], r["sourcePointer"])  # KeyError: a pointer the schema lacks
    rows.sort(key=lambda r: (r["rootEntry"].encode(), compact(r["instancePath"]).encode(),
                             compact(r["branchGuards"]).encode()))
    seen = set()
    for r in rows:
        c = compact(r)
        if c in seen:
            sys.exit("duplicate row " + c)
        seen.add(c)
    policy = hashlib.sha256(b"KIV-RELATIONSHIP-POLICY-V1\0" + "\n".join(compact(r) for r in rows).encode()).hexdigest()
    doc = ('{"v":1,"policySHA256":"%s",\n"sourceDigests":[%s],\n"rows":[\n%s\n]}\n' % (
        policy,
        ",".join(compact({"sourceSchemaId": CONTRACT_BASE + s, "sha256": d}) for s, d in table),
        ",\n".join(compact(r) for r in rows)))
    manifest = doc.encode()
    digest = hashlib.sha256(manifest).hexdigest()
    lines = ["// Generated by src/clients/accountgraph/tools/generate_inventory.py; do not edit.",
             '#include "clients/accountgraph/inventory_manifest.h"', "",
             "namespace kiv::clients::accountgraph::manifest {", "",
             "// The manifest's exact bytes, one row a line.",
             'const std::string_view kInventoryManifest = R"kivinventory(' + doc + ')kivinventory";', "",
             'const std::string_view kInventoryDigest = "%s";' % digest,
             'const std::string_view kPolicyDigest = "%s";' % policy, "",
             "const std::array<SchemaDigest, %d> kSchemaDigests = {{" % len(table)]
    for s, d in table:
        lines.append('    {"%s%s", "%s"},' % (CONTRACT_BASE, s, d))
    lines += ["}};", "", "}  // namespace kiv::clients::accountgraph::manifest", ""]
    text = "\n".join(lines)
    if "--check" in sys.argv:
        if open(OUT).read() != text:
            sys.exit("inventory_manifest.generated.cc is out of date")
        return
    open(OUT, "w").write(text)
    print("%d rows, %d bytes, sha256 %s" % (len(rows), len(manifest), digest))


if __name__ == "__main__":
    main()
