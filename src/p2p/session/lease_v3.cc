#include "p2p/session/lease_v3.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/canonical/labeled_fields.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "contract/boundary/document_check.h"
#include "p2p/session/jws.h"

namespace kiv::p2p::session {

KIV_DEFINE_SENTINEL(ErrLeaseV3Malformed, "p2p/session: lease v3 malformed")
KIV_DEFINE_SENTINEL(ErrLeaseV3SignatureMalformed, "p2p/session: lease v3 signature malformed")
KIV_DEFINE_SENTINEL(ErrLeaseV3ContractRefused, "p2p/session: lease v3 contract refused")
KIV_DEFINE_SENTINEL(ErrLeaseV3HeaderRefused, "p2p/session: lease v3 header refused")
KIV_DEFINE_SENTINEL(ErrLeaseV3KidRefused, "p2p/session: lease v3 kid refused")
KIV_DEFINE_SENTINEL(ErrLeaseV3SignatureRefused, "p2p/session: lease v3 signature refused")
KIV_DEFINE_SENTINEL(ErrLeaseV3ClaimsRefused, "p2p/session: lease v3 claims refused")
KIV_DEFINE_SENTINEL(ErrLeaseV3OutsideStrictLifetime, "p2p/session: lease v3 outside strict lifetime")
KIV_DEFINE_SENTINEL(ErrLeaseV3DigestMismatch, "p2p/session: lease v3 authorization digest mismatch")
KIV_DEFINE_SENTINEL(ErrLeaseV3MissingEpochGuard, "p2p/session: lease v3 missing epoch guard")
KIV_DEFINE_SENTINEL(ErrLeaseV3EpochOverflow, "p2p/session: lease v3 epoch overflow")
KIV_DEFINE_SENTINEL(ErrLeaseV3RenewalChangedAuthorization, "p2p/session: lease v3 renewal changed authorization")
KIV_DEFINE_SENTINEL(ErrSessionAuthorizationRefused, "p2p/session: session authorization refused")
KIV_DEFINE_SENTINEL(ErrNewConnectRequired, "p2p/session: new connect required")
KIV_DEFINE_SENTINEL(ErrResumeOKV3Refused, "p2p/session: resume-ok-v3 refused")

const json::LenientMembers<SessionAuthorization>& SessionAuthorization::Members() {
  using A = SessionAuthorization;
  static const json::LenientMembers<A> table{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&A::V>("v"),
          json::Plain<&A::Sid>("sid"),
          json::Plain<&A::AttemptIdBase64>("attemptIdBase64"),
          json::Plain<&A::Principal>("principal"),
          json::Plain<&A::HostId>("hostId"),
          json::Plain<&A::Target>("target"),
          json::Plain<&A::AssociationGeneration>("associationGeneration"),
          json::Plain<&A::PolicyRevision>("policyRevision"),
          json::Plain<&A::TwoFactorRequired>("twoFactorRequired"),
          json::Plain<&A::SecondFactor>("secondFactor"),
          json::Plain<&A::PolicyAckState>("policyAckState"),
          json::Plain<&A::HostCapabilityDigest>("hostCapabilityDigest"),
          json::Plain<&A::TransportPubBase64>("transportPubBase64"),
          json::ThreeStateAlways<&A::PasswordGeneration>("passwordGeneration"),
          json::ThreeStateAlways<&A::KdfSaltBase64>("kdfSaltBase64"),
      }};
  return table;
}

const json::LenientMembers<LeaseClaimsV3>& LeaseClaimsV3::Members() {
  using L = LeaseClaimsV3;
  static const json::LenientMembers<L> table{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&L::V>("v"),
          json::Plain<&L::Iss>("iss"),
          json::Plain<&L::Aud>("aud"),
          json::Plain<&L::Sid>("sid"),
          json::Plain<&L::HostId>("hostId"),
          json::Plain<&L::Principal>("principal"),
          json::Plain<&L::Epoch>("epoch"),
          json::Plain<&L::Iat>("iat"),
          json::Plain<&L::Nbf>("nbf"),
          json::Plain<&L::Exp>("exp"),
          json::Plain<&L::Authorization>("authorization"),
          json::Plain<&L::AuthorizationDigestBase64>("authorizationDigestBase64"),
      }};
  return table;
}

const json::LenientMembers<ResumeOKV3>& ResumeOKV3::Members() {
  using R = ResumeOKV3;
  static const json::LenientMembers<R> table{
      json::Plain<&R::V>("v"),
      json::Plain<&R::Type>("type"),
      json::Plain<&R::Sid>("sid"),
      json::Plain<&R::LeaseJws>("leaseJws"),
  };
  return table;
}

