#!/usr/bin/python3
"""Writes the host control contract's schema: author-control.py OUT_INC [CONTRACTS_ROOT].

The schema is the one source of the control documents' rules (urn:ruzozar:host-control): a
oneOf over the eleven envelopes at its root, and every body and value record under $defs. The
output is a C++ fragment holding the schema text as kHostControlSchema, compiled into
src/p2p/ruzozarcontrolv1. Given the contract set's root it also writes the same schema under
its set id (ruzozar/v1/host-control), the policy-control message union (ruzozar/v1/policy-control)
over its records, and the two entries that refer to them (entries/v1/ruzozar-policy-control and
entries/v1/ruzozar-set-host-access-policy). Edit this script, not what it writes; then refresh
the manifest (assemble.py manifest contracts).
"""
import json
import sys

MAX_SAFE = 9007199254740991

ID16 = {"type": "string", "pattern": "^[A-Za-z0-9_-]{21}[AQgw]$"}
DIGEST32 = {"type": "string", "pattern": "^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$"}
SIG64 = {"type": "string", "pattern": "^[A-Za-z0-9_-]{85}[AQgw]$"}
HOST_ID = {"type": "string", "pattern": "^[0-9a-hjkmnp-tv-z]{32}$"}
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
PRINCIPAL = {"type": "string", "pattern": "^%s:%s$" % (UUID, UUID)}
KID = {"type": "string", "pattern": "^[A-Za-z0-9._-]{1,128}$"}
COUNT = {"type": "integer", "minimum": 1, "maximum": MAX_SAFE}
TIME = {"type": "integer", "minimum": 0, "maximum": MAX_SAFE}
NULL = {"type": "null"}
TOKEN128 = {"type": "string", "minLength": 1, "maxLength": 128, "pattern": "^[!-~]*$"}


def const(v):
    return {"const": v}


def ref(name):
    return {"$ref": "#/$defs/" + name}


def record(*members):
    """An object that names exactly these (name, schema) members, all required."""
    return {
        "type": "object",
        "additionalProperties": False,
        "required": [n for n, _ in members],
        "properties": {n: s for n, s in members},
    }


def signed_by_server(value):
    return record(("value", ref(value)), ("kid", KID), ("sigBase64", SIG64))


def signed_by_host(value):
    return record(("value", value), ("connectorSigBase64", SIG64))


TARGET_LISTS = [["rdp"], ["vnc"], ["rdp", "vnc"], ["stream"], ["rdp", "stream"], ["vnc", "stream"],
                ["rdp", "vnc", "stream"]]


def target_list(names):
    return {"type": "array", "minItems": len(names), "maxItems": len(names),
            "prefixItems": [const(n) for n in names]}


def password_observation(state, salt):
    return record(("v", const(1)), ("hostId", HOST_ID), ("associationGeneration", COUNT),
                  ("policyRevision", COUNT), ("hostChannelId", ID16), ("nonce", ID16), ("state", const(state)),
                  ("passwordGeneration", COUNT), ("kdfSaltBase64", salt), ("issuedAt", TIME), ("expiresAt", TIME))


def state_shape(state, two_factor, factor, transaction, ack, expiry, generation, salt):
    return record(("v", const(1)), ("hostId", HOST_ID), ("associationGeneration", COUNT), ("policyRevision", COUNT),
                  ("state", const(state)), ("twoFactorRequired", const(two_factor)), ("secondFactor", const(factor)),
                  ("transactionDigest", transaction), ("hostAckDigest", ack), ("relaxationExpiresAt", expiry),
                  ("passwordGeneration", generation), ("kdfSaltBase64", salt))


