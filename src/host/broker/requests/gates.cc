#include "host/broker/requests/gates.h"

#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::Endpoint;
using machineservice::Operation;

namespace {
constexpr Duration kGateRetry = std::chrono::milliseconds(5);
}  // namespace

bool managementRequestGate::try_lock() {
  std::lock_guard l(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void managementRequestGate::lock() {
  std::unique_lock l(mu_);
  free_.wait(l, [&] { return !held_; });
  held_ = true;
}

void managementRequestGate::unlock() {
  {
    std::lock_guard l(mu_);
    held_ = false;
  }
  free_.notify_one();
}

bool managementRequestGate::enter(Endpoint endpoint, Operation op) {
  if (machineservice::BypassesManagementGate(endpoint, op)) return false;
  lock();
  return true;
}

Status managementRequestGate::enterStatus(const Context& ctx) {
  for (;;) {
    if (Status live = ctx.Check(); !live) return live;
    if (try_lock()) return Ok();
    if (Status slept = ctx.Sleep(kGateRetry); !slept) return slept;
  }
}

Status managementRequestGate::enterBounded(const Context& ctx) {
  if (Status live = ctx.Check(); !live) return live;
  std::unique_lock l(mu_);
  if (Status got = ctx.Wait(l, free_, [&] { return !held_; }); !got) return got;
  if (Status live = ctx.Check(); !live) {
    // Free as the context ended: the lock is not taken, and the next waiter may have it.
    l.unlock();
    free_.notify_one();
    return live;
  }
  held_ = true;
  return Ok();
}

Status managementRequestGate::enterAdmission(const Context& ctx, const std::function<bool()>& pending) {
  for (;;) {
    if (Status entered = enterBounded(ctx); !entered) return entered;
    if (!pending || !pending()) return Ok();
    unlock();
    if (Status slept = ctx.Sleep(kGateRetry); !slept) return slept;
  }
}

Status managementRequestGate::completeStreamGrant(bool entered, const std::function<Status()>& grant) {
  if (!entered || !grant) {
    if (entered) unlock();
    return Fail(machineservice::ErrAuthorityRefused());
  }
  unlock();
  return grant();
}

void managementRequestGate::tryPeriodicCleanup(const std::function<void()>& step) {
  if (!try_lock()) return;
  if (step) step();
  unlock();
}

}  // namespace kiv::host::broker
