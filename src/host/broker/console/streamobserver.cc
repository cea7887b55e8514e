#include "host/broker/console/streamobserver.h"

#include "base/sync/select.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::ConsoleFacts;
using machineservice::ErrAuthorityRefused;

uint64_t streamConsoleCache::begin() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

bool streamConsoleCache::publish(uint64_t epoch, const std::optional<Error>& err, Time at, const ConsoleFacts& facts) {
  std::lock_guard lock(mu_);
  if (epoch != epoch_ || epoch_ == kMaxEpoch) return false;
  facts_ = facts;
  err_ = err;
  at_ = at;
  return true;
}

consoleResult streamConsoleCache::current(Time now) const {
  std::lock_guard lock(mu_);
  if (at_.IsZero() || now < at_ || now - at_ >= kFresh) return consoleResult{{}, ErrAuthorityRefused()};
  return consoleResult{facts_, err_};
}

void streamConsoleCache::invalidate() {
  std::lock_guard lock(mu_);
  if (epoch_ != kMaxEpoch) ++epoch_;
  facts_ = {};
  err_ = ErrAuthorityRefused();
  at_ = Time();
}

streamObserver::streamObserver(Clock& clock, std::function<consoleResult()> consoleState, streamConsoleSource& tracker,
                               StreamDesktopObserver sensor)
    : clock_(&clock), console_state_(std::move(consoleState)), tracker_(&tracker), sensor_(std::move(sensor)),
      observation_err_(ErrAuthorityRefused()) {}

void streamObserver::observeOnce() {
  const uint64_t epoch = cache_.begin();
  consoleResult facts = console_state_ ? console_state_() : consoleResult{{}, ErrAuthorityRefused()};
  streamConsoleRefresh refresh = tracker_->RefreshServingValidatedWithin(sensor_, nullptr, streamConsoleCache::kFresh);
  std::lock_guard lock(observation_mu_);
  if (cache_.publish(epoch, facts.err, clock_->Now(), facts.facts)) {
    observation_ = refresh.snapshot;
    observation_err_ = refresh.err;
  }
}

void streamObserver::run(const Context& stop) {
  MonoTime next = clock_->Monotonic() + kEvery;
  while (true) {
    auto woke = sync::Select(stop, {sync::Case::After(next - clock_->Monotonic()), wake_});
    if (!woke) return;  // stopped: no further observation starts
    if (*woke == 0) {
      // A tick. One that came late (an observation ran long) is taken once, not made up for.
      next = next + kEvery;
      const MonoTime now = clock_->Monotonic();
      if (next <= now) next = now + kEvery;
    } else if (!wake_.TryReceive()) {
      continue;
    }
    observeOnce();
  }
}

bool streamObserver::startStreamObserver(sync::WorkerGroup& workers) {
  observeOnce();
  return workers.Go([this](Context stop) { run(stop); });
}

streamConsoleRefresh streamObserver::latestStreamObservation() const {
  std::lock_guard lock(observation_mu_);
  return streamConsoleRefresh{observation_, observation_err_};
}

void streamObserver::invalidateStreamObservation() {
  std::lock_guard lock(observation_mu_);
  tracker_->Invalidate();
  cache_.invalidate();
  observation_ = {};
  observation_err_ = ErrAuthorityRefused();
}

bool streamObserver::wakeStreamObserver() { return wake_.TrySend(1); }

}  // namespace kiv::host::broker
