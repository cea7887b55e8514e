#!/usr/bin/python3
# Writes golden.inc: one activation exchange built from the documents' layouts alone, with the
# canonical JSON text of each document (members in table order, no white space), the canonical
# signing bytes of the five signed or hashed kinds (u64 little-endian label length and label, then
# every member as a u64 little-endian length and its encoding: numbers 8 bytes big-endian, null
# one zero byte, a presence byte 01 before a present nullable member, fixed-length ids and
# digests as their decoded bytes, a nested record as its own signing bytes), their SHA-256
# digests, Ed25519 signatures made with python3-cryptography over fixed seeds, the host id of the
# connector key, a high-water checkpoint digest and a repair confirmation token.
#
# The whole stored activation-state.v1 document belongs to the state file's own codec and is
# frozen there, not here.
import base64, hashlib, json, struct, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def unb64u(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
def le64(n): return struct.pack("<Q", n)
def sha(b): return hashlib.sha256(b).digest()

FIELDS = {
    "activation-challenge-v1": ["v", "type", "issuer", "environment", "hostId", "channelId", "nonce",
                                "deploymentId", "workerGeneration", "issuedAt", "expiresAt"],
    "activation-request-v1": ["v", "type", "operation", "hostId", "channelId", "challengeDigestBase64",
                              "requestId", "transactionId", "expectedRevision", "expectedRecordDigestBase64",
                              "localRecordDigestBase64", "associationGeneration", "policyRevision",
                              "policyStateDigestBase64"],
    "activation-receipt-v1": ["v", "type", "issuer", "environment", "hostId", "channelId", "requestId",
                              "requestDigestBase64", "deploymentId", "workerGeneration", "outcome", "record",
                              "recordDigestBase64", "observationSourceIdentity", "observationGeneration",
                              "issuedAt", "expiresAt"],
    "server-record-v1": ["v", "hostId", "connectorKeyDigestBase64", "deploymentId", "revision", "state",
                         "transactionId", "associationGeneration", "policyRevision", "policyStateDigestBase64",
                         "fenceGeneration", "writerGeneration", "legacyRetireAfter", "clockUncertaintySeconds",
                         "hostAckDigestBase64"],
    "local-record-v1": ["v", "hostId", "connectorKeyDigestBase64", "installationId", "revision", "state",
                        "transactionId", "deploymentId", "serverRevision", "serverRecordDigestBase64",
                        "associationGeneration", "policyRevision", "policyStateDigestBase64"],
}
LABELS = {
    "activation-challenge-v1": "kiv-activation-challenge-v1",
    "activation-request-v1": "kiv-activation-request-v1",
    "activation-receipt-v1": "kiv-activation-receipt-v1",
    "server-record-v1": "kiv-server-activation-record-v1",
    "local-record-v1": "kiv-local-activation-record-v1",
}
NULLABLE = {"observationSourceIdentity", "observationGeneration", "transactionId", "expectedRevision",
            "expectedRecordDigestBase64", "localRecordDigestBase64", "associationGeneration", "policyRevision",
            "policyStateDigestBase64", "record", "recordDigestBase64", "legacyRetireAfter", "hostAckDigestBase64",
            "serverRevision", "serverRecordDigestBase64"}
FIXED = {n: 16 for n in ["observationSourceIdentity", "channelId", "nonce", "deploymentId", "requestId",
                         "transactionId", "installationId", "sourceIdentity"]}
FIXED.update({n: 32 for n in ["connectorPubBase64", "connectorKeyDigestBase64", "challengeDigestBase64",
                              "expectedRecordDigestBase64", "localRecordDigestBase64", "policyStateDigestBase64",
                              "requestDigestBase64", "recordDigestBase64", "hostAckDigestBase64",
                              "serverRecordDigestBase64", "recordDigestAtMaxBase64", "serverDigestAtMaxBase64"]})

def member(name, v):
    if v is None:
        return b"\x00"
    out = b"\x01" if name in NULLABLE else b""
    if isinstance(v, bool):
        return out + (b"\x01" if v else b"\x00")
    if isinstance(v, int):
        assert 0 <= v <= 2**53 - 1
        return out + struct.pack(">Q", v)
    if isinstance(v, str):
        if name in FIXED:
            raw = unb64u(v)
            assert len(raw) == FIXED[name] and b64u(raw) == v
            return out + raw
        return out + v.encode()
    if isinstance(v, dict):
        return out + signing_bytes("local-record-v1" if "installationId" in v else "server-record-v1", v)
    raise ValueError(name)

def signing_bytes(kind, doc):
    label = LABELS[kind].encode()
    out = le64(len(label)) + label
    for name in FIELDS[kind]:
        enc = member(name, doc[name])
        out += le64(len(enc)) + enc
    return out

def ordered(kind, doc):
    return {n: doc[n] for n in FIELDS[kind]}

def text(obj): return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)

