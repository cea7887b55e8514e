#include "clients/presentation/presentation_owners.h"

#include <cinttypes>
#include <cstdio>

#include "clients/contract/workspacev3/surfaces.h"
#include "clients/presentation/overlay.h"

namespace kiv::clients::presentation {

namespace {

size_t StageCounter(const std::string& stage) {
  if (stage == "negative") return 1;
  if (stage == "map") return 2;
  if (stage == "ack") return 3;
  if (stage == "refusal") return 4;
  if (stage == "terminal") return 5;
  return 0;  // "begin" and any other word
}

std::string ValidatorOf(std::uint64_t surface) {
  auto row = wv3::PresentationSurfaceFor(surface);
  return row ? row->Validator : std::string();
}

}  // namespace

std::shared_ptr<presentationOwners> presentationOwners::Make(Clock& clock, Hooks hooks) {
  return std::shared_ptr<presentationOwners>(new presentationOwners(clock, std::move(hooks)));
}

presentationOwners::presentationOwners(Clock& clock, Hooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}

presentationOwners::~presentationOwners() {
  std::lock_guard lock(mu_);
  StopTimerLocked();
}

void presentationOwners::SetRefusal(std::function<void(std::uint64_t)> refusal) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(refusal);
}

void presentationOwners::StopTimerLocked() {
  if (timer_) timer_->Stop();
  timer_.reset();
}

void presentationOwners::TraceLocked(const std::string& stage, const std::string& reason) {
  auto& count = counts_[StageCounter(stage)];
  if (count >= 16) return;
  ++count;
  if (!hooks_.emit) return;
  const auto& s = state_;
  char line[512];
  std::snprintf(line, sizeof line,
                "KIV_PRESENTATION_OWNER stage=%s reason=%s transition=%" PRIu64 " predecessor=%" PRIu64
                " successor=%" PRIu64 " disposition=%s phase=%s sequence=%" PRIu64 " control=%" PRIu64
                " invalidation=%" PRIu64 " map-revision=%" PRIu64,
                stage.c_str(), reason.c_str(), s.Transition, s.Predecessor, s.Successor, s.Disposition.c_str(),
                s.Phase.c_str(), s.Sequence, s.Control, s.Invalidation, s.Revision);
  hooks_.emit(line);
}

void presentationOwners::NewTurnLocked(std::uint64_t predecessor, std::uint64_t successor, const char* phase) {
  presentationOwnerState next;
  next.Transition = state_.Transition + 1;
  next.Predecessor = predecessor;
  next.Successor = successor;
  next.Disposition = "successor";
  next.Phase = phase;
  state_ = std::move(next);
}

void presentationOwners::ArmDeadlineLocked() {
  if (suspended_) return;
  Duration delay = kOwnerTurnDeadline;
  if (!preparationStarted_) {
    if (!startupDeadline_) {
      std::optional<Time> given = hooks_.startup_deadline ? hooks_.startup_deadline() : std::nullopt;
      startupDeadline_ = given ? *given : clock_.Now() + kOwnerStartupDeadline;
    }
    delay = *startupDeadline_ - clock_.Now();
  }
  const std::uint64_t generation = ++deadlineGeneration_;
  const std::uint64_t transition = state_.Transition;
  std::weak_ptr<presentationOwners> weak = weak_from_this();
  // The previous timer is not stopped here: it finds its generation stale.
  timer_ = clock_.AfterFunc(delay, [weak, transition, generation] {
    if (auto self = weak.lock()) self->failForTimer(transition, "deadline", generation);
  });
}

std::uint64_t presentationOwners::begin(std::uint64_t successor, std::uint64_t sequence, std::uint64_t control,
                                        std::uint64_t invalidation) {
  auto row = wv3::PresentationSurfaceFor(successor);
  if (!row || !row->Reachable || row->Validator == "unsupported") return 0;
  std::lock_guard lock(mu_);
  if (!LiveLocked() || state_.Phase == "refusal" || state_.Transition >= kMaxPageCounter) return 0;
  if (state_.Disposition == "successor" && (state_.Phase == "pending" || state_.Phase == "map") &&
      state_.Successor == successor && state_.Sequence == sequence && state_.Control == control &&
      state_.Invalidation == invalidation) {
    return state_.Transition;
  }
  StopTimerLocked();
  NewTurnLocked(state_.Successor, successor, "pending");
  state_.Sequence = sequence;
  state_.Control = control;
  state_.Invalidation = invalidation;
  preparationStarted_ = true;
  TraceLocked("begin", "none");
  ArmDeadlineLocked();
  return state_.Transition;
}

