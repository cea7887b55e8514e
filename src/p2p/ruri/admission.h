// The owner of the host's published admission authority: what the serving loop admits sessions
// under, and the hook that ends live admissions when the unattended secret changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "p2p/pairing/custody.h"

namespace kiv::p2p::ruri {

// "ruri: admission refused"
const Error& ErrAdmissionRefused();

struct AdmissionAuthority {
  bool Available = false;
  std::string FactorPurpose;  // "kiv-connect-factor-v1" or "kiv-connect-unattended-v1"
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  std::uint64_t PolicyObservationGeneration = 0;
  std::uint64_t PasswordGeneration = 0;
  std::string UnattendedSecretToken;
};

// Whose OFF capabilities these are: one object per file policy provider; only its identity counts.
struct OffCapabilitySource {};

// The OFF capability a file policy provider derives from a READY_OFF observation.
struct OffCapabilityInstallation {
  bool Durable = false;  // the record is "confirmed-off"
  std::shared_ptr<const OffCapabilitySource> Source;
  std::string PolicyDigest;
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  std::uint64_t PolicyObservationGeneration = 0;
  std::uint64_t PasswordGeneration = 0;
  std::string SecretToken;
  std::int64_t Deadline = 0;  // Unix seconds: the relaxation's expiry
  bool operator==(const OffCapabilityInstallation&) const = default;
};

class AdmissionAuthorityOwner final : public pairing::UnattendedSecretLifecycle {
 public:
  // Publishes the authority; one that differs from the current one in its generations, factor
  // purpose, password generation or token drops the installed OFF capability.
  void Publish(AdmissionAuthority authority);
  bool Retired() const;

  // Retires the authority: none is available, the installed OFF capability is dropped, and every
  // live attempt is cancelled (after the lock is released) until the next Publish. Callers may
  // hold their own lock (the policy store's, the file provider's).
  void Invalidate();

  // Installs an OFF capability that matches the available unattended authority (its generations,
  // password generation and token) and has a source, a digest and a deadline. With
  // `check_deadline`, a capability that is not durable and whose deadline is not after `now` is
  // refused unless that very capability is already installed. Every refusal is
  // ErrAdmissionRefused.
  Status bindOffCapability(const OffCapabilityInstallation* capability, Time now, bool check_deadline);
  // Whether the available authority matches the capability and exactly it is installed.
  bool hasInstalledOffCapability(const OffCapabilityInstallation& capability) const;

  // Registers a running admission attempt with the function that cancels it. Once the authority
  // is retired (until the next Publish), the attempt is not registered: its cancel function runs
  // at once, on the caller's thread, before BeginAttempt returns.
  std::uint64_t BeginAttempt(std::function<void()> cancel);
  void EndAttempt(std::uint64_t id);

  // Under the lock: an available host-code authority stays as it is; any other is marked retired,
  // and once the lock is released the cancel functions of the attempts admitted under it run.
  // Never calls back into the unattended secret's custodian.
  Status RevokeUnattendedSecret(std::string_view host_id, std::uint64_t generation,
                                std::string_view action) override;

 private:
  mutable std::mutex mu_;
  bool MatchesLocked(const OffCapabilityInstallation& capability) const;

  AdmissionAuthority authority_;
  std::optional<OffCapabilityInstallation> installed_;
  bool retired_ = false;
  std::uint64_t next_attempt_ = 1;
  std::map<std::uint64_t, std::function<void()>> attempts_;
};

// The hook on a possibly missing owner: without one, ErrAdmissionRefused.
Status RevokeUnattendedSecret(AdmissionAuthorityOwner* owner, std::string_view host_id, std::uint64_t generation,
                              std::string_view action);

}  // namespace kiv::p2p::ruri
