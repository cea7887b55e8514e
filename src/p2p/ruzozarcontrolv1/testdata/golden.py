#!/usr/bin/python3
# Writes golden.inc: one of each of the eleven control documents, built from the document layouts
# alone: the JSON text of each (members sorted by name, no white space), the same document with
# placeholder signatures (64 zero bytes), the bytes its signature covers (every item framed by its
# length as u64 little endian; integers u64 big endian; ids, digests and signatures as their
# decoded bytes; null as one zero byte and a present nullable member behind a 01 byte; a nested
# record as its own framed items; targets as a framed count and the framed names), SHA-256
# digests, and Ed25519 signatures made with python3-cryptography over fixed seeds.
#
# Run: python3 golden.py > golden.inc
import base64, hashlib, json, struct
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def unb64u(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
def sha(b): return hashlib.sha256(b).digest()
def frame(b): return struct.pack("<Q", len(b)) + b
def u64(n): return struct.pack(">Q", n)
def text(s): return s.encode()


def key(seed_byte):
    k = Ed25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32)
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return k, pub


CONNECTOR, CONNECTOR_PUB = key(0x11)
SERVER, SERVER_PUB = key(0x22)
KID = "ctl-2026a"
HOST = "22x6gb4at4th75ryhdb8g6nbhfbg5ew0"
CHANNEL = b64u(bytes([1]) * 16)
SALT = b64u(bytes([7]) * 16)
CHALLENGE_ID = b64u(bytes([9]) * 16)
PRINCIPAL = "0f8fad5b-d9cb-469f-a165-70867728950e:7c9e6679-7425-40de-944b-e07fc1f90ae7"
BINDING = b64u(sha(b"owner re-authentication"))
NOW = 1767225600
ISSUED, EXPIRES = NOW, NOW + 60
ZERO_SIG = b64u(bytes(64))


def nonce(n): return b64u(bytes([0x40 + n]) * 16)
def request_id(n): return b64u(bytes([0x60 + n]) * 16)


def salt_item(s): return frame(b"\x00") if s is None else frame(b"\x01" + unb64u(s))


def policy_bytes(p):
    gen = frame(b"\x00") if p["passwordGeneration"] is None else frame(b"\x01" + u64(p["passwordGeneration"]))
    return (frame(b"\x01" if p["twoFactorRequired"] else b"\x00") + frame(u64(p["policyRevision"])) +
            frame(u64(p["associationGeneration"])) + frame(text(p["secondFactor"])) + gen +
            salt_item(p["kdfSaltBase64"]))


def payload_bytes(p):
    targets = frame(u64(len(p["targets"]))) + b"".join(frame(text(t)) for t in p["targets"])
    return (frame(u64(p["v"])) + frame(text(p["associationState"])) + frame(text(p["hostId"])) +
            frame(text(p["connectorVersion"])) + frame(text(p["hostOs"])) + frame(text(p["hostName"])) +
            frame(targets) + frame(policy_bytes(p["accessPolicy"])))


def metadata_bytes(m):
    return (frame(b"kiv-host-metadata-observation-v1") + frame(u64(m["v"])) + frame(text(m["hostId"])) +
            frame(u64(m["associationGeneration"])) + frame(u64(m["policyRevision"])) +
            frame(unb64u(m["hostChannelId"])) + frame(unb64u(m["nonce"])) + frame(payload_bytes(m["hostPayload"])) +
            frame(u64(m["issuedAt"])) + frame(u64(m["expiresAt"])))


def password_bytes(o):
    return (frame(b"kiv-host-password-observation-v1") + frame(u64(o["v"])) + frame(text(o["hostId"])) +
            frame(u64(o["associationGeneration"])) + frame(u64(o["policyRevision"])) +
            frame(unb64u(o["hostChannelId"])) + frame(unb64u(o["nonce"])) + frame(text(o["state"])) +
            frame(u64(o["passwordGeneration"])) + salt_item(o["kdfSaltBase64"]) + frame(u64(o["issuedAt"])) +
            frame(u64(o["expiresAt"])))


