#include "p2p/ruri/admission.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/encoding/encoding.h"
#include "p2p/ruri/policystate.h"

namespace kiv::p2p::ruri {

namespace {

std::atomic<std::uint64_t> next_owner_id{1};

std::string DigestText(const crypto::Sha256Digest& d) { return encoding::Base64UrlEncode(ByteView(d.data(), d.size())); }

}  // namespace

bool ValidAdmissionAuthoritySnapshot(const AdmissionAuthoritySnapshot& s) {
  if (s.AssociationGeneration == 0 || s.PolicyRevision == 0 || s.PolicyObservationGeneration == 0) return false;
  if (s.TargetSnapshotVersion.empty() || s.HostSessionGeneration.empty() || s.Endpoint.empty() ||
      s.LeaseAuthorizationDigest.empty()) {
    return false;
  }
  if (s.FactorPurpose == kAdmissionPurposeRequired) return s.PasswordGeneration == 0 && s.UnattendedSecretToken.empty();
  if (s.FactorPurpose == kAdmissionPurposeUnattended) {
    return s.PasswordGeneration != 0 && !s.UnattendedSecretToken.empty();
  }
  return false;
}

bool SameAdmissionAuthority(const AdmissionAuthoritySnapshot& a, const AdmissionAuthoritySnapshot& b) {
  return a.AssociationGeneration == b.AssociationGeneration && a.PolicyRevision == b.PolicyRevision &&
         a.PolicyObservationGeneration == b.PolicyObservationGeneration &&
         a.TargetSnapshotVersion == b.TargetSnapshotVersion && a.HostSessionGeneration == b.HostSessionGeneration &&
         a.FactorPurpose == b.FactorPurpose && a.PasswordGeneration == b.PasswordGeneration &&
         a.UnattendedSecretToken == b.UnattendedSecretToken;
}

bool sameOffCapability(const OffCapabilityInstallation* a, const OffCapabilityInstallation* b) {
  if (a == nullptr || b == nullptr) return false;
  return a->Source && a->Source == b->Source && !a->PolicyDigest.empty() && a->PolicyDigest == b->PolicyDigest &&
         a->AssociationGeneration == b->AssociationGeneration && a->PolicyRevision == b->PolicyRevision &&
         a->PolicyObservationGeneration == b->PolicyObservationGeneration &&
         a->PasswordGeneration == b->PasswordGeneration && !a->SecretToken.empty() &&
         a->SecretToken == b->SecretToken && a->Durable == b->Durable && a->Deadline != 0 &&
         a->Deadline == b->Deadline;
}

// ---- the owner ----

AdmissionAuthorityOwner::AdmissionAuthorityOwner(AdmissionAuthoritySnapshot snapshot)
    : id_(next_owner_id.fetch_add(1)), snapshot_(std::move(snapshot)) {}

Result<std::shared_ptr<AdmissionAuthorityOwner>> NewAdmissionAuthorityOwner(const AdmissionAuthoritySnapshot& snapshot) {
  if (!ValidAdmissionAuthoritySnapshot(snapshot)) return Fail(ErrAdmissionRefused());
  return std::shared_ptr<AdmissionAuthorityOwner>(new AdmissionAuthorityOwner(snapshot));
}

AdmissionPublicationTicket Ticket(const AdmissionAuthorityOwner* owner) {
  if (owner == nullptr) return {};
  return owner->Ticket();
}

AdmissionPublicationTicket AdmissionAuthorityOwner::Ticket() const {
  std::lock_guard lock(mu_);
  return {id_, epoch_};
}

Result<AdmissionPublicationTicket> AdmissionAuthorityOwner::PublishWithTicket(const AdmissionAuthoritySnapshot& snapshot,
                                                                              AdmissionPublicationTicket ticket) {
  if (!ValidAdmissionAuthoritySnapshot(snapshot)) return Fail(ErrAdmissionRefused());
  // The attempts and watchers of the replaced authority; dropped only once the lock is released,
  // as the last reference to an attempt ends it through the owner.
  std::vector<std::shared_ptr<AdmissionAttempt>> replaced;
  std::vector<std::function<void()>> watchers;
  AdmissionPublicationTicket next;
  {
    std::lock_guard lock(mu_);
    if (ticket.Owner != id_ || ticket.Epoch != epoch_) return Fail(ErrAdmissionRefused());
    // Confirming the published authority changes nothing: the ticket stays current, so opens
    // that overlap each other all see their own publication accepted.
    if (available_ && SameAdmissionAuthority(snapshot_, snapshot)) return ticket;
    snapshot_ = snapshot;
    available_ = true;
    ++epoch_;
    candidate_.reset();
    installed_.reset();
    for (auto& [key, weak] : attempts_) {
      if (auto a = weak.lock()) replaced.push_back(std::move(a));
    }
    watchers = TakeWatchersLocked();
    next = {id_, epoch_};
  }
  // Each invalidated attempt unregisters itself.
  for (auto& a : replaced) a->Invalidate();
  Run(watchers);
  return next;
}

Status AdmissionAuthorityOwner::Publish(const AdmissionAuthoritySnapshot& snapshot) {
  if (!ValidAdmissionAuthoritySnapshot(snapshot)) return Fail(ErrAdmissionRefused());
  std::vector<std::shared_ptr<AdmissionAttempt>> replaced;
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(mu_);
    const bool changed = !available_ || !SameAdmissionAuthority(snapshot_, snapshot);
    snapshot_ = snapshot;
    available_ = true;
    if (!changed) return {};
    ++epoch_;
    candidate_.reset();
    installed_.reset();
    for (auto& [key, weak] : attempts_) {
      if (auto a = weak.lock()) replaced.push_back(std::move(a));
    }
    watchers = TakeWatchersLocked();
  }
  for (auto& a : replaced) a->Invalidate();
  Run(watchers);
  return {};
}

