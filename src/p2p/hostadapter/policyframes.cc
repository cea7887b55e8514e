#include "p2p/hostadapter/policyframes.h"

#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostadapter/management.h"
#include "p2p/ruri/policystate.h"
#include "p2p/ruri/relaxation.h"

namespace kiv::p2p::hostadapter {

namespace control = ruzozarcontrolv1;

namespace {

const std::string& ZeroSignature() {
  static const std::string zero = encoding::Base64UrlEncode(Bytes(crypto::kEd25519SignatureSize));
  return zero;
}

tl::unexpected<Error> Refused() { return Fail(ErrServerAgreementRequired()); }

json::Value Member(json::Object members) { return json::Value(std::move(members)); }

}  // namespace

const json::Table<HostPolicyReauthStart>& HostPolicyReauthStart::JsonTable() {
  static const json::Table<HostPolicyReauthStart> table{{
      json::Required("v", &HostPolicyReauthStart::V),
      json::Required("challengeId", &HostPolicyReauthStart::ChallengeID),
      json::Required("challengeDigestBase64", &HostPolicyReauthStart::ChallengeDigestBase64),
      json::Required("hostChannelId", &HostPolicyReauthStart::HostChannelID),
      json::Required("authorizationUrl", &HostPolicyReauthStart::AuthorizationURL),
      json::Required("issuedAt", &HostPolicyReauthStart::IssuedAt),
      json::Required("expiresAt", &HostPolicyReauthStart::ExpiresAt),
  }};
  return table;
}
const json::Table<SignedHostPolicyReauthStart>& SignedHostPolicyReauthStart::JsonTable() {
  static const json::Table<SignedHostPolicyReauthStart> table{{
      json::Required("value", &SignedHostPolicyReauthStart::Value),
      json::Required("kid", &SignedHostPolicyReauthStart::Kid),
      json::Required("sigBase64", &SignedHostPolicyReauthStart::SigBase64),
  }};
  return table;
}
const json::Table<HostPolicyReauthReady>& HostPolicyReauthReady::JsonTable() {
  static const json::Table<HostPolicyReauthReady> table{{
      json::Required("v", &HostPolicyReauthReady::V),
      json::Required("challengeId", &HostPolicyReauthReady::ChallengeID),
      json::Required("challengeDigestBase64", &HostPolicyReauthReady::ChallengeDigestBase64),
      json::Required("hostChannelId", &HostPolicyReauthReady::HostChannelID),
      json::Required("reauthBindingDigestBase64", &HostPolicyReauthReady::ReauthBindingDigestBase64),
      json::Required("issuedAt", &HostPolicyReauthReady::IssuedAt),
      json::Required("expiresAt", &HostPolicyReauthReady::ExpiresAt),
  }};
  return table;
}
const json::Table<SignedHostPolicyReauthReady>& SignedHostPolicyReauthReady::JsonTable() {
  static const json::Table<SignedHostPolicyReauthReady> table{{
      json::Required("value", &SignedHostPolicyReauthReady::Value),
      json::Required("kid", &SignedHostPolicyReauthReady::Kid),
      json::Required("sigBase64", &SignedHostPolicyReauthReady::SigBase64),
  }};
  return table;
}

std::string DigestText(ByteView bytes) {
  const crypto::Sha256Digest d = crypto::Sha256(bytes);
  return encoding::Base64UrlEncode(ByteView(d.data(), d.size()));
}

Result<Bytes> connectorSigner::Sign(ByteView message) {
  if (!priv_ || priv_->size() != crypto::kEd25519SecretKeySize) return Refused();
  auto sig = crypto::Ed25519Sign(*priv_, message);
  if (!sig) return Fail(sig.error());
  return Bytes(sig->begin(), sig->end());
}

control::FormFuncs PolicyForms() {
  return control::FormFuncs{ruri::PolicyChangeChallengeBytes, ruri::PolicyStateBytes, ruri::HostPolicyAckBytes};
}

Result<std::uint64_t> policyFrames::unix() const {
  const std::int64_t t = now ? now() : 0;
  if (t < 1 || static_cast<std::uint64_t>(t) > kLatestFrameSecond) return Refused();
  return static_cast<std::uint64_t>(t);
}

Bytes policyFrames::ConnectorPublicKey() const {
  if (!priv || priv->size() != crypto::kEd25519SecretKeySize) return {};
  const ByteView v = priv->View();
  return Bytes(v.begin() + crypto::kEd25519SeedSize, v.end());
}

Result<std::string> policyFrames::NextID() const { return random_id ? random_id() : randomID(); }

control::VerifyContext policyFrames::Context(control::Direction dir) const {
  control::VerifyContext ctx;
  ctx.HostChannelID = channel;
  ctx.HostID = host;
  ctx.AssociationGeneration = a;
  ctx.PolicyRevision = r;
  ctx.Dir = dir;
  ctx.ConnectorPublicKey = ConnectorPublicKey();
  ctx.forms = PolicyForms();
  ctx.AllowedURLs = urls;
  return ctx;
}

Result<policyRequest> policyFrames::build(std::string_view type, json::Value body,
                                          const std::optional<policyTransaction>& transaction,
                                          const std::optional<std::string>& expected_digest) const {
  auto request_id = NextID();
  if (!request_id) return Fail(request_id.error());
  json::Value envelope = Member({{"v", json::Value(1)},
                                 {"type", json::Value(std::string(type))},
                                 {"requestId", json::Value(*request_id)},
                                 {"hostChannelId", json::Value(channel)},
                                 {"body", std::move(body)}});
  auto decoded = control::DecodeFor(json::Encode(envelope, json::WriteOptions{}), channel);
  if (!decoded) return Fail(decoded.error());
  control::Value value = std::move(*decoded);
  if (type != control::kKindChallengeRequest) {
    std::shared_ptr<control::Signer> use = signer;
    if (!use) use = std::make_shared<connectorSigner>(priv);
    auto signed_value = control::Sign(value, PolicyForms(), use.get());
    if (!signed_value) return Fail(signed_value.error());
    value = std::move(*signed_value);
  }
  auto t = unix();
  if (!t) return Fail(t.error());
  control::VerifyContext ctx = Context(control::Direction::kHostToServer);
  ctx.Transaction = transaction;
  ctx.RequestID = *request_id;
  ctx.ObservationDigest = expected_digest;
  if (Status ok = control::Verify(value, *t, ctx); !ok) return Fail(ok.error());
  return policyRequest{value.Encode(), *request_id, std::string(type), expected_digest, false};
}

namespace {

bool ObservableState(pairing::UnattendedSecretState s) {
  return s == pairing::UnattendedSecretState::kPresent || s == pairing::UnattendedSecretState::kAbsent;
}

}  // namespace

Result<control::HostPasswordObservation> policyFrames::ObservationValue(
    const pairing::UnattendedSecretSnapshot& secret, std::uint64_t t) const {
  if (secret.HostID != host || secret.PasswordGeneration == 0 || !ObservableState(secret.State)) return Refused();
  auto nonce = NextID();
  if (!nonce) return Fail(nonce.error());
  const bool present = secret.State == pairing::UnattendedSecretState::kPresent;
  control::HostPasswordObservation o;
  o.V = 1;
  o.HostID = host;
  o.AssociationGeneration = a;
  o.PolicyRevision = r;
  o.HostChannelID = channel;
  o.Nonce = *nonce;
  o.State = present ? "set" : "absent";
  o.PasswordGeneration = secret.PasswordGeneration;
  if (present) o.KdfSaltBase64 = secret.KDFSaltBase64;
  o.IssuedAt = t;
  o.ExpiresAt = t + kFrameLifetimeSeconds;
  return o;
}

Result<policyFrames::Observed> policyFrames::observation(const pairing::UnattendedSecretSnapshot& secret) const {
  if (secret.HostID != host || secret.PasswordGeneration == 0 || !ObservableState(secret.State)) return Refused();
  auto t = unix();
  if (!t) return Fail(t.error());
  auto o = ObservationValue(secret, *t);
  if (!o) return Fail(o.error());
  auto digest = control::HostPasswordObservationDigest(*o);
  if (!digest) return Fail(digest.error());
  json::Value body =
      Member({{"value", json::ToValue(*o)}, {"connectorSigBase64", json::Value(ZeroSignature())}});
  auto request = build(control::kKindPasswordObservation, std::move(body), std::nullopt,
                       encoding::Base64UrlEncode(ByteView(digest->data(), digest->size())));
  if (!request) return Fail(request.error());
  request->absent = o->State == "absent";
  return Observed{std::move(*request), std::move(*o)};
}

Result<ruzozarwirev3::HostAccessPolicy> policyProjection(const ruri::PolicyAvailability& availability) {
  const bool required = availability.Status == ruri::PolicyStatus::kReadyRequired;
  const bool off = availability.Status == ruri::PolicyStatus::kReadyOff;
  if ((!required && !off) || !availability.Snapshot) return Refused();
  const ruri::PolicyStateSnapshot& v = availability.Snapshot->Value;
  auto digest = ruri::PolicyStateDigestText(v);
  if (!digest || *digest != availability.StateDigest) return Refused();
  if (v.State != (required ? "required" : "effective-off")) return Refused();
  return ruzozarwirev3::HostAccessPolicy{v.TwoFactorRequired, v.PolicyRevision, v.AssociationGeneration,
                                         v.SecondFactor, v.PasswordGeneration, v.KdfSaltBase64};
}

Result<policyRequest> policyFrames::metadata(const ruri::PolicyAvailability& availability, std::string_view host_os,
                                             std::string_view host_name, const std::vector<std::string>& targets) const {
  auto policy = policyProjection(availability);
  if (!policy) return Fail(policy.error());
  auto t = unix();
  if (!t) return Fail(t.error());
  auto nonce = NextID();
  if (!nonce) return Fail(nonce.error());
  control::HostMetadataObservation m;
  m.V = 1;
  m.HostID = host;
  m.AssociationGeneration = a;
  m.PolicyRevision = r;
  m.HostChannelID = channel;
  m.Nonce = *nonce;
  m.HostPayload = ruzozarwirev3::AssociatedHostPayloadV3{3,
                                                         "associated",
                                                         host,
                                                         std::string(kLinkConnectorVersion),
                                                         std::string(host_os),
                                                         std::string(host_name),
                                                         targets,
                                                         *policy};
  m.IssuedAt = *t;
  m.ExpiresAt = *t + kFrameLifetimeSeconds;
  auto digest = control::HostMetadataObservationDigest(m);
  if (!digest) return Fail(digest.error());
  json::Value body =
      Member({{"value", json::ToValue(m)}, {"connectorSigBase64", json::Value(ZeroSignature())}});
  return build(control::kKindMetadata, std::move(body), std::nullopt,
               encoding::Base64UrlEncode(ByteView(digest->data(), digest->size())));
}

Result<policyRequest> policyFrames::tighten(const pairing::UnattendedSecretSnapshot& secret) const {
  if (secret.State != pairing::UnattendedSecretState::kAbsent) return Refused();
  auto t = unix();
  if (!t) return Fail(t.error());
  auto observed = ObservationValue(secret, *t);
  if (!observed) return Fail(observed.error());
  auto nonce = NextID();
  if (!nonce) return Fail(nonce.error());
  ruzozarwirev3::TightenPolicyRequest req;
  req.V = 1;
  req.AssociationGeneration = a;
  req.ExpectedPolicyRevision = r;
  req.HostIntentGeneration = secret.PasswordGeneration;
  req.Nonce = *nonce;
  req.IssuedAt = *t;
  req.ExpiresAt = *t + kFrameLifetimeSeconds;
  req.ConnectorSigBase64 = ZeroSignature();
  json::Value body = Member({{"request", json::ToValue(req)},
                             {"observation", Member({{"value", json::ToValue(*observed)},
                                                     {"connectorSigBase64", json::Value(ZeroSignature())}})}});
  return build(control::kKindTighten, std::move(body), std::nullopt, std::nullopt);
}

Result<policyRequest> policyFrames::challengeRequest(std::string_view observation_digest) const {
  json::Value body = Member({{"expectedPolicyRevision", json::Value(r)},
                             {"passwordObservationDigestBase64", json::Value(std::string(observation_digest))}});
  auto request =
      build(control::kKindChallengeRequest, std::move(body), std::nullopt, std::string(observation_digest));
  if (!request) return Fail(request.error());
  request->observationDigest.reset();
  return request;
}

Result<control::Value> policyFrames::DecodeKind(std::string_view raw, std::string_view kind) const {
  auto value = control::DecodeFor(raw, channel);
  if (!value || value->Kind() != kind) return Refused();
  return value;
}

template <class T>
Result<policyFrames::Decoded<T>> policyFrames::DecodeBody(std::string_view raw, std::string_view kind) const {
  auto value = DecodeKind(raw, kind);
  if (!value) return Fail(value.error());
  auto body = bodyOf<T>(*value);
  if (!body) return Fail(body.error());
  return Decoded<T>{std::move(*value), std::move(*body)};
}

kiv::Status policyFrames::VerifyNow(const control::Value& value, const control::VerifyContext& ctx) const {
  auto t = unix();
  if (!t) return Fail(t.error());
  return control::Verify(value, *t, ctx);
}

policyFrames::Checked policyFrames::result(std::string_view raw, std::string_view current_state,
                                           const policyRequest& request) const {
  Checked out;
  auto decoded = DecodeBody<control::SignedHostControlResult>(raw, control::kKindResult);
  if (!decoded) {
    out.err = Fail(decoded.error());
    return out;
  }
  out.result = decoded->body.Value;
  const bool moves = out.result.Outcome == "stored" &&
                     (request.kind == control::kKindTighten || request.kind == control::kKindSet ||
                      (request.kind == control::kKindPasswordObservation && request.absent && current_state != "required"));
  control::VerifyContext ctx = Context(control::Direction::kServerToHost);
  ctx.ServerKeys = frameKeys;
  ctx.PolicyRevision = moves ? r + 1 : r;
  ctx.RequestID = request.requestID;
  ctx.ObservationDigest = request.observationDigest;
  out.err = VerifyNow(decoded->value, ctx);
  return out;
}

Result<ruri::SignedPolicyStateSnapshot> policyFrames::state(
    std::string_view raw, std::uint64_t association, std::uint64_t revision,
    const std::function<Status(const ruri::SignedPolicyStateSnapshot&)>& check) const {
  auto value = DecodeKind(raw, control::kKindState);
  if (!value) return Fail(value.error());
  std::optional<ruri::SignedPolicyStateSnapshot> kept;
  control::VerifyContext ctx = Context(control::Direction::kServerToHost);
  ctx.ServerKeys = policyKeys;
  ctx.VerifySnapshot = [&](const ruri::SignedPolicyStateSnapshot& s) -> Status {
    if (!verifier) return Refused();
    if (Status ok = verifier->VerifyPolicySnapshot(s); !ok) return ok;
    if (s.Value.HostID != host || (association != 0 && s.Value.AssociationGeneration != association) ||
        (revision != 0 && s.Value.PolicyRevision != revision)) {
      return Refused();
    }
    if (check) {
      if (Status ok = check(s); !ok) return ok;
    }
    kept = s;
    return Ok();
  };
  if (Status ok = VerifyNow(*value, ctx); !ok) return Fail(ok.error());
  if (!kept) return Refused();
  return *kept;
}

policyFrames::Challenged policyFrames::challenge(std::string_view raw,
                                                 const control::HostPasswordObservation& observation) const {
  Challenged out;
  auto decoded = DecodeBody<ruzozarwirev3::SignedPolicyChangeChallenge>(raw, control::kKindChallenge);
  if (!decoded) {
    out.err = Fail(decoded.error());
    return out;
  }
  out.challenge = decoded->body;
  const ruzozarwirev3::PolicyChangeChallenge& c = out.challenge.Value;
  out.transaction = policyTransaction{c.ChallengeID, DigestText(ruri::PolicyChangeChallengeBytes(c)), "", c.ExpiresAt};
  control::VerifyContext ctx = Context(control::Direction::kServerToHost);
  ctx.ServerKeys = policyKeys;
  ctx.Transaction = out.transaction;
  if (Status ok = VerifyNow(decoded->value, ctx); !ok) {
    out.err = ok;
    return out;
  }
  if (!observation.KdfSaltBase64 || c.DesiredTwoFactorRequired || c.PasswordGeneration != observation.PasswordGeneration ||
      c.KdfSaltBase64 != *observation.KdfSaltBase64) {
    out.err = Refused();
  }
  return out;
}

policyFrames::Reauth policyFrames::reauth(std::string_view raw, std::string_view type,
                                          const policyTransaction& transaction) const {
  Reauth out;
  auto value = DecodeKind(raw, type);
  if (!value) {
    out.err = Fail(value.error());
    return out;
  }
  out.value = *value;
  control::VerifyContext ctx = Context(control::Direction::kServerToHost);
  ctx.ServerKeys = policyKeys;
  ctx.Transaction = transaction;
  out.err = VerifyNow(*value, ctx);
  return out;
}

}  // namespace kiv::p2p::hostadapter
