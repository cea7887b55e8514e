#include "clients/vault/privatefile/privatefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "platform/privatestorage/privatestorage.h"
#include "platform/winerror/winerror.h"

namespace kiv::clients::vault::privatefile {

namespace {

using platform::PrivateKind;

constexpr std::string_view kTempPrefix = ".kiv-vault-";
constexpr int kTempAttempts = 100;

bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// A lookup without following links: the stat, nullopt when the name does not exist, or the errno.
struct Lookup {
  bool exists = false;
  int error = 0;
  struct stat st {};
};
Lookup LookUp(const std::string& path) {
  Lookup out;
  if (lstat(path.c_str(), &out.st) == 0) {
    out.exists = true;
  } else {
    out.error = errno == ENOENT ? 0 : errno;
  }
  return out;
}

Error FromPlatform(const Error& err) { return StorageError(err.Text(), err).Because(err); }

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[(c >> 4) & 0xF];
      out += hex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

Status RemoveAndSync(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(StorageError("delete storage file"));
  if (Status s = durable::SyncFolder(FolderOf(path)); !s) return Fail(StorageError("sync storage folder", s.error()));
  return Ok();
}

// Moves from onto an absent to (MoveFileExW with MOVEFILE_WRITE_THROUGH and no
// MOVEFILE_REPLACE_EXISTING): never over an existing name, then the folder synced.
Status MoveNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(platform::ErrnoError("move storage file", errno));
  }
  return durable::SyncFolder(FolderOf(to));
}

}  // namespace

namespace detail {
namespace {
std::atomic<CommitStepObserver> commit_step_observer{nullptr};
std::atomic<TempRandomSource> temp_random{nullptr};
}  // namespace
void SetTempRandomForTest(TempRandomSource source) { temp_random.store(source); }
void SetCommitStepObserverForTest(CommitStepObserver observer) { commit_step_observer.store(observer); }
void ObserveCommitStep(std::string_view step) {
  if (CommitStepObserver observer = commit_step_observer.load()) observer(step);
}
}  // namespace detail

const Error& ErrStorageFailure() {
  static const Error err = Error::New("vault storage failure");
  return err;
}
const Error& ErrOpenOrRecovery() {
  static const Error err = Error::New("vault already open or recovery required");
  return err;
}
const Error& ErrNotFound() {
  static const Error err = Error::New("file does not exist");
  return err;
}

Error StorageError(std::string_view operation) {
  return Error::Wrap("", ErrStorageFailure(), std::string(": ") + std::string(operation));
}
Error StorageError(std::string_view operation, const Error& cause) {
  return Error::Wrap("", ErrStorageFailure(),
                     std::string(": ") + std::string(operation) + " (" + cause.Text() + ")")
      .Because(cause);
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ---- Private storage ------------------------------------------------------------------------------

Status VerifyPrivateVaultDir(const std::string& path) {
  if (Status s = platform::CheckPrivatePath(path, PrivateKind::kFolder); !s) return Fail(FromPlatform(s.error()));
  return Ok();
}

Status VerifyPrivateVaultFile(const std::string& path) {
  if (Status s = platform::CheckPrivatePath(path, PrivateKind::kFile); !s) return Fail(FromPlatform(s.error()));
  return Ok();
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names an open file may have: one, or, while a writer keeps its backup, exactly two when
// the second is path's own ".previous" in the same folder (and path still names the file), so a
// reader without the lease sees the old content until the replace and the new one after it.
unsigned AccountedLinks(int fd, const std::string& path) {
  struct stat open {};
  if (fstat(fd, &open) != 0 || open.st_nlink != 2) return 1;
  Lookup self = LookUp(path);
  Lookup backup = LookUp(durable::BackupPath(path));
  if (!self.exists || !backup.exists || !SameFile(open, self.st) || !SameFile(open, backup.st)) return 1;
  return 2;
}

// Whether the open file's link count no longer is the one its names were found to explain, or
// path names another file by now: a writer that replaced the file between the checks took its
// count up and back down again (1, 2, 1), so the count alone can look unchanged.
bool LinksMoved(int fd, unsigned links, const std::string& path) {
  struct stat open {};
  if (fstat(fd, &open) != 0) return false;
  if (open.st_nlink != links) return true;
  Lookup self = LookUp(path);
  return !self.exists || !SameFile(open, self.st);
}

// A writer that replaces the file names the old content as the backup, renames the new file over
// the path and removes the backup, so the old file's link count goes 1, 2, 1, 0 while a reader
// holds it. The count and the names are read at different moments: a reader whose checks met one
// of those steps in between opens the path afresh and checks again, only while the count or the
// path's file moves, so a second name no writer explains fails at once. One replace can cost a
// read two fresh opens (its backup name coming, then the old file going), and a writer that keeps
// saving can finish several replaces during one read: a read allows for kReplacesMet of them.
constexpr int kReplacesMet = 4;
constexpr int kReadOpenAttempts = 2 * kReplacesMet + 1;

}  // namespace

Result<durable::UniqueFd> OpenVaultRead(const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    Result<durable::UniqueFd> fd = platform::OpenPrivateObject(path);
    if (!fd) return Fail(FromPlatform(fd.error()));
    unsigned links = AccountedLinks(fd->get(), path);
    Status s = platform::CheckPrivateObject(fd->get(), PrivateKind::kFile, links);
    if (s) return fd;
    if (attempt == kReadOpenAttempts || !LinksMoved(fd->get(), links, path)) return Fail(FromPlatform(s.error()));
  }
}

