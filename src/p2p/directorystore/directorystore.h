// The single-writer lock of one store file: an exclusive, non-waiting lock of byte 0 of the lock
// file beside it (the store's path plus ".lock"), held for a whole read-modify-write. The lock is
// an open-file-description lock (durable::LockFile), so a second AcquireLock of the same path is
// refused inside the same process as well as in another; it ends when released, when the holder
// closes it or when the holder dies. The lock file is never read, written or removed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/durable/lock_file.h"
#include "base/error/error.h"

namespace kiv::p2p::directorystore {

const Error& ErrEmptyPath();         // "directorystore: empty path"
const Error& ErrWriterLockHeld();    // "directorystore: writer lock held"

class Lock {
 public:
  explicit Lock(durable::LockFile file) : file_(std::move(file)) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { (void)Release(); }

  // Unlocks and closes the lock file, then runs the after-release hook once. A second call, or a
  // call on a lock already released, succeeds and does nothing; the handle is forgotten even
  // when unlocking or closing fails. Safe from several threads.
  Status Release();

  // A hook Release runs once, after the lock file is closed; its error is joined after the
  // close error. AcquireLock installs none.
  void SetAfterRelease(std::function<Status()> hook);

  bool held() const;

 private:
  mutable std::mutex mu_;
  std::optional<durable::LockFile> file_;
  std::function<Status()> after_release_;
};

// Release of a lock that may be null: null succeeds.
Status Release(Lock* lock);

// Creates the store's folder (and missing ancestors) with mode 0700 and the lock file with mode
// 0600 when missing, then takes the lock or fails at once with ErrWriterLockHeld.
Result<std::unique_ptr<Lock>> AcquireLock(const std::string& path);

}  // namespace kiv::p2p::directorystore
