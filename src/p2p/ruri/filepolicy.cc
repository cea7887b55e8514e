#include "p2p/ruri/filepolicy.h"

#include <utility>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "p2p/ruri/policystate.h"
#include "p2p/ruri/policystore.h"

namespace kiv::p2p::ruri {

FilePolicyProvider::FilePolicyProvider(std::string path, std::shared_ptr<PolicySnapshotVerifier> verifier,
                                       std::shared_ptr<pairing::UnattendedSecretProvider> secrets,
                                       Bytes connector_public_key, std::shared_ptr<OffConfirmationVerifier> off,
                                       const Clock* clock)
    : path_(std::move(path)),
      verifier_(std::move(verifier)),
      secrets_(std::move(secrets)),
      connector_pub_(std::move(connector_public_key)),
      off_(std::move(off)),
      now_(clock),
      installation_source_(std::make_shared<const OffCapabilitySource>()) {}

PolicyAvailability FilePolicyProvider::publish(PolicyStatus status, std::optional<SignedPolicyStateSnapshot> snapshot,
                                               std::string state_digest, std::string reason,
                                               const std::string& identity) {
  if (status != PolicyStatus::kReadyOff) observed_effective_off_.reset();
  if (process_generation_ == 0 || identity != last_published_identity_) {
    ++process_generation_;
    last_published_identity_ = identity;
    if (admission_) admission_->Invalidate();
  }
  PolicyAvailability out;
  out.Status = status;
  out.Snapshot = std::move(snapshot);
  out.StateDigest = std::move(state_digest);
  out.Reason = std::move(reason);
  out.ProcessObservationGeneration = process_generation_;
  return out;
}

PolicyAvailability FilePolicyProvider::Observe() {
  if (!verifier_ || !secrets_ || now_ == nullptr || connector_pub_.size() != crypto::kEd25519PublicKeySize) {
    PolicyAvailability out;
    out.Reason = "nil-provider";
    return out;
  }
  std::lock_guard lock(mu_);
  return ObserveLocked();
}

PolicyAvailability FilePolicyProvider::ObserveLocked() {
  constexpr PolicyStatus kUnavailable = PolicyStatus::kUnavailable;
  Result<DurablePolicyRecord> read = readPolicyRecord(path_);
  if (!read) {
    if (durable::IsNotFound(read.error())) return publish(PolicyStatus::kAbsentNew, std::nullopt, "", "", "absent");
    if (Is(read.error(), ErrCorruptPolicyState())) return publish(kUnavailable, std::nullopt, "", "corrupt", "corrupt");
    return publish(kUnavailable, std::nullopt, "", "read-error", "read-error");
  }
  const DurablePolicyRecord& r = *read;
  if (!validateDurablePolicyRecord(verifier_.get(), secrets_.get(), connector_pub_, r, off_.get())) {
    return publish(kUnavailable, std::nullopt, "", "corrupt", "corrupt-envelope");
  }
  const PolicyStateSnapshot& v = r.Snapshot.Value;
  Result<std::string> digest = PolicyStateDigestText(v);
  if (!digest) return publish(kUnavailable, std::nullopt, "", "corrupt", "corrupt-digest");
  if (r.HighWaterRevision < high_water_ || r.ObservationGeneration < record_observation_ ||
      (r.ObservationGeneration == record_observation_ && !last_ready_digest_.empty() && *digest != last_ready_digest_)) {
    return publish(kUnavailable, std::nullopt, "", "stale", "regression");
  }
  const std::optional<PolicyPhase> phase = PolicyPhaseOf(r.Phase);
  const std::int64_t now = now_->Now().UnixSeconds();
  const bool lapsed = !v.RelaxationExpiresAt || now < 0 || static_cast<std::uint64_t>(now) >= *v.RelaxationExpiresAt;
  if (phase == PolicyPhase::kEffectiveOff || phase == PolicyPhase::kConfirmingOff) {
    // Past its deadline an effective OFF still counts while the owner holds exactly the
    // capability this provider derived from it.
    const bool held = phase == PolicyPhase::kEffectiveOff && observed_effective_off_ &&
                      observed_effective_off_->PolicyDigest == *digest && admission_ &&
                      admission_->hasInstalledOffCapability(*observed_effective_off_);
    if (lapsed && !held) return publish(kUnavailable, std::nullopt, "", "stale", "expired");
  } else if (phase == PolicyPhase::kPreparedOff) {
    if (v.RelaxationExpiresAt && now >= 0 && static_cast<std::uint64_t>(now) >= *v.RelaxationExpiresAt) {
      return publish(kUnavailable, std::nullopt, "", "stale", "expired");
    }
  }
  high_water_ = r.HighWaterRevision;
  record_observation_ = r.ObservationGeneration;
  last_ready_digest_ = *digest;
  const PolicyAvailability classified = availabilityFromRecord(r);
  const bool confirmed = phase == PolicyPhase::kConfirmedOff;
  const std::string identity = (confirmed ? "ready-confirmed:" : "ready:") + *digest;
  // An unavailable classification carries no snapshot or digest.
  PolicyAvailability out =
      classified.Status == kUnavailable
          ? publish(kUnavailable, std::nullopt, "", classified.Reason, identity)
          : publish(classified.Status, classified.Snapshot, classified.StateDigest, classified.Reason, identity);
  if (out.Status == PolicyStatus::kReadyOff) {
    OffCapabilityInstallation c;
    c.Durable = confirmed;
    c.Source = installation_source_;
    c.PolicyDigest = *digest;
    c.AssociationGeneration = v.AssociationGeneration;
    c.PolicyRevision = v.PolicyRevision;
    c.PolicyObservationGeneration = out.ProcessObservationGeneration;
    c.PasswordGeneration = v.PasswordGeneration.value_or(0);
    c.SecretToken = r.UnattendedSecretToken;
    c.Deadline = static_cast<std::int64_t>(v.RelaxationExpiresAt.value_or(0));
    observed_effective_off_ = std::move(c);
  }
  return out;
}

Status FilePolicyProvider::SetAdmissionAuthorityOwner(std::shared_ptr<AdmissionAuthorityOwner> owner) {
  if (!owner) return Fail(ErrAdmissionRefused());
  std::lock_guard lock(mu_);
  if (admission_ && admission_ != owner) return Fail(ErrAdmissionRefused());
  if (observed_effective_off_) {
    const Time now = now_ != nullptr ? now_->Now() : Time();
    if (!owner->bindOffCapability(&*observed_effective_off_, now, true)) return Fail(ErrAdmissionRefused());
  }
  admission_ = std::move(owner);
  return Ok();
}

std::optional<OffCapabilityInstallation> FilePolicyProvider::ObservedEffectiveOff() const {
  std::lock_guard lock(mu_);
  return observed_effective_off_;
}

}  // namespace kiv::p2p::ruri
