#include "clients/vault/devicekey/userroot.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/durable/durable.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::vault::devicekey {

namespace pf = privatefile;

namespace detail {
namespace {
std::atomic<RootRandomSource> root_random{nullptr};
}  // namespace
void SetRootRandomForTest(RootRandomSource source) { root_random.store(source); }
}  // namespace detail

namespace detail {
Secret NewRoot() {
  RootRandomSource source = root_random.load();
  if (source == nullptr) return Secret::Random(32);
  Bytes bytes(32);
  source(bytes);
  Secret root(bytes);
  Wipe(bytes);
  return root;
}
}  // namespace detail

namespace {

using detail::NewRoot;

// Far above the blob of a 32-byte root; a bigger file is not a root.
constexpr std::int64_t kRootFileLimit = 4096;

ByteView Entropy() { return AsBytes(kDeviceKeyPurpose); }

RootReport Refused(const Error& cause) {
  DeviceKeyProperties p = UserScopeProperties();
  p.Available = false;
  return RootReport{Secret(), p, ErrUnavailable().Because(cause)};
}

RootReport Missing() { return RootReport{Secret(), UserScopeProperties(), std::nullopt}; }

// Whether a name is absent (ENOENT); the lookup's errno when it failed otherwise.
struct Lookup {
  bool exists = false;
  int error = 0;
};
Lookup LookUp(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return Lookup{true, 0};
  return Lookup{false, errno == ENOENT ? 0 : errno};
}

// Writes a new sealed root and moves it onto path unless a file is there already (then the
// temporary file is removed and the existing root stands).
Status CreateRootFile(const platform::DataProtection& protection, const std::string& path) {
  const std::string folder = pf::FolderOf(path);
  Secret root = NewRoot();
  Result<Bytes> sealed = protection.Protect(root.View(), Entropy(), platform::DataProtectionScope::kUser);
  if (!sealed) return Fail(sealed.error());
  Result<pf::VaultTemp> temp = pf::CreateVaultTemp(folder);
  if (!temp) return Fail(temp.error());
  durable::MarkStep("root-temp-created");
  if (Status s = durable::WriteSyncClose(std::move(temp->file), *sealed, temp->path); !s) {
    (void)unlink(temp->path.c_str());
    return s;
  }
  durable::MarkStep("root-temp-written");
  if (renameat2(AT_FDCWD, temp->path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    (void)unlink(temp->path.c_str());
    if (e == EEXIST) return Ok();  // another creator's root was moved there first
    return Fail(pf::StorageError("move device key root", Error::New(std::string("rename: ") + strerror(e))));
  }
  durable::MarkStep("root-moved");
  return durable::SyncFolder(folder);
}

}  // namespace

std::string UserScopeRootPath(const std::string& data_root) {
  std::string base = data_root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base != "/") base += "/";
  return base + std::string(kUserRootFolder) + "/" + std::string(kUserRootFile);
}

DeviceKeyProperties UserScopeProperties() {
  DeviceKeyProperties p;
  p.Purpose = std::string(kDeviceKeyPurpose);
  p.Mechanism = "windows-dpapi";
  p.HardwareBacked = false;
  p.UserScoped = true;
  p.Available = true;
  p.LocalOnly = true;
  p.NonSynchronizing = true;
  return p;
}

DeviceWrappingRoot NewUserScopeWrappingRoot(platform::DataProtection protection, std::string data_root) {
  if (data_root.empty() || data_root.front() != '/' || data_root.find('\0') != std::string::npos) {
    return [](const Context&, bool) { return Refused(pf::StorageError("data root is not an absolute path")); };
  }
  const std::string path = UserScopeRootPath(data_root);
  return [protection = std::move(protection), path](const Context& ctx, bool create) -> RootReport {
    if (Status s = ctx.Check(); !s) return Refused(s.error());
    // One creator of this process at a time: the data protection refuses a second sealing while
    // one holds its key's lock, and a creator that waited finds the root made.
    static std::mutex creating;
    std::unique_lock<std::mutex> hold(creating, std::defer_lock);
    if (create) hold.lock();
    const std::string folder = pf::FolderOf(path);
    Lookup where = LookUp(folder);
    if (where.error != 0) return Refused(pf::StorageError("inspect device key root folder"));
    if (!where.exists && !create) return Missing();
    if (Status s = create ? pf::PreparePrivateDirectory(folder) : pf::VerifyPrivateVaultDir(folder); !s) {
      return Refused(s.error());
    }
    Result<Secret> file = pf::ReadPrivateFile(path, kRootFileLimit);
    if (!file && Is(file.error(), pf::ErrNotFound())) {
      if (!create) return Missing();
      if (Status s = CreateRootFile(protection, path); !s) return Refused(s.error());
      file = pf::ReadPrivateFile(path, kRootFileLimit);
    }
    if (!file) return Refused(file.error());
    Result<Secret> root = protection.Unprotect(file->View(), Entropy(), platform::DataProtectionScope::kUser);
    if (!root) return Refused(root.error());
    if (root->size() != 32) return Refused(pf::StorageError("device key root of the wrong size"));
    if (Status s = ctx.Check(); !s) return Refused(s.error());
    return RootReport{std::move(*root), UserScopeProperties(), std::nullopt};
  };
}

}  // namespace kiv::clients::vault::devicekey