def tighten_bytes(r):
    return (frame(b"kiv-policy-tighten-v1") + frame(u64(r["v"])) + frame(u64(r["associationGeneration"])) +
            frame(u64(r["expectedPolicyRevision"])) + frame(u64(r["hostIntentGeneration"])) +
            frame(unb64u(r["nonce"])) + frame(u64(r["issuedAt"])) + frame(u64(r["expiresAt"])))


def challenge_bytes(c):
    return (frame(b"kiv-policy-change-challenge-v1") + frame(u64(1)) + frame(unb64u(c["challengeId"])) +
            frame(unb64u(c["hostChannelId"])) + frame(unb64u(c["nonce"])) + frame(text(c["principal"])) +
            frame(text(c["hostId"])) + frame(u64(c["associationGeneration"])) +
            frame(u64(c["expectedPolicyRevision"])) + frame(b"\x01" if c["desiredTwoFactorRequired"] else b"\x00") +
            frame(u64(c["passwordGeneration"])) + frame(unb64u(c["kdfSaltBase64"])) + frame(u64(c["issuedAt"])) +
            frame(u64(c["expiresAt"])))


def start_bytes(s):
    return (frame(b"kiv-host-policy-reauth-start-v1") + frame(u64(s["v"])) + frame(unb64u(s["challengeId"])) +
            frame(unb64u(s["challengeDigestBase64"])) + frame(unb64u(s["hostChannelId"])) +
            frame(text(s["authorizationUrl"])) + frame(u64(s["issuedAt"])) + frame(u64(s["expiresAt"])))


def ready_bytes(s):
    return (frame(b"kiv-host-policy-reauth-ready-v1") + frame(u64(s["v"])) + frame(unb64u(s["challengeId"])) +
            frame(unb64u(s["challengeDigestBase64"])) + frame(unb64u(s["hostChannelId"])) +
            frame(unb64u(s["reauthBindingDigestBase64"])) + frame(u64(s["issuedAt"])) + frame(u64(s["expiresAt"])))


def relax_bytes(challenge_digest, binding_digest, channel):
    return (frame(b"kiv-policy-relax-v1") + frame(u64(1)) + frame(unb64u(challenge_digest)) +
            frame(unb64u(binding_digest)) + frame(unb64u(channel)))


def transaction_bytes(challenge_digest, binding_digest, sig):
    return frame(b"kiv-policy-transaction-v1") + frame(unb64u(challenge_digest)) + frame(unb64u(binding_digest)) + \
        frame(unb64u(sig))


def opt_digest(s): return frame(b"\x00") if s is None else frame(b"\x01" + unb64u(s))
def opt_u64(n): return frame(b"\x00") if n is None else frame(b"\x01" + u64(n))


def state_bytes(s):
    return (frame(b"kiv-policy-state-v1") + frame(u64(1)) + frame(text(s["hostId"])) +
            frame(u64(s["associationGeneration"])) + frame(u64(s["policyRevision"])) + frame(text(s["state"])) +
            frame(b"\x01" if s["twoFactorRequired"] else b"\x00") + frame(text(s["secondFactor"])) +
            opt_digest(s["transactionDigest"]) + opt_digest(s["hostAckDigest"]) +
            opt_u64(s["relaxationExpiresAt"]) + opt_u64(s["passwordGeneration"]) + salt_item(s["kdfSaltBase64"]))


def ack_bytes(a):
    return (frame(b"kiv-host-policy-ack-v1") + frame(u64(1)) + frame(text(a["hostId"])) +
            frame(u64(a["associationGeneration"])) + frame(u64(a["policyRevision"])) +
            frame(unb64u(a["transactionDigest"])) + frame(unb64u(a["preparedStateDigest"])) +
            frame(unb64u(a["hostChannelId"])) + frame(u64(a["relaxationExpiresAt"])) +
            frame(u64(a["passwordGeneration"])) + frame(unb64u(a["kdfSaltBase64"])))


def result_bytes(r):
    return (frame(b"kiv-host-control-result-v1") + frame(u64(r["v"])) + frame(unb64u(r["requestId"])) +
            frame(unb64u(r["hostChannelId"])) + opt_digest(r["observationDigestBase64"]) +
            frame(text(r["outcome"])) + frame(u64(r["associationGeneration"])) + frame(u64(r["policyRevision"])) +
            frame(u64(r["issuedAt"])) + frame(u64(r["expiresAt"])))


