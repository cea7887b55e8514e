// A writer-preferring reader/writer lock. Holds are not tied to threads: a hold taken on one
// thread may be released on another (as when a request's lock travels with the request).
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::sync {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Exclusive hold. A waiting writer keeps new readers out until it has had its turn.
  bool TryLock();
  Status Lock(const Context& ctx);
  void Unlock();

  // Shared hold; refused while a writer holds the lock or waits for it.
  bool TryLockShared();
  Status LockShared(const Context& ctx);
  void UnlockShared();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};

}  // namespace kiv::sync
