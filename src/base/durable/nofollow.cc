// Opening without following symbolic links anywhere in the path.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "base/durable/durable.h"
#include "base/durable/sys.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every Linux architecture
#endif

#ifndef RESOLVE_NO_SYMLINKS
#define RESOLVE_NO_SYMLINKS 0x04
struct open_how {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
#endif

namespace kiv::durable {

using internal::RetryEintr;
using internal::SysError;

namespace {

Error SymlinkAt(const std::string& path) { return Error::Wrap("", ErrSymlink(), ": " + path).WithPayload(OsError{ELOOP}); }

// After ELOOP or ENOTDIR from an O_NOFOLLOW open, tells a symbolic link from other causes.
bool IsSymlinkAt(int dirfd, const std::string& name) {
  struct stat st {};
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

namespace internal {

Result<UniqueFd> OpenNoFollowByWalking(int dirfd, const std::string& path, int flags, mode_t mode) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Fail(Error::Wrap("", ErrInvalidPath(), ": " + path));
  }
  std::vector<std::string> parts;
  for (size_t pos = 0; pos <= path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  // A trailing slash names a folder, as it does for open().
  if (path.back() == '/') flags |= O_DIRECTORY;
  if (parts.empty()) parts.push_back(".");  // "/" itself

  UniqueFd current;
  int at = dirfd;
  if (path.front() == '/') {
    int fd = RetryEintr([] { return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return Fail(SysError("open", "/", errno));
    current.Reset(fd);
    at = current.get();
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = RetryEintr([&] {
      return openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0) {
      int e = errno;
      if ((e == ELOOP || e == ENOTDIR) && IsSymlinkAt(at, parts[i])) return Fail(SymlinkAt(path));
      return Fail(SysError("open", path, e));
    }
    current.Reset(fd);
    at = current.get();
  }
  const std::string& last = parts.back();
  int fd = RetryEintr([&] { return openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) {
    int e = errno;
    if ((e == ELOOP || e == ENOTDIR || e == EMLINK) && IsSymlinkAt(at, last)) return Fail(SymlinkAt(path));
    return Fail(SysError("open", path, e));
  }
  UniqueFd out(fd);
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing; refuse it unless the caller
  // asked for exactly that (as openat2 does).
  if ((flags & O_PATH) != 0 && (flags & O_NOFOLLOW) == 0) {
    struct stat st {};
    if (fstat(out.get(), &st) != 0) return Fail(SysError("stat", path, errno));
    if (S_ISLNK(st.st_mode)) return Fail(SymlinkAt(path));
  }
  return out;
}

}  // namespace internal

Result<UniqueFd> OpenNoFollow(int dirfd, const std::string& path, int flags, mode_t mode) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Fail(Error::Wrap("", ErrInvalidPath(), ": " + path));
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags | O_CLOEXEC));
  // openat2 refuses a mode without O_CREAT or O_TMPFILE.
  how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  int e = errno;
  if (e == ENOSYS) return internal::OpenNoFollowByWalking(dirfd, path, flags, mode);
  if (e == ELOOP) return Fail(SymlinkAt(path));
  return Fail(SysError("open", path, e));
}

}  // namespace kiv::durable
