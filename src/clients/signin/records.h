// The records and interfaces through which the identity runtime drives the sign-in provider:
// attempts bound to a login epoch, the sealed account handle, and what each operation gives back.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::clients::signin {

// A login epoch; a Generation of 0 is never a valid attempt epoch.
struct Epoch {
  uint64_t Generation = 0;
  std::array<std::byte, 16> ProcessIncarnation{};
  friend bool operator==(const Epoch&, const Epoch&) = default;
};

// Names one sign-in attempt; all zero bytes is no attempt.
using AttemptID = std::array<std::byte, 16>;

// The provider's tenant id and object id of the user, and the library's home-account identifier.
struct sealedAccountHandle {
  std::string tenantID;
  std::string objectID;
  std::string sdkIdentifier;
  friend bool operator==(const sealedAccountHandle&, const sealedAccountHandle&) = default;
};

// A permit of 0 is no permit.
struct CustodyPermit {
  uint64_t generation = 0;
};
struct Custody {
  uint64_t generation = 0;
};

struct InteractiveRequest {
  signin::Epoch Epoch;
  signin::AttemptID AttemptID{};
  Time Deadline;
  signin::CustodyPermit CustodyPermit;
};

struct SilentRequest {
  signin::Epoch Epoch;
  signin::AttemptID AttemptID{};
  Time Deadline;
  sealedAccountHandle Account;
  bool ForceRefresh = false;
  bool Restore = false;
  signin::CustodyPermit CustodyPermit;
};

struct ResourceTokenRequest {
  signin::Epoch Epoch;
  signin::AttemptID AttemptID{};
  Time Deadline;
  sealedAccountHandle Account;
  signin::CustodyPermit CustodyPermit;
};

struct revocationFence {
  uint64_t generation = 0;
  signin::Epoch epoch;
};

struct SignOutRequest {
  signin::Epoch Epoch;
  revocationFence Fence;
  sealedAccountHandle Account;
  signin::CustodyPermit CustodyPermit;
};

struct NativeIDResult {
  signin::Epoch Epoch;
  signin::AttemptID AttemptID{};
  Secret IDToken;  // the raw ID token's bytes
  sealedAccountHandle Account;
  signin::Custody Custody;
};

struct NativeAccessResult {
  signin::Epoch Epoch;
  signin::AttemptID AttemptID{};
  Secret AccessToken;
  Time ExpiresAt;
  sealedAccountHandle Account;
  signin::Custody Custody;
};

struct PurgeReceipt {
  uint64_t ProductCacheGeneration = 0;
  bool Complete = false;
};

// The identity provider as the sign-in coordinator drives it. Every failure is one of the
// identity runtime's error values (errors.h).
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual Result<NativeIDResult> AcquireBackendIDToken(const Context& ctx, const SilentRequest& request) = 0;
  virtual Result<NativeIDResult> BeginInteractive(const Context& ctx, const InteractiveRequest& request) = 0;
  virtual Status CancelAttempt(const Context& ctx, const Epoch& epoch, const AttemptID& attempt) = 0;
  virtual Result<PurgeReceipt> SignOut(const Context& ctx, const SignOutRequest& request) = 0;
  // The coordinator refused `result`, which this provider gave (its ID token failed the account
  // identity check): what the attempt that gave it wrote to the token cache is removed, and only
  // that; the account's earlier tokens, when it had some, stay.
  virtual void RefuseResult(const Context& ctx, const NativeIDResult& result) = 0;
};

class ResourceTokenProvider {
 public:
  virtual ~ResourceTokenProvider() = default;
  virtual Result<NativeAccessResult> AcquireAccessToken(const Context& ctx, const ResourceTokenRequest& request) = 0;
};

// True when the expiry is not later than now plus 5 minutes.
inline bool ShouldForceIDTokenRefresh(Time expiry, Time now) { return expiry <= now + std::chrono::minutes(5); }

}  // namespace kiv::clients::signin