Status Publish(AdmissionAuthorityOwner* owner, const AdmissionAuthoritySnapshot& snapshot) {
  if (owner == nullptr) return Fail(ErrAdmissionRefused());
  return owner->Publish(snapshot);
}

std::optional<AdmissionAuthoritySnapshot> AdmissionAuthorityOwner::Current() const {
  std::lock_guard lock(mu_);
  if (!available_) return std::nullopt;
  return snapshot_;
}

bool AdmissionAuthorityOwner::Retired() const {
  std::lock_guard lock(mu_);
  return !available_;
}

std::vector<std::function<void()>> AdmissionAuthorityOwner::TakeWatchersLocked() {
  std::vector<std::function<void()>> cancels;
  for (auto& [id, cancel] : watchers_) {
    if (cancel) cancels.push_back(std::move(cancel));
  }
  watchers_.clear();
  return cancels;
}

std::vector<std::function<void()>> AdmissionAuthorityOwner::markRetiredLocked() {
  ++epoch_;
  available_ = false;
  candidate_.reset();
  installed_.reset();
  std::vector<std::function<void()>> effects;
  for (auto& [key, weak] : attempts_) {
    std::shared_ptr<AdmissionAttempt> a = weak.lock();
    if (!a) continue;  // being destroyed: its own Invalidate ends it
    std::vector<std::function<void()>> own;
    {
      std::lock_guard attempt_lock(a->mu_);
      own = a->markRetiredLocked();
    }
    // The effects keep the attempt alive until they have run; the last of them lets it go outside
    // the owner's lock.
    for (auto& effect : own) effects.push_back(std::move(effect));
    effects.push_back([a] {});
  }
  attempts_.clear();
  for (auto& cancel : TakeWatchersLocked()) effects.push_back(std::move(cancel));
  return effects;
}

void AdmissionAuthorityOwner::Run(std::vector<std::function<void()>>& effects) {
  for (auto& effect : effects) {
    if (effect) effect();
  }
  effects.clear();
}

std::vector<std::function<void()>> AdmissionAuthorityOwner::MarkRetired() {
  std::lock_guard lock(mu_);
  return markRetiredLocked();
}

void AdmissionAuthorityOwner::Invalidate() {
  std::vector<std::function<void()>> effects = MarkRetired();
  Run(effects);
}

Status AdmissionAuthorityOwner::RevokeUnattendedSecret(std::string_view, std::uint64_t, std::string_view) {
  std::vector<std::function<void()>> effects;
  {
    std::lock_guard lock(mu_);
    // A host-code authority does not rest on the unattended secret.
    if (available_ && snapshot_.FactorPurpose == kAdmissionPurposeRequired) return Ok();
    effects = markRetiredLocked();
  }
  Run(effects);
  return Ok();
}

Status AdmissionAuthorityOwner::registerWithTicket(AdmissionPublicationTicket ticket,
                                                   const std::shared_ptr<AdmissionAttempt>& attempt) {
  if (!attempt) return Fail(ErrAdmissionRefused());
  std::lock_guard lock(mu_);
  if (ticket.Owner != id_ || ticket.Epoch != epoch_ || !available_ ||
      !SameAdmissionAuthority(snapshot_, attempt->binding_.Authority)) {
    return Fail(ErrAdmissionRefused());
  }
  attempts_[attempt.get()] = attempt;
  return Ok();
}

void AdmissionAuthorityOwner::unregister(const AdmissionAttempt* attempt) {
  if (attempt == nullptr) return;
  std::lock_guard lock(mu_);
  attempts_.erase(attempt);
}

Status AdmissionAuthorityOwner::withExact(const AdmissionAuthoritySnapshot& snapshot,
                                          const std::function<Status()>& fn) const {
  if (!fn) return Fail(ErrAdmissionRefused());
  std::lock_guard lock(mu_);
  if (!available_ || !SameAdmissionAuthority(snapshot_, snapshot)) return Fail(ErrAdmissionRefused());
  return fn();
}

