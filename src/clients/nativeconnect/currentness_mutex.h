// The lock of the presentation sources, the lifecycle coordinator and the lifecycle driver: a
// mutex whose exclusive sections are changes of a currentness frontier. Lock opens a change as
// soon as the mutex is taken, so every stamp of the frontier captured before is stale and no
// capture or hold of it succeeds until Unlock; ReadLock takes the same (exclusive) mutex without
// a change, for queries that must not invalidate stamps.
//
// Lock order: the mutex ranks kCurrentnessLockRank, below the frontier's own lock. A hold of the
// frontier blocks Lock where the change opens: the writer waits there, holding the mutex, until
// the hold is released.
#pragma once

#include <memory>
#include <optional>

#include "base/sync/ranked_mutex.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::nativeconnect {

inline constexpr int kCurrentnessLockRank = 700;
// The lifecycle driver's lock, which it holds while it calls its coordinator.
inline constexpr int kLifecycleDriverLockRank = 690;

class CurrentnessMutex {
 public:
  explicit CurrentnessMutex(const char* name = "nativeconnect.currentness", int rank = kCurrentnessLockRank);
  CurrentnessMutex(const CurrentnessMutex&) = delete;
  CurrentnessMutex& operator=(const CurrentnessMutex&) = delete;

  // Takes the mutex, then opens a change on the frontier.
  void Lock();
  // Takes the mutex only.
  void ReadLock();
  // Ends the open change, if any, then releases the mutex.
  void Unlock();

  // The frontier this lock's exclusive sections advance, made with the lock.
  const std::shared_ptr<currentstate::Frontier>& Frontier() const { return frontier_; }

 private:
  sync::RankedMutex mu_;
  const std::shared_ptr<currentstate::Frontier> frontier_ = currentstate::NewFrontier();
  std::optional<currentstate::Change> change_;  // guarded by mu_
};

}  // namespace kiv::clients::nativeconnect
