#include "p2p/hostactivation/unattended_secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/durable/lock_file.h"
#include "p2p/keyfile/keyfile.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::p2p::hostactivation {

namespace {

// The same in every build and on every host: 34 characters, then a NUL.
constexpr char kEntropyLabel[] = "KIV-HOST-UNATTENDED-SECRET-DPAPI-1";
static_assert(sizeof(kEntropyLabel) == 35);

// A protected record is under a hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxProtectedRecord = 4096;

Error SysError(std::string_view what, int e) {
  return Error::New(std::string(what) + ": " + std::strerror(e)).WithPayload(durable::OsError{e});
}

std::string Join(const std::string& dir, std::string_view name) {
  return dir.empty() || dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

Error DirectoryRefused(const Error& cause) {
  return Error::Wrap("hostactivation: verify protected state directory: ", cause);
}

// The byte store of one file in the protected state directory, with its staging file and the
// transaction lock every user of the same files takes around a load or a swap.
class windowsFileBackend {
 public:
  windowsFileBackend(std::string dir, std::string_view object, std::string_view temp, std::string_view lock,
                     Clock& clock)
      : dir_(std::move(dir)),
        object_(Join(dir_, object)),
        temp_(Join(dir_, temp)),
        lock_(Join(dir_, lock)),
        clock_(clock) {}

  Status verifyDir() const {
    if (dir_.empty()) return Fail(Error::New("hostactivation: nil Windows backend"));
    return keyfile::verifyProtectedPath(dir_, true);
  }

  Result<durable::LockFile> Lock() const {
    if (Status s = verifyDir(); !s) return Fail(DirectoryRefused(s.error()));
    Result<durable::LockFile> held = durable::LockFile::Lock(Context::Background(clock_), lock_);
    if (!held) return Fail(Error::Wrap("hostactivation: open transaction lock: ", held.error()));
    if (Status s = keyfile::verifyProtectedPath(lock_, false); !s) {
      return Fail(Error::Wrap("hostactivation: verify transaction lock: ", s.error()));
    }
    return held;
  }

  // The whole content; nothing when there is no file.
  Result<std::optional<Bytes>> Load() const {
    if (Status s = verifyDir(); !s) return Fail(DirectoryRefused(s.error()));
    struct stat st {};
    if (lstat(object_.c_str(), &st) != 0) {
      const int e = errno;
      if (e == ENOENT) return std::optional<Bytes>();
      return Fail(Error::Wrap("hostactivation: stat protected object: ", SysError("lstat " + object_, e)));
    }
    if (S_ISDIR(st.st_mode)) return Fail(Error::New("hostactivation: protected object is a directory"));
    if (Status s = keyfile::verifyProtectedPath(object_, false); !s) {
      return Fail(Error::Wrap("hostactivation: verify protected object: ", s.error()));
    }
    Result<Bytes> bytes = durable::ReadFileBounded(object_, kMaxProtectedRecord, durable::Links::kRefuse);
    if (!bytes) return Fail(Error::Wrap("hostactivation: read protected object: ", bytes.error()));
    return std::optional<Bytes>(std::move(*bytes));
  }

  // Replaces the content with `next` when it is `expected` (no file equals empty). Call it holding
  // the lock.
  Result<bool> Swap(ByteView expected, ByteView next) const {
    if (Status s = verifyDir(); !s) return Fail(DirectoryRefused(s.error()));
    Result<std::optional<Bytes>> current = Load();
    if (!current) return Fail(current.error());
    if (!SameBytes(*current ? ByteView(**current) : ByteView(), expected)) return false;
    if (unlink(temp_.c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::Wrap("hostactivation: remove stale temporary object: ", SysError("unlink " + temp_, errno)));
    }
    Result<durable::UniqueFd> fd = keyfile::createExclusive(temp_);
    if (!fd) return Fail(Error::Wrap("hostactivation: create protected temporary object: ", fd.error()));
    durable::MarkStep("unattended-secret-temp-created");
    if (Status s = durable::WriteSyncClose(std::move(*fd), next, temp_); !s) {
      return Fail(Error::Wrap("hostactivation: write protected temporary object: ", s.error()));
    }
    if (Status s = keyfile::verifyProtectedPath(temp_, false); !s) {
      return Fail(Error::Wrap("hostactivation: verify protected temporary object: ", s.error()));
    }
    if (Status s = durable::ReplaceWriteThrough(temp_, object_); !s) {
      return Fail(Error::Wrap("hostactivation: atomically replace protected object: ", s.error()));
    }
    durable::MarkStep("unattended-secret-replaced");
    if (Status s = keyfile::verifyProtectedPath(object_, false); !s) {
      return Fail(Error::Wrap("hostactivation: verify replaced protected object: ", s.error()));
    }
    Result<Bytes> back = durable::ReadFileBounded(object_, kMaxProtectedRecord, durable::Links::kRefuse);
    if (!back) return Fail(Error::Wrap("hostactivation: read back protected object: ", back.error()));
    if (!SameBytes(*back, next)) return Fail(Error::New("hostactivation: protected object readback mismatch"));
    return true;
  }

 private:
  const std::string dir_, object_, temp_, lock_;
  Clock& clock_;
};

class windowsUnattendedSecretBackend final : public pairing::UnattendedSecretBackend {
 public:
  windowsUnattendedSecretBackend(windowsFileBackend files, const platform::Roots& roots)
      : files_(std::move(files)), protection_(roots) {}

  Result<Secret> LoadProtectedUnattendedSecret(std::string_view host_id) override {
    Result<durable::LockFile> lock = files_.Lock();
    if (!lock) return Fail(lock.error());
    Result<std::optional<Bytes>> stored = files_.Load();
    if (!stored) return Fail(stored.error());
    if (!*stored) return Secret();
    return Unprotect(host_id, **stored);
  }

  Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view host_id, ByteView expected,
                                                       ByteView next) override {
    Result<durable::LockFile> lock = files_.Lock();
    if (!lock) return Fail(lock.error());
    Result<std::optional<Bytes>> stored = files_.Load();
    if (!stored) return Fail(stored.error());
    Secret current;
    if (*stored) {
      Result<Secret> opened = Unprotect(host_id, **stored);
      if (!opened) return Fail(opened.error());
      current = std::move(*opened);
    }
    if (current.size() != expected.size() || !current.Equals(expected)) return false;
    Result<Bytes> sealed = Protect(host_id, next);
    if (!sealed) return Fail(sealed.error());
    // The stored bytes were read under the same lock, so the swap compares what was opened.
    return files_.Swap(*stored ? ByteView(**stored) : ByteView(), *sealed);
  }

 private:
  Result<Bytes> Protect(std::string_view host_id, ByteView plain) const {
    Result<crypto::Sha256Digest> entropy = UnattendedSecretEntropy(host_id);
    if (!entropy) return Fail(entropy.error());
    Result<Bytes> sealed = protection_.Protect(plain, *entropy, platform::DataProtectionScope::kUser);
    if (!sealed) return Fail(Error::Wrap("hostactivation: DPAPI protect unattended secret: ", sealed.error()));
    return sealed;
  }

  Result<Secret> Unprotect(std::string_view host_id, ByteView sealed) const {
    Result<crypto::Sha256Digest> entropy = UnattendedSecretEntropy(host_id);
    if (!entropy) return Fail(entropy.error());
    Result<Secret> plain = protection_.Unprotect(sealed, *entropy, platform::DataProtectionScope::kUser);
    if (!plain) return Fail(Error::Wrap("hostactivation: DPAPI unprotect unattended secret: ", plain.error()));
    return plain;
  }

  windowsFileBackend files_;
  platform::DataProtection protection_;
};

}  // namespace