bool AdmissionAuthorityOwner::CapabilityMatchesLocked(const OffCapabilityInstallation& c,
                                                      const AdmissionAuthoritySnapshot& s) const {
  return c.Source && !c.PolicyDigest.empty() && c.Deadline != 0 && s.FactorPurpose == kAdmissionPurposeUnattended &&
         c.AssociationGeneration == s.AssociationGeneration && c.PolicyRevision == s.PolicyRevision &&
         c.PolicyObservationGeneration == s.PolicyObservationGeneration &&
         c.PasswordGeneration == s.PasswordGeneration && c.SecretToken == s.UnattendedSecretToken;
}

Status AdmissionAuthorityOwner::bindOffCapability(const OffCapabilityInstallation* capability, Time now,
                                                  bool check_deadline) {
  if (capability == nullptr) return Fail(ErrAdmissionRefused());
  const OffCapabilityInstallation& c = *capability;
  std::lock_guard lock(mu_);
  if (!available_ || !CapabilityMatchesLocked(c, snapshot_)) return Fail(ErrAdmissionRefused());
  const OffCapabilityInstallation* installed = installed_ ? &*installed_ : nullptr;
  if (check_deadline && !c.Durable && now.UnixSeconds() >= c.Deadline && !sameOffCapability(installed, &c)) {
    return Fail(ErrAdmissionRefused());
  }
  candidate_ = c;
  return Ok();
}

bool AdmissionAuthorityOwner::hasInstalledOffCapability(const OffCapabilityInstallation& c) const {
  std::lock_guard lock(mu_);
  return available_ && CapabilityMatchesLocked(c, snapshot_) && installed_ && sameOffCapability(&*installed_, &c);
}

Status AdmissionAuthorityOwner::installOffCapabilityLocked(Time now, const AdmissionAuthoritySnapshot& snapshot) {
  if (snapshot.FactorPurpose != kAdmissionPurposeUnattended) return Ok();
  if (!available_ || !SameAdmissionAuthority(snapshot_, snapshot)) return Fail(ErrAdmissionRefused());
  if (!candidate_ || !CapabilityMatchesLocked(*candidate_, snapshot)) return Fail(ErrAdmissionRefused());
  if (installed_ && sameOffCapability(&*installed_, &*candidate_)) return Ok();
  if (candidate_->Durable || now.UnixSeconds() < candidate_->Deadline) {
    installed_ = candidate_;
    return Ok();
  }
  return Fail(ErrAdmissionRefused());
}

std::uint64_t AdmissionAuthorityOwner::BeginAttempt(std::function<void()> cancel) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_watcher_++;
    if (available_) {
      watchers_.emplace(id, std::move(cancel));
      return id;
    }
  }
  // A watcher that begins after the authority was withdrawn missed the withdrawal: it is
  // cancelled at once, outside the lock. Its id is registered nowhere, so its EndAttempt does
  // nothing.
  if (cancel) cancel();
  return id;
}

void AdmissionAuthorityOwner::EndAttempt(std::uint64_t id) {
  std::lock_guard lock(mu_);
  watchers_.erase(id);
}

// ---- evidence ----

namespace {

// The connect-factor reservation as an attempt holds it.
class FactorReservation final : public AdmissionEvidenceReservation {
 public:
  explicit FactorReservation(pairing::ConnectFactorReservation r) : r_(std::move(r)) {}
  void Abort() override { r_.Abort(); }
  Status Consume(Time now) override { return r_.Consume(now); }
  Time Deadline() const override { return r_.Deadline(); }

 private:
  pairing::ConnectFactorReservation r_;
};

Result<std::shared_ptr<AdmissionEvidenceReservation>> ReserveFactor(
    const std::shared_ptr<pairing::ConnectFactorResult>& result, const ruzozarwirev3::FactorContext& contexts,
    Time now) {
  auto reserved = pairing::Reserve(result, contexts, now);
  if (!reserved) return Fail(ErrAdmissionRefused());
  return std::shared_ptr<AdmissionEvidenceReservation>(std::make_shared<FactorReservation>(std::move(*reserved)));
}

AdmittedAuthorization Admitted(const session::SessionAuthorization& a, std::string digest) {
  return {a.Sid, a.AttemptIdBase64, a.Principal, a.Target, std::move(digest)};
}

}  // namespace

class requiredFactorEvidence final : public AdmissionEvidence {
 public:
  requiredFactorEvidence(std::shared_ptr<pairing::ConnectFactorResult> result,
                         const ruzozarwirev3::ConnectFactorContext& context,
                         const session::SessionAuthorization& authorization, std::string digest)
      : AdmissionEvidence(std::string(kAdmissionPurposeRequired), Admitted(authorization, digest), ""),
        result_(std::move(result)),
        digest_(std::move(digest)),
        association_generation_(authorization.AssociationGeneration),
        policy_revision_(authorization.PolicyRevision) {
    context_.Required = context;
  }