def host_sig(b): return b64u(CONNECTOR.sign(b))
def server_sig(b): return b64u(SERVER.sign(b))


def envelope(kind, n, body):
    return {"v": 1, "type": kind, "requestId": request_id(n), "hostChannelId": CHANNEL, "body": body}


def canonical_json(doc):
    s = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(a, b)
    return s


docs = []  # (name, kind, revision of the context, signed doc, placeholder doc, covered bytes)


def add(name, kind, revision, make):
    """make(sign, real) builds the document; sign(bytes) returns a signature text."""
    covered = []
    def real(b):
        covered.append(b)
        return host_sig(b) if kind.startswith("host-") and kind not in SERVER_KINDS else server_sig(b)
    signed = make(real, True)
    placeholder = make(lambda b: ZERO_SIG, False)
    docs.append((name, kind, revision, signed, placeholder, covered[-1] if covered else b""))
    return signed


SERVER_KINDS = {"host-policy-challenge-v1", "host-policy-reauth-start-v1", "host-policy-reauth-ready-v1",
                "host-policy-state-v1", "host-control-result-v1"}

policy = {"twoFactorRequired": True, "policyRevision": 9, "associationGeneration": 3, "secondFactor": "host-code",
          "passwordGeneration": None, "kdfSaltBase64": None}
payload = {"v": 3, "associationState": "associated", "hostId": HOST, "connectorVersion": "1.4.2+build.7",
           "hostOs": "linux", "hostName": "B\u00fcro PC & <lab>", "targets": ["rdp", "vnc"], "accessPolicy": policy}
metadata = {"v": 1, "hostId": HOST, "associationGeneration": 3, "policyRevision": 9, "hostChannelId": CHANNEL,
            "nonce": nonce(1), "hostPayload": payload, "issuedAt": ISSUED, "expiresAt": EXPIRES}
add("metadata", "host-metadata-v1", 9,
    lambda s, real: envelope("host-metadata-v1", 1, {"value": metadata, "connectorSigBase64": s(metadata_bytes(metadata))}))

observation = {"v": 1, "hostId": HOST, "associationGeneration": 3, "policyRevision": 9, "hostChannelId": CHANNEL,
               "nonce": nonce(2), "state": "set", "passwordGeneration": 4, "kdfSaltBase64": SALT,
               "issuedAt": ISSUED, "expiresAt": EXPIRES}
OBSERVATION_DIGEST = b64u(sha(password_bytes(observation)))
add("password", "host-password-observation-v1", 9,
    lambda s, real: envelope("host-password-observation-v1", 2,
                       {"value": observation, "connectorSigBase64": s(password_bytes(observation))}))

absent = dict(observation, nonce=nonce(3), state="absent", kdfSaltBase64=None)
tighten = {"v": 1, "associationGeneration": 3, "expectedPolicyRevision": 9, "hostIntentGeneration": 2,
           "nonce": nonce(4), "issuedAt": ISSUED, "expiresAt": EXPIRES}
ABSENT_SIG = host_sig(password_bytes(absent))


def make_tighten(s, real):
    obs_sig = ABSENT_SIG if real else ZERO_SIG
    return envelope("host-policy-tighten-v1", 3, {"request": dict(tighten, connectorSigBase64=s(tighten_bytes(tighten))),
                                                 "observation": {"value": absent, "connectorSigBase64": obs_sig}})


add("tighten", "host-policy-tighten-v1", 9, make_tighten)

add("challenge-request", "host-policy-challenge-request-v1", 9,
    lambda s, real: envelope("host-policy-challenge-request-v1", 4,
                       {"expectedPolicyRevision": 9, "passwordObservationDigestBase64": OBSERVATION_DIGEST}))

challenge = {"v": 1, "challengeId": CHALLENGE_ID, "hostChannelId": CHANNEL, "nonce": nonce(5), "principal": PRINCIPAL,
             "hostId": HOST, "associationGeneration": 3, "expectedPolicyRevision": 9,
             "desiredTwoFactorRequired": False, "passwordGeneration": 4, "kdfSaltBase64": SALT,
             "issuedAt": ISSUED, "expiresAt": EXPIRES}
