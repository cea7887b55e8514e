// A mutex with a declared rank. Locks must be taken in increasing rank order; in builds with
// KIV_DEBUG_CHECKS, lock() of a rank at or below one this thread already holds aborts with a
// message naming both locks (a lock-order inversion that could deadlock). try_lock cannot
// deadlock and is not checked, but its hold is tracked. Without KIV_DEBUG_CHECKS it is a plain
// std::mutex. Works with std::lock_guard and std::unique_lock.
#pragma once

#include <mutex>

namespace kiv::sync {

class RankedMutex;

#if KIV_DEBUG_CHECKS
namespace ranked_internal {
void CheckOrder(const RankedMutex& m);
void Acquired(const RankedMutex& m);
void Released(const RankedMutex& m);
}  // namespace ranked_internal
#endif

class RankedMutex {
 public:
#if KIV_DEBUG_CHECKS
  explicit RankedMutex(int rank, const char* name = "unnamed") : rank_(rank), name_(name) {}
#else
  explicit RankedMutex(int /*rank*/, const char* /*name*/ = "unnamed") {}
#endif
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
#if KIV_DEBUG_CHECKS
    ranked_internal::CheckOrder(*this);
#endif
    mu_.lock();
#if KIV_DEBUG_CHECKS
    ranked_internal::Acquired(*this);
#endif
  }

  bool try_lock() {
    if (!mu_.try_lock()) return false;
#if KIV_DEBUG_CHECKS
    ranked_internal::Acquired(*this);
#endif
    return true;
  }

  void unlock() {
#if KIV_DEBUG_CHECKS
    ranked_internal::Released(*this);
#endif
    mu_.unlock();
  }

#if KIV_DEBUG_CHECKS
  int rank() const { return rank_; }
  const char* name() const { return name_; }
#endif

 private:
  std::mutex mu_;
#if KIV_DEBUG_CHECKS
  int rank_;
  const char* name_;
#endif
};

}  // namespace kiv::sync
