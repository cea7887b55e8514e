// The member rules of every activation document kind. Each rule set stops at its first failed
// check and reports that check's code; a nested message or record reports its own code.
#include <array>
#include <string>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruzozaractivationv1/internal.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

using std::string_view_literals::operator""sv;

tl::unexpected<Error> Schema(std::string_view code) { return Refuse(kStageSchema, code); }

bool TextIs(const json::Object& map, std::string_view name, std::string_view want) {
  const json::Value* v = Find(map, name);
  return v != nullptr && v->is_string() && *v->if_string() == want;
}

bool OneOf(const json::Value* v, std::initializer_list<std::string_view> words) {
  if (v == nullptr || !v->is_string()) return false;
  for (std::string_view w : words) {
    if (*v->if_string() == w) return true;
  }
  return false;
}

Status validateHello(const json::Object& m) {
  const bool ok = ExactMembers(m, FieldTable(kKindHello)) && FormVersion(Find(m, "v")) &&
                  TextIs(m, "type", kKindHello) && FormHostID(Find(m, "hostId")) &&
                  FormDigest(Find(m, "connectorPubBase64"));
  if (!ok) return Schema("HELLO");
  auto key = encoding::Base64UrlDecode(TextOf(m, "connectorPubBase64"));
  if (!key || hostid::deriveHostID(*key) != TextOf(m, "hostId")) return Refuse(kStageContext, "HOST_KEY");
  return {};
}

Status validateChallenge(const json::Object& m) {
  const bool ok = ExactMembers(m, FieldTable(kKindChallenge)) && FormVersion(Find(m, "v")) &&
                  TextIs(m, "type", kKindChallenge) && FormIssuer(Find(m, "issuer")) &&
                  FormEnvironment(Find(m, "environment")) && FormHostID(Find(m, "hostId")) &&
                  FormId(Find(m, "channelId")) && FormId(Find(m, "nonce")) &&
                  FormId(Find(m, "deploymentId")) && FormPositive(Find(m, "workerGeneration")) &&
                  FormCount(Find(m, "issuedAt")) && FormCount(Find(m, "expiresAt"));
  if (!ok) return Schema("CHALLENGE");
  return {};
}

constexpr std::array kTransactionMembers = {
    "transactionId"sv, "expectedRevision"sv, "expectedRecordDigestBase64"sv,
    "localRecordDigestBase64"sv, "associationGeneration"sv, "policyRevision"sv,
    "policyStateDigestBase64"sv};

Status validateRequest(const json::Object& m) {
  const bool ok = ExactMembers(m, FieldTable(kKindRequest)) && FormVersion(Find(m, "v")) &&
                  TextIs(m, "type", kKindRequest) && FormHostID(Find(m, "hostId")) &&
                  FormId(Find(m, "channelId")) && FormDigest(Find(m, "challengeDigestBase64")) &&
                  FormId(Find(m, "requestId"));
  if (!ok) return Schema("REQUEST");
  const json::Value* op = Find(m, "operation");
  if (!OneOf(op, {"read", "begin", "commit", "ack", "supersede"})) return Schema("OPERATION");
  if (*op->if_string() == "read") {
    for (std::string_view name : kTransactionMembers) {
      if (!FormNull(Find(m, name))) return Schema("READ_NULL_MATRIX");
    }
    return {};
  }
  const bool forms = FormId(Find(m, "transactionId")) && FormPositive(Find(m, "expectedRevision")) &&
                     FormDigest(Find(m, "expectedRecordDigestBase64")) &&
                     FormDigest(Find(m, "localRecordDigestBase64")) &&
                     FormPositive(Find(m, "associationGeneration")) &&
                     FormPositive(Find(m, "policyRevision")) &&
                     FormDigest(Find(m, "policyStateDigestBase64"));
  if (!forms) return Schema("MUTATION_NULL_MATRIX");
  return {};
}

// The receipt matrix: whether the record's state and acknowledgment fit the outcome.
bool OutcomeFitsRecord(std::string_view outcome, const json::Object& record) {
  const std::string_view state = TextOf(record, "state");
  const bool acked = !Absent(record, "hostAckDigestBase64");
  if (outcome == "observed" || outcome == "conflict") return true;
  if (outcome == "pending") return state == "pending";
  if (outcome == "activated") return state == "activated" && !acked;
  if (outcome == "acknowledged") return state == "activated" && acked;
  return false;
}