Result<durable::LockFile> OpenVaultLock(const std::string& lock_path) {
  Result<durable::LockFile> lock = platform::LockPrivateFile(lock_path);
  if (!lock) {
    if (Is(lock.error(), platform::ErrPrivateLockHeld())) return Fail(ErrOpenOrRecovery());
    return Fail(ErrStorageFailure().Because(lock.error()));
  }
  return lock;
}

Status PreparePrivateDirectory(const std::string& path) {
  auto wrap = [&](const Error& err) {
    return Error::Wrap("prepare private directory " + Quote(path) + ": ", err);
  };
  if (!Absolute(path)) return Fail(wrap(StorageError("path is not absolute")));
  Lookup self = LookUp(path);
  if (self.exists) {
    if (Status s = VerifyPrivateVaultDir(path); !s) return Fail(wrap(s.error()));
    return Ok();
  }
  if (self.error != 0) return Fail(wrap(StorageError("inspect directory", platform::ErrnoError("lstat", self.error))));
  // Walk up to the nearest existing ancestor, collecting the missing ones.
  std::vector<std::string> missing;
  std::string ancestor = FolderOf(path);
  while (true) {
    Lookup up = LookUp(ancestor);
    if (up.exists) break;
    if (up.error != 0) {
      return Fail(wrap(StorageError("inspect parent directory", platform::ErrnoError("lstat", up.error))));
    }
    std::string parent = FolderOf(ancestor);
    if (parent == ancestor) return Fail(wrap(StorageError("no existing parent directory")));
    missing.push_back(ancestor);
    ancestor = parent;
  }
  if (Status s = platform::CheckRealFolder(ancestor); !s) {
    return Fail(wrap(Error::Wrap("parent " + Quote(ancestor) + ": ", FromPlatform(s.error()))));
  }
  bool private_above = platform::CheckPrivatePath(ancestor, PrivateKind::kFolder).has_value();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (private_above) {
      if (Status s = platform::CreatePrivateFolder(*it); !s) {
        return Fail(wrap(Error::Wrap("parent " + Quote(*it) + ": ", FromPlatform(s.error()))));
      }
    } else {
      if (Status s = platform::CreatePlainFolder(*it); !s) return Fail(wrap(FromPlatform(s.error())));
      if (Status s = platform::CheckRealFolder(*it); !s) return Fail(wrap(FromPlatform(s.error())));
    }
  }
  if (Status s = platform::CreatePrivateFolder(path); !s) return Fail(wrap(FromPlatform(s.error())));
  return Ok();
}

std::string VaultTempName(ByteView random16) {
  return std::string(kTempPrefix) + encoding::HexEncode(random16);
}