  Result<std::shared_ptr<AdmissionEvidenceReservation>> Reserve(const AdmissionBinding& b, Time now) override {
    if (!result_ || !context_.Required) return Fail(ErrAdmissionRefused());
    const ruzozarwirev3::ConnectFactorContext& c = *context_.Required;
    const AdmissionAuthoritySnapshot& a = b.Authority;
    if (b.SID != c.SID || b.AttemptID != c.AttemptIDBase64 || b.Target != c.Target ||
        a.TargetSnapshotVersion != c.TargetSnapshotVersion || a.HostSessionGeneration != c.HostSessionGeneration ||
        a.LeaseAuthorizationDigest != digest_ || a.AssociationGeneration != association_generation_ ||
        a.PolicyRevision != policy_revision_ || a.FactorPurpose != kAdmissionPurposeRequired ||
        a.PasswordGeneration != 0 || !a.UnattendedSecretToken.empty()) {
      return Fail(ErrAdmissionRefused());
    }
    return ReserveFactor(result_, context_, now);
  }

 private:
  void b1AdmissionEvidence() const override {}
  std::shared_ptr<pairing::ConnectFactorResult> result_;
  ruzozarwirev3::FactorContext context_;
  std::string digest_;
  std::uint64_t association_generation_ = 0;
  std::uint64_t policy_revision_ = 0;
};

class unattendedFactorEvidence final : public AdmissionEvidence {
 public:
  unattendedFactorEvidence(std::shared_ptr<pairing::ConnectFactorResult> result,
                           const ruzozarwirev3::UnattendedFactorContext& context,
                           const session::SessionAuthorization& authorization, std::string digest, std::string token)
      : AdmissionEvidence(std::string(kAdmissionPurposeUnattended), Admitted(authorization, digest), token),
        result_(std::move(result)),
        sid_(authorization.Sid),
        attempt_(authorization.AttemptIdBase64),
        target_(authorization.Target),
        digest_(std::move(digest)),
        secret_token_(std::move(token)),
        target_snapshot_(context.TargetSnapshotVersion),
        host_session_(context.HostSessionGeneration),
        association_generation_(authorization.AssociationGeneration),
        policy_revision_(authorization.PolicyRevision),
        password_generation_(authorization.PasswordGeneration.value()) {
    context_.Unattended = context;
  }

  Result<std::shared_ptr<AdmissionEvidenceReservation>> Reserve(const AdmissionBinding& b, Time now) override {
    if (!result_) return Fail(ErrAdmissionRefused());
    const AdmissionAuthoritySnapshot& a = b.Authority;
    if (b.SID != sid_ || b.AttemptID != attempt_ || b.Target != target_ ||
        a.TargetSnapshotVersion != target_snapshot_ || a.HostSessionGeneration != host_session_ ||
        a.LeaseAuthorizationDigest != digest_ || a.AssociationGeneration != association_generation_ ||
        a.PolicyRevision != policy_revision_ || a.PasswordGeneration != password_generation_ ||
        a.FactorPurpose != kAdmissionPurposeUnattended || a.UnattendedSecretToken != secret_token_) {
      return Fail(ErrAdmissionRefused());
    }
    return ReserveFactor(result_, context_, now);
  }

 private:
  void b1AdmissionEvidence() const override {}
  std::shared_ptr<pairing::ConnectFactorResult> result_;
  ruzozarwirev3::FactorContext context_;
  std::string sid_;
  std::string attempt_;
  std::string target_;
  std::string digest_;
  std::string secret_token_;
  std::string target_snapshot_;
  std::string host_session_;
  std::uint64_t association_generation_ = 0;
  std::uint64_t policy_revision_ = 0;
  std::uint64_t password_generation_ = 0;
};

std::shared_ptr<AdmissionEvidence> NewRequiredFactorAdmissionEvidence(
    const std::shared_ptr<pairing::ConnectFactorResult>& result, const ruzozarwirev3::ConnectFactorContext& context,
    const session::VerifiedSessionAuthorization& verified) {
  const session::SessionAuthorization a = verified.Value();
  const std::string digest = DigestText(verified.Digest());
  if (!result || !a.TwoFactorRequired || a.Sid != context.SID || a.AttemptIdBase64 != context.AttemptIDBase64 ||
      a.Target != context.Target || digest != context.SessionAuthorizationDigestBase64) {
    return nullptr;
  }
  return std::make_shared<requiredFactorEvidence>(result, context, a, digest);
}