CHALLENGE_BYTES = challenge_bytes(challenge)
CHALLENGE_DIGEST = b64u(sha(CHALLENGE_BYTES))
add("challenge", "host-policy-challenge-v1", 9,
    lambda s, real: envelope("host-policy-challenge-v1", 5, {"value": challenge, "kid": KID, "sigBase64": s(CHALLENGE_BYTES)}))

start = {"v": 1, "challengeId": CHALLENGE_ID, "challengeDigestBase64": CHALLENGE_DIGEST, "hostChannelId": CHANNEL,
         "authorizationUrl": "https://account.example.test/reauth?ticket=a1&lang=de", "issuedAt": ISSUED + 1,
         "expiresAt": EXPIRES}
add("start", "host-policy-reauth-start-v1", 9,
    lambda s, real: envelope("host-policy-reauth-start-v1", 6, {"value": start, "kid": KID, "sigBase64": s(start_bytes(start))}))

ready = {"v": 1, "challengeId": CHALLENGE_ID, "challengeDigestBase64": CHALLENGE_DIGEST, "hostChannelId": CHANNEL,
         "reauthBindingDigestBase64": BINDING, "issuedAt": ISSUED + 2, "expiresAt": EXPIRES}
add("ready", "host-policy-reauth-ready-v1", 9,
    lambda s, real: envelope("host-policy-reauth-ready-v1", 7, {"value": ready, "kid": KID, "sigBase64": s(ready_bytes(ready))}))

RELAX_BYTES = relax_bytes(CHALLENGE_DIGEST, BINDING, CHANNEL)
SET_SIG = host_sig(RELAX_BYTES)
add("set", "host-policy-set-v1", 9,
    lambda s, real: envelope("host-policy-set-v1", 8, {"v": 1, "challengeId": CHALLENGE_ID,
                                                 "challengeDigestBase64": CHALLENGE_DIGEST,
                                                 "reauthBindingDigestBase64": BINDING,
                                                 "connectorSigBase64": s(RELAX_BYTES)}))

TRANSACTION_BYTES = transaction_bytes(CHALLENGE_DIGEST, BINDING, SET_SIG)
TRANSACTION_DIGEST = b64u(sha(TRANSACTION_BYTES))
pending = {"v": 1, "hostId": HOST, "associationGeneration": 3, "policyRevision": 10, "state": "pending-off",
           "twoFactorRequired": True, "secondFactor": "host-code", "transactionDigest": TRANSACTION_DIGEST,
           "hostAckDigest": None, "relaxationExpiresAt": NOW + 300, "passwordGeneration": 4, "kdfSaltBase64": SALT}
STATE_BYTES = state_bytes(pending)
STATE_DIGEST = b64u(sha(STATE_BYTES))
ack = {"v": 1, "hostId": HOST, "associationGeneration": 3, "policyRevision": 10,
       "transactionDigest": TRANSACTION_DIGEST, "preparedStateDigest": STATE_DIGEST, "hostChannelId": CHANNEL,
       "relaxationExpiresAt": NOW + 300, "passwordGeneration": 4, "kdfSaltBase64": SALT}
ACK_BYTES = ack_bytes(ack)
add("ack", "host-policy-ack-v1", 10,
    lambda s, real: envelope("host-policy-ack-v1", 9, dict(ack, connectorSigBase64=s(ACK_BYTES))))

add("state", "host-policy-state-v1", 10,
    lambda s, real: envelope("host-policy-state-v1", 10, {"value": pending, "kid": KID, "sigBase64": s(STATE_BYTES)}))

result = {"v": 1, "requestId": request_id(2), "hostChannelId": CHANNEL, "observationDigestBase64": OBSERVATION_DIGEST,
          "outcome": "stored", "associationGeneration": 3, "policyRevision": 9, "issuedAt": ISSUED,
          "expiresAt": ISSUED + 3600}
add("result", "host-control-result-v1", 9,
    lambda s, real: dict(envelope("host-control-result-v1", 0, {"value": result, "kid": KID,
                                                         "sigBase64": s(result_bytes(result))}),
                   requestId=request_id(2)))