Result<VaultTemp> CreateVaultTemp(const std::string& folder) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    Bytes random(16);
    if (detail::TempRandomSource source = detail::temp_random.load()) {
      source(random);
    } else {
      crypto::RandomFill(random);
    }
    std::string path = folder == "/" ? "/" + VaultTempName(random) : folder + "/" + VaultTempName(random);
    Result<durable::UniqueFd> fd = platform::CreatePrivateFile(path);
    if (fd) return VaultTemp{std::move(path), std::move(*fd)};
    if (platform::IsWinError(fd.error(), platform::kErrorAlreadyExists)) continue;
    return Fail(FromPlatform(fd.error()));
  }
  return Fail(ErrStorageFailure());
}

Status CheckVaultRecovery(const std::string& path) {
  Lookup backup = LookUp(durable::BackupPath(path));
  if (!backup.exists && backup.error == 0) return Ok();
  return Fail(ErrOpenOrRecovery());
}

Status CommitVaultTemp(const std::string& temp_path, const std::string& target_path) {
  if (!VerifyPrivateVaultFile(temp_path)) return Fail(ErrStorageFailure());
  Lookup target = LookUp(target_path);
  if (!target.exists) {
    if (target.error != 0) return Fail(ErrStorageFailure());
    if (Status s = MoveNoReplace(temp_path, target_path); !s) return s;
    detail::ObserveCommitStep("moved");
    return VerifyPrivateVaultFile(target_path);
  }
  if (!VerifyPrivateVaultFile(target_path)) return Fail(ErrStorageFailure());
  if (!CheckVaultRecovery(target_path)) return Fail(ErrOpenOrRecovery());
  // ReplaceFileW with a backup: the old content is kept under the backup name (a second name of
  // the target, so the target never goes missing), then the new file is renamed over the target.
  if (Status s = durable::KeepBackup(target_path); !s) return Fail(ErrStorageFailure().Because(s.error()));
  detail::ObserveCommitStep("backup-kept");
  if (Status s = durable::ReplaceWriteThrough(temp_path, target_path); !s) return s;
  detail::ObserveCommitStep("replaced");
  // The backup stays when the new target does not verify, so the next open resolves it.
  if (!VerifyPrivateVaultFile(target_path) || !RemoveBackup(target_path)) return Fail(ErrStorageFailure());
  detail::ObserveCommitStep("backup-removed");
  return VerifyPrivateVaultFile(target_path);
}

// ---- Interrupted commits ----------------------------------------------------------------------------

Result<bool> BackupPending(const std::string& path) {
  std::string backup_path = durable::BackupPath(path);
  Lookup backup = LookUp(backup_path);
  if (!backup.exists) {
    if (backup.error != 0) return Fail(ErrOpenOrRecovery());
    return false;
  }
  Lookup target = LookUp(path);
  if (!target.exists) return Fail(ErrOpenOrRecovery());
  if (S_ISREG(target.st.st_mode) && S_ISREG(backup.st.st_mode) && target.st.st_dev == backup.st.st_dev &&
      target.st.st_ino == backup.st.st_ino) {
    // The writer ended after naming the old content as the backup and before the replace: the
    // backup is the target itself under a second name.
    if (Status s = RemoveBackup(path); !s) return Fail(s.error());
    return false;
  }
  return true;
}

Status RemoveBackup(const std::string& path) { return RemoveAndSync(durable::BackupPath(path)); }

Status ResolvePrivateFileBackup(const std::string& path, std::int64_t limit,
                                const std::function<bool(ByteView)>& valid_document) {
  // A write never leaves its target missing (the backup is a second name, the replace an atomic
  // rename), so a backup with no file beside it outlived a removal of that file: the removal was
  // the later decision, and the backup goes with the file it kept.
  Lookup backup = LookUp(durable::BackupPath(path));
  if (backup.exists) {
    Lookup target = LookUp(path);
    if (!target.exists && target.error == 0) return RemoveBackup(path);
  }
  Result<bool> pending = BackupPending(path);
  if (!pending) return Fail(pending.error());
  if (!*pending) return Ok();
  Result<Secret> current = ReadPrivateFile(path, limit);
  if (!current || !valid_document(current->View())) return Fail(ErrOpenOrRecovery());
  return RemoveBackup(path);
}

// ---- The private file layer ---------------------------------------------------------------------------

