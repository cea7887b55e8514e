// Lock files: one writer at a time for a durable file (or any resource that names a lock file).
//
// The lock is an open-file-description lock (F_OFD_SETLK) on byte 0 of the lock file. Unlike a
// classic fcntl lock it belongs to the open file, not the process, so a second LockFile on the
// same path is refused even inside the same process, and the lock ends when the holder closes it
// or dies. The lock file is never removed (removing it would let two holders lock two different
// files of the same name). A lock is taken only while the name still reaches the locked file: one
// renamed or removed between the open and the lock is let go and the name opened again, so two
// holders of one name always hold the same file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"

namespace kiv::durable {

namespace internal {
// Test hook: called in TryLock between the open of the lock file and the lock, with its path, so a
// test can move the file in that window. Null (the default) disables it.
using LockOpenedObserver = void (*)(const std::string& lock_path);
void SetLockOpenedObserverForTest(LockOpenedObserver observer);
}  // namespace internal

// "lock file held elsewhere": TryLock found the lock taken.
const Error& ErrLocked();

// How often Lock tries again while the lock is held elsewhere.
inline constexpr Duration kLockRetryInterval = std::chrono::milliseconds(10);

struct LockOptions {
  // Mode (and owner, when given) of a lock file this call creates, set explicitly; an existing
  // lock file is left as it is.
  mode_t mode = 0600;
  std::optional<uid_t> owner_uid;
  std::optional<gid_t> owner_gid;
};

namespace internal {
// Opens the lock file read-write, its last component never followed, creating it with the
// options' mode and owner when it does not exist.
Result<UniqueFd> OpenLockFile(const std::string& path, const LockOptions& options);
}  // namespace internal

class LockFile {
 public:
  // The default lock file of a target: the target's path plus ".lock".
  static std::string PathFor(const std::string& target) { return target + ".lock"; }

  // Takes the lock or fails at once: ErrLocked when it is held, a system error otherwise.
  static Result<LockFile> TryLock(const std::string& lock_path, const LockOptions& options = {});
  // Takes the lock, waiting while it is held until ctx ends (then the context's error).
  static Result<LockFile> Lock(const Context& ctx, const std::string& lock_path, const LockOptions& options = {});

  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) noexcept = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() = default;  // closing the descriptor releases the lock

  const std::string& path() const { return path_; }
  bool held() const { return fd_.valid(); }
  // The open lock file, for checks of the object that is locked (-1 once unlocked).
  int fd() const { return fd_.get(); }
  void Unlock() { fd_.Reset(); }

 private:
  LockFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

}  // namespace kiv::durable