std::shared_ptr<AdmissionEvidence> NewUnattendedPasswordAdmissionEvidence(
    const std::shared_ptr<pairing::ConnectFactorResult>& result, const ruzozarwirev3::UnattendedFactorContext& context,
    const session::VerifiedSessionAuthorization& verified, const pairing::UnattendedSecretSnapshot& secret) {
  const session::SessionAuthorization a = verified.Value();
  const std::string digest = DigestText(verified.Digest());
  if (!result || secret.State != pairing::UnattendedSecretState::kPresent || secret.Token.empty()) return nullptr;
  if (a.TwoFactorRequired || a.SecondFactor != "unattended-password" || !a.PasswordGeneration.has_value() ||
      !a.KdfSaltBase64.has_value()) {
    return nullptr;
  }
  const std::uint64_t generation = a.PasswordGeneration.value();
  const std::string& salt = a.KdfSaltBase64.value();
  if (generation != context.PasswordGeneration || generation != secret.PasswordGeneration ||
      salt != context.KdfSaltBase64 || salt != secret.KDFSaltBase64 || a.Sid != context.SID ||
      a.AttemptIdBase64 != context.AttemptIDBase64 || a.Target != context.Target ||
      digest != context.SessionAuthorizationDigestBase64) {
    return nullptr;
  }
  return std::make_shared<unattendedFactorEvidence>(result, context, a, digest, secret.Token);
}

// ---- the attempt ----

AdmissionAttempt::~AdmissionAttempt() { Invalidate(); }

Result<std::shared_ptr<AdmissionAttempt>> NewAdmissionAttemptWithTicket(
    const std::shared_ptr<AdmissionAuthorityOwner>& owner, AdmissionPublicationTicket ticket,
    std::shared_ptr<AdmissionEvidence> evidence, AdmissionBinding binding) {
  if (binding.SID.empty() || binding.AttemptID.empty()) return Fail(ErrAdmissionRefused());
  if (binding.Target != "rdp" && binding.Target != "vnc" && binding.Target != "stream") {
    return Fail(ErrAdmissionRefused());
  }
  if (!ValidAdmissionAuthoritySnapshot(binding.Authority) || !owner || !evidence) return Fail(ErrAdmissionRefused());
  std::shared_ptr<AdmissionAttempt> attempt(new AdmissionAttempt(owner, std::move(evidence), std::move(binding)));
  if (Status s = owner->registerWithTicket(ticket, attempt); !s) return Fail(ErrAdmissionRefused());
  return attempt;
}

bool AdmissionAttempt::liveLocked(Time now) const { return !reservation_ || now < reservation_->Deadline(); }

void AdmissionAttempt::AbortLocked() {
  if (reservation_) reservation_->Abort();
  if (state_ >= admissionState::kDialing) close_socket_ = true;
  bytes_ = false;
  state_ = admissionState::kAborted;
}

std::vector<std::function<void()>> AdmissionAttempt::markRetiredLocked() {
  if (retirement_marked_) return {};
  retirement_marked_ = true;
  close_socket_ = true;
  bytes_ = false;
  state_ = admissionState::kAborted;
  std::vector<std::function<void()>> effects;
  if (retirement_marker_) {
    for (auto& effect : retirement_marker_()) effects.push_back(std::move(effect));
  }
  if (reservation_) effects.push_back([r = reservation_] { r->Abort(); });
  if (close_fn_) effects.push_back([this] { RunClose(); });
  return effects;
}

void AdmissionAttempt::RunClose() {
  std::function<void()> close;
  {
    std::lock_guard lock(mu_);
    close = close_fn_;
  }
  if (close) std::call_once(close_once_, close);
}

Status AdmissionAttempt::withAuthority(const std::function<Status()>& fn) const {
  std::shared_ptr<AdmissionAuthorityOwner> owner = owner_.lock();
  if (!owner || !fn) return Fail(ErrAdmissionRefused());
  std::shared_ptr<DeviceAdmissionV3> device = Device();
  if (device) {
    return device->WithAuthority([&]() -> Status { return owner->withExact(binding_.Authority, fn); });
  }
  return owner->withExact(binding_.Authority, fn);
}

Status AdmissionAttempt::Reserve(Time now) {
  auto fail = [this](const std::shared_ptr<AdmissionEvidenceReservation>& r) -> Status {
    if (r) r->Abort();
    Invalidate();
    return Fail(ErrAdmissionRefused());
  };
  bool ran = false;
  const Status first = withAuthority([&]() -> Status {
    ran = true;
    std::lock_guard lock(mu_);
    if (state_ == admissionState::kNew && liveLocked(now)) {
      state_ = admissionState::kReserving;
      return Ok();
    }
    AbortLocked();
    return Fail(ErrAdmissionRefused());
  });
  if (!first) {
    if (!ran) {
      std::lock_guard lock(mu_);
      if (state_ != admissionState::kAborted) AbortLocked();
    }
    return fail(nullptr);
  }
  auto reserved = evidence_->Reserve(binding_, now);
  if (!reserved) return fail(nullptr);
  std::shared_ptr<AdmissionEvidenceReservation> r = *reserved;
  if (!r || !(now < r->Deadline())) return fail(r);
  const Status second = withAuthority([&]() -> Status {
    std::lock_guard lock(mu_);
    if (state_ == admissionState::kReserving && now < r->Deadline()) {
      reservation_ = r;
      state_ = admissionState::kReserved;
      return Ok();
    }
    AbortLocked();
    return Fail(ErrAdmissionRefused());
  });
  if (!second) return fail(r);
  return Ok();
}