bool IsPrivateFileTemp(std::string_view name) {
  if (name.size() <= kTempPrefix.size() || name.substr(0, kTempPrefix.size()) != kTempPrefix) return false;
  std::string_view suffix = name.substr(kTempPrefix.size());
  if (suffix.size() == 32) {
    if (std::all_of(suffix.begin(), suffix.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return true;
    }
  }
  if (suffix == "0") return true;
  if (suffix.size() > 10 || suffix[0] == '0') return false;
  std::uint64_t value = 0;
  for (char c : suffix) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= 4294967295ULL;
}

Result<int> RemoveLeftoverTemps(const std::string& folder, const std::string& held_lock) {
  if (!Absolute(folder)) return Fail(ErrStorageFailure());
  auto list = [&](const std::function<bool(std::string_view)>& want) -> Result<std::vector<std::string>> {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return Fail(StorageError("list " + folder));
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (want(e->d_name)) names.emplace_back(e->d_name);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return Fail(StorageError("list " + folder));
    return names;
  };
  Result<std::vector<std::string>> temps = list([](std::string_view name) { return IsPrivateFileTemp(name); });
  if (!temps) return Fail(temps.error());
  if (temps->empty()) return 0;
  const std::string held = held_lock.substr(held_lock.rfind('/') + 1);
  Result<std::vector<std::string>> locks =
      list([&](std::string_view name) { return name.size() > 5 && name.ends_with(".lock") && name != held; });
  if (!locks) return Fail(locks.error());
  std::vector<durable::LockFile> taken;
  for (const std::string& name : *locks) {
    Result<durable::LockFile> lock = OpenVaultLock(folder + "/" + name);
    if (!lock) return 0;  // another writer may be at work
    taken.push_back(std::move(*lock));
  }
  int removed = 0;
  for (const std::string& name : *temps) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

Status WritePrivateFile(const std::string& path, ByteView bytes) {
  if (!Absolute(path)) return Fail(ErrStorageFailure());
  std::string folder = FolderOf(path);
  if (!PreparePrivateDirectory(folder)) return Fail(ErrStorageFailure());
  if (Status s = CheckVaultRecovery(path); !s) return s;
  Result<VaultTemp> temp = CreateVaultTemp(folder);
  if (!temp) return Fail(ErrStorageFailure());
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { unlink(path.c_str()); }
  } remove_temp{temp->path};
  if (!VerifyPrivateVaultFile(temp->path)) return Fail(ErrStorageFailure());
  if (!durable::WriteSyncClose(std::move(temp->file), bytes, temp->path)) return Fail(ErrStorageFailure());
  if (!CommitVaultTemp(temp->path, path)) return Fail(ErrStorageFailure());
  return Ok();
}

namespace {

// Reads at most cap bytes of an open file into secret memory.
Result<Secret> ReadAtMost(int fd, std::size_t cap) {
  Secret buffer = Secret::Zeroed(cap);
  std::size_t used = 0;
  while (used < cap) {
    ssize_t n = read(fd, buffer.Mutable().data() + used, cap - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrStorageFailure());
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used == cap) return buffer;
  return Secret(buffer.View().first(used));
}

// Opens a private file for reading, with the room a read of it takes: never more than the file
// holds (and one byte to see it grew) nor than the limit allows.
Result<std::pair<durable::UniqueFd, std::size_t>> OpenForRead(const std::string& path, std::int64_t limit) {
  if (!Absolute(path) || limit <= 0) return Fail(ErrStorageFailure());
  Lookup lookup = LookUp(path);
  if (!lookup.exists) {
    if (lookup.error == 0) return Fail(ErrNotFound());
    return Fail(ErrStorageFailure());
  }
  Result<durable::UniqueFd> fd = OpenVaultRead(path);
  if (!fd) return Fail(ErrStorageFailure());
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return Fail(ErrStorageFailure());
  std::uint64_t bound = static_cast<std::uint64_t>(limit);
  std::uint64_t cap = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), bound) + 1;
  return std::make_pair(std::move(*fd), static_cast<std::size_t>(cap));
}

}  // namespace

