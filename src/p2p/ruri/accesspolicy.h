// The access policy as the link's other components read it: which policy holds now (an
// availability, observed under the durable policy store's lock), the digest of a confirmed-off
// record, and the resolution of availabilities into the admission policy serving applies.
//
// This is the reading side only. The durable policy store implements `PolicyStoreView`; callers'
// tests use a fake (accesspolicy_testing.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::ruri {

// "ruri: policy unavailable": no REQUIRED or OFF policy of this host can be relied on.
const Error& ErrPolicyUnavailable();

// The policy class of an availability; PolicyStatusWord gives its status word.
enum class PolicyStatus {
  kUnavailable,
  kPendingTighten,
  kPendingOff,
  kAbsentNew,
  kReadyRequired,
  kReadyOff,
};

// The status word: "UNAVAILABLE", "PENDING_TIGHTEN", "PENDING_OFF", "ABSENT_NEW",
// "READY_REQUIRED" or "READY_OFF".
std::string_view PolicyStatusWord(PolicyStatus status);

// A policy value of the service, and the value as the service signed it.
using PolicyStateSnapshot = ruzozarwirev3::PolicyStateSnapshot;
using SignedPolicyStateSnapshot = ruzozarwirev3::SignedPolicyStateSnapshot;

struct PolicyAvailability {
  PolicyStatus Status = PolicyStatus::kUnavailable;
  std::optional<SignedPolicyStateSnapshot> Snapshot;  // a copy of the signed policy, when there is one
  std::string StateDigest;                            // unpadded base64url digest of the policy value
  std::uint64_t ProcessObservationGeneration = 0;
  std::string Reason;  // why it is unavailable: "durability-uncertain", "corrupt", "read-error", ...
};

// What ResolvePolicy gives: the policy code ("REQUIRED" or "OFF"), whether it may be admitted
// under, and the failure. A caller that looks only at the code falls back to "REQUIRED".
struct PolicyResolution {
  std::string Code = "REQUIRED";
  bool Ready = false;
  Status Err;
};

// Resolves two availabilities (callers pass the same one twice) into the admission policy. Ready
// only when both are READY_REQUIRED of the REQUIRED shape ("REQUIRED"), or both READY_OFF of a
// valid effective OFF value under the same acknowledgement digest ("OFF"); each must carry a
// well-formed signed value whose digest is its StateDigest and a non-zero observation generation,
// and the two values must agree on their policy tuple. The signature is not checked again.
// Every other answer is "REQUIRED", not ready, ErrPolicyUnavailable.
PolicyResolution ResolvePolicy(const PolicyAvailability& first, const PolicyAvailability& second);

// What the link reads of its durable policy store. None of its calls fails.
class PolicyStoreView {
 public:
  virtual ~PolicyStoreView() = default;
  // Which policy holds now, read under the store's lock; UNAVAILABLE with reason
  // "durability-uncertain" while the stored OFF record cannot be trusted.
  virtual PolicyAvailability Availability() const = 0;
  // The unpadded base64url policy-state digest of a stored record whose phase is "confirmed-off"
  // and that validates; nothing otherwise, and for a missing store.
  virtual std::optional<std::string> ConfirmedOffDigest() const = 0;
  // The admission policy an availability resolves to: ResolvePolicy of the availability with
  // itself.
  virtual PolicyResolution Resolve(const PolicyAvailability& availability) const {
    return ResolvePolicy(availability, availability);
  }
};

}  // namespace kiv::p2p::ruri