def key(seed_byte):
    k = Ed25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32)
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return k, pub

def host_id(pub):
    alphabet = "0123456789abcdefghjkmnpqrstvwxyz"
    bits = int.from_bytes(sha(pub)[:20], "big")
    return "".join(alphabet[(bits >> (5 * (31 - i))) & 31] for i in range(32))

connector, CONNECTOR_PUB = key(0x11)
current, CURRENT_PUB = key(0x22)
previous, PREVIOUS_PUB = key(0x33)
HOST = host_id(CONNECTOR_PUB)
KEY_DIGEST = b64u(sha(CONNECTOR_PUB))
ISSUER = "https://activation.example.test/v1"
ENVIRONMENT = "prod-eu-1"
CURRENT_KID, PREVIOUS_KID = "act-2026a", "act-2025b"
CHANNEL, NONCE, DEPLOYMENT, REQUEST_ID, TRANSACTION, INSTALLATION, SOURCE = (
    b64u(bytes([i]) * 16) for i in range(1, 8))
POLICY_DIGEST = b64u(bytes([8]) * 32)
ISSUED = 1767225600
EXPIRES = ISSUED + 30

hello = {"v": 1, "type": "activation-hello-v1", "hostId": HOST, "connectorPubBase64": b64u(CONNECTOR_PUB)}

challenge = ordered("activation-challenge-v1", {
    "v": 1, "type": "activation-challenge-v1", "issuer": ISSUER, "environment": ENVIRONMENT, "hostId": HOST,
    "channelId": CHANNEL, "nonce": NONCE, "deploymentId": DEPLOYMENT, "workerGeneration": 7,
    "issuedAt": ISSUED, "expiresAt": EXPIRES})
challenge_bytes = signing_bytes("activation-challenge-v1", challenge)
challenge_digest = b64u(sha(challenge_bytes))
challenge_msg = {"value": challenge, "kid": CURRENT_KID, "sigBase64": b64u(current.sign(challenge_bytes))}

never = ordered("server-record-v1", {
    "v": 1, "hostId": HOST, "connectorKeyDigestBase64": KEY_DIGEST, "deploymentId": DEPLOYMENT, "revision": 1,
    "state": "never", "transactionId": None, "associationGeneration": None, "policyRevision": None,
    "policyStateDigestBase64": None, "fenceGeneration": 0, "writerGeneration": 7, "legacyRetireAfter": None,
    "clockUncertaintySeconds": 2, "hostAckDigestBase64": None})
never_bytes = signing_bytes("server-record-v1", never)
never_digest = b64u(sha(never_bytes))

local = ordered("local-record-v1", {
    "v": 1, "hostId": HOST, "connectorKeyDigestBase64": KEY_DIGEST, "installationId": INSTALLATION,
    "revision": 2, "state": "pending", "transactionId": TRANSACTION, "deploymentId": DEPLOYMENT,
    "serverRevision": 1, "serverRecordDigestBase64": never_digest, "associationGeneration": 3,
    "policyRevision": 9, "policyStateDigestBase64": POLICY_DIGEST})
local_bytes = signing_bytes("local-record-v1", local)
local_digest = b64u(sha(local_bytes))

request = ordered("activation-request-v1", {
    "v": 1, "type": "activation-request-v1", "operation": "begin", "hostId": HOST, "channelId": CHANNEL,
    "challengeDigestBase64": challenge_digest, "requestId": REQUEST_ID, "transactionId": TRANSACTION,
    "expectedRevision": 1, "expectedRecordDigestBase64": never_digest, "localRecordDigestBase64": local_digest,
    "associationGeneration": 3, "policyRevision": 9, "policyStateDigestBase64": POLICY_DIGEST})
request_bytes = signing_bytes("activation-request-v1", request)
request_digest = b64u(sha(request_bytes))
request_msg = {"value": request, "connectorSigBase64": b64u(connector.sign(request_bytes))}

pending = ordered("server-record-v1", dict(never, revision=2, state="pending", transactionId=TRANSACTION,
                                           associationGeneration=3, policyRevision=9,
                                           policyStateDigestBase64=POLICY_DIGEST, fenceGeneration=1,
                                           legacyRetireAfter=1767229200))
pending_bytes = signing_bytes("server-record-v1", pending)
pending_digest = b64u(sha(pending_bytes))

receipt = ordered("activation-receipt-v1", {
    "v": 1, "type": "activation-receipt-v1", "issuer": ISSUER, "environment": ENVIRONMENT, "hostId": HOST,
    "channelId": CHANNEL, "requestId": REQUEST_ID, "requestDigestBase64": request_digest,
    "deploymentId": DEPLOYMENT, "workerGeneration": 7, "outcome": "pending", "record": pending,
    "recordDigestBase64": pending_digest, "observationSourceIdentity": SOURCE, "observationGeneration": 4,
    "issuedAt": ISSUED + 1, "expiresAt": EXPIRES + 1})
