// Third-form leases: a compact JWS like the first form whose claims embed the service's session
// authorization and its digest, with a lifetime enforced strictly, without clock skew. The client
// verifies one against what it asked for, the host against its own policy; a renewed lease, or
// the lease of a "resume-ok-v3" reply, must continue the same authorization exactly.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "base/secret/redacted.h"
#include "p2p/session/lease.h"

namespace kiv::p2p::session {

inline constexpr std::string_view kLeaseAudienceV3 = "kiv-p2p-lease-v3";
inline constexpr std::string_view kSessionAuthorizationLabel = "kiv-session-authorization-v3";

const Error& ErrLeaseV3Malformed();                 // "p2p/session: lease v3 malformed"
const Error& ErrLeaseV3SignatureMalformed();        // "p2p/session: lease v3 signature malformed"
const Error& ErrLeaseV3ContractRefused();           // "p2p/session: lease v3 contract refused"
const Error& ErrLeaseV3HeaderRefused();             // "p2p/session: lease v3 header refused"
const Error& ErrLeaseV3KidRefused();                // "p2p/session: lease v3 kid refused"
const Error& ErrLeaseV3SignatureRefused();          // "p2p/session: lease v3 signature refused"
const Error& ErrLeaseV3ClaimsRefused();             // "p2p/session: lease v3 claims refused"
const Error& ErrLeaseV3OutsideStrictLifetime();     // "p2p/session: lease v3 outside strict lifetime"
const Error& ErrLeaseV3DigestMismatch();            // "p2p/session: lease v3 authorization digest mismatch"
const Error& ErrLeaseV3MissingEpochGuard();         // "p2p/session: lease v3 missing epoch guard"
const Error& ErrLeaseV3EpochOverflow();             // "p2p/session: lease v3 epoch overflow"
const Error& ErrLeaseV3RenewalChangedAuthorization();  // "p2p/session: lease v3 renewal changed authorization"
const Error& ErrSessionAuthorizationRefused();      // "p2p/session: session authorization refused"
const Error& ErrNewConnectRequired();               // "p2p/session: new connect required"
const Error& ErrResumeOKV3Refused();                // "p2p/session: resume-ok-v3 refused"

// The service's authorization of one connection attempt. Read strictly: unknown members are
// refused; absent optional members are written as null.
struct SessionAuthorization {
  std::int64_t V = 0;
  std::string Sid;
  std::string AttemptIdBase64;
  std::string Principal;
  std::string HostId;
  std::string Target;
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  bool TwoFactorRequired = false;
  std::string SecondFactor;
  std::string PolicyAckState;
  std::string HostCapabilityDigest;
  std::string TransportPubBase64;
  json::Field<std::uint64_t> PasswordGeneration;
  json::Field<std::string> KdfSaltBase64;
  bool operator==(const SessionAuthorization&) const = default;
  static const json::LenientMembers<SessionAuthorization>& Members();
};

// The claims of a third-form lease, read strictly.
struct LeaseClaimsV3 {
  std::int64_t V = 0;
  std::string Iss;
  std::string Aud;
  std::string Sid;
  std::string HostId;
  std::string Principal;
  std::uint64_t Epoch = 0;
  std::uint64_t Iat = 0;
  std::uint64_t Nbf = 0;
  std::uint64_t Exp = 0;
  SessionAuthorization Authorization;
  std::string AuthorizationDigestBase64;
  bool operator==(const LeaseClaimsV3&) const = default;
  static const json::LenientMembers<LeaseClaimsV3>& Members();
};

// The "resume-ok-v3" reply. It carries a lease, so it prints redacted.
struct ResumeOKV3 {
  KIV_REDACTED_AS(ResumeOKV3, "session.ResumeOKV3")
  std::int64_t V = 0;
  std::string Type;
  std::string Sid;
  std::string LeaseJws;
  bool operator==(const ResumeOKV3&) const = default;
  static const json::LenientMembers<ResumeOKV3>& Members();
};

// What a client expects of the authorization in its lease.
struct AuthorizationExpectation {
  std::string SID;
  std::string AttemptIDBase64;
  std::string Principal;
  std::string HostID;
  std::string Target;
  std::string SecondFactor;   // empty accepts any
  std::string KDFSaltBase64;  // empty means none
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  std::uint64_t PasswordGeneration = 0;  // 0 means none
  bool TwoFactorRequired = false;
};

// What a host expects of the authorization in a lease presented to it.
struct HostLeaseExpectation {
  std::string SID;
  std::string HostID;
  std::vector<std::string> EnabledTargets;
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  bool TwoFactorRequired = false;
  std::string SecondFactor;  // compared exactly, also when empty
  std::uint64_t PasswordGeneration = 0;  // 0 means none
  std::string KDFSaltBase64;             // empty means none
};

// An authorization that passed verification, with its digest. Its accessors give copies.
class VerifiedSessionAuthorization {
 public:
  VerifiedSessionAuthorization() = default;
  SessionAuthorization Value() const { return value_; }
  crypto::Sha256Digest Digest() const { return digest_; }

 private:
  friend Result<VerifiedSessionAuthorization> VerifySessionAuthorization(const SessionAuthorization&,
                                                                         const AuthorizationExpectation&);
  friend struct LeaseVerifier;
  SessionAuthorization value_;
  crypto::Sha256Digest digest_{};
};

// A verified third-form lease: the SHA-256 of its text as received, its claims and its
// authorization.
class VerifiedLeaseContextV3 {
 public:
  VerifiedLeaseContextV3() = default;
  LeaseClaimsV3 Claims() const { return claims_; }
  VerifiedSessionAuthorization Authorization() const { return authorization_; }
  crypto::Sha256Digest SignedLeaseDigest() const { return signed_lease_digest_; }

 private:
  friend struct LeaseVerifier;
  crypto::Sha256Digest signed_lease_digest_{};
  LeaseClaimsV3 claims_;
  VerifiedSessionAuthorization authorization_;
};

// The claims of a third-form lease read strictly on their own, without the signature: the contract
// entry's raw limits (a refusal's text is its code) and schema ("INVALID_SCHEMA"), an exact decode
// ("TRAILING_JSON" for anything after the object), then the binding of sid, host and principal to
// the authorization and iat < exp, nbf <= exp, exp - iat <= 300 ("INVALID_LEASE_BINDING").
Result<LeaseClaimsV3> DecodeLeaseClaimsV3(std::string_view raw);

// SHA-256 over the authorization's 16 items, each framed by its length as 8 bytes little-endian.
Result<crypto::Sha256Digest> SessionAuthorizationDigest(const SessionAuthorization& authorization);

// The authorization checked against the client's expectation, with its digest.
Result<VerifiedSessionAuthorization> VerifySessionAuthorization(const SessionAuthorization& authorization,
                                                                const AuthorizationExpectation& expectation);

}  // namespace kiv::p2p::session
