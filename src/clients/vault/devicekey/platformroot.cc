#include "clients/vault/devicekey/platformroot.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/pinned/pinned.h"

namespace kiv::clients::vault::devicekey {

namespace ks = platform;
namespace pf = privatefile;
using autounlock::VaultTPM;
using autounlock::VaultTPMFailure;
using autounlock::VaultTPMHandles;

namespace {

constexpr std::int64_t kRecordLimit = 16384;
constexpr std::int64_t kLegacyLimit = 4096;
// The earlier user-scope root of this tree (userroot.h), carried over like the legacy root.
constexpr std::string_view kUserScopeRootFile = "device-key-root.v1";

Error TPMFailureAt(std::string reason, std::string stage, std::uint32_t code) {
  VaultTPMFailure f;
  f.reason = std::move(reason);
  f.stage = std::move(stage);
  f.code = code;
  return f.ToError();
}

Result<std::string> ReadMachineId(const std::string& path) {
  Result<Bytes> id = durable::ReadFileBounded(path, 256);
  if (!id) return Fail(ErrUnavailable().Because(id.error()));
  std::string machine(AsText(*id));
  while (!machine.empty() && (machine.back() == '\n' || machine.back() == ' ' || machine.back() == '\r')) {
    machine.pop_back();
  }
  if (machine.empty()) return Fail(ErrUnavailable());
  return machine;
}

Result<std::string> UserSID(const std::string& machine) {
  Result<std::array<uint32_t, 3>> sub = platform::MachineSubAuthorities(machine);
  if (!sub) return Fail(ErrUnavailable().Because(sub.error()));
  platform::IdentityConfig ids = platform::DefaultFileIdentity();
  ids.machine = *sub;
  return platform::FileOwnerSID(ids, geteuid());
}

class Attempt final : public RuzOzarTPMAttempt {
 public:
  Attempt(RuzOzarCNGOps ops, VaultTPMHandles handles) : ops_(std::move(ops)), handles_(handles) {}
  ~Attempt() override {
    // An attempt dropped undecided keeps nothing open; its key stays, as a kept one does.
    if (!done_) Finish(true);
  }
  std::string Finish(bool keep) override {
    if (done_) return "none";
    done_ = true;
    std::string cleanup = "none";
    if (keep) {
      ops_.free(handles_.key);
    } else if (Status s = ops_.remove(handles_.key); s) {
      cleanup = "deleted";
    } else {
      const VaultTPMFailure* f = autounlock::AsTPMFailure(s.error());
      cleanup = f != nullptr && f->code != 0 ? fmt::format("delete-failed-0x{:08X}", f->code) : "delete-failed";
      ops_.free(handles_.key);
    }
    handles_.key = 0;
    ops_.free(handles_.provider);
    handles_.provider = 0;
    return cleanup;
  }

