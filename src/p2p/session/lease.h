// Leases: the short-lived, Ed25519-signed compact JWS tokens with which the online service admits
// one link session, and the guards that let each lease epoch and each transcript generation pass
// only once per session id.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/json/lenient.h"

namespace kiv::p2p::session {

inline constexpr std::string_view kLeaseAudience = "kiv-p2p-lease";
inline constexpr std::int64_t kMaxLeaseWindowSeconds = 300;
inline constexpr std::int64_t kLeaseSkewSeconds = 30;

// One trusted issuer key; usable only when the key is exactly 32 bytes.
struct LeaseSigningKey {
  std::string KID;
  Bytes Pubkey;
};

// The highest epoch accepted per session id: each epoch passes once, and only above the last.
// Entries are never removed.
class EpochGuard {
 public:
  Status CheckAndAccept(std::string_view sid, std::int64_t epoch);

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> highest_;
};

// The same rule for session transcript generations.
class ReplayGuard {
 public:
  Status CheckAndAccept(std::string_view sid, std::int64_t gen);

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> highest_;
};

// The claims of a first-form lease.
struct LeaseClaims {
  std::string Iss;
  std::string Aud;
  std::string Sid;
  std::string HostId;
  std::string Principal;
  std::int64_t Epoch = 0;
  std::int64_t Iat = 0;
  std::int64_t Nbf = 0;
  std::int64_t Exp = 0;
  bool operator==(const LeaseClaims&) const = default;
  static const json::LenientMembers<LeaseClaims>& Members();
};

struct AuthorizationExpectation;
struct HostLeaseExpectation;
struct ResumeOKV3;
class VerifiedLeaseContextV3;

// The trusted keys and the epoch guard. Callers fill the fields; all state lives in the guard,
// which the caller owns and which must outlive the verifier's use.
struct LeaseVerifier {
  std::string ExpectedIss;  // empty accepts any issuer
  LeaseSigningKey Current;
  std::optional<LeaseSigningKey> Previous;
  EpochGuard* Epochs = nullptr;  // verification fails without one

  // The claims of a first-form lease that verifies at `now`; on failure the claims are empty.
  Result<LeaseClaims> VerifyLease(std::string_view lease, Time now) const;

  // Third-form leases (lease_v3.h). On failure each gives no context.
  Result<VerifiedLeaseContextV3> VerifyLeaseV3(std::string_view lease, Time now,
                                               const AuthorizationExpectation& expectation) const;
  Result<VerifiedLeaseContextV3> VerifyLeaseV3ForHost(std::string_view lease, Time now,
                                                      const HostLeaseExpectation& expectation) const;
  // A renewed lease must continue the previous authorization exactly, before that lease's expiry.
  Result<VerifiedLeaseContextV3> VerifyLeaseRenewalV3(const VerifiedLeaseContextV3& previous,
                                                      std::string_view lease, Time now) const;
  Result<VerifiedLeaseContextV3> VerifyResumeOKV3(const ResumeOKV3& reply, const VerifiedLeaseContextV3& previous,
                                                  Time now) const;

  // The key a header's "kid" names: the current key, then the previous one, each only at 32
  // bytes; null when neither.
  const LeaseSigningKey* KeyFor(std::string_view kid) const;

 private:
  template <class Step>
  Result<VerifiedLeaseContextV3> VerifyV3(std::string_view lease, Time now, const Step& step) const;
};

// 32 characters from 0-9 and a-f.
bool IsSessionID(std::string_view sid);

}  // namespace kiv::p2p::session