def cstr(s): return json.dumps(s, ensure_ascii=True)


# The policy file (policy-state.v1) of a REQUIRED host and of one that prepared OFF: compact JSON,
# members in the record's own order, absent optional members of a value as null, the secret token
# and retired generation left out where empty, no expired transactions as null.
required_value = {"v": 1, "hostId": HOST, "associationGeneration": 3, "policyRevision": 9, "state": "required",
                  "twoFactorRequired": True, "secondFactor": "host-code", "transactionDigest": None,
                  "hostAckDigest": None, "relaxationExpiresAt": None, "passwordGeneration": None,
                  "kdfSaltBase64": None}
POLICY_FILE_REQUIRED = json.dumps({
    "v": 1, "phase": "required",
    "snapshot": {"value": required_value, "kid": KID, "sigBase64": server_sig(state_bytes(required_value))},
    "preparedAck": None, "highWaterRevision": 9, "observationGeneration": 1, "relaxationCeiling": 0,
    "expiredTransactions": None}, separators=(",", ":"))
ACK_SIG = host_sig(ACK_BYTES)
POLICY_FILE_PREPARED = json.dumps({
    "v": 1, "phase": "prepared-off",
    "snapshot": {"value": pending, "kid": KID, "sigBase64": server_sig(STATE_BYTES)},
    "preparedAck": dict(ack, connectorSigBase64=ACK_SIG), "highWaterRevision": 10, "observationGeneration": 2,
    "relaxationCeiling": NOW + 300, "unattendedSecretToken": "unattended:4:salt:true",
    "expiredTransactions": None}, separators=(",", ":"))


print("// Generated by golden.py; do not edit.")
print("constexpr std::string_view kConnectorSeedHex = %s;" % cstr(("11" * 32)))
print("constexpr std::string_view kConnectorPubHex = %s;" % cstr(CONNECTOR_PUB.hex()))
print("constexpr std::string_view kServerPubHex = %s;" % cstr(SERVER_PUB.hex()))
print("constexpr std::string_view kServerSeedHex = %s;" % cstr(("22" * 32)))
for name, value in [("kKid", KID), ("kHostID", HOST), ("kChannel", CHANNEL), ("kSalt", SALT),
                    ("kChallengeID", CHALLENGE_ID), ("kBindingDigest", BINDING), ("kChallengeDigest", CHALLENGE_DIGEST),
                    ("kObservationDigest", OBSERVATION_DIGEST), ("kTransactionDigest", TRANSACTION_DIGEST),
                    ("kStateDigest", STATE_DIGEST), ("kResultRequestID", request_id(2)),
                    ("kRelaxBytesHex", RELAX_BYTES.hex()), ("kTransactionBytesHex", TRANSACTION_BYTES.hex()),
                    ("kChallengeBytesHex", CHALLENGE_BYTES.hex()), ("kStateBytesHex", STATE_BYTES.hex()),
                    ("kAckBytesHex", ACK_BYTES.hex()), ("kAbsentBytesHex", password_bytes(absent).hex()),
                    ("kAbsentSig", ABSENT_SIG), ("kSetSig", SET_SIG),
                    ("kPolicyFileRequired", POLICY_FILE_REQUIRED), ("kPolicyFilePrepared", POLICY_FILE_PREPARED)]:
    print("constexpr std::string_view %s = %s;" % (name, cstr(value)))
print("constexpr std::uint64_t kNow = %d;" % NOW)
print("constexpr std::uint64_t kRelaxationExpiresAt = %d;" % (NOW + 300))
print("struct GoldenDocument {\n  std::string_view name;\n  std::string_view kind;\n  std::uint64_t revision;\n"
      "  std::string_view json;\n  std::string_view placeholder;\n  std::string_view covered_hex;\n};")
print("constexpr GoldenDocument kGoldenDocuments[] = {")
for name, kind, revision, signed, placeholder, covered in docs:
    print("    {%s, %s, %d,\n     %s,\n     %s,\n     %s}," % (cstr(name), cstr(kind), revision, cstr(canonical_json(signed)),
                                                             cstr(canonical_json(placeholder)), cstr(covered.hex())))
print("};")
