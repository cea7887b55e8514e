// The serving side's view of the access policy: FilePolicyProvider rereads "policy-state.v1" at
// every observation, validates it in full, guards against regression and lapsed deadlines, and
// publishes an availability. Whenever what it publishes changes it invalidates the admission
// authority, so that no attempt admitted under the old policy survives.
//
// The provider holds its lock for each whole call (file read, secret provider, OFF verifier and
// the admission owner included), so its lock comes before the owner's. It never takes the durable
// store's lock: the store's atomic replacement keeps every read whole.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/policyrecord.h"

namespace kiv::p2p::ruri {

// What serving observes the policy through.
class PolicyProvider {
 public:
  virtual ~PolicyProvider() = default;
  virtual PolicyAvailability Observe() = 0;
};

class FilePolicyProvider final : public PolicyProvider, public AdmissionAuthorityOwnerBinding {
 public:
  // `connector_public_key` is the second half of the connector private key; `off` may be null.
  FilePolicyProvider(std::string path, std::shared_ptr<PolicySnapshotVerifier> verifier,
                     std::shared_ptr<pairing::UnattendedSecretProvider> secrets, Bytes connector_public_key,
                     std::shared_ptr<OffConfirmationVerifier> off, const Clock* clock);

  // Never fails: every failure is an UNAVAILABLE answer with its reason. Its
  // ProcessObservationGeneration counts the changes of what was published.
  PolicyAvailability Observe() override;
  // Binds the admission authority owner once (the same owner again succeeds); an observed OFF
  // capability is bound to it first. Every refusal is ErrAdmissionRefused.
  Status SetAdmissionAuthorityOwner(std::shared_ptr<AdmissionAuthorityOwner> owner) override;
  // The OFF capability of the last READY_OFF observation, while that is the last one published.
  std::optional<OffCapabilityInstallation> ObservedEffectiveOff() const;

 private:
  PolicyAvailability publish(PolicyStatus status, std::optional<SignedPolicyStateSnapshot> snapshot,
                             std::string state_digest, std::string reason, const std::string& identity);
  PolicyAvailability ObserveLocked();

  mutable std::mutex mu_;
  const std::string path_;
  const std::shared_ptr<PolicySnapshotVerifier> verifier_;
  const std::shared_ptr<pairing::UnattendedSecretProvider> secrets_;
  const Bytes connector_pub_;
  const std::shared_ptr<OffConfirmationVerifier> off_;
  const Clock* const now_;
  std::uint64_t high_water_ = 0;
  std::uint64_t record_observation_ = 0;
  std::uint64_t process_generation_ = 0;
  std::string last_published_identity_;
  std::string last_ready_digest_;
  const std::shared_ptr<const OffCapabilitySource> installation_source_;
  std::optional<OffCapabilityInstallation> observed_effective_off_;
  std::shared_ptr<AdmissionAuthorityOwner> admission_;
};

}  // namespace kiv::p2p::ruri
