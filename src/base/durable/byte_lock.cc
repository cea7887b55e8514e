#include "base/durable/byte_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/durable/sys.h"

namespace kiv::durable {

using internal::RetryEintr;
using internal::SysError;

Result<ByteLock> ByteLock::Open(const std::string& path, const LockOptions& options) {
  Result<UniqueFd> fd = internal::OpenLockFile(path, options);
  if (!fd) return Fail(fd.error());
  return ByteLock(path, std::move(*fd));
}

Result<bool> ByteLock::Try(short type) {
  if (!fd_.valid()) return Fail(SysError("lock", path_, EBADF));
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  lk.l_pid = 0;  // must be 0 for open-file-description locks
  if (RetryEintr([&] { return fcntl(fd_.get(), F_OFD_SETLK, &lk); }) != 0) {
    if (type != F_UNLCK && (errno == EAGAIN || errno == EACCES)) return false;
    return Fail(SysError(type == F_UNLCK ? "unlock" : "lock", path_, errno));
  }
  return true;
}

Status ByteLock::Wait(const Context& ctx, short type) {
  // A blocking F_OFD_SETLKW cannot be cancelled, so the wait tries at short intervals on the
  // context's clock and ends as soon as the context does.
  while (true) {
    if (Status s = ctx.Check(); !s) return s;
    Result<bool> taken = Try(type);
    if (!taken) return Fail(taken.error());
    if (*taken) return Ok();
    if (Status s = ctx.Sleep(kLockRetryInterval); !s) return s;
  }
}

Result<bool> ByteLock::TryExclusive() { return Try(F_WRLCK); }
Status ByteLock::LockExclusive(const Context& ctx) { return Wait(ctx, F_WRLCK); }
Status ByteLock::LockShared(const Context& ctx) { return Wait(ctx, F_RDLCK); }

Status ByteLock::Unlock() {
  Result<bool> done = Try(F_UNLCK);
  if (!done) return Fail(done.error());
  return Ok();
}

Status ByteLock::DowngradeShared(const Context& ctx) {
  if (Status s = Unlock(); !s) return s;
  return LockShared(ctx);
}

Status ByteLock::UpgradeExclusive(const Context& ctx) {
  if (Status s = Unlock(); !s) return s;
  return LockExclusive(ctx);
}

}  // namespace kiv::durable
