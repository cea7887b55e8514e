#include "host/linkruntime/custody.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "p2p/keyfile/keyfile.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

enum class Lookup { kExists, kMissing };

Result<Lookup> Stat(const std::string& path) {
  Result<bool> exists = durable::EntryExists(path);
  if (!exists) return Fail(exists.error());
  return *exists ? Lookup::kExists : Lookup::kMissing;
}

Error NotExist(const std::string& path) {
  return Error::New("lstat " + path + ": no such file or directory").WithPayload(durable::OsError{ENOENT});
}

}  // namespace

const Error& ErrMachineWaitingForPairing() {
  static const Error e = Error::New("machine waiting for pairing");
  return e;
}

Result<Secret> loadMachineHostKeyWithProtection(const std::string& state_dir, const PathVerifier& file_ok) {
  const std::string path = state_dir + "/host.key";
  if (!file_ok) return Fail(hm::ErrAuthorityRefused());
  if (Status s = file_ok(path); !s) return Fail(s.error());
  durable::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Fail(Error::New("open " + path).WithPayload(durable::OsError{errno}));
  // One byte more than a key, so that a longer file is seen as such.
  Secret bytes = Secret::Zeroed(crypto::kEd25519SecretKeySize + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.Mutable().data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New("read " + path).WithPayload(durable::OsError{errno}));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != crypto::kEd25519SecretKeySize) return Fail(hm::ErrAuthorityRefused());
  Secret key(bytes.View().first(got));
  bytes.Wipe();
  if (!crypto::Ed25519FromSecretKey(key)) return Fail(hm::ErrAuthorityRefused());
  return key;
}

Status validateMachinePairCustodyWithProtection(const std::string& state_dir, const PathVerifier& dir_ok,
                                                const PathVerifier& file_ok) {
  if (!dir_ok || !dir_ok(state_dir)) return Fail(hm::ErrAuthorityRefused());
  const std::string store_path = state_dir + "/paired.json";
  Result<Lookup> store = Stat(store_path);
  if (!store) return Fail(store.error());
  if (*store == Lookup::kMissing) {
    Result<Lookup> backup = Stat(state_dir + "/paired.pre-v2.backup");
    if (!backup) return Fail(backup.error());
    if (*backup == Lookup::kExists) return Fail(hm::ErrAuthorityRefused());
  }
  const std::string key_path = state_dir + "/host.key";
  Result<Lookup> key_file = Stat(key_path);
  if (!key_file) return Fail(key_file.error());
  if (*key_file == Lookup::kMissing) {
    if (*store == Lookup::kMissing) return Ok();
    return Fail(NotExist(key_path));
  }
  Result<Secret> key = loadMachineHostKeyWithProtection(state_dir, file_ok);
  if (!key) return Fail(key.error());
  if (*store == Lookup::kMissing) return Ok();
  if (!file_ok || !file_ok(store_path)) return Fail(hm::ErrAuthorityRefused());
  Result<p2p::ruri::PairedStore> loaded = p2p::ruri::LoadPairedStore(store_path);
  if (!loaded) return Fail(loaded.error());
  Result<std::size_t> n = loaded->HostCustodyDeviceCount(key->View().subspan(crypto::kEd25519SeedSize));
  if (!n) return Fail(n.error());
  return Ok();
}

Status validateMachinePairCustody(const std::string& state_dir) {
  return validateMachinePairCustodyWithProtection(
      state_dir, [](const std::string& p) { return p2p::keyfile::verifyProtectedPath(p, true); },
      [](const std::string& p) { return p2p::keyfile::verifyProtectedPath(p, false); });
}

Result<uint64_t> machinePairState(ByteView pub, const p2p::ruri::PairedStore& store) {
  if (pub.size() != crypto::kEd25519PublicKeySize) {
    return Fail(hm::IPCError("runtime-start-host-key", hm::ErrAuthorityRefused()));
  }
  Result<std::size_t> n = store.HostCustodyDeviceCount(pub);
  if (!n) return Fail(hm::IPCError("runtime-start-pair-custody", n.error()));
  if (*n == 0) return Fail(ErrMachineWaitingForPairing());
  return static_cast<uint64_t>(*n);
}

}  // namespace kiv::host::linkruntime
