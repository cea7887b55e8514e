#include "base/durable/durable.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/durable/sys.h"

namespace kiv::durable {

using internal::RetryEintr;
using internal::SysError;

namespace {

std::atomic<internal::SyncObserver> sync_observer{nullptr};
std::atomic<internal::StepObserver> step_observer{nullptr};

void Observe(internal::SyncPoint point, std::string_view path) {
  if (internal::SyncObserver observer = sync_observer.load()) observer(point, path);
}

// fsync of a file (folder false) or a folder, with the test hook on both sides.
int SyncFd(int fd, bool folder, std::string_view path) {
  using internal::SyncPoint;
  Observe(folder ? SyncPoint::kBeforeFolderSync : SyncPoint::kBeforeFileSync, path);
  int rc = fsync(fd);
  int saved = errno;
  if (rc == 0) Observe(folder ? SyncPoint::kAfterFolderSync : SyncPoint::kAfterFileSync, path);
  errno = saved;
  return rc;
}

constexpr int kNameAttempts = 32;
// Temporary names keep at most this much of the target's name, so they stay within NAME_MAX.
constexpr size_t kMaxNameStem = 96;

struct SplitPath {
  std::string dir;   // "." for a bare name
  std::string base;
};

Result<SplitPath> Split(const std::string& path) {
  if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos) {
    return Fail(Error::Wrap("", ErrInvalidPath(), ": " + path));
  }
  size_t slash = path.rfind('/');
  SplitPath out;
  if (slash == std::string::npos) {
    out.dir = ".";
    out.base = path;
  } else {
    out.dir = slash == 0 ? "/" : path.substr(0, slash);
    out.base = path.substr(slash + 1);
  }
  if (out.base == "." || out.base == "..") return Fail(Error::Wrap("", ErrInvalidPath(), ": " + path));
  return out;
}

Result<std::string> RandomHex() {
  std::array<unsigned char, 8> raw{};
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("getrandom", "", errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string TempName(const std::string& base, std::string_view kind, const std::string& hex) {
  std::string out;
  out.reserve(1 + kMaxNameStem + 1 + kind.size() + 1 + hex.size());
  out.push_back('.');
  out.append(base, 0, kMaxNameStem);
  out.push_back('.');
  out.append(kind);
  out.push_back('-');
  out.append(hex);
  return out;
}

Result<UniqueFd> OpenDir(const std::string& dir) {
  int fd = RetryEintr([&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(SysError("open folder", dir, errno));
  return UniqueFd(fd);
}

Status SyncDir(const UniqueFd& dir, const std::string& name) {
  if (SyncFd(dir.get(), true, name) != 0) return Fail(SysError("fsync folder", name, errno));
  return Ok();
}

Status WriteAll(int fd, ByteView bytes, const std::string& name) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = RetryEintr([&] { return write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) return Fail(SysError("write", name, errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// A temporary file beside the target, removed on destruction unless Keep() was called.
class TempFile {
 public:
  TempFile(const UniqueFd& dir, std::string name) : dir_(dir.get()), name_(std::move(name)) {}
  TempFile(TempFile&& o) noexcept : dir_(o.dir_), name_(std::move(o.name_)), armed_(o.armed_) { o.armed_ = false; }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (armed_) unlinkat(dir_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void Keep() { armed_ = false; }

 private:
  int dir_;
  std::string name_;
  bool armed_ = true;
};

// Whether a write syncs its file and folder (durable) or only replaces the target atomically.
enum class Sync { kDurable, kReplaceOnly };

// Writes the new content to a fresh temporary file in dir, synced (unless kReplaceOnly) and
// closed, with the mode and owner set explicitly.
Result<TempFile> WriteTemp(const UniqueFd& dir, const SplitPath& target, const std::string& path,
                           ByteView bytes, const FileOptions& options, Sync sync = Sync::kDurable) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    Result<std::string> hex = RandomHex();
    if (!hex) return Fail(hex.error());
    std::string name = TempName(target.base, "tmp", *hex);
    // 0600 while it is being written; the final mode is set below, whatever the umask.
    int fd = RetryEintr([&] {
      return openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    });
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(SysError("create temporary file for", path, errno));
    }
    UniqueFd file(fd);
    TempFile temp(dir, std::move(name));
    if (Status s = WriteAll(file.get(), bytes, path); !s) return Fail(s.error());
    // Owner first: a change of owner may clear set-id bits of the mode.
    if (options.owner_uid || options.owner_gid) {
      uid_t uid = options.owner_uid ? *options.owner_uid : static_cast<uid_t>(-1);
      gid_t gid = options.owner_gid ? *options.owner_gid : static_cast<gid_t>(-1);
      if (fchown(file.get(), uid, gid) != 0) return Fail(SysError("set owner of", path, errno));
    }
    if (fchmod(file.get(), options.mode) != 0) return Fail(SysError("set mode of", path, errno));
    if (sync == Sync::kDurable && SyncFd(file.get(), false, path) != 0) return Fail(SysError("fsync", path, errno));
    if (close(file.Release()) != 0) return Fail(SysError("close", path, errno));
    return temp;
  }
  return Fail(SysError("create temporary file for", path, EEXIST));
}

Status Commit(const UniqueFd& dir, TempFile& temp, const SplitPath& target, const std::string& path,
              Sync sync = Sync::kDurable) {
  if (renameat(dir.get(), temp.name().c_str(), dir.get(), target.base.c_str()) != 0) {
    return Fail(SysError("rename into place", path, errno));
  }
  temp.Keep();
  if (sync == Sync::kReplaceOnly) return Ok();
  return SyncDir(dir, path);
}


// Keeps the current content of target as "<target>.previous". A second name for the target is
// made first and then renamed over the backup, so the target itself never moves until a new file
// replaces it. No target: nothing to keep.
Status KeepBackupIn(const UniqueFd& dir, const SplitPath& target, const std::string& path) {
  std::string backup = target.base + ".previous";
  // With no backup yet, the second name is the backup itself: one link, so a writer that ends
  // right after it leaves no other name of the target behind.
  if (linkat(dir.get(), target.base.c_str(), dir.get(), backup.c_str(), 0) == 0) return SyncDir(dir, path);
  if (errno == ENOENT) return Ok();
  if (errno != EEXIST) return Fail(SysError("link backup of", path, errno));
  for (int attempt = 0;; ++attempt) {
    if (attempt == kNameAttempts) return Fail(SysError("link backup of", path, EEXIST));
    Result<std::string> hex = RandomHex();
    if (!hex) return Fail(hex.error());
    std::string link_name = TempName(target.base, "lnk", *hex);
    if (linkat(dir.get(), target.base.c_str(), dir.get(), link_name.c_str(), 0) != 0) {
      if (errno == EEXIST) continue;
      if (errno == ENOENT) return Ok();
      return Fail(SysError("link backup of", path, errno));
    }
    TempFile link(dir, link_name);
    if (renameat(dir.get(), link_name.c_str(), dir.get(), backup.c_str()) != 0) {
      return Fail(SysError("rename backup of", path, errno));
    }
    // When the backup already was this same file (a write interrupted between its two renames),
    // the rename succeeds without removing link_name; the TempFile removes it.
    return SyncDir(dir, path);
  }
}
}  // namespace

void MarkStep(std::string_view step) {
  if (internal::StepObserver observer = step_observer.load()) observer(step);
}

namespace internal {

void SetSyncObserverForTest(SyncObserver observer) { sync_observer.store(observer); }
void SetStepObserverForTest(StepObserver observer) { step_observer.store(observer); }

Error SysError(std::string_view op, std::string_view path, int e) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(e);
  return Error::New(std::move(text)).WithPayload(OsError{e});
}

}  // namespace internal

std::optional<int> Errno(const Error& err) {
  if (const OsError* os = As<OsError>(err)) return os->code;
  return std::nullopt;
}

const Error& ErrTooLarge() {
  static const Error err = Error::New("file too large");
  return err;
}
const Error& ErrSymlink() {
  static const Error err = Error::New("symbolic link refused");
  return err;
}
const Error& ErrNotRegular() {
  static const Error err = Error::New("not a regular file");
  return err;
}
const Error& ErrInvalidPath() {
  static const Error err = Error::New("invalid file path");
  return err;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string BackupPath(const std::string& path) { return path + ".previous"; }

namespace {

// Writes bytes to a temporary file beside path and moves it over path; with keep_backup the old
// file becomes the backup after the temporary file is written and before it is moved in.
Status WriteAndCommit(const std::string& path, ByteView bytes, const FileOptions& options, bool keep_backup,
                      Sync sync = Sync::kDurable) {
  Result<SplitPath> target = Split(path);
  if (!target) return Fail(target.error());
  Result<UniqueFd> dir = OpenDir(target->dir);
  if (!dir) return Fail(dir.error());
  Result<TempFile> temp = WriteTemp(*dir, *target, path, bytes, options, sync);
  if (!temp) return Fail(temp.error());
  if (keep_backup) {
    if (Status s = KeepBackupIn(*dir, *target, path); !s) return Fail(s.error());
  }
  return Commit(*dir, *temp, *target, path, sync);
}

}  // namespace

Status WriteFileAtomicAt(const UniqueFd& dir, const std::string& name, ByteView bytes, const FileOptions& options,
                         const std::string& shown) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(Error::Wrap("", ErrInvalidPath(), ": " + shown));
  }
  const SplitPath target{".", name};
  Result<TempFile> temp = WriteTemp(dir, target, shown, bytes, options);
  if (!temp) return Fail(temp.error());
  return Commit(dir, *temp, target, shown);
}

Status WriteFileAtomic(const std::string& path, ByteView bytes, const FileOptions& options) {
  return WriteAndCommit(path, bytes, options, false);
}

Status WriteFileWithBackup(const std::string& path, ByteView bytes, const FileOptions& options) {
  return WriteAndCommit(path, bytes, options, true);
}

Status ReplaceFileUnsynced(const std::string& path, ByteView bytes, const FileOptions& options) {
  return WriteAndCommit(path, bytes, options, false, Sync::kReplaceOnly);
}


Status KeepBackup(const std::string& path) {
  Result<SplitPath> target = Split(path);
  if (!target) return Fail(target.error());
  Result<UniqueFd> dir = OpenDir(target->dir);
  if (!dir) return Fail(dir.error());
  return KeepBackupIn(*dir, *target, path);
}

namespace {

Error Report(SysErrorOf error_of, const std::string& what, int e) {
  return error_of != nullptr ? error_of(what, e) : SysError(what, "", e);
}

// The folder that holds path: "." for a bare name, "/" for a name at the top.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace {

// The close of a file whose write or sync may already have failed: both errors, joined.
Status CloseJoined(UniqueFd file, std::optional<Error> earlier, const std::string& path, SysErrorOf error_of) {
  std::optional<Error> close_error;
  if (close(file.Release()) != 0) close_error = Report(error_of, "close " + path, errno);
  if (earlier && close_error) return Fail(Error::Join({*earlier, *close_error}));
  if (earlier) return Fail(*earlier);
  if (close_error) return Fail(*close_error);
  return Ok();
}

}  // namespace

Status WriteSyncClose(UniqueFd file, ByteView bytes, const std::string& path, SysErrorOf error_of) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that makes no progress without an error would loop for ever: it is an I/O error.
      return CloseJoined(std::move(file), Report(error_of, "write " + path, n < 0 ? errno : EIO), path, error_of);
    }
    done += static_cast<size_t>(n);
  }
  return SyncClose(std::move(file), path, error_of);
}