Result<crypto::Sha256Digest> UnattendedSecretEntropy(std::string_view host_id) {
  if (host_id.empty()) return Fail(Error::New("hostactivation: unattended secret host ID is empty"));
  Bytes input(reinterpret_cast<const std::byte*>(kEntropyLabel),
              reinterpret_cast<const std::byte*>(kEntropyLabel) + sizeof(kEntropyLabel));
  const ByteView id = AsBytes(host_id);
  input.insert(input.end(), id.begin(), id.end());
  return crypto::Sha256(input);
}

Result<std::shared_ptr<pairing::UnattendedSecretBackend>> NewWindowsUnattendedSecretBackend(
    const std::string& state_dir, const platform::Roots& roots, Clock& clock) {
  windowsFileBackend files(state_dir, kUnattendedSecretFile, kUnattendedSecretTempFile, kUnattendedSecretLockFile,
                           clock);
  if (Status s = files.verifyDir(); !s) {
    return Fail(Error::Wrap("hostactivation: initialize unattended secret backend: ", s.error()));
  }
  return std::shared_ptr<pairing::UnattendedSecretBackend>(
      std::make_shared<windowsUnattendedSecretBackend>(std::move(files), roots));
}

Result<std::shared_ptr<pairing::UnattendedSecretBackend>> NewWindowsUnattendedSecretBackend(
    const std::string& state_dir) {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return Fail(Error::Wrap("hostactivation: initialize unattended secret backend: ", roots.error()));
  return NewWindowsUnattendedSecretBackend(state_dir, *roots, SystemClock());
}

}  // namespace kiv::p2p::hostactivation