Status AdmissionAttempt::transition(admissionState from, admissionState to, Time now) {
  bool ran = false;
  const Status s = withAuthority([&]() -> Status {
    ran = true;
    std::lock_guard lock(mu_);
    if (state_ != from) return Fail(ErrAdmissionRefused());
    if (!liveLocked(now)) {
      AbortLocked();
      return Fail(ErrAdmissionRefused());
    }
    state_ = to;
    return Ok();
  });
  if (s) return Ok();
  if (!ran) {
    std::lock_guard lock(mu_);
    if (state_ != admissionState::kAborted) AbortLocked();
  }
  return Fail(ErrAdmissionRefused());
}

Status AdmissionAttempt::AuthorizeAnswer(Time now) {
  return transition(admissionState::kReserved, admissionState::kAnswerAuthorized, now);
}
Status AdmissionAttempt::TransportVerified(Time now) {
  return transition(admissionState::kAnswerAuthorized, admissionState::kTransportVerified, now);
}
Status AdmissionAttempt::BeginDial(Time now) {
  return transition(admissionState::kTransportVerified, admissionState::kDialing, now);
}
Status AdmissionAttempt::SocketReady(Time now) {
  return transition(admissionState::kDialing, admissionState::kSocketReady, now);
}

Result<BridgeActivationGate> AdmissionAttempt::Commit(Time now) {
  auto fail = [this]() -> Result<BridgeActivationGate> {
    Invalidate();
    return Fail(ErrAdmissionRefused());
  };
  std::shared_ptr<AdmissionEvidenceReservation> r;
  const Status first = withAuthority([&]() -> Status {
    std::lock_guard lock(mu_);
    if (state_ == admissionState::kSocketReady && liveLocked(now) && reservation_) {
      state_ = admissionState::kCommitting;
      r = reservation_;
      return Ok();
    }
    AbortLocked();
    return Fail(ErrAdmissionRefused());
  });
  if (!first || !r) return fail();
  // The factor is spent here, with no lock held.
  if (Status consumed = r->Consume(now); !consumed) return fail();
  const Status second = withAuthority([&]() -> Status {
    std::lock_guard lock(mu_);
    if (state_ == admissionState::kCommitting && liveLocked(now)) {
      state_ = admissionState::kCommitted;
      return Ok();
    }
    AbortLocked();
    return Fail(ErrAdmissionRefused());
  });
  if (!second) return fail();
  return BridgeActivationGate(shared_from_this());
}

Status BridgeActivationGate::Activate(const std::function<Time()>& clock) const {
  if (!attempt_ || !clock) return Fail(ErrAdmissionRefused());
  AdmissionAttempt& a = *attempt_;
  std::shared_ptr<AdmissionAuthorityOwner> owner = a.owner_.lock();
  if (!owner) return Fail(ErrAdmissionRefused());
  bool ran = false;
  const Status s = a.withAuthority([&]() -> Status {
    ran = true;
    std::lock_guard lock(a.mu_);
    if (a.state_ != admissionState::kCommitted) {
      a.AbortLocked();
      return Fail(ErrAdmissionRefused());
    }
    const Time now = clock();
    // withExact holds the owner's lock around this function.
    if (a.liveLocked(now) && owner->installOffCapabilityLocked(now, a.binding_.Authority)) {
      a.state_ = admissionState::kActive;
      a.bytes_ = true;
      // Inside the device admission's authority: its manager's lock is held.
      if (a.device_) a.device_->MarkPublishedLocked();
      return Ok();
    }
    a.AbortLocked();
    return Fail(ErrAdmissionRefused());
  });
  if (s) return Ok();
  if (!ran) {
    std::lock_guard lock(a.mu_);
    if (a.state_ != admissionState::kAborted) a.AbortLocked();
  }
  return Fail(ErrAdmissionRefused());
}

void AdmissionAttempt::SetSocketClose(std::function<void()> close) {
  if (!close) return;
  bool now = false;
  {
    std::lock_guard lock(mu_);
    close_fn_ = std::move(close);
    now = close_socket_ || state_ == admissionState::kAborted;
  }
  if (now) RunClose();
}

void AdmissionAttempt::Invalidate() {
  std::vector<std::function<void()>> effects;
  std::shared_ptr<DeviceAdmissionV3> device;
  {
    std::lock_guard lock(mu_);
    effects = markRetiredLocked();
    // Closed once, whether the attempt was retired here or by the owner before.
    if (!device_closed_) device = device_;
    device_closed_ = true;
  }
  if (device) device->Close();
  for (auto& effect : effects) {
    if (effect) effect();
  }
  if (auto owner = owner_.lock()) owner->unregister(this);
}

