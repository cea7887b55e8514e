#include "p2p/hostactivation/unattended_secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "p2p/hostactivation/backend.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::p2p::hostactivation {

namespace {

// The same in every build and on every host: 34 characters, then a NUL.
constexpr char kEntropyLabel[] = "KIV-HOST-UNATTENDED-SECRET-DPAPI-1";
static_assert(sizeof(kEntropyLabel) == 35);

// A protected record is under a hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxProtectedRecord = 4096;

// The transaction lock for the rest of the scope.
struct ReleaseOnExit {
  ReleaseFunc release;
  ~ReleaseOnExit() {
    if (release) release();
  }
};

class windowsUnattendedSecretBackend final : public pairing::UnattendedSecretBackend {
 public:
  windowsUnattendedSecretBackend(std::shared_ptr<windowsFileBackend> files, const platform::Roots& roots)
      : files_(std::move(files)), protection_(roots) {}

  Result<Secret> LoadProtectedUnattendedSecret(std::string_view host_id) override {
    Result<ReleaseFunc> lock = files_->Lock();
    if (!lock) return Fail(lock.error());
    const ReleaseOnExit release{*lock};
    Result<std::optional<Bytes>> stored = Load();
    if (!stored) return Fail(stored.error());
    if (!*stored) return Secret();
    return Unprotect(host_id, **stored);
  }

  Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view host_id, ByteView expected,
                                                       ByteView next) override {
    Result<ReleaseFunc> lock = files_->Lock();
    if (!lock) return Fail(lock.error());
    const ReleaseOnExit release{*lock};
    Result<std::optional<Bytes>> stored = Load();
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
    return files_->Swap(*stored ? ByteView(**stored) : ByteView(), *sealed);
  }

 private:
  // The stored record; one longer than a protected record can be is refused, as the backend reads
  // only one byte past that bound.
  Result<std::optional<Bytes>> Load() const {
    Result<std::optional<Bytes>> stored = files_->Load();
    if (stored && *stored && (*stored)->size() > kMaxProtectedRecord) {
      return Fail(Error::Wrap("hostactivation: read protected object: ", durable::ErrTooLarge()));
    }
    return stored;
  }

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

  std::shared_ptr<windowsFileBackend> files_;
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
  std::shared_ptr<windowsFileBackend> files = newWindowsFileBackend(
      state_dir, kUnattendedSecretFile, kUnattendedSecretTempFile, kUnattendedSecretLockFile, kMaxProtectedRecord, clock);
  if (Status s = files->verifyDir(); !s) {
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
