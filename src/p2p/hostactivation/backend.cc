#include "p2p/hostactivation/backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/durable/lock_file.h"
#include "p2p/keyfile/keyfile.h"
#include "platform/files/files.h"
#include "platform/pinned/pinned.h"
#include "platform/winerror/winerror.h"

namespace kiv::p2p::hostactivation {

namespace {

bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Error Wrapped(std::string_view what, const Error& cause) { return Error::Wrap("hostactivation: " + std::string(what) + ": ", cause); }

Error SysError(const std::string& what, int e) {
  return Error::New(what + ": " + std::strerror(e)).WithPayload(durable::OsError{e});
}

// "object changed while it was opened": the name reached another file than the one checked.
const Error& ErrObjectChanged() {
  static const Error err = Error::New("object changed while it was opened");
  return err;
}

// Reads at most `limit` bytes from the start of the open file.
Result<Bytes> ReadUpTo(int fd, std::size_t limit, const std::string& path) {
  Bytes out;
  std::byte buf[8192];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read " + path, errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// The lock file held by a once-guarded release.
struct HeldLock {
  std::once_flag once;
  std::mutex mu;
  std::optional<durable::LockFile> file;
  void Release() {
    std::call_once(once, [this] {
      std::lock_guard<std::mutex> guard(mu);
      file.reset();
    });
  }
};

// Lists the directory and tells whether it holds an activation artifact.
Result<bool> HoldsArtifact(const std::string& dir) {
  Result<platform::FolderReader> reader = platform::FolderReader::Open(dir);
  if (!reader) return Fail(reader.error());
  while (std::optional<std::string> name = reader->Next()) {
    if (IsActivationArtifact(*name)) return true;
  }
  return false;
}

}  // namespace

std::string JoinStatePath(const std::string& dir, std::string_view name) {
  return dir.empty() || dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

Result<bool> CreateProtectedIfMissing(const std::string& path) {
  Result<durable::UniqueFd> made = keyfile::createExclusive(path);
  if (made) return true;
  if (keyfile::IsAlreadyExists(made.error())) return false;
  return Fail(made.error());
}

bool IsActivationArtifact(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.rfind("activation-", 0) == 0 || lower == "activation.lock";
}

windowsFileBackend::windowsFileBackend(std::string state_dir, std::string_view object, std::string_view temp,
                                       std::string_view lock, std::size_t max_bytes, Clock& clock)
    : state_dir_(std::move(state_dir)),
      object_(JoinStatePath(state_dir_, object)),
      temp_(JoinStatePath(state_dir_, temp)),
      lock_(JoinStatePath(state_dir_, lock)),
      max_bytes_(max_bytes),
      clock_(clock) {}

std::shared_ptr<windowsFileBackend> newWindowsFileBackend(const std::string& state_dir, std::string_view object,
                                                          std::string_view temp, std::string_view lock,
                                                          std::size_t max_bytes, Clock& clock) {
  return std::make_shared<windowsFileBackend>(state_dir, object, temp, lock, max_bytes, clock);
}

Status windowsFileBackend::verifyDir() const {
  if (state_dir_.empty()) return Fail(Error::New("hostactivation: nil Windows backend"));
  return keyfile::verifyProtectedPath(state_dir_, true);
}

Result<std::string> windowsFileBackend::RuntimeStateDir() const {
  if (Status s = verifyDir(); !s) return Fail(s.error());
  return state_dir_;
}

Result<Bytes> windowsFileBackend::ReadObject(const platform::EntryInfo& checked, std::size_t limit,
                                             std::string_view read_failure) const {
  // Opened without following a link, and only if it is still the file that was judged.
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(AT_FDCWD, object_, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Fail(Wrapped(read_failure, fd.error()));
  Result<platform::EntryInfo> opened = platform::EntryOfOpen(fd->get(), object_);
  if (!opened) return Fail(Wrapped(read_failure, opened.error()));
  if (!platform::SameObject(*opened, checked) || opened->kind != platform::EntryKind::kFile) {
    return Fail(Wrapped(read_failure, ErrObjectChanged()));
  }
  Result<Bytes> bytes = ReadUpTo(fd->get(), limit, object_);
  if (!bytes) return Fail(Wrapped(read_failure, bytes.error()));
  return bytes;
}

Result<std::optional<Bytes>> windowsFileBackend::Load() {
  if (Status s = verifyDir(); !s) return Fail(Wrapped("verify protected state directory", s.error()));
  Result<platform::EntryInfo> entry = platform::EntryOf(object_);
  if (!entry) {
    if (platform::WinErrorOf(entry.error()) == platform::kErrorFileNotFound) return std::optional<Bytes>();
    return Fail(Wrapped("stat protected object", entry.error()));
  }
  if (entry->kind == platform::EntryKind::kFolder) return Fail(Error::New("hostactivation: protected object is a directory"));
  if (Status s = keyfile::verifyProtectedPath(object_, false); !s) {
    return Fail(Wrapped("verify protected object", s.error()));
  }
  Result<Bytes> bytes = ReadObject(*entry, max_bytes_ + 1, "read protected object");
  if (!bytes) return Fail(bytes.error());
  return std::optional<Bytes>(std::move(*bytes));
}

Result<bool> windowsFileBackend::Swap(ByteView expected, ByteView next) {
  // Load checks the directory first, with the same words.
  Result<std::optional<Bytes>> current = Load();
  if (!current) return Fail(current.error());
  // Content over the bound was read only in part: it equals no expectation.
  if (*current && (*current)->size() > max_bytes_) return false;
  if (!SameBytes(*current ? ByteView(**current) : ByteView(), expected)) return false;
  if (unlink(temp_.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrapped("remove stale temporary object", SysError("delete " + temp_, errno)));
  }
  const std::string name = BaseName(object_);
  Result<durable::UniqueFd> fd = keyfile::createExclusive(temp_);
  if (!fd) return Fail(Wrapped("create protected temporary object", fd.error()));
  durable::MarkStep(name + " temp-created");
  if (Status s = durable::WriteSyncClose(std::move(*fd), next, temp_); !s) {
    return Fail(Wrapped("write protected temporary object", s.error()));
  }
  if (Status s = keyfile::verifyProtectedPath(temp_, false); !s) {
    return Fail(Wrapped("verify protected temporary object", s.error()));
  }
  if (Status s = durable::ReplaceWriteThrough(temp_, object_); !s) {
    return Fail(Wrapped("atomically replace protected object", s.error()));
  }
  durable::MarkStep(name + " replaced");
  Result<platform::EntryInfo> replaced = platform::EntryOf(object_);
  if (!replaced) return Fail(Wrapped("verify replaced protected object", replaced.error()));
  if (Status s = keyfile::verifyProtectedPath(object_, false); !s) {
    return Fail(Wrapped("verify replaced protected object", s.error()));
  }
  Result<Bytes> back = ReadObject(*replaced, next.size() + 1, "read back protected object");
  if (!back) return Fail(back.error());
  if (!SameBytes(*back, next)) return Fail(Error::New("hostactivation: protected object readback mismatch"));
  return true;
}

Result<ReleaseFunc> windowsFileBackend::Lock() {
  if (Status s = verifyDir(); !s) return Fail(Wrapped("verify protected state directory", s.error()));
  // A new lock file gets the protected access list of a new file; it is never removed.
  Result<bool> made = CreateProtectedIfMissing(lock_);
  if (!made) return Fail(Wrapped("create transaction lock", made.error()));
  if (Status s = keyfile::verifyProtectedPath(lock_, false); !s) {
    return Fail(Wrapped(*made ? "verify new transaction lock" : "verify transaction lock", s.error()));
  }
  // Holding the lock is holding the lock file's open-file-description lock: a second holder in
  // any thread or process waits, trying again every 10 ms on the clock.
  Result<durable::LockFile> held = durable::LockFile::Lock(Context::Background(clock_), lock_);
  if (!held) return Fail(Wrapped("open transaction lock", held.error()));
  if (Status s = keyfile::verifyProtectedPath(lock_, false); !s) {
    return Fail(Wrapped("reverify transaction lock", s.error()));
  }
  auto lock = std::make_shared<HeldLock>();
  lock->file.emplace(std::move(*held));
  return ReleaseFunc([lock] { lock->Release(); });
}

Result<std::shared_ptr<windowsFileBackend>> PrepareStateDir(const std::string& state_dir, Clock& clock) {
  if (state_dir.empty()) return Fail(Error::New("hostactivation: state directory must not be empty"));
  const keyfile::ProtectedDirCreation creation = keyfile::CreateProtectedDir(state_dir);
  if (!creation.status) return Fail(Wrapped("prepare state directory", creation.status.error()));
  if (!creation.created) {
    if (Status verified = keyfile::verifyProtectedPath(state_dir, true); !verified) {
      // Not hardened: adopted only while nothing of the activation is there to have been exposed.
      Result<bool> before = HoldsArtifact(state_dir);
      if (!before) return Fail(Wrapped("inspect state directory before hardening", before.error()));
      if (*before) {
        return Fail(Wrapped("refuse unhardened state directory containing activation artifacts", verified.error()));
      }
      if (Status s = keyfile::HardenProtectedDir(state_dir); !s) return Fail(Wrapped("harden state directory", s.error()));
      Result<bool> after = HoldsArtifact(state_dir);
      if (!after) return Fail(Wrapped("inspect state directory after hardening", after.error()));
      if (*after) return Fail(Error::New("hostactivation: activation artifact appeared during state-directory migration"));
    }
  }
  if (Status s = keyfile::verifyProtectedPath(state_dir, true); !s) return Fail(Wrapped("verify state directory", s.error()));
  return newWindowsFileBackend(state_dir, kActivationStateFile, kActivationStateTempFile, kActivationLockFile,
                               kMaxActivationState, clock);
}

}  // namespace kiv::p2p::hostactivation
