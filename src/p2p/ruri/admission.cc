#include "p2p/ruri/admission.h"

#include <vector>

namespace kiv::p2p::ruri {

namespace {

bool SameAuthority(const AdmissionAuthority& a, const AdmissionAuthority& b) {
  return a.Available == b.Available && a.FactorPurpose == b.FactorPurpose &&
         a.AssociationGeneration == b.AssociationGeneration && a.PolicyRevision == b.PolicyRevision &&
         a.PolicyObservationGeneration == b.PolicyObservationGeneration &&
         a.PasswordGeneration == b.PasswordGeneration && a.UnattendedSecretToken == b.UnattendedSecretToken;
}

}  // namespace

void AdmissionAuthorityOwner::Publish(AdmissionAuthority authority) {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    if (!SameAuthority(authority_, authority)) {
      installed_.reset();
      cancels = TakeAttemptsLocked();
    }
    authority_ = std::move(authority);
    retired_ = false;
    ++epoch_;
  }
  RunCancels(cancels);
}

AdmissionTicket AdmissionAuthorityOwner::Ticket() const {
  std::lock_guard lock(mu_);
  return {epoch_};
}

Result<AdmissionTicket> AdmissionAuthorityOwner::PublishWithTicket(AdmissionAuthority authority,
                                                                   AdmissionTicket ticket) {
  std::vector<std::function<void()>> cancels;
  AdmissionTicket next;
  {
    std::lock_guard lock(mu_);
    if (ticket.Epoch != epoch_ || !authority.Available) return Fail(ErrAdmissionRefused());
    // Confirming the authority already published changes nothing: the ticket stays current, so
    // opens that overlap each other all see their own publication accepted.
    if (!retired_ && authority_.Available && SameAuthority(authority_, authority)) return ticket;
    installed_.reset();
    cancels = TakeAttemptsLocked();
    authority_ = std::move(authority);
    retired_ = false;
    next = AdmissionTicket{++epoch_};
  }
  // The attempts admitted under the replaced authority end outside the lock.
  RunCancels(cancels);
  return next;
}

std::optional<AdmissionAuthority> AdmissionAuthorityOwner::Current() const {
  std::lock_guard lock(mu_);
  if (retired_ || !authority_.Available) return std::nullopt;
  return authority_;
}

std::vector<std::function<void()>> AdmissionAuthorityOwner::TakeAttemptsLocked() {
  std::vector<std::function<void()>> cancels;
  for (auto& [id, cancel] : attempts_) cancels.push_back(std::move(cancel));
  attempts_.clear();
  return cancels;
}

std::vector<std::function<void()>> AdmissionAuthorityOwner::markRetiredLocked() {
  retired_ = true;
  authority_.Available = false;
  installed_.reset();
  ++epoch_;
  return TakeAttemptsLocked();
}

void AdmissionAuthorityOwner::RunCancels(std::vector<std::function<void()>>& cancels) {
  for (auto& cancel : cancels) {
    if (cancel) cancel();
  }
}

void AdmissionAuthorityOwner::Invalidate() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    cancels = markRetiredLocked();
  }
  RunCancels(cancels);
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
    if (!retired_ && authority_.Available && authority_.FactorPurpose == "kiv-connect-factor-v1") return Ok();
    cancels = markRetiredLocked();
  }
  // Outside the lock: a cancel function may end its attempt or read the owner.
  RunCancels(cancels);
  return Ok();
}

// ---- evidence, attempt, prepared session ----

namespace {

template <typename FactorContext>
bool Names(const FactorContext& c, const AdmittedAuthorization& a, std::string_view purpose) {
  return c.Purpose == purpose && c.SID == a.SID && c.AttemptIDBase64 == a.AttemptID && c.Principal == a.Principal &&
         c.Target == a.Target && c.SessionAuthorizationDigestBase64 == a.AuthorizationDigestBase64 && !a.SID.empty() &&
         !a.AuthorizationDigestBase64.empty();
}

}  // namespace

Result<AdmissionEvidence> NewRequiredFactorAdmissionEvidence(const std::shared_ptr<pairing::ConnectFactorResult>& result,
                                                             const ruzozarwirev3::ConnectFactorContext& context,
                                                             const AdmittedAuthorization& authorization, Time now) {
  constexpr std::string_view kPurpose = "kiv-connect-factor-v1";
  if (!result || !Names(context, authorization, kPurpose)) return Fail(ErrAdmissionRefused());
  ruzozarwirev3::FactorContext contexts;
  contexts.Required = context;
  auto reserved = result->Reserve(contexts, now);
  if (!reserved) return Fail(reserved.error());
  return AdmissionEvidence(std::string(kPurpose), authorization, std::move(*reserved));
}

Result<AdmissionEvidence> NewUnattendedPasswordAdmissionEvidence(
    const std::shared_ptr<pairing::ConnectFactorResult>& result, const ruzozarwirev3::UnattendedFactorContext& context,
    const AdmittedAuthorization& authorization, const pairing::UnattendedSecretSnapshot& secret, Time now) {
  constexpr std::string_view kPurpose = "kiv-connect-unattended-v1";
  if (!result || !Names(context, authorization, kPurpose)) return Fail(ErrAdmissionRefused());
  if (secret.State != pairing::UnattendedSecretState::kPresent || secret.Token.empty() ||
      secret.PasswordGeneration != context.PasswordGeneration || secret.KDFSaltBase64 != context.KdfSaltBase64) {
    return Fail(ErrAdmissionRefused());
  }
  ruzozarwirev3::FactorContext contexts;
  contexts.Unattended = context;
  auto reserved = result->Reserve(contexts, now);
  if (!reserved) return Fail(reserved.error());
  AdmissionEvidence evidence(std::string(kPurpose), authorization, std::move(*reserved));
  evidence.secret_token_ = secret.Token;
  return evidence;
}

