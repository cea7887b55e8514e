#include "clients/ruzozaradmission/preflight.h"

#include <utility>

namespace kiv::clients::ruzozaradmission {

HostPayload copyPreflightPayload(const HostPayload& payload) {
  HostPayload out = payload;  // value members: the list and the optionals are copies of their own
  return out;
}

preflightReviewState::preflightReviewState(const Context& root, Binding binding, std::shared_ptr<Authority> authority,
                                           std::shared_ptr<AdmissionClock> clock, Time issued, Time deadline,
                                           HostPayload payload, std::shared_ptr<ProtectedStore> store,
                                           Observation observation)
    : ctx_(WithCancel(root)),
      binding_(std::move(binding)),
      authority_(std::move(authority)),
      clock_(std::move(clock)),
      issued_(issued),
      deadline_(deadline),
      payload_(std::move(payload)),
      store_(std::move(store)),
      observation_(std::move(observation)) {}

preflightReviewState::~preflightReviewState() { Close(); }

Status preflightReviewState::live() {
  Result<Time> now = clock_ ? clock_->Now() : Result<Time>(Fail(ErrAdmissionUnavailable()));
  if (!now || *now < issued_ || !(*now < deadline_) || ctx_.first.Done() || retired_.load()) {
    return Fail(ErrAdmissionUnavailable());
  }
  return Ok();
}

void preflightReviewState::retire() {
  retired_.store(true);
  ctx_.second();
}

void preflightReviewState::Close() {
  retired_.store(true);
  ctx_.second();
  std::call_once(closed_, [this] {
    std::function<void()> detach;
    {
      std::lock_guard lock(mu_);
      detach = std::move(detach_);
    }
    if (detach) detach();
  });
}

Status preflightSaveState::CommitPinned(StagedSecret& staged, const Observation& o, const Binding& b,
                                        RememberReceipt& receipt) {
  if (!completion_) return Fail(ErrAdmissionUnavailable());
  Result<PinnedPreflightCapture> captured = completion_->CommitPinned(staged, o, b, receipt);
  if (!captured) return Fail(captured.error());
  committed_ = std::move(*captured);
  return Ok();
}

std::pair<Outcome, Status> preflightSaveState::completeSaved(Outcome flags, const Observation& observation) {
  const auto refuse = [&] { return std::pair<Outcome, Status>(flags, Fail(ErrAdmissionUnavailable())); };
  if (!flags.Remembered || !flags.Verified || root_.Done() || !store_ || !clock_) return refuse();
  const SecretKey key = secretKey(binding_);
  Result<Observation> seen = store_->Observe(root_, key);
  if (!seen || !healthy(*seen, key) || seen->State != StoreState::kStored ||
      seen->Installation != observation.Installation || seen->ProviderEpoch != observation.ProviderEpoch) {
    return refuse();
  }
  if (!committed_ || !committed_->Authority || !committed_->Binding.Pinned) return refuse();
  const PinnedPreflightCapture committed = *committed_;
  Binding same = committed.Binding;
  same.Pinned = binding_.Pinned;
  same.PinRevision = binding_.PinRevision;
  if (!(same == binding_)) return refuse();
  if (committed.Binding.PinRevision < binding_.PinRevision ||
      (!binding_.Pinned && committed.Binding.PinRevision <= binding_.PinRevision)) {
    return refuse();
  }
  Result<Time> now = clock_->Now();
  if (!now || *now == Time() || !(*now < committed.ReviewDeadline) ||
      committed.ReviewDeadline - *now > kMaxReviewWindow) {
    return refuse();
  }
  std::shared_ptr<preflightReviewState> review(new preflightReviewState(
      root_, committed.Binding, committed.Authority, clock_, *now, committed.ReviewDeadline,
      copyPreflightPayload(payload_), store_, *seen));
  std::weak_ptr<preflightReviewState> weak = review;
  std::function<void()> detach = committed.Authority->OnRetired(committed.Binding, [weak] {
    if (std::shared_ptr<preflightReviewState> r = weak.lock()) r->retire();
  });
  if (!detach) {
    review->ctx_.second();
    return refuse();
  }
  {
    std::lock_guard lock(review->mu_);
    review->detach_ = std::move(detach);
  }
  Status current = committed.Authority->CommitIfCurrent(review->ctx_.first, committed.Binding, [&]() -> Status {
    if (Status l = review->live(); !l) return Fail(ErrAdmissionUnavailable());
    return review->store_->Validate(review->observation_);
  });
  if (!current) {
    review->Close();
    return refuse();
  }
  review_ = std::move(review);
  return {flags, Ok()};
}

}  // namespace kiv::clients::ruzozaradmission