Status validateReceipt(const json::Object& m) {
  {
    const json::Value* source = Find(m, "observationSourceIdentity");
    const json::Value* generation = Find(m, "observationGeneration");
    bool ok = source != nullptr && generation != nullptr;
    if (ok && Absent(m, "record")) {
      ok = source->is_null() && generation->is_null();
    } else if (ok) {
      ok = FormId(source) && FormPositive(generation);
    }
    if (!ok) return Schema("RECEIPT_OBSERVATION");
  }
  const bool ok = ExactMembers(m, FieldTable(kKindReceipt)) && FormVersion(Find(m, "v")) &&
                  TextIs(m, "type", kKindReceipt) && FormIssuer(Find(m, "issuer")) &&
                  FormEnvironment(Find(m, "environment")) && FormHostID(Find(m, "hostId")) &&
                  FormId(Find(m, "channelId")) && FormId(Find(m, "requestId")) &&
                  FormId(Find(m, "deploymentId")) && FormDigest(Find(m, "requestDigestBase64")) &&
                  FormPositive(Find(m, "workerGeneration")) && FormCount(Find(m, "issuedAt")) &&
                  FormCount(Find(m, "expiresAt"));
  if (!ok) return Schema("RECEIPT");
  const json::Value* outcome = Find(m, "outcome");
  if (OneOf(outcome, {"unavailable"})) {
    if (!FormNull(Find(m, "record")) || !FormNull(Find(m, "recordDigestBase64"))) {
      return Schema("UNAVAILABLE_MATRIX");
    }
    return {};
  }
  if (!OneOf(outcome, {"observed", "pending", "activated", "acknowledged", "conflict"})) {
    return Schema("OUTCOME");
  }
  const json::Value* record = Find(m, "record");
  if (record == nullptr || !record->is_object() || !FormDigest(Find(m, "recordDigestBase64"))) {
    return Schema("RECORD_DIGEST_PAIR");
  }
  const json::Object& r = *record->if_object();
  if (Status s = validateServerRecord(r); !s) return s;
  if (!SameMember(r, m, "hostId") || !SameMember(r, m, "deploymentId")) return Schema("RECORD_CORRELATION");
  auto bytes = canonicalRecordMap(r);
  if (!bytes || B64(crypto::Sha256(*bytes)) != TextOf(m, "recordDigestBase64")) return Schema("RECORD_DIGEST");
  if (!OutcomeFitsRecord(*outcome->if_string(), r)) return Schema("OUTCOME_STATE");
  return {};
}

}  // namespace

Result<std::string> validateMessage(const json::Object& m) {
  if (const json::Value* type = Find(m, "type"); type != nullptr && type->is_string()) {
    if (*type->if_string() != kKindHello) return Schema("TYPE");
    if (Status s = validateHello(m); !s) return Fail(s.error());
    return std::string(kKindHello);
  }
  const json::Value* inner = Find(m, "value");
  if (inner == nullptr || !inner->is_object()) return Schema("DISCRIMINATOR");
  const json::Object& in = *inner->if_object();
  const json::Value* type = Find(in, "type");
  if (type == nullptr || !type->is_string()) return Schema("TYPE");
  const std::string& kind = *type->if_string();
  static constexpr std::array kServerWrapper = {"value"sv, "kid"sv, "sigBase64"sv};
  static constexpr std::array kRequestWrapper = {"value"sv, "connectorSigBase64"sv};
  Status inner_rules;
  if (kind == kKindChallenge || kind == kKindReceipt) {
    if (!ExactMembers(m, kServerWrapper) || !FormKeyID(Find(m, "kid")) || !FormSignature(Find(m, "sigBase64"))) {
      return Schema(kind == kKindChallenge ? "CHALLENGE_WRAPPER" : "RECEIPT_WRAPPER");
    }
    inner_rules = kind == kKindChallenge ? validateChallenge(in) : validateReceipt(in);
  } else if (kind == kKindRequest) {
    if (!ExactMembers(m, kRequestWrapper) || !FormSignature(Find(m, "connectorSigBase64"))) {
      return Schema("REQUEST_WRAPPER");
    }
    inner_rules = validateRequest(in);
  } else {
    return Schema("TYPE");
  }
  if (!inner_rules) return Fail(inner_rules.error());
  return kind;
}

