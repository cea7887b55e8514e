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

# Schema path in ids -> asset path in the contract set (None: not in the contract set).
SCHEMAS = [
    ("local/graph/v2", None),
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

KINDS = ["profile", "folder", "tag", "favorite", "template", "broker", "credentialMetadata",
         "providerFolderOverlay"]
PROVIDERS = ["avd", "proxmox", "rdp", "ssh", "stream", "vnc", "windows365"]
CLOUD = ["avd", "proxmox", "windows365"]

SYNC_DEFS = {"profile": "SyncConnectionProfile", "folder": "SyncFolder", "tag": "SyncTag",
             "favorite": "SyncFavorite", "template": "SyncTemplate", "broker": "SyncBrokerProfile",
             "credentialMetadata": "SyncCredentialMetadata",
             "providerFolderOverlay": "SyncProviderFolderOverlay"}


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
        for m in ("alias", "resourceId", "vmid", "workspaceId", "node", "type"):
            rows.append(ext("/target/resource/" + m, g))
        rows.append(ext("/target/resource/cloudPcId", g + [guard("/target/resource/kind", "cloudPc")]))
        rows.append(ext("/target/resource/kind", g))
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
        if asset is None:
            # Not held by the contract set: the digest of no bytes stands for it until it is.
            digest = hashlib.sha256(b"").hexdigest()
        else:
            raw = open(os.path.join(ROOT, "contracts", asset), "rb").read()
            digest = hashlib.sha256(raw).hexdigest()
            if by_asset.get(asset) != digest:
                sys.exit("contract manifest digest differs for " + asset)
            docs[schema] = json.loads(raw)
        table.append((schema, digest))
    rows = doc_rows() + record_rows()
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
