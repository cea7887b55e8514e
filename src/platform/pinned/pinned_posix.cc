#include "platform/pinned/pinned.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

PinnedInfo InfoOf(const struct stat& st) {
  PinnedInfo info;
  info.directory = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  info.links = st.st_nlink;
  info.size = static_cast<uint64_t>(st.st_size);
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

// The errno behind a durable-layer error, as a platform error with its Windows number.
Error FromDurable(std::string_view what, const Error& err) {
  if (std::optional<int> e = durable::Errno(err)) return ErrnoError(what, *e);
  if (Is(err, durable::ErrSymlink())) return ErrnoError(what, ELOOP);
  return err;
}

}  // namespace

const Error& ErrPinnedObjectChanged() {
  static const Error e = Error::New("pinned object changed");
  return e;
}

bool IsNotFoundError(const Error& err) {
  uint32_t code = WinErrorOf(err);
  return code == kErrorFileNotFound || code == 3 || durable::IsNotFound(err);
}

Result<PinnedHandle> PinnedHandle::OpenIn(int dirfd, const std::string& name, const std::string& path,
                                          bool directory, Access access) {
  int flags = directory ? (O_RDONLY | O_DIRECTORY) : (access == Access::kReadWrite ? O_RDWR : O_RDONLY);
  flags |= O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(dirfd, name, flags);
  if (!fd) return Fail(FromDurable("open " + path, fd.error()));
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return Fail(ErrnoError("fstat " + path, errno));
  PinnedHandle h;
  h.path_ = path;
  h.fd_ = std::move(*fd);
  h.opened_ = InfoOf(st);
  return h;
}

Result<PinnedHandle> PinnedHandle::Open(const std::string& path, bool directory, Access access) {
  if (path.empty() || path[0] != '/') return Fail(ErrnoError("pin " + path, EINVAL));
  return OpenIn(AT_FDCWD, path, path, directory, access);
}

Result<PinnedHandle> PinnedHandle::OpenAt(const PinnedHandle& folder, const std::string& name, bool directory,
                                          Access access) {
  const std::string path = (folder.path_ == "/" ? "" : folder.path_) + "/" + name;
  if (!folder.valid() || !folder.opened_.directory || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return Fail(ErrnoError("pin " + path, EINVAL));
  }
  return OpenIn(folder.fd(), name, path, directory, access);
}

Result<PinnedInfo> PinnedHandle::Info() const {
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return Fail(ErrnoError("fstat " + path_, errno));
  return InfoOf(st);
}

Result<std::string> PinnedHandle::FinalPath() const {
  std::string link = "/proc/self/fd/" + std::to_string(fd_.get());
  std::vector<char> buf(4097);
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(ErrnoError("readlink " + link, errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(ErrnoError("readlink " + link, ENAMETOOLONG));
  return std::string(buf.data(), static_cast<size_t>(n));
}

Status PinnedHandle::Recheck() const {
  if (!fd_.valid()) return Fail(ErrPinnedObjectChanged());
  Result<PinnedInfo> now = Info();
  if (!now) return Fail(now.error());
  if (!SameObject(*now, opened_)) return Fail(ErrPinnedObjectChanged());
  int flags = (opened_.directory ? O_DIRECTORY : 0) | O_PATH | O_NOFOLLOW;
  Result<durable::UniqueFd> again = durable::OpenNoFollow(AT_FDCWD, path_, flags);
  if (!again) return Fail(Error::Join({ErrPinnedObjectChanged(), FromDurable("open " + path_, again.error())}));
  struct stat st {};
  if (fstat(again->get(), &st) != 0) return Fail(ErrnoError("fstat " + path_, errno));
  if (st.st_dev != opened_.device || st.st_ino != opened_.inode) return Fail(ErrPinnedObjectChanged());
  return Ok();
}

Result<Bytes> PinnedHandle::ReadPrefix(size_t limit) const {
  Bytes out;
  size_t chunk = 65536;
  off_t offset = 0;
  while (out.size() < limit) {
    size_t want = std::min(chunk, limit - out.size());
    size_t at = out.size();
    out.resize(at + want);
    ssize_t n;
    do {
      n = pread(fd_.get(), out.data() + at, want, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(ErrnoError("read " + path_, errno));
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
    offset += n;
  }
  return out;
}

Status PinnedHandle::LockByte0(bool exclusive) const {
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd_.get(), F_OFD_SETLK, &fl) != 0) {
    if (errno == EAGAIN || errno == EACCES) return Fail(WinError("lock " + path_, kErrorLockViolation));
    return Fail(ErrnoError("lock " + path_, errno));
  }
  return Ok();
}

Status PinnedHandle::CloseChecked() {
  int fd = fd_.Release();
  if (fd >= 0 && ::close(fd) != 0) return Fail(ErrnoError("close " + path_, errno));
  return Ok();
}

Status PinnedHandle::UnlockByte0() const {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd_.get(), F_OFD_SETLK, &fl) != 0) return Fail(ErrnoError("unlock " + path_, errno));
  return Ok();
}

std::string CleanPath(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else if (!absolute) {
          parts.push_back(part);
        }
        continue;
      }
      parts.push_back(part);
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace kiv::platform