Status validateServerRecord(const json::Object& m) {
  const bool ok = ExactMembers(m, FieldTable(kKindServerRecord)) && FormVersion(Find(m, "v")) &&
                  FormHostID(Find(m, "hostId")) && FormDigest(Find(m, "connectorKeyDigestBase64")) &&
                  FormId(Find(m, "deploymentId")) && FormPositive(Find(m, "revision")) &&
                  FormPositive(Find(m, "writerGeneration")) &&
                  FormCount(Find(m, "clockUncertaintySeconds"));
  if (!ok) return Schema("SERVER_RECORD");
  if (NumOf(m, "clockUncertaintySeconds") > 30) return Schema("CLOCK_UNCERTAINTY");
  if (!FormCount(Find(m, "fenceGeneration"))) return Schema("FENCE");
  const json::Value* state = Find(m, "state");
  if (!OneOf(state, {"never", "pending", "activated"})) return Schema("STATE");
  const std::string& s = *state->if_string();
  const std::uint64_t revision = NumOf(m, "revision");
  const std::uint64_t fence = NumOf(m, "fenceGeneration");
  const json::Value* legacy = Find(m, "legacyRetireAfter");
  const json::Value* ack = Find(m, "hostAckDigestBase64");
  if (s == "never") {
    const bool column = revision == 1 && FormNull(Find(m, "transactionId")) &&
                        FormNull(Find(m, "associationGeneration")) && FormNull(Find(m, "policyRevision")) &&
                        FormNull(Find(m, "policyStateDigestBase64")) && fence == 0 && FormNull(legacy) &&
                        FormNull(ack);
    return column ? Status{} : Schema("NEVER_MATRIX");
  }
  const bool transaction = FormId(Find(m, "transactionId")) && FormPositive(Find(m, "associationGeneration")) &&
                           FormPositive(Find(m, "policyRevision")) &&
                           FormDigest(Find(m, "policyStateDigestBase64")) && fence >= 1;
  if (s == "pending") {
    const bool column = revision >= 2 && transaction && (FormNull(legacy) || FormPositive(legacy)) && FormNull(ack);
    return column ? Status{} : Schema("PENDING_MATRIX");
  }
  const bool column = revision >= 3 && transaction && FormPositive(legacy) && (FormNull(ack) || FormDigest(ack));
  return column ? Status{} : Schema("ACTIVATED_MATRIX");
}

Status validateLocalRecord(const json::Object& m) {
  const bool ok = ExactMembers(m, FieldTable(kKindLocalRecord)) && FormVersion(Find(m, "v")) &&
                  FormHostID(Find(m, "hostId")) && FormDigest(Find(m, "connectorKeyDigestBase64")) &&
                  FormId(Find(m, "installationId")) && FormId(Find(m, "deploymentId")) &&
                  FormPositive(Find(m, "revision"));
  if (!ok) return Schema("LOCAL_RECORD");
  const json::Value* state = Find(m, "state");
  const std::uint64_t revision = NumOf(m, "revision");
  static constexpr std::array kSix = {"transactionId"sv, "serverRevision"sv, "serverRecordDigestBase64"sv,
                                      "associationGeneration"sv, "policyRevision"sv,
                                      "policyStateDigestBase64"sv};
  if (OneOf(state, {"never"})) {
    bool column = revision == 1;
    for (std::string_view name : kSix) column = column && FormNull(Find(m, name));
    return column ? Status{} : Schema("LOCAL_NEVER_MATRIX");
  }
  if (OneOf(state, {"pending", "activated"})) {
    const bool column = revision >= 2 && FormId(Find(m, "transactionId")) &&
                        FormPositive(Find(m, "serverRevision")) &&
                        FormDigest(Find(m, "serverRecordDigestBase64")) &&
                        FormPositive(Find(m, "associationGeneration")) &&
                        FormPositive(Find(m, "policyRevision")) &&
                        FormDigest(Find(m, "policyStateDigestBase64"));
    return column ? Status{} : Schema("LOCAL_STATE_MATRIX");
  }
  return Schema("STATE");
}

