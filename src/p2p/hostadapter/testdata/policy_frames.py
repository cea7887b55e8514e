#!/usr/bin/python3
# Writes policy_frames.inc: the control frames the host builds on one channel and the service's
# frames its checks accept, from the frame layouts alone. Host frames carry request ids and nonces
# drawn in order from a fixed sequence (id(0), id(1), ...; each builder call starts the sequence
# afresh): an observation and a metadata frame draw their nonce, then the request id; a tighten
# draws the nested observation's nonce, its own nonce, then the request id; a challenge request
# only its request id. Times: issuedAt = NOW, expiresAt = NOW + 60.
#
# The canonical forms, keys and JSON text rules are those of the control contract's generator
# (../../ruzozarcontrolv1/testdata/golden.py), loaded from there with its output discarded.
#
# Run: python3 policy_frames.py > policy_frames.inc
import contextlib, importlib.util, io, json, os

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("golden", os.path.join(here, "../../ruzozarcontrolv1/testdata/golden.py"))
g = importlib.util.module_from_spec(spec)
with contextlib.redirect_stdout(io.StringIO()):
    spec.loader.exec_module(g)

HOST, CHANNEL, SALT, KID, NOW = g.HOST, g.CHANNEL, g.SALT, g.KID, g.NOW
A, R = 3, 9


def rid(n): return g.b64u(bytes([0x80 + n]) * 16)


def env(kind, request_id, body):
    return {"v": 1, "type": kind, "requestId": request_id, "hostChannelId": CHANNEL, "body": body}


def observation_value(state, generation, salt, nonce):
    return {"v": 1, "hostId": HOST, "associationGeneration": A, "policyRevision": R, "hostChannelId": CHANNEL,
            "nonce": nonce, "state": state, "passwordGeneration": generation, "kdfSaltBase64": salt,
            "issuedAt": NOW, "expiresAt": NOW + 60}


out = []  # (name, text)

# A present password: state "set" with its salt.
present = observation_value("set", 4, SALT, rid(0))
PRESENT_DIGEST = g.b64u(g.sha(g.password_bytes(present)))
out.append(("kObservationSet", env("host-password-observation-v1", rid(1),
                                   {"value": present, "connectorSigBase64": g.host_sig(g.password_bytes(present))})))
# An absent password: state "absent", salt null.
absent = observation_value("absent", 5, None, rid(0))
ABSENT_DIGEST = g.b64u(g.sha(g.password_bytes(absent)))
out.append(("kObservationAbsent", env("host-password-observation-v1", rid(1),
                                      {"value": absent, "connectorSigBase64": g.host_sig(g.password_bytes(absent))})))

# Metadata under REQUIRED at (3, 9).
policy = {"twoFactorRequired": True, "policyRevision": R, "associationGeneration": A, "secondFactor": "host-code",
          "passwordGeneration": None, "kdfSaltBase64": None}
payload = {"v": 3, "associationState": "associated", "hostId": HOST, "connectorVersion": "kiv-link-dev",
           "hostOs": "linux", "hostName": "B\u00fcro <lab> & co", "targets": ["rdp", "vnc"], "accessPolicy": policy}
meta = {"v": 1, "hostId": HOST, "associationGeneration": A, "policyRevision": R, "hostChannelId": CHANNEL,
        "nonce": rid(0), "hostPayload": payload, "issuedAt": NOW, "expiresAt": NOW + 60}
METADATA_DIGEST = g.b64u(g.sha(g.metadata_bytes(meta)))
out.append(("kMetadata", env("host-metadata-v1", rid(1),
                             {"value": meta, "connectorSigBase64": g.host_sig(g.metadata_bytes(meta))})))

# Tighten from an absent password of generation 5.
inner = observation_value("absent", 5, None, rid(0))
tighten = {"v": 1, "associationGeneration": A, "expectedPolicyRevision": R, "hostIntentGeneration": 5,
           "nonce": rid(1), "issuedAt": NOW, "expiresAt": NOW + 60}
out.append(("kTighten", env("host-policy-tighten-v1", rid(2), {
    "request": dict(tighten, connectorSigBase64=g.host_sig(g.tighten_bytes(tighten))),
    "observation": {"value": inner, "connectorSigBase64": g.host_sig(g.password_bytes(inner))}})))

# A challenge request: never signed.
out.append(("kChallengeRequest", env("host-policy-challenge-request-v1", rid(0),
                                     {"expectedPolicyRevision": R, "passwordObservationDigestBase64": PRESENT_DIGEST})))


# ---- The service's frames ----
def server_env(kind, n, body): return env(kind, g.b64u(bytes([0xa0 + n]) * 16), body)


