#include "p2p/ruri/admission.h"

#include <vector>

namespace kiv::p2p::ruri {

const Error& ErrAdmissionRefused() {
  static const Error e = Error::New("ruri: admission refused");
  return e;
}

namespace {

bool SameAuthority(const AdmissionAuthority& a, const AdmissionAuthority& b) {
  return a.Available == b.Available && a.FactorPurpose == b.FactorPurpose &&
         a.AssociationGeneration == b.AssociationGeneration && a.PolicyRevision == b.PolicyRevision &&
         a.PolicyObservationGeneration == b.PolicyObservationGeneration &&
         a.PasswordGeneration == b.PasswordGeneration && a.UnattendedSecretToken == b.UnattendedSecretToken;
}

}  // namespace

void AdmissionAuthorityOwner::Publish(AdmissionAuthority authority) {
  std::lock_guard lock(mu_);
  if (!SameAuthority(authority_, authority)) installed_.reset();
  authority_ = std::move(authority);
  retired_ = false;
}

void AdmissionAuthorityOwner::Invalidate() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    retired_ = true;
    authority_.Available = false;
    installed_.reset();
    for (auto& [id, cancel] : attempts_) cancels.push_back(std::move(cancel));
    attempts_.clear();
  }
  for (auto& cancel : cancels) {
    if (cancel) cancel();
  }
}

bool AdmissionAuthorityOwner::MatchesLocked(const OffCapabilityInstallation& c) const {
  const AdmissionAuthority& a = authority_;
  return a.Available && !retired_ && a.FactorPurpose == "kiv-connect-unattended-v1" &&
         a.AssociationGeneration == c.AssociationGeneration && a.PolicyRevision == c.PolicyRevision &&
         a.PolicyObservationGeneration == c.PolicyObservationGeneration &&
         a.PasswordGeneration == c.PasswordGeneration && a.UnattendedSecretToken == c.SecretToken;
}

Status AdmissionAuthorityOwner::bindOffCapability(const OffCapabilityInstallation* capability, Time now,
                                                  bool check_deadline) {
  if (capability == nullptr) return Fail(ErrAdmissionRefused());
  std::lock_guard lock(mu_);
  const OffCapabilityInstallation& c = *capability;
  if (!MatchesLocked(c) || !c.Source || c.PolicyDigest.empty() || c.Deadline == 0) return Fail(ErrAdmissionRefused());
  if (check_deadline && !c.Durable && c.Deadline <= now.UnixSeconds() && !(installed_ && *installed_ == c)) {
    return Fail(ErrAdmissionRefused());
  }
  installed_ = c;
  return Ok();
}

bool AdmissionAuthorityOwner::hasInstalledOffCapability(const OffCapabilityInstallation& c) const {
  std::lock_guard lock(mu_);
  return MatchesLocked(c) && installed_ && *installed_ == c && c.Source && !c.PolicyDigest.empty() &&
         !c.SecretToken.empty() && c.Deadline != 0;
}

bool AdmissionAuthorityOwner::Retired() const {
  std::lock_guard lock(mu_);
  return retired_;
}

std::uint64_t AdmissionAuthorityOwner::BeginAttempt(std::function<void()> cancel) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_attempt_++;
    if (!retired_) {
      attempts_.emplace(id, std::move(cancel));
      return id;
    }
  }
  // An attempt that begins after the authority was retired missed the retirement's cancellations:
  // it is cancelled at once, outside the lock, as those were. Its id is registered nowhere, so
  // its EndAttempt does nothing.
  if (cancel) cancel();
  return id;
}

void AdmissionAuthorityOwner::EndAttempt(std::uint64_t id) {
  std::lock_guard lock(mu_);
  attempts_.erase(id);
}

Status AdmissionAuthorityOwner::RevokeUnattendedSecret(std::string_view, std::uint64_t, std::string_view) {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    if (authority_.Available && authority_.FactorPurpose == "kiv-connect-factor-v1") return Ok();
    retired_ = true;
    for (auto& [id, cancel] : attempts_) cancels.push_back(std::move(cancel));
    attempts_.clear();
  }
  // Outside the lock: a cancel function may end its attempt or read the owner.
  for (auto& cancel : cancels) {
    if (cancel) cancel();
  }
  return Ok();
}

Status RevokeUnattendedSecret(AdmissionAuthorityOwner* owner, std::string_view host_id, std::uint64_t generation,
                              std::string_view action) {
  if (owner == nullptr) return Fail(ErrAdmissionRefused());
  return owner->RevokeUnattendedSecret(host_id, generation, action);
}

}  // namespace kiv::p2p::ruri