namespace {

namespace contract = ::kiv::contract;

constexpr std::string_view kLeaseEntry = "/contracts/client/entries/v1/ruzozar-lease";
constexpr std::string_view kAuthorizationEntry = "/contracts/client/entries/v1/ruzozar-session-authorization";
constexpr std::string_view kSessionWireEntry = "/contracts/client/entries/v1/ruzozar-session-wire";

bool ContractCheck(std::string_view entry, std::string_view surface, std::string_view document) {
  return contract::boundary::CheckLinkDocument(document, entry, surface).Passed();
}

template <class T>
bool ContractCheckRecord(std::string_view entry, std::string_view surface, const T& record) {
  auto document = json::EncodeCanonical(record);
  return document && ContractCheck(entry, surface, *document);
}

// The bytes of a canonical unpadded base64url text of exactly n bytes: it decodes, holds n
// bytes, and encodes back to itself (no padding, no stray trailing bits).
Result<Bytes> Canonical64(std::string_view text, std::size_t n) {
  auto raw = encoding::Base64UrlDecode(text);
  if (!raw || raw->size() != n || encoding::Base64UrlEncode(*raw) != text) {
    return Fail(ErrSessionAuthorizationRefused());
  }
  return std::move(*raw);
}

std::array<std::byte, 8> BigEndian(std::uint64_t v) {
  std::array<std::byte, 8> b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::byte>(v >> (8 * (7 - i)));
  return b;
}

// A field that may be absent: the byte 0x00, or 0x01 and the value.
Bytes OptionalField(bool present, ByteView value) {
  Bytes item(present ? 1 + value.size() : 1);
  item[0] = std::byte{present ? std::uint8_t{1} : std::uint8_t{0}};
  if (present) std::copy(value.begin(), value.end(), item.begin() + 1);
  return item;
}

AuthorizationExpectation ContinuationExpectation(const SessionAuthorization& a) {
  AuthorizationExpectation e;
  e.SID = a.Sid;
  e.AttemptIDBase64 = a.AttemptIdBase64;
  e.Principal = a.Principal;
  e.HostID = a.HostId;
  e.Target = a.Target;
  e.SecondFactor = a.SecondFactor;
  e.KDFSaltBase64 = a.KdfSaltBase64.value();
  e.AssociationGeneration = a.AssociationGeneration;
  e.PolicyRevision = a.PolicyRevision;
  e.PasswordGeneration = a.PasswordGeneration.value();
  e.TwoFactorRequired = a.TwoFactorRequired;
  return e;
}

// The header of a third-form lease, read strictly.
struct LeaseHeaderV3 {
  std::string Alg;
  std::string Kid;
  static const json::LenientMembers<LeaseHeaderV3>& Members() {
    static const json::LenientMembers<LeaseHeaderV3> table{
        json::RefuseUnknownMembers{},
        {json::Plain<&LeaseHeaderV3::Alg>("alg"), json::Plain<&LeaseHeaderV3::Kid>("kid")}};
    return table;
  }
};

}  // namespace

Result<crypto::Sha256Digest> SessionAuthorizationDigest(const SessionAuthorization& a) {
  if (!ContractCheckRecord(kAuthorizationEntry, "ruzozar.session-authorization-digest", a)) {
    return Fail(ErrSessionAuthorizationRefused());
  }
  auto attempt = Canonical64(a.AttemptIdBase64, 16);
  auto capability = Canonical64(a.HostCapabilityDigest, 32);
  auto transport = Canonical64(a.TransportPubBase64, 32);
  if (!attempt || !capability || !transport) return Fail(ErrSessionAuthorizationRefused());
  Bytes salt;
  if (a.KdfSaltBase64.has_value()) {
    auto s = Canonical64(a.KdfSaltBase64.value(), 16);
    if (!s) return Fail(s.error());
    salt = std::move(*s);
  }
  // The label is a framed field like the rest, so the builder's own label is empty.
  canonical::LabeledFields items("");
  items.Text(kSessionAuthorizationLabel)
      .Uint64(static_cast<std::uint64_t>(a.V))
      .Text(a.Sid)
      .Field(*attempt)
      .Text(a.Principal)
      .Text(a.HostId)
      .Text(a.Target)
      .Uint64(a.AssociationGeneration)
      .Uint64(a.PolicyRevision)
      .Field(Bytes{std::byte{a.TwoFactorRequired ? std::uint8_t{1} : std::uint8_t{0}}})
      .Text(a.SecondFactor)
      .Text(a.PolicyAckState)
      .Field(*capability)
      .Field(*transport)
      .Field(OptionalField(a.PasswordGeneration.has_value(), BigEndian(a.PasswordGeneration.value())))
      .Field(OptionalField(a.KdfSaltBase64.has_value(), salt));
  return crypto::Sha256(items.Take());
}

