#include "p2p/hostactivation/runtime_lease.h"

#include "p2p/keyfile/keyfile.h"
#include "platform/pinned/pinned.h"
#include "platform/winerror/winerror.h"

namespace kiv::p2p::hostactivation {

namespace {

// The state directory itself, its last component not followed: nothing unless it is a folder.
std::optional<platform::EntryInfo> DirectoryEntry(const std::string& path) {
  Result<platform::EntryInfo> entry = platform::EntryOf(path);
  if (!entry || entry->kind != platform::EntryKind::kFolder) return std::nullopt;
  return *entry;
}

// Opens and locks "runtime.lock", creating it protected when it is missing. The exclusive lock
// stands for an open that shares nothing; a symbolic link in the file's place is refused, not
// followed.
Result<durable::LockFile> openRuntimeLock(const std::string& path) {
  Result<platform::EntryInfo> entry = platform::EntryOf(path);
  if (!entry && platform::WinErrorOf(entry.error()) == platform::kErrorFileNotFound) {
    if (Result<bool> made = CreateProtectedIfMissing(path); !made) return Fail(made.error());
  }
  if (Status s = keyfile::verifyProtectedPath(path, false); !s) return Fail(s.error());
  Result<durable::LockFile> lock = durable::LockFile::TryLock(path);
  if (!lock && Is(lock.error(), durable::ErrLocked())) return Fail(ErrRuntimeLockHeld());
  return lock;
}

}  // namespace

RuntimeLease::RuntimeLease(durable::LockFile file, platform::EntryInfo directory, platform::EntryInfo lock)
    : file_(std::move(file)), directory_(directory), lock_(lock) {}

Result<std::shared_ptr<RuntimeLease>> AcquireRuntimeLock(const std::shared_ptr<Backend>& backend) {
  const auto* named = dynamic_cast<const RuntimeDirectoryBackend*>(backend.get());
  if (named == nullptr) return Fail(ErrActivationStateConflict());
  Result<std::string> dir = named->RuntimeStateDir();
  if (!dir) return Fail(dir.error());
  if (dir->empty()) return Fail(ErrActivationStateConflict());
  const std::optional<platform::EntryInfo> directory = DirectoryEntry(*dir);
  if (!directory) return Fail(ErrActivationStateConflict());
  Result<durable::LockFile> file = openRuntimeLock(JoinStatePath(*dir, kRuntimeLockFile));
  if (!file) return Fail(file.error());
  Result<platform::EntryInfo> lock = platform::EntryOfOpen(file->fd(), file->path());
  if (!lock) return Fail(lock.error());
  auto lease = std::make_shared<RuntimeLease>(std::move(*file), *directory, *lock);
  // The folder must not have been replaced while the lock was taken.
  const std::optional<platform::EntryInfo> again = DirectoryEntry(*dir);
  if (!again || !platform::SameObject(*again, *directory)) {
    lease->Release();
    return Fail(ErrActivationStateConflict());
  }
  return lease;
}

bool RuntimeLease::Held(const Store* store) const {
  if (store == nullptr) return false;
  const auto* named = dynamic_cast<const RuntimeDirectoryBackend*>(store->backend());
  if (named == nullptr) return false;
  std::lock_guard<std::mutex> guard(mu_);
  if (released_ || !file_ || !file_->held()) return false;
  Result<std::string> dir = named->RuntimeStateDir();
  if (!dir || dir->empty()) return false;
  const std::optional<platform::EntryInfo> directory = DirectoryEntry(*dir);
  if (!directory || !platform::SameObject(*directory, directory_)) return false;
  Result<platform::EntryInfo> open = platform::EntryOfOpen(file_->fd(), file_->path());
  if (!open || !platform::SameObject(*open, lock_)) return false;
  Result<platform::EntryInfo> named_lock = platform::EntryOf(JoinStatePath(*dir, kRuntimeLockFile));
  if (!named_lock || named_lock->kind == platform::EntryKind::kLink) return false;
  return platform::SameObject(*named_lock, lock_);
}

Result<ReleaseFunc> RuntimeLease::Enter() {
  bool idle = false;
  if (!operation_->compare_exchange_strong(idle, true)) return Fail(ErrRuntimeLockHeld());
  auto once = std::make_shared<std::atomic<bool>>(false);
  return ReleaseFunc([operation = operation_, once] {
    if (!once->exchange(true)) operation->store(false);
  });
}

void RuntimeLease::Release() {
  std::lock_guard<std::mutex> guard(mu_);
  if (released_) return;
  released_ = true;
  file_.reset();
}

}  // namespace kiv::p2p::hostactivation