def result(request_id, digest, outcome, revision):
    v = {"v": 1, "requestId": request_id, "hostChannelId": CHANNEL, "observationDigestBase64": digest,
         "outcome": outcome, "associationGeneration": A, "policyRevision": revision, "issuedAt": NOW,
         "expiresAt": NOW + 30}
    return {"value": v, "kid": KID, "sigBase64": g.server_sig(g.result_bytes(v))}


def result_env(body): return env("host-control-result-v1", body["value"]["requestId"], body)


# A result's envelope carries the request id it answers. The result answering kObservationSet (revision r), the absent observation under OFF (r + 1) and the
# tighten (r + 1, no digest).
out.append(("kResultStoredSet", result_env(result(rid(1), PRESENT_DIGEST, "stored", R))))
out.append(("kResultStoredAbsentNext", result_env(result(rid(1), ABSENT_DIGEST, "stored", R + 1))))
out.append(("kResultStoredTighten", result_env(result(rid(2), None, "stored", R + 1))))
out.append(("kResultConflictSet", result_env(result(rid(1), PRESENT_DIGEST, "conflict", R))))


def state(revision, association=A, host=HOST):
    v = {"v": 1, "hostId": host, "associationGeneration": association, "policyRevision": revision,
         "state": "required", "twoFactorRequired": True, "secondFactor": "host-code", "transactionDigest": None,
         "hostAckDigest": None, "relaxationExpiresAt": None, "passwordGeneration": None, "kdfSaltBase64": None}
    return {"value": v, "kid": KID, "sigBase64": g.server_sig(g.state_bytes(v))}


out.append(("kStateRequired9", server_env("host-policy-state-v1", 4, state(9))))
out.append(("kStateRequired10Assoc4", server_env("host-policy-state-v1", 5, state(10, 4))))
out.append(("kStateOtherHost", server_env("host-policy-state-v1", 6, state(9, A, "0" * 32))))


def challenge(generation, salt, desired):
    v = {"v": 1, "challengeId": g.CHALLENGE_ID, "hostChannelId": CHANNEL, "nonce": rid(7), "principal": g.PRINCIPAL,
         "hostId": HOST, "associationGeneration": A, "expectedPolicyRevision": R, "desiredTwoFactorRequired": desired,
         "passwordGeneration": generation, "kdfSaltBase64": salt, "issuedAt": NOW, "expiresAt": NOW + 60}
    return v, {"value": v, "kid": KID, "sigBase64": g.server_sig(g.challenge_bytes(v))}


cv, c = challenge(4, SALT, False)
CHALLENGE_DIGEST = g.b64u(g.sha(g.challenge_bytes(cv)))
out.append(("kChallenge", server_env("host-policy-challenge-v1", 7, c)))
out.append(("kChallengeDesiresTwoFactor", server_env("host-policy-challenge-v1", 8, challenge(4, SALT, True)[1])))
out.append(("kChallengeOtherGeneration", server_env("host-policy-challenge-v1", 9, challenge(5, SALT, False)[1])))
out.append(("kChallengeOtherSalt", server_env("host-policy-challenge-v1", 10,
                                              challenge(4, g.b64u(bytes([8]) * 16), False)[1])))

start = {"v": 1, "challengeId": g.CHALLENGE_ID, "challengeDigestBase64": CHALLENGE_DIGEST, "hostChannelId": CHANNEL,
         "authorizationUrl": "https://account.example.test/reauth?t=1", "issuedAt": NOW, "expiresAt": NOW + 60}
out.append(("kReauthStart", server_env("host-policy-reauth-start-v1", 11,
                                       {"value": start, "kid": KID, "sigBase64": g.server_sig(g.start_bytes(start))})))
ready = {"v": 1, "challengeId": g.CHALLENGE_ID, "challengeDigestBase64": CHALLENGE_DIGEST, "hostChannelId": CHANNEL,
         "reauthBindingDigestBase64": g.BINDING, "issuedAt": NOW, "expiresAt": NOW + 60}
out.append(("kReauthReady", server_env("host-policy-reauth-ready-v1", 12,
                                       {"value": ready, "kid": KID, "sigBase64": g.server_sig(g.ready_bytes(ready))})))


def cstr(s): return json.dumps(s, ensure_ascii=True)


print("// Generated by policy_frames.py; do not edit.")
for name, value in [("kFramesPresentDigest", PRESENT_DIGEST), ("kFramesAbsentDigest", ABSENT_DIGEST),
                    ("kFramesMetadataDigest", METADATA_DIGEST), ("kFramesChallengeDigest", CHALLENGE_DIGEST),
                    ("kFramesAuthorizationURL", start["authorizationUrl"])]:
    print("constexpr std::string_view %s = %s;" % (name, cstr(value)))
for name, doc in out:
    print("constexpr std::string_view %s = %s;" % (name, cstr(g.canonical_json(doc))))
