// Canonical bytes of the control documents: every item framed by its length as 8 bytes little
// endian, integers 8 bytes big endian, sized ids, digests and signatures as their decoded bytes,
// a nullable member as a presence byte and its value.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding/encoding.h"
#include "p2p/ruzozarcontrolv1/internal.h"

namespace kiv::p2p::ruzozarcontrolv1 {
namespace {

struct Form {
  std::string_view name;
  std::string_view label;  // empty: the form has none
  std::span<const std::string_view> members;
  std::span<const std::string_view> nullable;
};

constexpr std::string_view kPassword[] = {"v", "hostId", "associationGeneration", "policyRevision", "hostChannelId",
                                          "nonce", "state", "passwordGeneration", "kdfSaltBase64", "issuedAt",
                                          "expiresAt"};
constexpr std::string_view kMetadata[] = {"v", "hostId", "associationGeneration", "policyRevision", "hostChannelId",
                                          "nonce", "hostPayload", "issuedAt", "expiresAt"};
constexpr std::string_view kPayload[] = {"v", "associationState", "hostId", "connectorVersion", "hostOs", "hostName",
                                         "targets", "accessPolicy"};
constexpr std::string_view kPolicy[] = {"twoFactorRequired", "policyRevision", "associationGeneration",
                                        "secondFactor", "passwordGeneration", "kdfSaltBase64"};
constexpr std::string_view kBinding[] = {"v", "challengeDigest", "principal", "issuer", "clientId", "authTime", "acr",
                                         "transactionId", "expiresAt"};
constexpr std::string_view kStart[] = {"v", "challengeId", "challengeDigestBase64", "hostChannelId",
                                       "authorizationUrl", "issuedAt", "expiresAt"};
constexpr std::string_view kReady[] = {"v", "challengeId", "challengeDigestBase64", "hostChannelId",
                                       "reauthBindingDigestBase64", "issuedAt", "expiresAt"};
constexpr std::string_view kResult[] = {"v", "requestId", "hostChannelId", "observationDigestBase64", "outcome",
                                        "associationGeneration", "policyRevision", "issuedAt", "expiresAt"};
constexpr std::string_view kTighten[] = {"v", "associationGeneration", "expectedPolicyRevision",
                                         "hostIntentGeneration", "nonce", "issuedAt", "expiresAt"};
constexpr std::string_view kRelax[] = {"v", "challengeDigestBase64", "reauthBindingDigestBase64", "hostChannelId"};
constexpr std::string_view kTransaction[] = {"challengeDigestBase64", "reauthBindingDigestBase64",
                                             "connectorSigBase64"};

constexpr std::string_view kSaltNullable[] = {"kdfSaltBase64"};
constexpr std::string_view kPolicyNullable[] = {"passwordGeneration", "kdfSaltBase64"};
constexpr std::string_view kResultNullable[] = {"observationDigestBase64"};

constexpr Form kForms[] = {
    {"password", "kiv-host-password-observation-v1", kPassword, kSaltNullable},
    {"metadata", "kiv-host-metadata-observation-v1", kMetadata, {}},
    {"payload", "", kPayload, {}},
    {"policy", "", kPolicy, kPolicyNullable},
    {"binding", "kiv-reauth-binding-v1", kBinding, {}},
    {"start", "kiv-host-policy-reauth-start-v1", kStart, {}},
    {"ready", "kiv-host-policy-reauth-ready-v1", kReady, {}},
    {"result", "kiv-host-control-result-v1", kResult, kResultNullable},
    {"tighten", "kiv-policy-tighten-v1", kTighten, {}},
    {"relax", "kiv-policy-relax-v1", kRelax, {}},
    {"transaction", "kiv-policy-transaction-v1", kTransaction, {}},
};

// The decoded size of a sized member, or 0.
std::size_t SizeOf(std::string_view member) {
  if (member == "challengeDigest" || member == "challengeDigestBase64" || member == "reauthBindingDigestBase64" ||
      member == "observationDigestBase64") {
    return 32;
  }
  if (member == "hostChannelId" || member == "nonce" || member == "challengeId" || member == "requestId" ||
      member == "kdfSaltBase64") {
    return 16;
  }
  return member == "connectorSigBase64" ? 64 : 0;
}

void AppendU64LE(Bytes& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(n >> (8 * i)));
}
void AppendU64BE(Bytes& out, std::uint64_t n) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::byte>(n >> (8 * i)));
}
void AppendFramed(Bytes& out, ByteView item) {
  AppendU64LE(out, item.size());
  out.insert(out.end(), item.begin(), item.end());
}
void AppendFramed(Bytes& out, std::string_view text) { AppendFramed(out, AsBytes(text)); }