DEFS = {
    "HostAccessPolicy": {"oneOf": [
        record(("twoFactorRequired", const(True)), ("policyRevision", COUNT), ("associationGeneration", COUNT),
               ("secondFactor", const("host-code")), ("passwordGeneration", NULL), ("kdfSaltBase64", NULL)),
        record(("twoFactorRequired", const(False)), ("policyRevision", COUNT), ("associationGeneration", COUNT),
               ("secondFactor", const("unattended-password")), ("passwordGeneration", COUNT), ("kdfSaltBase64", ID16)),
    ]},
    "AssociatedHostPayloadV3": record(
        ("v", const(3)), ("associationState", const("associated")), ("hostId", HOST_ID),
        ("connectorVersion", {"type": "string", "pattern": "^[A-Za-z0-9._+-]{1,64}$"}),
        ("hostOs", {"type": "string", "maxLength": 16, "enum": ["windows", "macos", "linux", "unknown"]}),
        ("hostName", {"type": "string", "maxLength": 128}),
        ("targets", {"oneOf": [target_list(t) for t in TARGET_LISTS]}),
        ("accessPolicy", ref("HostAccessPolicy"))),
    "HostMetadataObservation": record(
        ("v", const(1)), ("hostId", HOST_ID), ("associationGeneration", COUNT), ("policyRevision", COUNT),
        ("hostChannelId", ID16), ("nonce", ID16), ("hostPayload", ref("AssociatedHostPayloadV3")),
        ("issuedAt", TIME), ("expiresAt", TIME)),
    "SignedHostMetadataObservation": signed_by_host(ref("HostMetadataObservation")),
    "HostPasswordObservation": {"oneOf": [password_observation("set", ID16), password_observation("absent", NULL)]},
    "SignedHostPasswordObservation": signed_by_host(ref("HostPasswordObservation")),
    "SignedAbsentHostPasswordObservation": signed_by_host(password_observation("absent", NULL)),
    "TightenPolicyRequest": record(
        ("v", const(1)), ("associationGeneration", COUNT), ("expectedPolicyRevision", COUNT),
        ("hostIntentGeneration", COUNT), ("nonce", ID16), ("issuedAt", TIME), ("expiresAt", TIME),
        ("connectorSigBase64", SIG64)),
    "HostPolicyTighten": record(("request", ref("TightenPolicyRequest")),
                                ("observation", ref("SignedAbsentHostPasswordObservation"))),
    "HostPolicyChallengeRequest": record(("expectedPolicyRevision", COUNT),
                                         ("passwordObservationDigestBase64", DIGEST32)),
    "SetHostAccessPolicyRequest": record(
        ("v", const(1)), ("challengeId", ID16), ("challengeDigestBase64", DIGEST32),
        ("reauthBindingDigestBase64", DIGEST32), ("connectorSigBase64", SIG64)),
    "HostPolicyAck": record(
        ("v", const(1)), ("hostId", HOST_ID), ("associationGeneration", COUNT), ("policyRevision", COUNT),
        ("transactionDigest", DIGEST32), ("preparedStateDigest", DIGEST32), ("hostChannelId", ID16),
        ("relaxationExpiresAt", COUNT), ("passwordGeneration", COUNT), ("kdfSaltBase64", ID16),
        ("connectorSigBase64", SIG64)),
    "PolicyChangeChallenge": record(
        ("v", const(1)), ("challengeId", ID16), ("hostChannelId", ID16), ("nonce", ID16), ("principal", PRINCIPAL),
        ("hostId", HOST_ID), ("associationGeneration", COUNT), ("expectedPolicyRevision", COUNT),
        ("desiredTwoFactorRequired", const(False)), ("passwordGeneration", COUNT), ("kdfSaltBase64", ID16),
        ("issuedAt", TIME), ("expiresAt", TIME)),
    "SignedPolicyChangeChallenge": signed_by_server("PolicyChangeChallenge"),
    "HostPolicyReauthStart": record(
        ("v", const(1)), ("challengeId", ID16), ("challengeDigestBase64", DIGEST32), ("hostChannelId", ID16),
        ("authorizationUrl", {"type": "string", "minLength": 1, "maxLength": 2048, "pattern": "^[ -~]*$"}),
        ("issuedAt", TIME), ("expiresAt", TIME)),
    "SignedHostPolicyReauthStart": signed_by_server("HostPolicyReauthStart"),
    "HostPolicyReauthReady": record(
        ("v", const(1)), ("challengeId", ID16), ("challengeDigestBase64", DIGEST32), ("hostChannelId", ID16),
        ("reauthBindingDigestBase64", DIGEST32), ("issuedAt", TIME), ("expiresAt", TIME)),
    "SignedHostPolicyReauthReady": signed_by_server("HostPolicyReauthReady"),
    "PolicyStateSnapshot": {"oneOf": [
        state_shape("required", True, "host-code", NULL, NULL, NULL, NULL, NULL),
        state_shape("pending-off", True, "host-code", DIGEST32, NULL, COUNT, COUNT, ID16),
        state_shape("effective-off", False, "unattended-password", DIGEST32, DIGEST32, COUNT, COUNT, ID16),
    ]},
    "SignedPolicyStateSnapshot": signed_by_server("PolicyStateSnapshot"),
    "HostControlResult": record(
        ("v", const(1)), ("requestId", ID16), ("hostChannelId", ID16),
        ("observationDigestBase64", {"oneOf": [NULL, DIGEST32]}),
        ("outcome", {"type": "string", "enum": ["stored", "conflict", "expired", "unavailable"]}),
        ("associationGeneration", COUNT), ("policyRevision", COUNT), ("issuedAt", TIME), ("expiresAt", TIME)),
    "SignedHostControlResult": signed_by_server("HostControlResult"),
    "ReauthBinding": record(
        ("v", const(1)), ("challengeDigest", DIGEST32), ("principal", PRINCIPAL),
        ("issuer", {"type": "string", "maxLength": 512, "format": "uri"}), ("clientId", TOKEN128),
        ("authTime", TIME), ("acr", TOKEN128), ("transactionId", TOKEN128), ("expiresAt", TIME)),
}

