#include "platform/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

EntryInfo InfoOf(const struct stat& st) {
  EntryInfo info;
  if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::kFolder;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::kFile;
  }
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.owner = st.st_uid;
  info.executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  info.shared_writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return info;
}

DIR* Stream(void* stream) { return static_cast<DIR*>(stream); }

}  // namespace

Result<EntryInfo> EntryOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  return InfoOf(st);
}

Result<EntryInfo> EntryAt(int folder, const std::string& name, std::string_view what) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("stat " + std::string(what), errno));
  }
  return InfoOf(st);
}

Result<EntryInfo> EntryOfOpen(int fd, std::string_view what) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + std::string(what), errno));
  return InfoOf(st);
}

Result<EntryInfo> EntryOfTarget(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  return InfoOf(st);
}

Result<std::string> ResolvedPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Fail(ErrnoError("realpath " + path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<bool> Exists(const std::string& path) {
  if (access(path.c_str(), F_OK) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(ErrnoError("access " + path, errno));
}

Result<durable::UniqueFd> OpenFolderAt(int folder, const std::string& name, std::string_view what) {
  int fd = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + std::string(what), errno));
  return durable::UniqueFd(fd);
}

Result<FolderReader> FolderReader::Open(const std::string& path, durable::Links links) {
  if (links == durable::Links::kFollow) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return Fail(ErrnoError("opendir " + path, errno));
    return FolderReader(d);
  }
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  DIR* d = fdopendir(fd->get());
  if (d == nullptr) return Fail(ErrnoError("opendir " + path, errno));
  fd->Release();  // the stream owns it now
  return FolderReader(d);
}

Result<FolderReader> FolderReader::OpenAt(int folder, std::string_view what) {
  // A descriptor of its own: the stream closes it, and reading moves only its position.
  int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + std::string(what), errno));
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    close(fd);
    return Fail(ErrnoError("opendir " + std::string(what), e));
  }
  return FolderReader(d);
}

FolderReader::~FolderReader() {
  if (stream_ != nullptr) closedir(Stream(stream_));
}

std::optional<std::string> FolderReader::Next() {
  while (dirent* e = readdir(Stream(stream_))) {
    std::string name = e->d_name;
    if (name != "." && name != "..") return name;
  }
  return std::nullopt;
}

Result<size_t> ReadAt(int fd, uint64_t offset, std::span<std::byte> buffer, std::string_view what) {
  for (;;) {
    ssize_t n = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read " + std::string(what), errno));
    return static_cast<size_t>(n);
  }
}

Status SetMode(const std::string& path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0) return Fail(ErrnoError("chmod " + path, errno));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Fail(ErrnoError("delete " + path, errno));
  return Ok();
}

Status RemoveFileIfPresent(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("delete " + path, errno));
  return Ok();
}

Status RemoveFolder(const std::string& path) {
  if (rmdir(path.c_str()) != 0) return Fail(ErrnoError("rmdir " + path, errno));
  return Ok();
}

Status RemoveIfStill(const std::string& path, bool folder, const PinnedInfo& pinned) {
  std::string parent = path.substr(0, path.find_last_of('/'));
  std::string name = path.substr(path.find_last_of('/') + 1);
  Result<durable::UniqueFd> dir =
      durable::OpenNoFollow(AT_FDCWD, parent.empty() ? "/" : parent, O_RDONLY | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  Result<EntryInfo> now = EntryAt(dir->get(), name, path);
  if (!now) return Fail(now.error());
  if (!SameObject(*now, pinned)) return Fail(ErrPinnedObjectChanged());
  if (unlinkat(dir->get(), name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    return Fail(ErrnoError("delete " + path, errno));
  }
  return Ok();
}

}  // namespace kiv::platform