Result<Bytes> FormBytes(const Form& form, const json::Value& tree);

// The encoding of one member's value, without its frame.
Result<Bytes> MemberBytes(std::string_view name, const json::Value& v) {
  Bytes out;
  switch (v.kind()) {
    case json::Kind::kNumber: {
      auto n = v.ToUint64();
      if (!n || *n > kMaxSafeInteger) return Refuse(kStageSchema, "INTEGER");
      AppendU64BE(out, *n);
      return out;
    }
    case json::Kind::kString: {
      const std::string& s = *v.if_string();
      if (std::size_t size = SizeOf(name); size != 0) {
        if (!IsCanonicalB64(s, size)) return Refuse(kStageSchema, "BASE64");
        auto bytes = encoding::Base64UrlDecode(s);
        return std::move(*bytes);
      }
      const ByteView b = AsBytes(std::string_view(s));
      out.assign(b.begin(), b.end());
      return out;
    }
    case json::Kind::kBool:
      out.push_back(*v.if_bool() ? std::byte{1} : std::byte{0});
      return out;
    case json::Kind::kObject:
      if (name == "hostPayload") return FormBytes(kForms[2], v);
      if (name == "accessPolicy") return FormBytes(kForms[3], v);
      return Refuse(kStageSchema, "CANONICAL_TYPE");
    case json::Kind::kArray: {
      if (name != "targets") return Refuse(kStageSchema, "CANONICAL_TYPE");
      const json::Array& a = *v.if_array();
      Bytes count;
      AppendU64BE(count, a.size());
      AppendFramed(out, count);
      for (const json::Value& e : a) {
        const std::string* s = e.if_string();
        if (s == nullptr) return Refuse(kStageSchema, "TARGETS");
        AppendFramed(out, *s);
      }
      return out;
    }
    case json::Kind::kNull:
      break;
  }
  return Refuse(kStageSchema, "CANONICAL_NULL");
}

Result<Bytes> FormBytes(const Form& form, const json::Value& tree) {
  Bytes out;
  if (!form.label.empty()) AppendFramed(out, form.label);
  for (std::string_view name : form.members) {
    const json::Value* v = tree.Find(name);
    if (v == nullptr) return Refuse(kStageSchema, "CANONICAL_FIELD");
    const bool nullable = std::find(form.nullable.begin(), form.nullable.end(), name) != form.nullable.end();
    if (nullable && v->is_null()) {
      AppendFramed(out, ByteView(std::array{std::byte{0}}));
      continue;
    }
    auto bytes = MemberBytes(name, *v);
    if (!bytes) return Fail(bytes.error());
    if (nullable) bytes->insert(bytes->begin(), std::byte{1});
    AppendFramed(out, *bytes);
  }
  return out;
}

tl::unexpected<Error> Unavailable() { return Refuse(kStageSchema, "CANONICAL_UNAVAILABLE"); }

template <class R>
Result<Bytes> Typed(std::string_view form, std::string_view definition, const R& record) {
  const json::Value tree = json::ToValue(record);
  if (Status s = validateDefinition(definition, tree); !s) return Fail(s.error());
  return canonicalMap(form, tree);
}

}  // namespace