# Each kind with the body record it carries.
KINDS = [
    ("host-metadata-v1", "SignedHostMetadataObservation"),
    ("host-password-observation-v1", "SignedHostPasswordObservation"),
    ("host-policy-tighten-v1", "HostPolicyTighten"),
    ("host-policy-challenge-request-v1", "HostPolicyChallengeRequest"),
    ("host-policy-set-v1", "SetHostAccessPolicyRequest"),
    ("host-policy-ack-v1", "HostPolicyAck"),
    ("host-policy-challenge-v1", "SignedPolicyChangeChallenge"),
    ("host-policy-reauth-start-v1", "SignedHostPolicyReauthStart"),
    ("host-policy-reauth-ready-v1", "SignedHostPolicyReauthReady"),
    ("host-policy-state-v1", "SignedPolicyStateSnapshot"),
    ("host-control-result-v1", "SignedHostControlResult"),
]


def schema():
    envelopes = [record(("v", const(1)), ("type", const(kind)), ("requestId", ID16), ("hostChannelId", ID16),
                        ("body", ref(body))) for kind, body in KINDS]
    return {
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "$id": "urn:ruzozar:host-control",
        "oneOf": envelopes,
        "$defs": DEFS,
    }


SET_BASE = "https://contracts.kiv.invalid/contracts/client/"
DRAFT = "https://json-schema.org/draft/2020-12/schema"
HOST_CONTROL = "/contracts/client/ruzozar/v1/host-control"
POLICY_CONTROL = "/contracts/client/ruzozar/v1/policy-control"


def write_json(path, doc):
    with open(path, "w") as fh:
        json.dump(doc, fh, indent=2)
        fh.write("\n")


def write_contract_set(root):
    host = schema()
    host["$id"] = SET_BASE + "ruzozar/v1/host-control"
    host = {"$schema": DRAFT, "$id": host["$id"],
            "$comment": "The host control contract: the eleven control documents (root) and their records. "
                        "Written by scripts/contracts/author-control.py.",
            "oneOf": host["oneOf"], "$defs": host["$defs"]}
    write_json(root + "/schemas/ruzozar/v1/host-control.schema.json", host)
    union = ["SignedPolicyChangeChallenge", "SetHostAccessPolicyRequest", "HostPolicyAck", "SignedPolicyStateSnapshot",
             "TightenPolicyRequest"]
    write_json(root + "/schemas/ruzozar/v1/policy-control.schema.json", {
        "$schema": DRAFT, "$id": SET_BASE + "ruzozar/v1/policy-control",
        "$comment": "The policy-control messages: the records of the host control contract that the policy "
                    "store and the relaxation check on their own. Written by scripts/contracts/author-control.py.",
        "$defs": {
            "PolicyControlMessage": {"oneOf": [{"$ref": HOST_CONTROL + "#/$defs/" + n} for n in union]},
            "SetHostAccessPolicyRequest": {"$ref": HOST_CONTROL + "#/$defs/SetHostAccessPolicyRequest"},
        },
    })
    for entry, target, comment in [
            ("ruzozar-policy-control", "PolicyControlMessage", "One policy-control message."),
            ("ruzozar-set-host-access-policy", "SetHostAccessPolicyRequest", "The host's set request of a relaxation.")]:
        write_json(root + "/schemas/entries/v1/%s.schema.json" % entry, {
            "$schema": DRAFT, "$id": SET_BASE + "entries/v1/" + entry,
            "$comment": comment + " Written by scripts/contracts/author-control.py.",
            "$ref": POLICY_CONTROL + "#/$defs/" + target})


def main(out_path, contracts_root=None):
    text = json.dumps(schema(), separators=(",", ":"), sort_keys=False)
    assert ")json\"" not in text
    out = ("// Generated by scripts/contracts/author-control.py; do not edit.\n"
           "constexpr std::string_view kHostControlSchema = R\"json(%s)json\";\n" % text)
    with open(out_path, "w") as fh:
        fh.write(out)
    if contracts_root:
        write_contract_set(contracts_root)


if __name__ == "__main__":
    main(*sys.argv[1:])