Result<Secret> ReadPrivateFile(const std::string& path, std::int64_t limit) {
  Result<std::pair<durable::UniqueFd, std::size_t>> open = OpenForRead(path, limit);
  if (!open) return Fail(open.error());
  const std::size_t cap = open->second;
  Result<Secret> bytes = ReadAtMost(open->first.get(), cap);
  if (!bytes) return Fail(bytes.error());
  // The Secret wipes what was read when it is dropped here.
  if (bytes->size() > static_cast<std::uint64_t>(limit) || bytes->size() == cap) return Fail(ErrStorageFailure());
  return bytes;
}

Result<Bytes> ReadPrivateFileBytes(const std::string& path, std::int64_t limit) {
  Result<std::pair<durable::UniqueFd, std::size_t>> open = OpenForRead(path, limit);
  if (!open) return Fail(open.error());
  const std::size_t cap = open->second;
  Bytes bytes(cap);
  std::size_t used = 0;
  while (used < cap) {
    ssize_t n = read(open->first.get(), bytes.data() + used, cap - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrStorageFailure());
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > static_cast<std::uint64_t>(limit) || used == cap) return Fail(ErrStorageFailure());
  bytes.resize(used);
  return bytes;
}

Status RemovePrivateFile(const std::string& path) {
  if (!Absolute(path)) return Fail(ErrStorageFailure());
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(ErrStorageFailure());
}

Status PrivateFileLease::Close() {
  if (!file_) return Ok();
  file_->Unlock();
  file_.reset();
  return Ok();
}

Result<PrivateFileLease> AcquirePrivateFileLease(const std::string& path) {
  if (!Absolute(path) || !PreparePrivateDirectory(FolderOf(path))) return Fail(ErrStorageFailure());
  Result<durable::LockFile> lock = OpenVaultLock(path + ".lock");
  if (!lock) return Fail(lock.error());
  return PrivateFileLease(std::move(*lock));
}

Result<PrivateFileInfoResult> PrivateFileInfo(const std::string& path) {
  if (!Absolute(path)) return Fail(ErrStorageFailure());
  Lookup lookup = LookUp(path);
  if (!lookup.exists) {
    if (lookup.error == 0) return Fail(ErrNotFound());
    return Fail(platform::ErrnoError("inspect " + path, lookup.error));
  }
  Result<durable::UniqueFd> fd = OpenVaultRead(path);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return Fail(StorageError("inspect storage object"));
  return PrivateFileInfoResult{static_cast<std::uint64_t>(st.st_size),
                               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                               static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Status RemoveExistingAutoPrivateFile(const std::string& path) {
  std::string retired = path + ".retired";
  Lookup leftover = LookUp(retired);
  if (leftover.error != 0) return Fail(ErrStorageFailure());
  if (leftover.exists) {
    // An earlier removal ended after it had renamed its file away: finish that removal.
    if (!VerifyPrivateVaultFile(retired) || !RemoveAndSync(retired)) return Fail(ErrStorageFailure());
  }
  Lookup self = LookUp(path);
  if (!self.exists) return self.error == 0 ? Ok() : Fail(ErrStorageFailure());
  if (!MoveNoReplace(path, retired)) return Fail(ErrStorageFailure());
  if (!VerifyPrivateVaultFile(retired) || !RemoveAndSync(retired)) return Fail(ErrStorageFailure());
  return Ok();
}

Status RemoveAutoPrivateFile(const std::string& path) {
  if (!Absolute(path)) return Fail(ErrStorageFailure());
  Result<PrivateFileInfoResult> info = PrivateFileInfo(path);
  if (!info) {
    if (!Is(info.error(), ErrNotFound())) return Fail(ErrStorageFailure());
    // Nothing to remove, but a removal that ended after its rename is finished.
    Lookup leftover = LookUp(path + ".retired");
    if (!leftover.exists) return leftover.error == 0 ? Ok() : Fail(ErrStorageFailure());
  }
  return RemoveExistingAutoPrivateFile(path);
}

Status CheckPrivateFileRecovery(const std::string& path) {
  if (!Absolute(path)) return Fail(ErrStorageFailure());
  return CheckVaultRecovery(path);
}

}  // namespace kiv::clients::vault::privatefile
