#include "host/streamworker/retirement.h"

#include <mutex>

#include "host/authority/authority.h"

namespace kiv::host::streamworker {

bool workerRetirement::Move(RetirementState from, RetirementState to) {
  uint32_t expected = static_cast<uint32_t>(from);
  return state_.compare_exchange_strong(expected, static_cast<uint32_t>(to));
}

bool workerRetirement::NoteDisconnect() { return Move(RetirementState::kServing, RetirementState::kDisconnectNoted); }

void workerRetirement::Latch() { state_.store(static_cast<uint32_t>(RetirementState::kFailedClosed)); }

void workerRetirement::fail(const std::function<void()>& notice) {
  Latch();
  std::lock_guard lock(mu_);
  if (failureNotified_) return;
  failureNotified_ = true;
  if (notice) notice();
}

bool workerRetirement::retire(const Steps& steps) {
  std::lock_guard lock(mu_);
  if (!Move(RetirementState::kServing, RetirementState::kRetiring) &&
      !Move(RetirementState::kDisconnectNoted, RetirementState::kRetiring)) {
    return state() == RetirementState::kRetired;
  }
  auto not_failed = [this] { return state() != RetirementState::kFailedClosed; };
  const bool passed = steps.health() && steps.preparation() && not_failed() && steps.join() && not_failed() &&
                      steps.health() && steps.confirmation();
  if (passed && Move(RetirementState::kRetiring, RetirementState::kRetired)) return true;
  // A latched 5 stays.
  Move(RetirementState::kRetiring, RetirementState::kUnconfirmed);
  return false;
}

bool connectorEnded(workerRetirement& retirement, const RetirementHooks& hooks, const Error& err) {
  if (!authority::IsStreamSessionDisconnect(err)) return false;
  Context background = Context::Background(*hooks.clock);
  workerRetirement::Steps steps;
  steps.health = [&] { return hooks.security_current() && hooks.native_failure() == 0; };
  steps.preparation = [&] {
    auto [ctx, cancel] = WithTimeout(background, kPrepareRetirementLimit);
    return static_cast<bool>(hooks.request(ctx, kRequestPrepareRetirement, hooks.challenge));
  };
  steps.join = [&] {
    hooks.close_native();
    auto [ctx, cancel] = WithTimeout(background, kJoinNativeLimit);
    return static_cast<bool>(hooks.join_native(ctx));
  };
  steps.confirmation = [&] {
    auto [ctx, cancel] = WithTimeout(background, kConfirmRetirementLimit);
    return static_cast<bool>(hooks.request(ctx, kRequestConfirmRetirement, hooks.challenge));
  };
  return retirement.retire(steps);
}

void SendSecurityFailureNotice(const RetirementHooks& hooks) {
  if (!hooks.handoff_current()) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(*hooks.clock), kSecurityNoticeLimit);
  (void)hooks.request(ctx, kRequestSecurityFailure, hooks.challenge);
}

void OnRetirementFailed(const Error& err, const std::function<void(std::string_view, const Error&)>& report_failure,
                        const std::function<void()>& stop_effects) {
  report_failure(kCheckWorkerRetirement, err);
  stop_effects();
}

}  // namespace kiv::host::streamworker