Status SyncClose(UniqueFd file, const std::string& path, SysErrorOf error_of) {
  std::optional<Error> sync_error;
  if (SyncFd(file.get(), false, path) != 0) sync_error = Report(error_of, "fsync " + path, errno);
  return CloseJoined(std::move(file), std::move(sync_error), path, error_of);
}

Status SyncEntry(const std::string& path, bool folder, SysErrorOf error_of) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
  UniqueFd fd(RetryEintr([&] { return open(path.c_str(), flags); }));
  if (!fd.valid()) return Fail(Report(error_of, "open " + path, errno));
  if (SyncFd(fd.get(), folder, path) != 0) return Fail(Report(error_of, "fsync " + path, errno));
  return Ok();
}

Status RenameNoReplace(const std::string& from, const std::string& to, SysErrorOf error_of) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(Report(error_of, "rename " + from, errno));
  }
  return Ok();
}

Status PublishByLink(const std::string& temp, const std::string& path, std::string_view linked_step,
                     OnExisting existing, SysErrorOf error_of) {
  if (link(temp.c_str(), path.c_str()) != 0 && !(errno == EEXIST && existing == OnExisting::kKeep)) {
    const int e = errno;
    (void)unlink(temp.c_str());
    return Fail(Report(error_of, "link " + path, e));
  }
  MarkStep(linked_step);
  if (unlink(temp.c_str()) != 0) return Fail(Report(error_of, "unlink " + temp, errno));
  return SyncFolder(FolderOf(path), error_of);
}

