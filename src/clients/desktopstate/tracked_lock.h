// The composition's currentness-tracked locks: a mutex (the Runtime's source lock) and a
// reader/writer lock (each Document's lock and the Runtime's RDP lock) whose writer sections are
// changes of a currentness frontier of their own.
//
// Lock opens the change first (the frontier's revision moves and a change is in progress), then
// takes the lock as a writer; Unlock releases the lock and then ends the change. So a stamp
// captured while a writer holds the lock fails, and one captured before a writer's Lock is stale
// afterwards. The reader sides open no change.
//
// Lock order: the frontier's own lock is a leaf taken and released inside BeginChange and End,
// never while waiting here. A Hold of the frontier makes Lock wait in BeginChange before the lock
// is taken. A mutex given a rank is checked, on both its sides, against the thread's other ranked
// locks like a sync::RankedMutex (in builds with KIV_DEBUG_CHECKS); one made without a rank is not.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/sync/ranked_mutex.h"
#include "base/sync/rwlock.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::desktopstate {

// The Runtime's source lock.
class workspaceSourceMutex {
 public:
  workspaceSourceMutex();
  // A lock on a frontier made elsewhere (the Runtime makes its frontiers in a fixed order).
  explicit workspaceSourceMutex(std::shared_ptr<currentstate::Frontier> frontier);
  // The same, ranked.
  workspaceSourceMutex(std::shared_ptr<currentstate::Frontier> frontier, int rank, const char* name);
  workspaceSourceMutex(const workspaceSourceMutex&) = delete;
  workspaceSourceMutex& operator=(const workspaceSourceMutex&) = delete;

  void Lock();
  void Unlock();
  // The plain mutex, without a change.
  void ReadLock();
  void ReadUnlock();
  // ReadLock only when the mutex is free, without waiting.
  bool TryReadLock();

  const std::shared_ptr<currentstate::Frontier>& Frontier() const { return frontier_; }

  // For std::lock_guard / std::unique_lock: the writer side.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  void CheckRank();
  void Acquired();
  void Released();

  std::mutex raw_;
  [[maybe_unused]] const bool ranked_ = false;
  sync::RankedMutex marker_{0};  // never locked: its rank and name identify this lock to the checks
  std::shared_ptr<currentstate::Frontier> frontier_;
  std::optional<currentstate::Change> change_;  // guarded by raw_
};

// The lock of every Document and the Runtime's RDP lock. Writer-preferring: a waiting writer
// keeps new readers out.
class workspaceSourceRWMutex {
 public:
  workspaceSourceRWMutex();
  explicit workspaceSourceRWMutex(std::shared_ptr<currentstate::Frontier> frontier);
  workspaceSourceRWMutex(const workspaceSourceRWMutex&) = delete;
  workspaceSourceRWMutex& operator=(const workspaceSourceRWMutex&) = delete;

  void Lock();
  void Unlock();
  void RLock();
  void RUnlock();
  // A reader hold taken without waiting: refused while a writer holds the lock or waits for it.
  bool TryRLock();

  const std::shared_ptr<currentstate::Frontier>& Frontier() const { return frontier_; }

  void lock() { Lock(); }
  void unlock() { Unlock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }

 private:
  sync::RwLock raw_;
  std::shared_ptr<currentstate::Frontier> frontier_;
  std::optional<currentstate::Change> change_;  // guarded by the writer hold of raw_
};

}  // namespace kiv::clients::desktopstate