bool AdmissionAttempt::BytesAuthorized() const {
  std::shared_ptr<AdmissionAuthorityOwner> owner = owner_.lock();
  if (!owner) return false;
  const Status s = withAuthority([&]() -> Status {
    std::lock_guard lock(mu_);
    const bool yes = state_ == admissionState::kActive && bytes_ && (!runtime_current_ || runtime_current_());
    return yes ? Ok() : Fail(ErrAdmissionRefused());
  });
  return static_cast<bool>(s);
}

bool AdmissionAttempt::liveTransportForSID(std::string_view sid) const {
  return !sid.empty() && sid == binding_.SID && BytesAuthorized();
}

bool AdmissionAttempt::MustCloseSocket() const {
  std::lock_guard lock(mu_);
  return close_socket_;
}

std::string AdmissionAttempt::Endpoint() const { return binding_.Authority.Endpoint; }
std::string AdmissionAttempt::TargetSnapshotVersion() const { return binding_.Authority.TargetSnapshotVersion; }

Status AdmissionAttempt::WithStreamGate(bool committed, Time now, const Error& refused,
                                        const std::function<Status()>& fn) const {
  if (!fn) return Fail(refused);
  // Inside the exact authority the owner's published snapshot equals the attempt's in every
  // member the unattended factor's currentness compares, so that rule holds here.
  return withAuthority([&]() -> Status {
    std::lock_guard lock(mu_);
    if (!liveLocked(now) || (runtime_current_ && !runtime_current_())) return Fail(refused);
    const bool state_ok = committed ? state_ == admissionState::kActive && bytes_ : state_ == admissionState::kDialing;
    if (!state_ok) return Fail(refused);
    return fn();
  });
}

admissionState AdmissionAttempt::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool AdmissionAttempt::Valid() const { return State() != admissionState::kAborted; }

Status AdmissionAttempt::AttachDeviceAdmissionV3(std::shared_ptr<DeviceAdmissionV3> device) {
  if (!device) return Fail(ErrAdmissionRefused());
  return device->WithAuthority([&]() -> Status {
    const ruzozarwirev3::AccessDeviceAdmission authorized = device->AuthorizedLocked();
    std::lock_guard lock(mu_);
    if (state_ != admissionState::kNew || reservation_ || device_ || authorized.SID != binding_.SID ||
        authorized.AttemptIDBase64 != binding_.AttemptID ||
        authorized.AuthorizationDigestBase64 != binding_.Authority.LeaseAuthorizationDigest) {
      return Fail(ErrAdmissionRefused());
    }
    device_ = device;
    return Ok();
  });
}

std::shared_ptr<DeviceAdmissionV3> AdmissionAttempt::Device() const {
  std::lock_guard lock(mu_);
  return device_;
}

void AdmissionAttempt::SetContinuationRetirementMarker(std::function<std::vector<std::function<void()>>()> marker,
                                                       std::function<bool()> runtime_current) {
  std::vector<std::function<void()>> late;
  {
    std::lock_guard lock(mu_);
    if (retirement_marked_) {
      // Retired before the continuation arrived: its marker runs at once.
      if (marker) late = marker();
    } else {
      retirement_marker_ = std::move(marker);
      runtime_current_ = std::move(runtime_current);
    }
  }
  for (auto& effect : late) {
    if (effect) effect();
  }
}

// ---- the prepared session ----

Result<std::shared_ptr<PreparedAuthorizedSession>> NewPreparedAuthorizedSession(
    std::shared_ptr<AdmissionAttempt> attempt, Time now,
    std::vector<std::shared_ptr<pairing::UnattendedSecretProvider>> secrets,
    const session::VerifiedLeaseContextV3& verified) {
  if (!attempt) return Fail(ErrAdmissionRefused());
  const session::SessionAuthorization a = verified.Authorization().Value();
  const session::LeaseClaimsV3 claims = verified.Claims();
  if ((a.Target == "stream" || a.Target == "rdp") && !attempt->Device()) return Fail(ErrAdmissionRefused());
  if (claims.Sid != a.Sid || claims.HostId != a.HostId || claims.Principal != a.Principal) {
    return Fail(ErrAdmissionRefused());
  }
  const AdmissionBinding& b = attempt->Binding();
  if (b.SID != a.Sid || b.AttemptID != a.AttemptIdBase64 || b.Target != a.Target) return Fail(ErrAdmissionRefused());
  if (b.Authority.AssociationGeneration != a.AssociationGeneration || b.Authority.PolicyRevision != a.PolicyRevision) {
    return Fail(ErrAdmissionRefused());
  }
  if (b.Authority.LeaseAuthorizationDigest != DigestText(verified.Authorization().Digest())) {
    return Fail(ErrAdmissionRefused());
  }
  const bool unattended = b.Authority.FactorPurpose == kAdmissionPurposeUnattended;
  if (unattended ? (secrets.size() != 1 || !secrets.front()) : !secrets.empty()) return Fail(ErrAdmissionRefused());
  auto key = encoding::Base64UrlDecode(a.TransportPubBase64);
  if (!key || key->size() != 32 || encoding::Base64UrlEncode(*key) != a.TransportPubBase64) return Fail(ErrAdmissionRefused());
  // The lease is in force for this session now.
  const std::int64_t seconds = now.UnixSeconds();
  if (a.Sid.empty() || seconds <= 0 || static_cast<std::uint64_t>(seconds) < claims.Nbf ||
      static_cast<std::uint64_t>(seconds) >= claims.Exp) {
    return Fail(ErrAdmissionRefused());
  }
  std::shared_ptr<PreparedAuthorizedSession> p(new PreparedAuthorizedSession());
  p->verified_ = verified;
  p->original_binding_ = b;
  p->sid_ = a.Sid;
  p->host_id_ = a.HostId;
  p->principal_ = a.Principal;
  p->target_ = a.Target;
  for (std::size_t i = 0; i < 32; ++i) p->transport_pub_[i] = static_cast<std::uint8_t>((*key)[i]);
  if (unattended) p->secrets_ = std::move(secrets.front());
  p->attempt_ = std::move(attempt);
  return p;
}