receipt_bytes = signing_bytes("activation-receipt-v1", receipt)
receipt_msg = {"value": receipt, "kid": PREVIOUS_KID, "sigBase64": b64u(previous.sign(receipt_bytes))}

exchange = {"v": 1, "transactionId": TRANSACTION, "operation": "begin", "request": request_msg,
            "receipt": receipt_msg}

# The server mark made from the first receipt of the never record: observed at generation 4.
MARK = [("Side", "server"), ("Source", SOURCE), ("Status", "current"), ("Digest", never_digest), ("Host", HOST),
        ("KeyDigest", KEY_DIGEST), ("Deployment", DEPLOYMENT), ("Installation", ""), ("ServerDigest", ""),
        ("Revision", 1), ("RecordRevision", 1), ("ServerRevision", 0), ("Fence", 0), ("Writer", 7),
        ("Accepted", 4), ("Retired", 0), ("Observed", 4), ("EverPending", False), ("EverActivated", False)]
checkpoint = b64u(sha(text(dict(MARK)).encode()))

# The repair confirmation token: a 32-character label without length, then seven texts, each
# after its u64 little-endian length. The label is this program's choice, frozen here: the
# store's token function uses the same one and is checked against kRepairToken64.
REPAIR_LABEL = "kiv-activation-repair-confirm-v1"
assert len(REPAIR_LABEL) == 32
repair_fields = ["policy-changed", local_digest, request_digest, pending_digest, "3", "10", POLICY_DIGEST]
token_input = REPAIR_LABEL.encode() + b"".join(le64(len(f.encode())) + f.encode() for f in repair_fields)
repair_token = b64u(sha(token_input))

rows = [
    ("kConnectorSeedHex", (bytes([0x11]) * 32).hex()),
    ("kConnectorPubHex", CONNECTOR_PUB.hex()),
    ("kServerCurrentSeedHex", (bytes([0x22]) * 32).hex()),
    ("kServerCurrentPubHex", CURRENT_PUB.hex()),
    ("kServerPreviousSeedHex", (bytes([0x33]) * 32).hex()),
    ("kServerPreviousPubHex", PREVIOUS_PUB.hex()),
    ("kIssuer", ISSUER),
    ("kEnvironment", ENVIRONMENT),
    ("kCurrentKID", CURRENT_KID),
    ("kPreviousKID", PREVIOUS_KID),
    ("kHostID", HOST),
    ("kKeyDigest", KEY_DIGEST),
    ("kHelloJSON", text(hello)),
    ("kChallengeJSON", text(challenge_msg)),
    ("kChallengeBytesHex", challenge_bytes.hex()),
    ("kChallengeDigest64", challenge_digest),
    ("kNeverRecordJSON", text(never)),
    ("kNeverRecordBytesHex", never_bytes.hex()),
    ("kNeverRecordDigest64", never_digest),
    ("kLocalRecordJSON", text(local)),
    ("kLocalRecordBytesHex", local_bytes.hex()),
    ("kLocalRecordDigest64", local_digest),
    ("kRequestJSON", text(request_msg)),
    ("kRequestBytesHex", request_bytes.hex()),
    ("kRequestDigest64", request_digest),
    ("kRequestSig64", request_msg["connectorSigBase64"]),
    ("kPendingRecordJSON", text(pending)),
    ("kPendingRecordDigest64", pending_digest),
    ("kReceiptJSON", text(receipt_msg)),
    ("kReceiptBytesHex", receipt_bytes.hex()),
    ("kReceiptDigest64", b64u(sha(receipt_bytes))),
    ("kReceiptRawDigest64", b64u(sha(text(receipt_msg).encode()))),
    ("kExchangeJSON", text(exchange)),
    ("kNeverMarkCheckpoint", checkpoint),
    ("kRepairLabel", REPAIR_LABEL),
    ("kRepairToken64", repair_token),
]
out = ["// Generated by golden.py; do not edit."]
out += ['constexpr std::string_view %s = %s;' % (name, json.dumps(value)) for name, value in rows]
out += ["constexpr std::uint64_t kIssuedAt = %d;" % ISSUED,
        "constexpr std::uint64_t kReceiptIssuedAt = %d;" % (ISSUED + 1),
        "constexpr std::uint64_t kReceiptGeneration = 4;",
        "// The repair token's fields: cause, head digest, archived request digest, mirror digest,",
        "// association generation, policy revision, policy state digest.",
        "constexpr std::string_view kRepairCause = \"policy-changed\";",
        "constexpr std::uint64_t kRepairAssociation = 3;",
        "constexpr std::uint64_t kRepairPolicyRevision = 10;"]
sys.stdout.write("\n".join(out) + "\n")
