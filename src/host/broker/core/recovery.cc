#include "host/broker/core/recovery.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

runtimeRecovery::runtimeRecovery(Clock&, std::function<void(std::function<void()>)> go) : go_(std::move(go)) {}

RecoveryStep runtimeRecovery::poll(bool running, Time now, const std::function<Status()>& start) {
  std::lock_guard lock(mu);
  if (result) {
    if (std::optional<Status> outcome = result->TryReceive()) {
      // An attempt that outlived its deadline was counted then; its late outcome is not counted
      // again, so each attempt counts once.
      bool counted = stalled;
      result.reset();
      stalled = false;
      if (!*outcome && !running) {
        if (!counted) failed(now);
        return {false, *outcome};
      }
    }
  }
  if (running) {
    if (!result) deadline = Time();
    retryAt = Time();
    if (stableAt.IsZero()) stableAt = now;
    if (now - stableAt > kRuntimeStableAfter) failures = 0;
    return {false, Ok()};
  }
  if (result) {
    if (!stalled && now >= deadline) {
      failed(now);
      return {false, Fail(machineservice::ErrAuthorityRefused())};
    }
    return {true, Ok()};
  }
  if (now < retryAt) return {true, Ok()};
  if (!deadline.IsZero()) {
    if (now >= deadline) {
      failed(now);
      return {false, Fail(machineservice::ErrAuthorityRefused())};
    }
    return {true, Ok()};
  }
  deadline = now + kRuntimeStartDeadline;
  auto queue = std::make_shared<sync::BoundedQueue<Status>>(1);
  result = queue;
  go_([queue, start] { queue->TrySend(start()); });
  return {true, Ok()};
}

void runtimeRecovery::failed(Time now) {
  deadline = Time();
  stalled = result != nullptr;
  stableAt = Time();
  failures = std::min(failures + 1, kRuntimeMaxFailures);
  retryAt = now + std::chrono::seconds(int64_t{1} << failures);
}

void runtimeRecovery::lost(Time now) {
  std::lock_guard lock(mu);
  failed(now);
}

uint32_t runtimeRecovery::Failures() const {
  std::lock_guard lock(mu);
  return failures;
}

Time runtimeRecovery::RetryAt() const {
  std::lock_guard lock(mu);
  return retryAt;
}

}  // namespace kiv::host::broker
