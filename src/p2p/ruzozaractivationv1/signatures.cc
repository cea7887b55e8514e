#include "p2p/ruzozaractivationv1/signatures.h"

#include <string>

#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruzozaractivationv1/internal.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

tl::unexpected<Error> Sig(std::string_view code) { return Refuse(kStageSignature, code); }
tl::unexpected<Error> Ctx(std::string_view code) { return Refuse(kStageContext, code); }

std::string_view WrapperText(const Value& v, std::string_view name) {
  const json::Object* map = v.Fields();
  return map == nullptr ? std::string_view() : TextOf(*map, name);
}

// Texts compared byte for byte; an absent member never equals a non-empty text.
bool TextEquals(const json::Object& map, std::string_view name, std::string_view want) {
  const json::Value* v = Find(map, name);
  if (v == nullptr || !v->is_string()) return false;
  return *v->if_string() == want;
}

// The window of a service-signed value: now set, issuedAt <= now < expiresAt, at most 30 s.
bool InWindow(std::uint64_t now, std::uint64_t issued, std::uint64_t expires) {
  return now != 0 && issued <= now && now < expires && expires - issued <= 30;
}

}  // namespace

Result<Secret> NewConnectorSigner(ByteView seed) {
  if (seed.size() != crypto::kEd25519SeedSize) return Sig("SIGNER");
  auto pair = crypto::Ed25519FromSeed(Secret(seed));
  if (!pair) return Sig("SIGNER");
  return std::move(pair->secret_key);
}

Result<crypto::Ed25519Signature> SignRequest(const Value& request, const Secret& signer) {
  auto bytes = RequestBytes(request);
  if (!bytes) return Fail(bytes.error());
  if (signer.size() != crypto::kEd25519SecretKeySize) return Sig("SIGNER");
  auto sig = crypto::Ed25519Sign(signer, *bytes);
  if (!sig) return Sig("SIGNER");
  return *sig;
}

Status VerifyRequest(const Value& request, ByteView public_key) {
  auto map = signedValueMap(request, kKindRequest);
  if (!map) return Fail(map.error());
  auto sig = encoding::Base64UrlDecode(WrapperText(request, "connectorSigBase64"));
  if (!sig || sig->size() != crypto::kEd25519SignatureSize) return Sig("SIGNATURE");
  auto bytes = RequestBytes(request);
  if (!bytes || public_key.size() != crypto::kEd25519PublicKeySize) return Sig("SIGNATURE");
  if (!crypto::Ed25519Verify(public_key, *bytes, *sig)) return Sig("SIGNATURE");
  return {};
}

Result<ConnectorEvidence> NewConnectorEvidence(ByteView public_key, std::string_view host_id) {
  if (public_key.size() != crypto::kEd25519PublicKeySize) return Ctx("CONNECTOR_KEY");
  std::string derived = hostid::deriveHostID(public_key);
  if (derived != host_id) return Ctx("CONNECTOR_HOST");
  return ConnectorEvidence{Bytes(public_key.begin(), public_key.end()), std::move(derived),
                           B64(crypto::Sha256(public_key))};
}

Status verifyServer(const Value& v, std::uint64_t now, bool challenge, const ServerPins& pins) {
  auto map = signedValueMap(v, v.Kind());
  if (!map) return Fail(map.error());
  const json::Object& m = **map;
  const json::Value* issuer = Find(m, "issuer");
  const json::Value* environment = Find(m, "environment");
  if (issuer == nullptr || !issuer->is_string() || *issuer->if_string() != pins.Issuer ||
      environment == nullptr || !environment->is_string() || *environment->if_string() != pins.Environment) {
    return Sig("PINS");
  }
  const std::string_view kid = WrapperText(v, "kid");
  const Bytes* key = nullptr;
  if (kid == pins.CurrentKID) {
    key = &pins.Current;
  } else if (!kid.empty() && kid == pins.PreviousKID && pins.PreviousKID != pins.CurrentKID) {
    key = &pins.Previous;
  } else {
    return Sig("KID");
  }
  const std::string_view sig_text = WrapperText(v, "sigBase64");
  if (!IsCanonicalB64(sig_text, crypto::kEd25519SignatureSize)) return Sig("SIGNATURE");
  auto sig = encoding::Base64UrlDecode(sig_text);
  auto bytes = challenge ? ChallengeBytes(v) : ReceiptBytes(v);
  if (!sig || !bytes || key->size() != crypto::kEd25519PublicKeySize) return Sig("SIGNATURE");
  if (!crypto::Ed25519Verify(*key, *bytes, *sig)) return Sig("SIGNATURE");
  if (!InWindow(now, NumOf(m, "issuedAt"), NumOf(m, "expiresAt"))) return Sig("TIME");
  return {};
}

