// The runtime lease: at most one process serves from a link state directory. The lease is an
// open, exclusively locked handle of "runtime.lock" in that directory; a second taker, in another
// process or this one, is refused at once. Within its process the lease also admits one
// activation operation at a time (`Enter`) and tells whether it still holds for the state files
// in use (`Held`).
//
// Callers take the lease once at start-up and release it when serving or the command ends. Before
// each activation operation they check `Held` for the store they are about to use,
// then call `Enter`, and run its release function when the operation ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/durable/lock_file.h"
#include "base/error/error.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store.h"
#include "platform/files/files.h"

namespace kiv::p2p::hostactivation {

class RuntimeLease {
 public:
  // Whether the lease still holds for the state files of `store`: not released, the store's
  // backend names its state directory, that directory is the one the lease was taken in, and its
  // "runtime.lock" is still the file the lease holds. Every doubt is false.
  bool Held(const Store* store) const;
  // Admits one activation operation: ErrRuntimeLockHeld while another one has not yet run its
  // release function. The release function may be kept beyond the caller's return, even beyond
  // the lease, and run from any thread; it releases once. Enter does not look at whether the
  // lease was released (callers check Held first).
  Result<ReleaseFunc> Enter();
  // Ends the lease for good, closing the handle once; it does not wait for a running operation.
  void Release();

  // Use AcquireRuntimeLock.
  RuntimeLease(durable::LockFile file, platform::EntryInfo directory, platform::EntryInfo lock);

 private:
  // Set while an operation is entered; shared with the release functions Enter gave out.
  const std::shared_ptr<std::atomic<bool>> operation_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mu_;
  std::optional<durable::LockFile> file_;  // guarded by mu_
  const platform::EntryInfo directory_;    // the state directory when the lease was taken
  const platform::EntryInfo lock_;         // "runtime.lock" as the handle holds it
  bool released_ = false;                  // guarded by mu_
};

// Takes the lease of the backend's state directory; the backend must also be a
// RuntimeDirectoryBackend. Failures: ErrActivationStateConflict for a missing backend, one that
// names no directory, and a directory that is missing, not a directory, a symbolic link or
// replaced while the lease was taken; ErrRuntimeLockHeld at once when another handle holds
// "runtime.lock"; RuntimeStateDir's error and the protected-file checks' errors on "runtime.lock",
// unchanged.
Result<std::shared_ptr<RuntimeLease>> AcquireRuntimeLock(const std::shared_ptr<Backend>& backend);

}  // namespace kiv::p2p::hostactivation