Result<bool> EntryExists(const std::string& path, SysErrorOf error_of) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Report(error_of, "stat " + path, errno));
}

Status ReplaceWriteThrough(const std::string& from, const std::string& to, SysErrorOf error_of) {
  if (rename(from.c_str(), to.c_str()) != 0) return Fail(Report(error_of, "rename " + to, errno));
  if (Status s = SyncFolder(FolderOf(to), error_of); !s) {
    return Fail(Error::Wrap("", s.error()).WithPayload(TargetReplaced{}));
  }
  return Ok();
}

Status SyncFolder(const std::string& folder, SysErrorOf error_of) {
  Result<UniqueFd> fd = OpenNoFollow(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  if (SyncFd(fd->get(), true, folder) != 0) return Fail(Report(error_of, "fsync " + folder, errno));
  return Ok();
}

Result<Bytes> ReadOpenedBounded(const UniqueFd& file, const std::string& path, size_t max_bytes,
                                struct stat* opened) {
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (opened != nullptr) *opened = st;
  if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap("", ErrNotRegular(), ": " + path));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Fail(Error::Wrap("", ErrTooLarge(), ": " + path));

  // The size is only a hint: the file may grow while it is read, so the bound is checked on
  // what is actually read.
  // One byte past the bound is read to tell "exactly max_bytes" from "more".
  const size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  Bytes out(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (used > max_bytes) return Fail(Error::Wrap("", ErrTooLarge(), ": " + path));
      out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 4096)));
    }
    ssize_t n = RetryEintr([&] { return read(file.get(), out.data() + used, out.size() - used); });
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > max_bytes) return Fail(Error::Wrap("", ErrTooLarge(), ": " + path));
  out.resize(used);
  return out;
}

Result<Bytes> ReadFileBounded(const std::string& path, size_t max_bytes, Links links) {
  // O_NONBLOCK so that a pipe in the file's place cannot stall the open; it is refused below.
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  UniqueFd file;
  if (links == Links::kRefuse) {
    Result<UniqueFd> fd = OpenNoFollow(AT_FDCWD, path, flags);
    if (!fd) return Fail(fd.error());
    file = std::move(*fd);
  } else {
    int fd = RetryEintr([&] { return open(path.c_str(), flags | O_CLOEXEC); });
    if (fd < 0) return Fail(SysError("open", path, errno));
    file.Reset(fd);
  }
  return ReadOpenedBounded(file, path, max_bytes);
}

Result<Bytes> ReadFileBoundedAt(int dirfd, const std::string& name, size_t max_bytes, const std::string& shown) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(Error::Wrap("", ErrInvalidPath(), ": " + shown));
  }
  Result<UniqueFd> fd = OpenNoFollow(dirfd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  return ReadOpenedBounded(*fd, shown, max_bytes);
}

}  // namespace kiv::durable
