// A reader/writer lock with a rank: the session manager's effect lock. In builds with
// KIV_DEBUG_CHECKS both holds are checked against the thread's other ranked locks like a
// sync::RankedMutex (a shared hold counts as a hold of the rank), so a callback that calls back
// into the manager, or a lock taken out of order, aborts instead of deadlocking some day.
#pragma once

#include <shared_mutex>

#include "base/sync/ranked_mutex.h"

namespace kiv::clients::sessions {

class RankedSharedMutex {
 public:
  RankedSharedMutex(int rank, const char* name) : marker_(rank, name) {}
  RankedSharedMutex(const RankedSharedMutex&) = delete;
  RankedSharedMutex& operator=(const RankedSharedMutex&) = delete;

  void lock() {
    Check();
    mu_.lock();
    Acquired();
  }
  void unlock() {
    Released();
    mu_.unlock();
  }
  void lock_shared() {
    Check();
    mu_.lock_shared();
    Acquired();
  }
  void unlock_shared() {
    Released();
    mu_.unlock_shared();
  }

 private:
#if KIV_DEBUG_CHECKS
  void Check() { sync::ranked_internal::CheckOrder(marker_); }
  void Acquired() { sync::ranked_internal::Acquired(marker_); }
  void Released() { sync::ranked_internal::Released(marker_); }
#else
  void Check() {}
  void Acquired() {}
  void Released() {}
#endif

  std::shared_mutex mu_;
  sync::RankedMutex marker_;  // never locked: its rank and name identify this lock to the checks
};

}  // namespace kiv::clients::sessions
