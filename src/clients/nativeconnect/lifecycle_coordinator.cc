#include "clients/nativeconnect/lifecycle_coordinator.h"

#include <limits>

namespace kiv::clients::nativeconnect {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}  // namespace

// One command: the mutex with a change open, the revision bumped (saturating) on entry.
class LifecycleCoordinator::Command {
 public:
  explicit Command(LifecycleCoordinator& c) : c_(c) {
    c_.mu_.Lock();
    if (c_.revision_ != kMax) ++c_.revision_;
  }
  ~Command() { c_.mu_.Unlock(); }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

 private:
  LifecycleCoordinator& c_;
};

namespace {
// A read-only query: the mutex without a change.
class Query {
 public:
  explicit Query(CurrentnessMutex& mu) : mu_(mu) { mu_.ReadLock(); }
  ~Query() { mu_.Unlock(); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

 private:
  CurrentnessMutex& mu_;
};
}  // namespace

LifecycleCoordinator::LifecycleCoordinator() = default;

std::shared_ptr<LifecycleCoordinator> NewLifecycleCoordinator() { return std::make_shared<LifecycleCoordinator>(); }

BeginResult LifecycleCoordinator::BeginLocked(bool replacement) {
  if (dead_ || !active_ || live_ != 0 || next_ == kMax || (replacement && !pending_)) return {};
  live_ = ++next_;
  if (replacement) pending_ = false;
  return {live_, true};
}

BeginResult LifecycleCoordinator::Begin() {
  Command cmd(*this);
  return BeginLocked(false);
}

BeginResult LifecycleCoordinator::BeginReplacement() {
  Command cmd(*this);
  return BeginLocked(true);
}

bool LifecycleCoordinator::Retire(uint64_t generation) {
  if (generation == 0) return false;
  Command cmd(*this);
  if (generation != live_) return false;
  live_ = 0;
  return true;
}

bool LifecycleCoordinator::RetireAndRequestReplacement(uint64_t generation) {
  if (!Retire(generation)) return false;
  Command cmd(*this);
  if (!dead_) pending_ = true;
  return true;
}

bool LifecycleCoordinator::RequestReplacement() {
  Command cmd(*this);
  if (dead_) return false;
  pending_ = true;
  return true;
}

void LifecycleCoordinator::SetActive(bool active) {
  Command cmd(*this);
  active_ = active;
  active_known_ = true;
}

void LifecycleCoordinator::Close() {
  Command cmd(*this);
  dead_ = true;
  live_ = 0;
  pending_ = false;
}

bool LifecycleCoordinator::Live(uint64_t generation) {
  Query q(mu_);
  return !dead_ && generation != 0 && generation == live_;
}

bool LifecycleCoordinator::ActiveLive(uint64_t generation) {
  Query q(mu_);
  return !dead_ && active_ && generation != 0 && generation == live_;
}

LifecycleSnapshot LifecycleCoordinator::Snapshot() {
  Query q(mu_);
  return LifecycleSnapshot{revision_, live_, active_, active_known_ && revision_ < kMax, dead_, pending_};
}

void SetCountersForTesting(LifecycleCoordinator& c, uint64_t next, uint64_t revision) {
  c.mu_.ReadLock();
  c.next_ = next;
  c.revision_ = revision;
  c.mu_.Unlock();
}

}  // namespace kiv::clients::nativeconnect