 private:
  RuzOzarCNGOps ops_;
  VaultTPMHandles handles_;
  bool done_ = false;
};

// The root operations of one data root.
struct Files {
  std::string folder, record, legacy, earlier, guard;
  Bytes label;
};

RuzOzarRootOps BuildOps(const Files& files, const RuzOzarPlatform& platform, const std::string& machine,
                        const std::string& sid, const RuzOzarCNGOps& cng) {
  RuzOzarRootOps ops;
  ops.admit = [machine, sid] {
    Result<std::string> now = UserSID(machine);
    return now && *now == sid;
  };
  ops.lease = [files]() -> Result<std::function<void()>> {
    Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(files.guard);
    if (!lease) return Fail(lease.error());
    auto held = std::make_shared<pf::PrivateFileLease>(std::move(*lease));
    return std::function<void()>([held] { *held = pf::PrivateFileLease(); });
  };
  ops.read = [files]() -> Result<Secret> {
    if (Status s = pf::CheckVaultRecovery(files.record); !s) return Fail(s.error());
    return pf::ReadPrivateFile(files.record, kRecordLimit);
  };
  ops.publish = [files](ByteView record) { return pf::WritePrivateFile(files.record, record); };
  const platform::DataProtection protection = platform.protection;
  ops.legacyRead = [files, protection]() -> Result<std::optional<Secret>> {
    struct Source {
      const std::string& path;
      ByteView entropy;
    };
    for (const Source& source :
         {Source{files.legacy, files.label}, Source{files.earlier, AsBytes(kDeviceKeyPurpose)}}) {
      Result<Secret> blob = pf::ReadPrivateFile(source.path, kLegacyLimit);
      if (!blob && Is(blob.error(), pf::ErrNotFound())) continue;
      if (!blob) return Fail(blob.error());
      Result<Secret> root = protection.Unprotect(blob->View(), source.entropy, platform::DataProtectionScope::kUser);
      if (!root) return Fail(root.error());
      return std::optional<Secret>(std::move(*root));
    }
    return std::optional<Secret>();
  };
  ops.legacyRemove = [files]() -> Status {
    for (const std::string& path : {files.legacy, files.earlier}) {
      if (Status s = pf::RemovePrivateFile(path); !s) return s;
    }
    return durable::SyncFolder(files.folder);
  };
  ops.sealDPAPI = [files, protection](const Secret& root) {
    return protection.Protect(root.View(), files.label, platform::DataProtectionScope::kUser);
  };
  ops.unsealDPAPI = [files, protection](ByteView sealed) {
    return protection.Unprotect(sealed, files.label, platform::DataProtectionScope::kUser);
  };
  std::shared_ptr<ks::KeyStorage> storage = platform.storage;
  ops.sealTPM = [storage, sid, cng](const std::string& name, const Secret& root) -> Result<RuzOzarSealedTPM> {
    if (!storage) return Fail(autounlock::TPMFailure("tpm-provider-open-refused", ks::kStatusBadProvider));
    return SealNewRuzOzarTPM(name, sid, root, cng);
  };
  ops.unsealTPM = [storage, sid](const std::string& name, ByteView sealed) -> Result<Secret> {
    if (!storage) return Fail(autounlock::TPMFailure("tpm-provider-open-refused", ks::kStatusBadProvider));
    VaultTPM tpm(*storage);
    Result<VaultTPMHandles> h = tpm.OpenVaultTPM(name, sid, false);
    if (!h) return Fail(h.error());
    Result<Secret> root = tpm.VaultRSA(h->key, sealed, false);
    tpm.FreeCNG(h->key);
    tpm.FreeCNG(h->provider);
    return root;
  };
  return ops;
}

}  // namespace

RuzOzarCNGOps ProductionRuzOzarCNGOps(std::shared_ptr<ks::KeyStorage> storage) {
  auto tpm = std::make_shared<VaultTPM>(*storage);
  RuzOzarCNGOps ops;
  ops.probe = [storage](const std::string& name) { return ProbeRuzOzarCNG(*storage, name); };
  ops.create = [storage, tpm](const std::string& name, const std::string& sid) {
    return tpm->OpenVaultTPM(name, sid, true);
  };
  ops.open = [storage, tpm](ks::KeyStorageHandle provider, const std::string& name) {
    return tpm->OpenCNGKey(provider, name);
  };
  ops.qualify = [storage, tpm](ks::KeyStorageHandle provider, ks::KeyStorageHandle key, const std::string& name,
                               const std::string& sid) { return tpm->QualifyVaultTPM(provider, key, name, sid); };
  ops.rsa = [storage, tpm](ks::KeyStorageHandle key, ByteView input, bool encrypt) {
    return tpm->VaultRSA(key, input, encrypt);
  };
  ops.free = [storage, tpm](ks::KeyStorageHandle handle) { tpm->FreeCNG(handle); };
  ops.remove = [storage, tpm](ks::KeyStorageHandle key) { return tpm->DeleteOwnedCNG(key); };
  return ops;
}

Status ProbeRuzOzarCNG(ks::KeyStorage& storage, const std::string& name) {
  ks::KeyStorageHandle provider = 0;
  if (ks::SecurityStatus s = storage.OpenStorageProvider(&provider, ks::kPlatformCryptoProvider, 0)) {
    return Fail(TPMFailureAt("tpm-provider-open-refused", "NCryptOpenStorageProvider", s));
  }
  VaultTPM tpm(storage);
  Result<ks::KeyStorageHandle> key = tpm.OpenCNGKey(provider, name);
  Status out = Ok();
  if (key) {
    tpm.FreeCNG(*key);
    out = Fail(TPMFailureAt("tpm-key-found", "key-probe", 0));
  } else if (!Is(key.error(), autounlock::ErrTPMKeyMissing())) {
    const VaultTPMFailure* f = autounlock::AsTPMFailure(key.error());
    out = Fail(TPMFailureAt("tpm-probe-indeterminate", "key-probe", f != nullptr ? f->code : 0));
  }
  tpm.FreeCNG(provider);
  return out;
}

Result<RuzOzarSealedTPM> SealNewRuzOzarTPM(const std::string& name, const std::string& sid, const Secret& root,
                                           const RuzOzarCNGOps& ops) {
  if (Status s = ops.probe(name); !s) return Fail(s.error());
  Result<VaultTPMHandles> created = ops.create(name, sid);
  if (!created) return Fail(created.error());
  auto attempt = std::make_unique<Attempt>(ops, *created);
  std::optional<Error> failed;
  Result<Secret> sealed = ops.rsa(created->key, root.View(), true);
  if (!sealed) {
    failed = sealed.error();
  } else {
    Result<ks::KeyStorageHandle> opened = ops.open(created->provider, name);
    if (!opened) {
      failed = opened.error();
    } else {
      if (Status q = ops.qualify(created->provider, *opened, name, sid); !q) {
        failed = q.error();
      } else {
        Result<Secret> check = ops.rsa(*opened, sealed->View(), false);
        if (!check) {
          failed = check.error();
        } else if (check->size() != root.size() || !root.Equals(check->View())) {
          failed = TPMFailureAt("tpm-verification-refused", "verification", 0);
        }
        if (check) check->Wipe();
      }
      ops.free(*opened);
    }
  }
  if (failed) {
    const std::string cleanup = attempt->Finish(false);
    const VaultTPMFailure* f = autounlock::AsTPMFailure(*failed);
    VaultTPMFailure out = f != nullptr ? *f : VaultTPMFailure{"tpm-verification-refused", "verification", "", 0, {}};
    out.cleanup = cleanup;
    if (sealed) sealed->Wipe();
    return Fail(out.ToError());
  }
  Bytes bytes(sealed->View().begin(), sealed->View().end());
  return RuzOzarSealedTPM{std::move(bytes), std::move(attempt)};
}

std::string RuzOzarBinding(std::string_view machine_id, const std::string& data_root) {
  crypto::Sha256Hasher h;
  h.Update(AsBytes(machine_id));
  const std::byte zero{0};
  h.Update(ByteView(&zero, 1));
  h.Update(AsBytes(platform::CleanPath(data_root)));
  crypto::Sha256Digest d = h.Digest();
  return encoding::HexEncode(d);
}

Result<std::unique_ptr<DiagnosedRuzOzarProtection>> NewRuzOzarDeviceKeyProtection(const std::string& data_root,
                                                                                  RuzOzarPlatform platform) {
  if (data_root.empty() || data_root.front() != '/' || data_root.find('\0') != std::string::npos) {
    return Fail(ErrUnavailable());
  }
  Result<std::string> machine = ReadMachineId(platform.machine_id_path);
  if (!machine) return Fail(machine.error());
  Result<std::string> sid = UserSID(*machine);
  if (!sid) return Fail(sid.error());
  const std::string binding = RuzOzarBinding(*machine, data_root);
  const std::string clean = platform::CleanPath(data_root);
  Files files;
  files.folder = (clean == "/" ? std::string() : clean) + "/" + std::string(kRuzOzarFolder);
  files.record = files.folder + "/" + std::string(kRuzOzarRecordFile);
  files.legacy = files.folder + "/" + std::string(kRuzOzarLegacyFile);
  files.earlier = files.folder + "/" + std::string(kUserScopeRootFile);
  files.guard = files.folder + "/" + std::string(kRuzOzarGuardFile);
  files.label = ToBytes(std::string(kRuzOzarLabelPrefix) + binding);
  if (Status s = pf::PreparePrivateDirectory(files.folder); !s) return Fail(s.error());
  RuzOzarCNGOps cng;
  if (platform.storage) {
    cng = platform.cng_ops ? platform.cng_ops(platform.storage) : ProductionRuzOzarCNGOps(platform.storage);
  }
  RuzOzarRootOps ops = BuildOps(files, platform, *machine, *sid, cng);
  return NewRuzOzarRootProtection(binding, std::string(kRuzOzarRefPrefix) + binding, std::move(ops));
}

}  // namespace kiv::clients::vault::devicekey