bool presentationOwners::installed(std::uint64_t transition, std::uint64_t revision) {
  std::lock_guard lock(mu_);
  if (!LiveLocked() || transition == 0 || transition != state_.Transition || revision == 0 || state_.Phase != "pending") {
    return false;
  }
  state_.Revision = revision;
  state_.Phase = "map";
  TraceLocked("map", "none");
  return true;
}

bool presentationOwners::acknowledge(std::uint64_t transition, std::uint64_t revision) {
  std::lock_guard lock(mu_);
  if (!LiveLocked() || transition == 0 || transition != state_.Transition || revision == 0 ||
      revision != state_.Revision || (state_.Phase != "map" && state_.Phase != "ready")) {
    return false;
  }
  state_.Phase = "ready";
  StopTimerLocked();
  TraceLocked("ack", "none");
  return true;
}

bool presentationOwners::allowed(std::uint64_t transition, std::uint64_t revision) {
  std::lock_guard lock(mu_);
  return LiveLocked() && transition != 0 && transition == state_.Transition && state_.Phase == "ready" &&
         revision == state_.Revision;
}

bool presentationOwners::current(std::uint64_t transition) {
  std::lock_guard lock(mu_);
  return LiveLocked() && transition != 0 && transition == state_.Transition && state_.Disposition == "successor";
}

presentationOwnerState presentationOwners::snapshot() {
  std::lock_guard lock(mu_);
  return state_;
}

void presentationOwners::negative(const std::string& reason) {
  std::uint64_t forwarding = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (state_.Transition == 0 || state_.Phase == "ready") {
      const std::uint64_t surface = state_.Successor == 0 ? kSurfaceRecovery : state_.Successor;
      NewTurnLocked(surface, surface, "pending");
      StopTimerLocked();
      ArmDeadlineLocked();
    }
    state_.Revision = 0;
    TraceLocked("negative", reason);
    forwarding = state_.Transition;
  }
  if (reason == "forwarding") failForTimer(forwarding, "forwarding", 0);
}

bool presentationOwners::failForTimer(std::uint64_t transition, const std::string& reason, std::uint64_t generation) {
  std::function<void(std::uint64_t)> refusal;
  std::uint64_t retry = 0;
  {
    std::lock_guard lock(mu_);
    if (!LiveLocked() || (generation != 0 && generation != deadlineGeneration_) || transition == 0 ||
        transition != state_.Transition || (state_.Phase == "ready" && reason != "renderer" && reason != "forwarding") ||
        state_.Phase == "refusal") {
      return false;
    }
    const std::string validator = ValidatorOf(state_.Successor);
    if (reason == "renderer" || (reason == "preparation" && validator == "session")) {
      if (state_.Phase == "renderer-error") return false;
      state_.Phase = "renderer-error";
      state_.Revision = 0;
      ++deadlineGeneration_;
      StopTimerLocked();
      TraceLocked("negative", reason == "renderer" ? "renderer-admission-rejected" : "canvas-preparation-rejected");
      return true;
    }
    if (reason == "deadline" && (validator == "manager" || validator == "session")) {
      if (state_.Transition < kMaxPageCounter) {
        const std::uint64_t surface = state_.Successor;
        NewTurnLocked(surface, surface, "pending");
      } else {
        state_.Phase = "pending";
        state_.Revision = 0;
      }
      ++deadlineGeneration_;
      TraceLocked("negative", "deadline");
      retry = state_.Transition;
    } else {
      state_.Successor = kSurfaceRecovery;
      state_.Disposition = "refusal";
      state_.Phase = "refusal";
      state_.Revision = 0;
      StopTimerLocked();
      TraceLocked("refusal", reason);
      if (hooks_.owner_usable && hooks_.owner_usable()) refusal = refusal_;
    }
  }
  if (retry != 0) {
    if (hooks_.retry_ordinary_admission) hooks_.retry_ordinary_admission(retry);
    return false;
  }
  if (refusal) refusal(transition);
  return true;
}

std::optional<ManagerPreparationSlot> presentationOwners::acquireEffects(const Context& ctx, std::uint64_t transition) {
  managerPreparations::Item item;
  item.sequence = transition;
  std::weak_ptr<presentationOwners> weak = weak_from_this();
  item.current = [weak, transition] {
    auto self = weak.lock();
    return self && self->current(transition);
  };
  return effects.acquireItem(ctx, std::move(item));
}