Status validateExchange(const json::Object& m) {
  if (!ExactMembers(m, FieldTable(kKindExchange)) || !FormVersion(Find(m, "v")) ||
      !FormId(Find(m, "transactionId"))) {
    return Schema("EXCHANGE");
  }
  if (!OneOf(Find(m, "operation"), {"begin", "commit", "ack", "supersede"})) return Schema("EXCHANGE_OPERATION");
  const json::Value* request = Find(m, "request");
  if (request == nullptr || !request->is_object()) return Schema("EXCHANGE_REQUEST");
  auto request_kind = validateMessage(*request->if_object());
  if (!request_kind) return Fail(request_kind.error());
  if (*request_kind != kKindRequest) return Schema("EXCHANGE_REQUEST");
  const json::Object& req = *Find(*request->if_object(), "value")->if_object();
  if (!SameMember(req, m, "operation") || !SameMember(req, m, "transactionId")) {
    return Schema("EXCHANGE_CORRELATION");
  }
  const json::Value* receipt = Find(m, "receipt");
  if (receipt->is_null()) return {};
  if (!receipt->is_object()) return Schema("EXCHANGE_RECEIPT");
  auto receipt_kind = validateMessage(*receipt->if_object());
  if (!receipt_kind) return Fail(receipt_kind.error());
  if (*receipt_kind != kKindReceipt) return Schema("EXCHANGE_RECEIPT");
  const json::Object& rec = *Find(*receipt->if_object(), "value")->if_object();
  if (!SameMember(rec, req, "requestId") || !SameMember(rec, req, "channelId")) {
    return Schema("EXCHANGE_RECEIPT_CORRELATION");
  }
  auto bytes = SigningBytes(kLabelRequest, kKindRequest, req);
  if (!bytes || B64(crypto::Sha256(*bytes)) != TextOf(rec, "requestDigestBase64")) {
    return Schema("EXCHANGE_REQUEST_DIGEST");
  }
  return {};
}

Status validateHighWater(const json::Object& m, std::string_view side) {
  const bool local = side == "local";
  const bool ok = ExactMembers(m, FieldTable(local ? kKindLocalHighWater : kKindServerHighWater)) &&
                  FormVersion(Find(m, "v")) && TextIs(m, "side", side) && FormHostID(Find(m, "hostId")) &&
                  FormDigest(Find(m, "connectorKeyDigestBase64")) && FormId(Find(m, "deploymentId")) &&
                  FormId(Find(m, "sourceIdentity")) && FormPositive(Find(m, "revision")) &&
                  FormPositive(Find(m, "maxRecordRevision")) && FormDigest(Find(m, "recordDigestAtMaxBase64")) &&
                  FormCount(Find(m, "maxFenceGeneration")) && FormPositive(Find(m, "maxWriterGeneration")) &&
                  FormCount(Find(m, "lastAcceptedObservationGeneration")) &&
                  FormCount(Find(m, "retiredObservationGeneration")) &&
                  FormCount(Find(m, "lastObservedGeneration"));
  if (!ok) return Schema("HIGH_WATER");
  if (local && !(FormId(Find(m, "installationId")) && FormPositive(Find(m, "maxServerRevision")) &&
                 FormDigest(Find(m, "serverDigestAtMaxBase64")))) {
    return Schema("LOCAL_HIGH_WATER");
  }
  const json::Value* pending = Find(m, "everPending");
  const json::Value* activated = Find(m, "everActivated");
  if (!FormFlag(pending) || !FormFlag(activated) || (*activated->if_bool() && !*pending->if_bool())) {
    return Schema("HIGH_WATER_FLAGS");
  }
  if (*activated->if_bool() && NumOf(m, "maxFenceGeneration") < 1) return Schema("HIGH_WATER_FENCE");
  const std::uint64_t accepted = NumOf(m, "lastAcceptedObservationGeneration");
  const std::uint64_t retired = NumOf(m, "retiredObservationGeneration");
  const std::uint64_t observed = NumOf(m, "lastObservedGeneration");
  const json::Value* status = Find(m, "status");
  if (OneOf(status, {"current"})) {
    return accepted == observed && retired < observed ? Status{} : Schema("HIGH_WATER_CURRENT");
  }
  if (OneOf(status, {"retired", "quarantined"})) {
    return retired == observed && observed >= accepted ? Status{} : Schema("HIGH_WATER_RETIRED");
  }
  return Schema("HIGH_WATER_STATUS");
}

}  // namespace kiv::p2p::ruzozaractivationv1