AdmissionAttempt::~AdmissionAttempt() { Invalidate(); }

void AdmissionAttempt::Invalidate() {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!valid_) return;
    valid_ = false;
    id = id_;
  }
  if (auto owner = owner_.lock()) owner->EndAttempt(id);
}

bool AdmissionAttempt::Valid() const {
  std::lock_guard lock(mu_);
  return valid_;
}

Status AdmissionAttempt::AttachDeviceAdmissionV3(std::shared_ptr<DeviceAdmissionV3> device) {
  std::lock_guard lock(mu_);
  if (!valid_ || !device || device_) return Fail(ErrAdmissionRefused());
  device_ = std::move(device);
  return Ok();
}

std::shared_ptr<DeviceAdmissionV3> AdmissionAttempt::Device() const {
  std::lock_guard lock(mu_);
  return device_;
}

Result<std::shared_ptr<AdmissionAttempt>> NewAdmissionAttemptWithTicket(
    const std::shared_ptr<AdmissionAuthorityOwner>& owner, AdmissionTicket ticket, AdmissionEvidence evidence,
    AdmissionBinding binding) {
  if (!owner) return Fail(ErrAdmissionRefused());
  const AdmittedAuthorization& a = evidence.Authorization();
  if (a.SID != binding.SID || a.AttemptID != binding.AttemptID || a.Target != binding.Target ||
      evidence.FactorPurpose() != binding.Authority.FactorPurpose) {
    return Fail(ErrAdmissionRefused());
  }
  auto current = owner->Current();
  if (!current || !SameAuthority(*current, binding.Authority) || !(owner->Ticket() == ticket)) {
    return Fail(ErrAdmissionRefused());
  }
  std::shared_ptr<AdmissionAttempt> attempt(new AdmissionAttempt(owner, std::move(evidence), std::move(binding)));
  std::weak_ptr<AdmissionAttempt> weak = attempt;
  const std::uint64_t id = owner->BeginAttempt([weak] {
    if (auto a = weak.lock()) a->Invalidate();
  });
  {
    std::lock_guard lock(attempt->mu_);
    attempt->id_ = id;
  }
  // An authority retired between the check and the registration cancelled the attempt at once;
  // one retired just after it cancels it through the registration.
  if (!attempt->Valid() || !(owner->Ticket() == ticket)) {
    attempt->Invalidate();
    return Fail(ErrAdmissionRefused());
  }
  return attempt;
}

Status AdmissionAuthorityOwner::WithCurrentAuthority(const AdmissionAuthority& expected,
                                                    const std::function<Status()>& fn) const {
  if (!fn) return Fail(ErrAdmissionRefused());
  std::lock_guard lock(mu_);
  if (!authority_.Available || !SameAuthority(authority_, expected)) return Fail(ErrAdmissionRefused());
  return fn();
}

Status PreparedAuthorizedSession::WithLiveContinuation(const std::function<Status()>& fn) const {
  if (!fn || !attempt_ || !attempt_->Valid()) return Fail(ErrAdmissionRefused());
  if (std::shared_ptr<DeviceAdmissionV3> device = attempt_->Device()) return device->WithAuthority(fn);
  std::shared_ptr<AdmissionAuthorityOwner> owner = attempt_->owner_.lock();
  if (!owner) return Fail(ErrAdmissionRefused());
  return owner->WithCurrentAuthority(attempt_->Binding().Authority, [&]() -> Status {
    if (!attempt_->Valid()) return Fail(ErrAdmissionRefused());
    return fn();
  });
}

Result<std::shared_ptr<PreparedAuthorizedSession>> NewPreparedAuthorizedSession(
    Time now, std::shared_ptr<AdmissionAttempt> attempt, std::uint64_t lease_expires_at,
    std::shared_ptr<pairing::UnattendedSecretProvider> secrets) {
  if (!attempt || !attempt->Valid()) return Fail(ErrAdmissionRefused());
  const std::int64_t seconds = now.UnixSeconds();
  if (seconds <= 0 || static_cast<std::uint64_t>(seconds) >= lease_expires_at) return Fail(ErrAdmissionRefused());
  const bool unattended = attempt->Evidence().FactorPurpose() == "kiv-connect-unattended-v1";
  if (unattended) {
    if (!secrets) return Fail(ErrAdmissionRefused());
    const pairing::UnattendedSecretSnapshot current = secrets->ObserveUnattendedSecret();
    if (current.State != pairing::UnattendedSecretState::kPresent ||
        current.Token != attempt->Evidence().SecretToken()) {
      return Fail(ErrAdmissionRefused());
    }
  }
  std::shared_ptr<PreparedAuthorizedSession> prepared(new PreparedAuthorizedSession());
  prepared->attempt_ = std::move(attempt);
  prepared->lease_expires_at_ = lease_expires_at;
  if (unattended) prepared->secrets_ = std::move(secrets);
  return prepared;
}

Status RevokeUnattendedSecret(AdmissionAuthorityOwner* owner, std::string_view host_id, std::uint64_t generation,
                              std::string_view action) {
  if (owner == nullptr) return Fail(ErrAdmissionRefused());
  return owner->RevokeUnattendedSecret(host_id, generation, action);
}

}  // namespace kiv::p2p::ruri
