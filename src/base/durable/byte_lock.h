// A lock on byte 0 of a lock file that stays open, taken shared or exclusive and changed between
// the two on the same open file description (F_OFD_SETLK), so two opens of one file in the same
// process exclude each other as two processes do. Changing the kind is not atomic: the lock is
// dropped, then taken again. The lock ends when the file is closed or its holder dies.
#pragma once

#include <string>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/durable/lock_file.h"
#include "base/error/error.h"

namespace kiv::durable {

class ByteLock {
 public:
  // Opens the lock file read-write, creating it (with the options' mode and owner) when missing.
  static Result<ByteLock> Open(const std::string& path, const LockOptions& options = {});

  ByteLock() = default;
  ByteLock(ByteLock&&) noexcept = default;
  ByteLock& operator=(ByteLock&&) noexcept = default;
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;
  ~ByteLock() = default;  // closing the file releases the lock

  // The exclusive lock at once: true when taken, false when held elsewhere, else the error.
  Result<bool> TryExclusive();
  // Waits while the lock is held elsewhere in a conflicting way, trying again every
  // kLockRetryInterval on the context's clock; the context's error when it ends first.
  Status LockExclusive(const Context& ctx);
  Status LockShared(const Context& ctx);
  Status Unlock();
  // Unlock, then take the other kind, waiting as above.
  Status DowngradeShared(const Context& ctx);
  Status UpgradeExclusive(const Context& ctx);
  // Closes the file (and so drops any lock it holds).
  void Close() { fd_.Reset(); }

  bool open() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

 private:
  ByteLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  Result<bool> Try(short type);
  Status Wait(const Context& ctx, short type);
  std::string path_;
  UniqueFd fd_;
};

}  // namespace kiv::durable