bool PreparedAuthorizedSession::matches(std::string_view sid, std::string_view host_id) const {
  return attempt_ && sid == sid_ && host_id == host_id_ && transport_pub_.size() == 32;
}

bool PreparedAuthorizedSession::matchesPolicy(const PolicyAvailability& availability) const {
  if (!attempt_ || !availability.Snapshot || availability.ProcessObservationGeneration == 0) return false;
  const AdmissionAuthoritySnapshot& authority = attempt_->Binding().Authority;
  const PolicyStateSnapshot& v = availability.Snapshot->Value;
  if (v.HostID != host_id_ || v.AssociationGeneration != authority.AssociationGeneration ||
      v.PolicyRevision != authority.PolicyRevision ||
      availability.ProcessObservationGeneration != authority.PolicyObservationGeneration) {
    return false;
  }
  if (authority.FactorPurpose == kAdmissionPurposeRequired) {
    return availability.Status == PolicyStatus::kReadyRequired && ValidRequiredShape(v);
  }
  return availability.Status == PolicyStatus::kReadyOff && validEffectiveOff(v) && v.PasswordGeneration.has_value() &&
         v.PasswordGeneration.value() == authority.PasswordGeneration && !authority.UnattendedSecretToken.empty();
}

Status PreparedAuthorizedSession::WithLiveContinuation(const std::function<Status()>& fn) const {
  if (!fn || !attempt_) return Fail(ErrAdmissionRefused());
  return attempt_->withAuthority([&]() -> Status {
    if (!attempt_->Valid()) return Fail(ErrAdmissionRefused());
    return fn();
  });
}

Status AdmissionAttempt::InstallContinuationMarker(std::function<std::vector<std::function<void()>>()> marker,
                                                   std::function<bool()> runtime_current) {
  std::lock_guard lock(mu_);
  if (!marker || state_ == admissionState::kAborted || retirement_marked_ || retirement_marker_) {
    return Fail(ErrAdmissionRefused());
  }
  retirement_marker_ = std::move(marker);
  runtime_current_ = std::move(runtime_current);
  return Ok();
}

Status PreparedAuthorizedSession::SetContinuationRetirementMarker(
    std::function<std::vector<std::function<void()>>()> marker, std::function<bool()> current) {
  if (!attempt_ || !marker) return Fail(ErrAdmissionRefused());
  return attempt_->withAuthority([&]() -> Status {
    const AdmissionBinding& b = attempt_->Binding();
    if (b.SID != original_binding_.SID || b.AttemptID != original_binding_.AttemptID ||
        b.Target != original_binding_.Target || !(b.Authority == original_binding_.Authority)) {
      return Fail(ErrAdmissionRefused());
    }
    return attempt_->InstallContinuationMarker(std::move(marker), std::move(current));
  });
}

bool PreparedAuthorizedSession::bindRuntimeAuthorities(AdmissionAuthorityOwnerBinding* policy,
                                                       AdmissionAuthorityOwnerBinding* targets) const {
  if (policy == nullptr || targets == nullptr || !attempt_) return false;
  std::shared_ptr<AdmissionAuthorityOwner> owner = attempt_->Owner();
  if (!owner) return false;
  if (attempt_->Binding().Authority.FactorPurpose == kAdmissionPurposeUnattended) {
    auto* manager = dynamic_cast<pairing::UnattendedSecretManager*>(secrets_.get());
    if (manager == nullptr || !manager->SetLifecycle(owner)) return false;
  }
  if (!policy->SetAdmissionAuthorityOwner(owner)) return false;
  return static_cast<bool>(targets->SetAdmissionAuthorityOwner(owner));
}

Status RevokeUnattendedSecret(AdmissionAuthorityOwner* owner, std::string_view host_id, std::uint64_t generation,
                              std::string_view action) {
  if (owner == nullptr) return Fail(ErrAdmissionRefused());
  return owner->RevokeUnattendedSecret(host_id, generation, action);
}

}  // namespace kiv::p2p::ruri