Result<VerifiedSessionAuthorization> VerifySessionAuthorization(const SessionAuthorization& a,
                                                                const AuthorizationExpectation& e) {
  if (!ContractCheckRecord(kAuthorizationEntry, "ruzozar.session-authorization-verify", a)) {
    return Fail(ErrSessionAuthorizationRefused());
  }
  const bool same = a.Sid == e.SID && a.AttemptIdBase64 == e.AttemptIDBase64 && a.Principal == e.Principal &&
                    a.HostId == e.HostID && a.Target == e.Target &&
                    a.AssociationGeneration == e.AssociationGeneration && a.PolicyRevision == e.PolicyRevision &&
                    a.TwoFactorRequired == e.TwoFactorRequired &&
                    (e.SecondFactor.empty() || a.SecondFactor == e.SecondFactor) &&
                    a.PasswordGeneration.value() == e.PasswordGeneration &&
                    a.KdfSaltBase64.value() == e.KDFSaltBase64;
  if (!same) return Fail(ErrSessionAuthorizationRefused());
  auto digest = SessionAuthorizationDigest(a);
  if (!digest) return Fail(digest.error());
  VerifiedSessionAuthorization v;
  v.value_ = a;
  v.digest_ = *digest;
  return v;
}

Result<LeaseClaimsV3> DecodeLeaseClaimsV3(std::string_view raw) {
  static const Error kInvalidSchema = Error::New("INVALID_SCHEMA");
  static const Error kTrailing = Error::New("TRAILING_JSON");
  static const Error kBinding = Error::New("INVALID_LEASE_BINDING");
  const contract::boundary::DocumentCheck check =
      contract::boundary::CheckLinkDocument(raw, kLeaseEntry, "ruzozar.lease-validate");
  switch (check.stage) {
    case contract::boundary::DocumentCheckStage::kPassed: break;
    case contract::boundary::DocumentCheckStage::kRaw: return Fail(Error::New(check.code));
    case contract::boundary::DocumentCheckStage::kSchema: return Fail(kInvalidSchema);
  }
  LeaseClaimsV3 c;
  if (Status s = json::DecodeLenient(raw, c, kJWSLimits); !s) {
    if (Is(s.error(), json::ErrTrailingData())) return Fail(kTrailing);
    return Fail(s.error());
  }
  const SessionAuthorization& a = c.Authorization;
  if (c.Sid != a.Sid || c.HostId != a.HostId || c.Principal != a.Principal || !(c.Iat < c.Exp) || c.Nbf > c.Exp ||
      c.Exp - c.Iat > static_cast<std::uint64_t>(kMaxLeaseWindowSeconds)) {
    return Fail(kBinding);
  }
  return c;
}

template <class Step>
Result<VerifiedLeaseContextV3> LeaseVerifier::VerifyV3(std::string_view lease, Time now, const Step& step) const {
  CompactJWSParts parts = SplitCompactJWS(lease);
  if (parts.size() != 3) return Fail(ErrLeaseV3Malformed());
  auto header = encoding::Base64UrlDecode(parts[0]);
  if (!header) return Fail(header.error());
  auto payload = encoding::Base64UrlDecode(parts[1]);
  if (!payload) return Fail(payload.error());
  auto sig = encoding::Base64UrlDecode(parts[2]);
  if (!sig || sig->size() != crypto::kEd25519SignatureSize) return Fail(ErrLeaseV3SignatureMalformed());
  if (!ContractCheck(kLeaseEntry, "ruzozar.lease-v3-verify", AsText(*payload))) {
    return Fail(ErrLeaseV3ContractRefused());
  }

  LeaseHeaderV3 h;
  if (!json::DecodeLenient(AsText(*header), h, kJWSLimits) || h.Alg != kJWSAlgorithm || h.Kid.empty()) {
    return Fail(ErrLeaseV3HeaderRefused());
  }
  const LeaseSigningKey* key = KeyFor(h.Kid);
  if (key == nullptr) return Fail(ErrLeaseV3KidRefused());
  if (!crypto::Ed25519Verify(key->Pubkey, AsBytes(SigningInput(lease)), *sig)) {
    return Fail(ErrLeaseV3SignatureRefused());
  }

  LeaseClaimsV3 c;
  if (Status s = json::DecodeLenient(AsText(*payload), c, kJWSLimits); !s) {
    if (Is(s.error(), json::ErrTrailingData())) return Fail(ErrSessionAuthorizationRefused());
    return Fail(s.error());
  }
  const SessionAuthorization& a = c.Authorization;
  const bool claims_hold = (ExpectedIss.empty() || c.Iss == ExpectedIss) && c.V == 3 && c.Aud == kLeaseAudienceV3 &&
                           c.Sid == a.Sid && c.HostId == a.HostId && c.Principal == a.Principal && c.Epoch != 0 &&
                           c.Iat < c.Exp && c.Exp - c.Iat <= static_cast<std::uint64_t>(kMaxLeaseWindowSeconds) &&
                           c.Nbf <= c.Exp;
  if (!claims_hold) return Fail(ErrLeaseV3ClaimsRefused());
  const std::int64_t secs = now.UnixSeconds();
  if (secs < 0) return Fail(ErrLeaseV3OutsideStrictLifetime());
  const auto u = static_cast<std::uint64_t>(secs);
  if (u < c.Iat || u < c.Nbf || u >= c.Exp) return Fail(ErrLeaseV3OutsideStrictLifetime());

  Result<VerifiedSessionAuthorization> authorization = step(a);
  if (!authorization) return Fail(authorization.error());
  const crypto::Sha256Digest digest = authorization->Digest();
  if (encoding::Base64UrlEncode(ByteView(digest.data(), digest.size())) != c.AuthorizationDigestBase64) {
    return Fail(ErrLeaseV3DigestMismatch());
  }
  if (Epochs == nullptr) return Fail(ErrLeaseV3MissingEpochGuard());
  if (c.Epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Fail(ErrLeaseV3EpochOverflow());
  }
  if (Status s = Epochs->CheckAndAccept(c.Sid, static_cast<std::int64_t>(c.Epoch)); !s) return Fail(s.error());

  VerifiedLeaseContextV3 out;
  out.signed_lease_digest_ = crypto::Sha256(AsBytes(lease));
  out.claims_ = std::move(c);
  out.authorization_ = std::move(*authorization);
  return out;
}

