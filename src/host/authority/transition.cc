#include "host/authority/transition.h"

namespace kiv::host::authority {

using machineservice::Instance;
using namespace std::chrono_literals;

bool StreamTransitionMachine::Begin(uint64_t stop_serial, uint64_t old_generation, const Instance& runtime, Time now) {
  if (record_) return false;
  Record r;
  r.serial = stop_serial;
  r.oldGeneration = old_generation;
  r.runtime = runtime;
  r.deadline = now + 30s;
  record_ = r;
  return true;
}

void StreamTransitionMachine::FenceReturned(uint64_t serial, uint64_t stop_serial) {
  if (fences_pending_ > 0) --fences_pending_;
  if (record_ && record_->serial == serial && stop_serial == serial) record_->fenced = true;
}

bool StreamTransitionMachine::StillCurrent(uint64_t serial, uint64_t old_generation, uint64_t stop_serial) const {
  return record_ && record_->serial == serial && stop_serial == serial && record_->oldGeneration == old_generation;
}

void StreamTransitionMachine::Retired(Time now) {
  if (!record_) return;
  record_->retired = true;
  record_->connectorRetryAt = now + 30s;
}

void StreamTransitionMachine::RuntimeAttached(const Instance& runtime) {
  if (record_ && record_->retired) record_->runtime = runtime;
}

void StreamTransitionMachine::ConnectorDrained() {
  if (record_) record_->connector = true;
}

bool StreamTransitionMachine::ConnectorRetryDue(uint64_t stop_serial, Time now) const {
  return Current(stop_serial) && record_->retired && !record_->connector && now >= record_->connectorRetryAt &&
         now >= restart_at_;
}

void StreamTransitionMachine::ConnectorRetried(Time now) {
  if (record_) record_->connectorRetryAt = now + 30s;
}

bool StreamTransitionMachine::Completable(uint64_t stop_serial, Time now) const {
  return Current(stop_serial) && record_->fenced && record_->retired && record_->connector && now >= restart_at_;
}

void StreamTransitionMachine::WaitForConsole() {
  if (record_) record_->waitingConsole = true;
}

void StreamTransitionMachine::Tick(Time now) {
  if (!record_ || record_->waitingConsole || now < record_->deadline) return;
  AttemptFailed(now);
  record_->deadline = restart_at_ + 30s;
  record_->attempt += 1;
}

void StreamTransitionMachine::AttemptFailed(Time now) {
  std::vector<Time> kept;
  for (Time t : failures_) {
    if (now - t < 300s) kept.push_back(t);
  }
  if (kept.size() >= 64) kept.erase(kept.begin(), kept.end() - 63);
  kept.push_back(now);
  failures_ = std::move(kept);
  size_t n = failures_.size();
  Duration backoff = n == 1 ? Duration(1s) : n == 2 ? Duration(5s) : Duration(30s);
  restart_at_ = now + backoff;
}

bool StreamTransitionMachine::RestartAfterFailure(uint64_t generation, Time now) {
  if (record_ || failure_generation_ == generation) return false;
  failure_generation_ = generation;
  AttemptFailed(now);
  return true;
}

void StreamTransitionMachine::ForgetFailures() {
  failures_.clear();
  restart_at_ = Time();
  failure_generation_ = 0;
}

}  // namespace kiv::host::authority