bool presentationOwners::refuseAndRestrict(const Context& ctx, std::uint64_t transition, kivsession::ChromeLease& lease) {
  auto [budget, cancel] = WithTimeout(ctx, std::chrono::seconds(2));
  std::weak_ptr<presentationOwners> weak = weak_from_this();
  auto slot = effects.acquireNegative(budget, transition, [weak, transition] {
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard lock(self->mu_);
    return !self->closed_ && transition != 0 && transition == self->state_.Transition;
  });
  bool failed = false;
  if (slot) {
    failed = failForTimer(transition, "renderer", 0);
    if (failed) lease.Restrict();
    slot->release();
  }
  cancel();
  return failed;
}

std::optional<std::uint64_t> presentationOwners::retryOrdinaryAdmission(const Context& ctx, std::uint64_t transition,
                                                                        workspaceManagerMode& manager,
                                                                        kivsession::ChromeLease& lease) {
  std::weak_ptr<presentationOwners> weak = weak_from_this();
  auto slot = effects.acquireNegative(ctx, transition, [weak, transition] {
    auto self = weak.lock();
    return self && self->current(transition);
  });
  if (!slot) return std::nullopt;
  std::optional<std::uint64_t> disabled;
  {
    std::lock_guard owner_lock(manager.ownerMu);
    std::lock_guard lock(mu_);
    if (LiveLocked() && transition == state_.Transition && state_.Phase == "pending" && state_.Revision == 0 &&
        state_.Transition < kMaxPageCounter) {
      StopTimerLocked();
      manager.enabled.store(false);
      manager.version.fetch_add(1);
      std::uint64_t count = manager.invalidation.load();
      if (count < kMaxPageCounter) manager.invalidation.store(++count);
      if (count >= kMaxPageCounter) manager.ownerBlocked.store(true);
      disabled = state_.Successor;
    }
  }
  if (disabled) lease.Restrict();
  slot->release();
  return disabled;
}

void presentationOwners::suspend() {
  std::lock_guard lock(mu_);
  if (closed_ || state_.Phase == "refusal") return;
  suspended_ = true;
  ++deadlineGeneration_;
  StopTimerLocked();
  if (state_.Disposition == "successor" &&
      (state_.Phase == "pending" || state_.Phase == "ready" || state_.Phase == "map") &&
      state_.Transition < kMaxPageCounter) {
    const std::uint64_t surface = state_.Successor;
    NewTurnLocked(surface, surface, "pending");
  }
  state_.Revision = 0;
  TraceLocked("negative", "owner-unavailable");
}

void presentationOwners::destroy() {
  std::lock_guard lock(mu_);
  closed_ = true;
  StopTimerLocked();
  state_.Successor = kSurfaceTerminal;
  state_.Disposition = "terminal";
  state_.Phase = "terminal";
  state_.Revision = 0;
  TraceLocked("terminal", "retired");
}

std::uint64_t presentationOwners::beginNativeSecret() {
  std::lock_guard lock(mu_);
  if (closed_ || state_.Phase == "refusal") return 0;
  StopTimerLocked();
  NewTurnLocked(state_.Successor == 0 ? kSurfaceStartupManager : state_.Successor, kSurfaceNativeSecret,
                "native-pending");
  preparationStarted_ = true;
  TraceLocked("begin", "native-sheet");
  return state_.Transition;
}

void presentationOwners::nativeSecretShown(std::uint64_t transition) {
  std::lock_guard lock(mu_);
  if (closed_ || transition != state_.Transition || state_.Phase != "native-pending") return;
  state_.Phase = "native-controls";
  TraceLocked("ack", "native-sheet");
}

void presentationOwners::nativeSecretControlsEnded(std::uint64_t transition) {
  std::lock_guard lock(mu_);
  if (closed_ || transition != state_.Transition || state_.Phase != "native-controls") return;
  state_.Phase = "native-cleanup";
  TraceLocked("negative", "native-sheet");
  ArmDeadlineLocked();
}

void presentationOwners::endNativeSecret(std::uint64_t transition) {
  std::lock_guard lock(mu_);
  if (transition == 0 || closed_ || transition != state_.Transition) return;
  const std::uint64_t back = state_.Predecessor == 0 ? kSurfaceStartupManager : state_.Predecessor;
  StopTimerLocked();
  NewTurnLocked(kSurfaceNativeSecret, back, "pending");
  TraceLocked("negative", "native-sheet");
  ArmDeadlineLocked();
}

}  // namespace kiv::clients::presentation
