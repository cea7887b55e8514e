#include "base/durable/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/durable/sys.h"

namespace kiv::durable {

using internal::RetryEintr;
using internal::SysError;

namespace internal {

Result<UniqueFd> OpenLockFile(const std::string& path, const LockOptions& options) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = RetryEintr([&] { return open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600); });
    if (fd >= 0) {
      UniqueFd file(fd);
      if (options.owner_uid || options.owner_gid) {
        uid_t uid = options.owner_uid ? *options.owner_uid : static_cast<uid_t>(-1);
        gid_t gid = options.owner_gid ? *options.owner_gid : static_cast<gid_t>(-1);
        if (fchown(file.get(), uid, gid) != 0) return Fail(SysError("set owner of", path, errno));
      }
      if (fchmod(file.get(), options.mode) != 0) return Fail(SysError("set mode of", path, errno));
      return file;
    }
    if (errno != EEXIST) return Fail(SysError("create lock file", path, errno));
    fd = RetryEintr([&] { return open(path.c_str(), kFlags); });
    if (fd >= 0) return UniqueFd(fd);
    // Removed between the two opens: create it again.
    if (errno != ENOENT) return Fail(SysError("open lock file", path, errno));
  }
  return Fail(SysError("open lock file", path, ENOENT));
}

}  // namespace internal

namespace {

using internal::OpenLockFile;

std::atomic<internal::LockOpenedObserver> lock_opened_observer{nullptr};

// Whether the name still reaches the file open at fd, its last component not followed.
Result<bool> NameReachesOpenFile(const std::string& path, int fd) {
  struct stat held {};
  if (fstat(fd, &held) != 0) return Fail(SysError("stat lock file", path, errno));
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return Fail(SysError("stat lock file", path, errno));
  }
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace

namespace internal {
void SetLockOpenedObserverForTest(LockOpenedObserver observer) { lock_opened_observer.store(observer); }
}  // namespace internal

const Error& ErrLocked() {
  static const Error err = Error::New("lock file held elsewhere");
  return err;
}

Result<LockFile> LockFile::TryLock(const std::string& lock_path, const LockOptions& options) {
  // A file renamed or removed between the open and the lock is no longer the lock of this name:
  // a later locker would lock the file now named so. The lock counts only while the name still
  // reaches the locked file; otherwise it is dropped and the name opened anew.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Result<UniqueFd> fd = OpenLockFile(lock_path, options);
    if (!fd) return Fail(fd.error());
    if (internal::LockOpenedObserver observer = lock_opened_observer.load()) observer(lock_path);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 1;
    lk.l_pid = 0;  // must be 0 for open-file-description locks
    if (RetryEintr([&] { return fcntl(fd->get(), F_OFD_SETLK, &lk); }) != 0) {
      if (errno == EAGAIN || errno == EACCES) return Fail(Error::Wrap("", ErrLocked(), ": " + lock_path));
      return Fail(SysError("lock", lock_path, errno));
    }
    Result<bool> same = NameReachesOpenFile(lock_path, fd->get());
    if (!same) return Fail(same.error());
    if (*same) return LockFile(lock_path, std::move(*fd));
  }
  return Fail(SysError("lock", lock_path, ESTALE));
}

Result<LockFile> LockFile::Lock(const Context& ctx, const std::string& lock_path, const LockOptions& options) {
  // A blocking F_OFD_SETLKW wait cannot be cancelled (only a signal interrupts it), so the wait is
  // a try at short intervals on the context's clock, ending as soon as the context does.
  while (true) {
    if (Status s = ctx.Check(); !s) return Fail(s.error());
    Result<LockFile> lock = TryLock(lock_path, options);
    if (lock || !Is(lock.error(), ErrLocked())) return lock;
    if (Status s = ctx.Sleep(kLockRetryInterval); !s) return Fail(s.error());
  }
}

}  // namespace kiv::durable
