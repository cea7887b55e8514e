#include "platform/dataprotection/dataprotection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/durable/lock_file.h"
#include "platform/privatestorage/privatestorage.h"

namespace kiv::platform {

namespace {

constexpr std::string_view kMagic = "KIVDPAPI";
constexpr std::size_t kHeaderSize = 10;  // magic, version, scope
constexpr std::size_t kKeySize = 32;

Error Failed(const Error& cause) { return ErrDataProtection().Because(cause); }

std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

Bytes AssociatedData(ByteView header, ByteView entropy) {
  Bytes aad(header.begin(), header.end());
  uint32_t n = static_cast<uint32_t>(entropy.size());
  for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::byte>((n >> shift) & 0xFF));
  aad.insert(aad.end(), entropy.begin(), entropy.end());
  return aad;
}

// Makes every missing folder down to `folder`; the last two levels (KIV/DataProtection) private.
Status PrepareKeyFolder(const std::string& folder) {
  std::string kiv = FolderOf(folder);
  std::string base = FolderOf(kiv);
  std::string walked;
  for (std::size_t i = 1; i <= base.size(); ++i) {
    if (i == base.size() || base[i] == '/') {
      walked = base.substr(0, i);
      if (Status s = CreatePlainFolder(walked); !s) return s;
    }
  }
  if (Status s = CreatePrivateFolder(kiv); !s) return s;
  return CreatePrivateFolder(folder);
}

bool Exists(const std::string& path, Status& error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) error = Fail(Error::New("inspect key file"));
  return false;
}

// The key is made only under its lock, and only when it is still missing once the lock is held,
// so two processes making it at once end with the one key the first wrote. A key that exists is
// left to the caller's checks; the lock is not taken for it.
Status MakeKeyIfMissing(const Context& ctx, const std::string& path) {
  Status error = Ok();
  if (Exists(path, error) || !error) return error;
  Result<durable::LockFile> lock =
      durable::LockFile::Lock(ctx, durable::LockFile::PathFor(path), durable::LockOptions{.mode = 0600});
  if (!lock) return Fail(lock.error());
  // An existing lock file keeps its own mode, but must be private.
  if (Status s = CheckPrivateObject(lock->fd(), PrivateKind::kFile); !s) return s;
  if (Exists(path, error) || !error) return error;
  Secret fresh = Secret::Random(kKeySize);
  return durable::WriteFileAtomic(path, fresh.View(), durable::FileOptions{.mode = 0600});
}

}  // namespace

const Error& ErrDataProtection() {
  static const Error err = Error::New("data protection failed");
  return err;
}

Result<std::string> DataProtection::KeyPath(DataProtectionScope scope) const {
  if (scope == DataProtectionScope::kMachine) return roots_.ProgramData() + "/KIV/DataProtection/machine.key";
  Result<std::string> data = roots_.LocalAppData();
  if (!data) return Fail(data.error());
  return *data + "/KIV/DataProtection/user.key";
}

Result<Secret> DataProtection::LoadKey(DataProtectionScope scope, const Context* create) const {
  // The machine's key belongs to the system account whoever asks; the user's to the caller.
  if (scope == DataProtectionScope::kMachine && geteuid() != 0) {
    return Fail(Error::New("machine key is the system account's"));
  }
  Result<std::string> key_path = KeyPath(scope);
  if (!key_path) return Fail(key_path.error());
  const std::string& path = *key_path;
  std::string folder = FolderOf(path);
  if (create != nullptr) {
    if (Status s = PrepareKeyFolder(folder); !s) return Fail(s.error());
    if (Status s = MakeKeyIfMissing(*create, path); !s) return Fail(s.error());
  }
  if (Status s = CheckPrivatePath(folder, PrivateKind::kFolder); !s) return Fail(s.error());
  Result<durable::UniqueFd> fd = OpenPrivateObject(path);
  if (!fd) return Fail(fd.error());
  if (Status s = CheckPrivateObject(fd->get(), PrivateKind::kFile); !s) return Fail(s.error());
  Secret key = Secret::Zeroed(kKeySize + 1);
  std::size_t used = 0;
  while (used < key.size()) {
    ssize_t n = read(fd->get(), key.Mutable().data() + used, key.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New("read key file"));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used != kKeySize) return Fail(Error::New("key file is not a 32-byte key"));
  return Secret(key.View().first(kKeySize));
}

Result<Bytes> DataProtection::Protect(ByteView data, ByteView entropy, DataProtectionScope scope) const {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kKeyLockWait);
  return Protect(ctx, data, entropy, scope);
}

Result<Bytes> DataProtection::Protect(const Context& ctx, ByteView data, ByteView entropy,
                                      DataProtectionScope scope) const {
  Result<Secret> key = LoadKey(scope, &ctx);
  if (!key) return Fail(Failed(key.error()));
  Bytes blob(kMagic.size());
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  blob.push_back(std::byte{1});
  blob.push_back(static_cast<std::byte>(scope));
  Bytes nonce = crypto::RandomBytes(crypto::kAes256GcmNonceSize);
  Bytes aad = AssociatedData(ByteView(blob).first(kHeaderSize), entropy);
  Result<Bytes> sealed = crypto::Aes256GcmSeal(*key, nonce, data, aad);
  if (!sealed) return Fail(Failed(sealed.error()));
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

Result<Secret> DataProtection::Unprotect(ByteView blob, ByteView entropy, DataProtectionScope scope) const {
  if (blob.size() < kHeaderSize + crypto::kAes256GcmNonceSize + crypto::kAeadTagSize ||
      AsText(blob.first(kMagic.size())) != kMagic || blob[8] != std::byte{1} ||
      blob[9] != static_cast<std::byte>(scope)) {
    return Fail(ErrDataProtection());
  }
  Result<Secret> key = LoadKey(scope, nullptr);
  if (!key) return Fail(Failed(key.error()));
  Bytes aad = AssociatedData(blob.first(kHeaderSize), entropy);
  Result<Secret> opened = crypto::Aes256GcmOpen(
      *key, blob.subspan(kHeaderSize, crypto::kAes256GcmNonceSize),
      blob.subspan(kHeaderSize + crypto::kAes256GcmNonceSize), aad);
  if (!opened) return Fail(Failed(opened.error()));
  return opened;
}

}  // namespace kiv::platform
