// The processor's reader/writer lock in the standard lock interface (so std::shared_lock and
// std::unique_lock take it), writer-preferring: once a writer waits, new readers wait behind it
// and a reader that only tries is refused. A stream of readers (publications, deliveries, fenced
// workspace steps) therefore never keeps a registration or a retirement out.
#pragma once

#include "base/context/context.h"
#include "base/sync/rwlock.h"

namespace kiv::clients::uiprocessor {

class ProcessorMutex {
 public:
  ProcessorMutex() = default;
  ProcessorMutex(const ProcessorMutex&) = delete;
  ProcessorMutex& operator=(const ProcessorMutex&) = delete;

  // A background context never ends, so the waiting holds always succeed.
  void lock() { (void)raw_.Lock(kiv::Context::Background()); }
  bool try_lock() { return raw_.TryLock(); }
  void unlock() { raw_.Unlock(); }
  void lock_shared() { (void)raw_.LockShared(kiv::Context::Background()); }
  bool try_lock_shared() { return raw_.TryLockShared(); }
  void unlock_shared() { raw_.UnlockShared(); }

 private:
  sync::RwLock raw_;
};

}  // namespace kiv::clients::uiprocessor