Result<Bytes> canonicalMap(std::string_view form, const json::Value& tree) {
  for (const Form& f : kForms) {
    if (f.name == form) return FormBytes(f, tree);
  }
  return Refuse(kStageSchema, "CANONICAL_KIND");
}

Result<Bytes> PolicyRelaxationBytes(std::string_view challenge_digest_b64, std::string_view reauth_binding_digest_b64,
                                    std::string_view host_channel_id) {
  const json::Value tree = json::Object{{"v", 1},
                                        {"challengeDigestBase64", challenge_digest_b64},
                                        {"reauthBindingDigestBase64", reauth_binding_digest_b64},
                                        {"hostChannelId", host_channel_id}};
  return canonicalMap("relax", tree);
}

Result<Bytes> CanonicalBytes(const Value& v, const FormFuncs& funcs) {
  const json::Value* tree = v.Members();
  if (tree == nullptr) return Refuse(kStageSchema, "FORGED_VALUE");
  const json::Value* body = Member(tree, "body");
  const json::Value* value = ValueObject(body);
  const std::string& kind = v.Kind();
  auto form_of = [&](std::string_view form, const json::Value* x) -> Result<Bytes> {
    if (x == nullptr) return Refuse(kStageSchema, "CANONICAL_FIELD");
    return canonicalMap(form, *x);
  };
  if (kind == kKindMetadata) return form_of("metadata", value);
  if (kind == kKindPasswordObservation) return form_of("password", value);
  if (kind == kKindResult) return form_of("result", value);
  if (kind == kKindReauthStart) return form_of("start", value);
  if (kind == kKindReauthReady) return form_of("ready", value);
  if (kind == kKindTighten) return form_of("tighten", Member(body, "request"));
  if (kind == kKindSet) {
    return PolicyRelaxationBytes(TextOf(body, "challengeDigestBase64"), TextOf(body, "reauthBindingDigestBase64"),
                                 TextOf(tree, "hostChannelId"));
  }
  if (value == nullptr) return Unavailable();
  if (kind == kKindChallenge) {
    if (!funcs.ChallengeBytes) return Unavailable();
    auto challenge = ReadRecord<ruzozarwirev3::PolicyChangeChallenge>(*value);
    if (!challenge) return Fail(challenge.error());
    Bytes out = funcs.ChallengeBytes(*challenge);
    if (out.empty()) return Unavailable();
    return out;
  }
  if (kind == kKindState) {
    if (!funcs.StateBytes) return Unavailable();
    auto state = ReadRecord<ruzozarwirev3::PolicyStateSnapshot>(*value);
    if (!state) return Fail(state.error());
    return funcs.StateBytes(*state);
  }
  if (kind == kKindAck) {
    if (!funcs.AckBytes) return Unavailable();
    auto ack = ReadRecord<ruzozarwirev3::HostPolicyAck>(*body);
    if (!ack) return Fail(ack.error());
    Bytes out = funcs.AckBytes(*ack);
    if (out.empty()) return Unavailable();
    return out;
  }
  return Unavailable();
}

Result<Bytes> HostPasswordObservationBytes(const HostPasswordObservation& o) {
  return Typed("password", "HostPasswordObservation", o);
}
Result<Bytes> HostMetadataObservationBytes(const HostMetadataObservation& o) {
  return Typed("metadata", "HostMetadataObservation", o);
}
Result<Bytes> HostControlResultBytes(const HostControlResult& r) {
  return Typed("result", "HostControlResult", r);
}

Result<crypto::Sha256Digest> HostPasswordObservationDigest(const HostPasswordObservation& o) {
  auto bytes = HostPasswordObservationBytes(o);
  if (!bytes) return Fail(bytes.error());
  return crypto::Sha256(*bytes);
}
Result<crypto::Sha256Digest> HostMetadataObservationDigest(const HostMetadataObservation& o) {
  auto bytes = HostMetadataObservationBytes(o);
  if (!bytes) return Fail(bytes.error());
  return crypto::Sha256(*bytes);
}

}  // namespace kiv::p2p::ruzozarcontrolv1