Result<VerifiedLeaseContextV3> LeaseVerifier::VerifyLeaseV3(std::string_view lease, Time now,
                                                            const AuthorizationExpectation& expectation) const {
  return VerifyV3(lease, now,
                  [&](const SessionAuthorization& a) { return VerifySessionAuthorization(a, expectation); });
}

Result<VerifiedLeaseContextV3> LeaseVerifier::VerifyLeaseV3ForHost(std::string_view lease, Time now,
                                                                   const HostLeaseExpectation& e) const {
  return VerifyV3(lease, now, [&](const SessionAuthorization& a) -> Result<VerifiedSessionAuthorization> {
    // The principal and the attempt id are not compared: the host learns them from the lease.
    const bool enabled = std::find(e.EnabledTargets.begin(), e.EnabledTargets.end(), a.Target) != e.EnabledTargets.end();
    const bool same = enabled && a.Sid == e.SID && a.HostId == e.HostID &&
                      a.AssociationGeneration == e.AssociationGeneration && a.PolicyRevision == e.PolicyRevision &&
                      a.TwoFactorRequired == e.TwoFactorRequired && a.SecondFactor == e.SecondFactor &&
                      a.PasswordGeneration.value() == e.PasswordGeneration && a.KdfSaltBase64.value() == e.KDFSaltBase64;
    if (!same) return Fail(ErrSessionAuthorizationRefused());
    auto digest = SessionAuthorizationDigest(a);
    if (!digest) return Fail(digest.error());
    VerifiedSessionAuthorization v;
    v.value_ = a;
    v.digest_ = *digest;
    return v;
  });
}

Result<VerifiedLeaseContextV3> LeaseVerifier::VerifyLeaseRenewalV3(const VerifiedLeaseContextV3& previous,
                                                                   std::string_view lease, Time now) const {
  const LeaseClaimsV3& p = previous.claims_;
  const std::int64_t secs = now.UnixSeconds();
  // An expired session is never continued.
  if (p.V != 3 || p.Exp == 0 || secs < 0 || static_cast<std::uint64_t>(secs) >= p.Exp) {
    return Fail(ErrNewConnectRequired());
  }
  auto next = VerifyLeaseV3(lease, now, ContinuationExpectation(previous.authorization_.value_));
  if (!next) return Fail(next.error());
  if (next->authorization_.digest_ != previous.authorization_.digest_ ||
      next->claims_.AuthorizationDigestBase64 != p.AuthorizationDigestBase64) {
    return Fail(ErrLeaseV3RenewalChangedAuthorization());
  }
  return next;
}

Result<VerifiedLeaseContextV3> LeaseVerifier::VerifyResumeOKV3(const ResumeOKV3& reply,
                                                               const VerifiedLeaseContextV3& previous, Time now) const {
  if (!ContractCheckRecord(kSessionWireEntry, "ruzozar.resume-ok-v3-verify", reply) || reply.V != 3 ||
      reply.Type != "resume-ok-v3" || reply.Sid != previous.claims_.Sid) {
    return Fail(ErrResumeOKV3Refused());
  }
  return VerifyLeaseRenewalV3(previous, reply.LeaseJws, now);
}

}  // namespace kiv::p2p::session