Result<ChallengeSnapshot> CaptureVerifiedChallenge(const Value& challenge, std::uint64_t now,
                                                   std::uint64_t ordinal, const ServerPins& pins) {
  if (ordinal < 1 || ordinal > 4) return Ctx("CHALLENGE_ORDINAL");
  if (Status s = verifyServer(challenge, now, true, pins); !s) return Fail(s.error());
  auto digest = ChallengeDigest(challenge);
  if (!digest) return Fail(digest.error());
  const json::Object& m = **signedValueMap(challenge, kKindChallenge);
  return ChallengeSnapshot{B64(*digest),
                           std::string(TextOf(m, "hostId")),
                           std::string(TextOf(m, "channelId")),
                           std::string(TextOf(m, "deploymentId")),
                           NumOf(m, "workerGeneration"),
                           ordinal,
                           NumOf(m, "expiresAt")};
}

Result<RequestSnapshot> CaptureVerifiedRequest(const Value& request, std::uint64_t now,
                                               const ConnectorEvidence& evidence,
                                               const ChallengeSnapshot& challenge) {
  if (evidence.hostID.empty() || challenge.digest.empty() || now == 0 || now >= challenge.expiresAt) {
    return Ctx("REQUEST_PROOF");
  }
  if (Status s = VerifyRequest(request, evidence.publicKey); !s) return Fail(s.error());
  const json::Object& m = **signedValueMap(request, kKindRequest);
  if (!TextEquals(m, "hostId", evidence.hostID) || !TextEquals(m, "hostId", challenge.hostID) ||
      !TextEquals(m, "channelId", challenge.channelID) ||
      !TextEquals(m, "challengeDigestBase64", challenge.digest)) {
    return Ctx("REQUEST_PROOF");
  }
  auto digest = RequestDigest(request);
  if (!digest) return Fail(digest.error());
  return RequestSnapshot{B64(*digest),
                         B64(crypto::Sha256(AsBytes(request.Encode()))),
                         challenge.hostID,
                         challenge.channelID,
                         challenge.deploymentID,
                         std::string(TextOf(m, "requestId")),
                         std::string(TextOf(m, "operation")),
                         challenge.workerGeneration};
}

Result<ReceiptSnapshot> CaptureVerifiedReceipt(const Value& receipt, std::uint64_t now, const ServerPins& pins,
                                               const RequestSnapshot& request) {
  if (request.digest.empty() || request.rawDigest.empty() || now == 0) return Ctx("RECEIPT_PROOF");
  if (Status s = verifyServer(receipt, now, false, pins); !s) return Fail(s.error());
  auto map = signedValueMap(receipt, kKindReceipt);
  if (!map) return Ctx("RECEIPT_PROOF");
  const json::Object& m = **map;
  if (!TextEquals(m, "hostId", request.hostID) || !TextEquals(m, "channelId", request.channelID) ||
      !TextEquals(m, "deploymentId", request.deploymentID) ||
      NumOf(m, "workerGeneration") != request.workerGeneration ||
      !TextEquals(m, "requestId", request.requestID) ||
      !TextEquals(m, "requestDigestBase64", request.digest) ||
      ValidateOutcome(request.operation, TextOf(m, "outcome"), true) == "Invalid") {
    return Ctx("RECEIPT_PROOF");
  }
  auto bytes = ReceiptBytes(receipt);
  if (!bytes) return Fail(bytes.error());
  return ReceiptSnapshot{std::string(TextOf(m, "observationSourceIdentity")),
                         NumOf(m, "observationGeneration"),
                         !Absent(m, "record"),
                         B64(crypto::Sha256(*bytes)),
                         B64(crypto::Sha256(AsBytes(receipt.Encode()))),
                         std::string(TextOf(m, "recordDigestBase64")),
                         request.digest,
                         request.requestID,
                         request.operation,
                         std::string(TextOf(m, "outcome")),
                         request.channelID,
                         NumOf(m, "expiresAt")};
}

std::string_view ValidateOutcome(std::string_view operation, std::string_view outcome, bool acceptAdvanced) {
  const bool retry = outcome == "conflict" || outcome == "unavailable";
  if (operation == "begin" || operation == "supersede") {
    if (outcome == "pending") return "Done";
    if (outcome == "activated" || outcome == "acknowledged") return acceptAdvanced ? "Done" : "Invalid";
    if (retry) return "RetryCurrent";
  } else if (operation == "commit") {
    if (outcome == "activated") return "Done";
    if (outcome == "acknowledged") return acceptAdvanced ? "Done" : "Invalid";
    if (retry) return "RetryCurrent";
  } else if (operation == "ack") {
    if (outcome == "acknowledged") return acceptAdvanced ? "Done" : "Invalid";
    if (retry) return "RetryCurrent";
  } else if (operation == "read") {
    if (outcome == "observed") return "Done";
    if (outcome == "unavailable") return "RetryCurrent";
  }
  return "Invalid";
}

}  // namespace kiv::p2p::ruzozaractivationv1
