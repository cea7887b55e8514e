#include "host/custody/provision.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "host/custody/internal.h"
#include "host/custody/privileges.h"
#include "host/custody/records.h"
#include "host/custody/removal.h"
#include "host/custody/services.h"
#include "host/machineservice/strictjson.h"

#include <sodium.h>
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/files/files.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCError;
using platform::PinnedHandle;

Status GrantWorkerPassage(const Environment& env, const PinnedHandle& folder) {
  Result<std::string> worker = platform::ServiceSID(kStreamWorkerService);
  if (!worker) return Fail(worker.error());
  Result<platform::PinnedInfo> info = folder.Info();
  if (!info || info->symlink || !info->directory) return Fail(ErrAuthorityRefused());
  if (Status s = folder.Recheck(); !s) return Fail(ErrAuthorityRefused());
  return platform::GrantPassage(folder.fd(), *worker, env.ids);
}

Status WithdrawWorkerPassage(const Environment& env, const PinnedHandle& folder) {
  Result<std::string> worker = platform::ServiceSID(kStreamWorkerService);
  if (!worker) return Fail(worker.error());
  Result<platform::PinnedInfo> info = folder.Info();
  if (!info || info->symlink || !info->directory) return Fail(ErrAuthorityRefused());
  if (Status s = folder.Recheck(); !s) return Fail(ErrAuthorityRefused());
  if (Status s = platform::WithdrawPassage(folder.fd(), *worker, env.ids); !s) return s;
  Result<platform::SecurityDescriptor> back = platform::ReadSecurity(folder.fd(), env.ids);
  if (!back) return Fail(back.error());
  for (const platform::AccessEntry& e : back->dacl) {
    if (e.sid == *worker) return Fail(ErrAuthorityRefused());
  }
  return Ok();
}

namespace {

Status CreateAdminDirectory(const Environment& env, const std::string& path, const std::string& sddl) {
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(sddl);
  if (!sd) return Fail(sd.error());
  return platform::CreateFolderWithSecurity(path, *sd, env.ids);
}

Digest FreshNoticeDigest() {
  crypto::Sha256Digest d = crypto::Sha256(AsBytes(kFreshNoticePolicy));
  Digest out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(d[i]);
  return out;
}

}  // namespace

Status RemoveEmptyProvisionDirectory(const std::string& path) {
  Result<platform::EntryInfo> entry = platform::EntryOf(path);
  if (!entry) {
    if (platform::IsWinError(entry.error(), platform::kErrorFileNotFound)) return Ok();
    return Fail(entry.error());
  }
  if (entry->kind != platform::EntryKind::kFolder) return Fail(ErrAuthorityRefused());
  bool empty = false;
  {
    Result<platform::FolderReader> listing = platform::FolderReader::Open(path, durable::Links::kFollow);
    if (!listing) return Fail(listing.error());
    empty = !listing->Next();
  }
  if (!empty) return Ok();
  return platform::RemoveFolder(path);
}

namespace {

struct Seed {
  uint32_t Version = 0;
  ID16 InstallationID{};
  static const json::Table<Seed>& JsonTable() {
    static const json::Table<Seed> t{{json::Required("Version", &Seed::Version), FixedBytes("InstallationID", &Seed::InstallationID)},
                                     json::UnknownMembers::kRefuse,
                                     json::NameMatch::kAsciiCaseInsensitive};
    return t;
  }
};

Status CheckSeed(ByteView seed, const ID16& installation) {
  if (std::all_of(installation.begin(), installation.end(), [](uint8_t b) { return b == 0; })) return Fail(ErrAuthorityRefused());
  Seed s;
  if (Status st = machineservice::StrictJSON(seed, s, 16384); !st) return Fail(st.error());
  if (s.Version != 1 || s.InstallationID != installation) return Fail(ErrAuthorityRefused());
  return Ok();
}

Status ProvisionMachineSteps(const ProvisionDeps& deps, Package& package, const BootstrapOwner& owner);

}  // namespace

Result<Bytes> ReadStreamIdentitySeed(const Package& package) {
  const PinnedHandle* h = package.Member("stream-identity.pending");
  if (!h || !h->Recheck()) return Fail(ErrAuthorityRefused());
  Result<Bytes> bytes = h->ReadPrefix(16385);
  if (!bytes) return Fail(bytes.error());
  if (Status s = CheckSeed(*bytes, package.installed().InstallationID); !s) {
    sodium_memzero(bytes->data(), bytes->size());
    return Fail(s.error());
  }
  return bytes;
}

Status ProvisionStreamCustody(ByteView seed, const CustodyCreate& create, const ID16& installation) {
  if (!create) return Fail(ErrAuthorityRefused());
  if (Status s = CheckSeed(seed, installation); !s) return s;
  if (Status s = create("stream-identity", true, {}); !s) return s;
  if (Status s = create("stream-generations", true, {}); !s) return s;
  return create("stream-identity/identity.pending", false, seed);
}

Status ProvisionMachine(const ProvisionDeps& deps, Package& package, const BootstrapOwner& owner) {
  if (!IsStreamScope(package.installed().Scope)) return ProvisionMachineSteps(deps, package, owner);
  if (!package.holds_lifetime() || !package.exclusive() || !deps.services ||
      !RequireOwnedServicesStopped(deps.store.env, *deps.services, package)) {
    return Fail(IPCError("provision-stopped-services", ErrAuthorityRefused()));
  }
  Status inner = Ok();
  Status run = WithCustodyMaintenancePrivileges(deps.store.env, [&] {
    inner = ProvisionMachineSteps(deps, package, owner);
    return inner;
  });
  if (!run) return Fail(IPCError("provision-custody-privileges", run.error()));
  return Ok();
}

namespace {

Status ProvisionMachineSteps(const ProvisionDeps& deps, Package& package, const BootstrapOwner& owner) {
  std::string stage = "provision-owner-binding";
  auto fail = [&stage](const Error& err) -> Status { return Fail(IPCError(stage, err)); };
  const Environment& env = deps.store.env;
  if (!package.environment() || owner.installation != package.installed().InstallationID || owner.identity.SID.empty()) {
    return fail(ErrAuthorityRefused());
  }
  const bool stream = IsStreamScope(package.installed().Scope);
  if (!deps.registry || !deps.groups || !deps.services) return fail(ErrAuthorityRefused());

  stage = "provision-system-token";
  {
    Result<platform::TokenFacts> token = env.process_token ? env.process_token() : Result<platform::TokenFacts>(Fail(ErrAuthorityRefused()));
    if (!token || token->user_sid != platform::kSystemSID) return fail(ErrAuthorityRefused());
    Result<std::optional<RemovalFloor>> floor = ReadRemovalFloorAt(*deps.registry, kRemovalFloorKey);
    if (!floor) return fail(ErrAuthorityRefused());
    if (floor->has_value()) {
      const RemovalFloor& f = **floor;
      if (!f.Valid() || f.OwnerSID != owner.identity.SID || f.MinimumSchema > package.installed().StateSchema ||
          f.MinimumRelease > package.installed().Release) {
        return fail(ErrAuthorityRefused());
      }
    }
  }

  const std::string data = package.roots().Data;
  stage = "provision-data-absence";
  if (Status s = RemoveEmptyProvisionDirectory(data); !s) return fail(s.error());

  stage = "provision-seed";
  Bytes seed;
  struct Wipe {
    Bytes& b;
    ~Wipe() {
      if (!b.empty()) sodium_memzero(b.data(), b.size());
    }
  } wipe{seed};
  if (stream) {
    Result<Bytes> s = ReadStreamIdentitySeed(package);
    if (!s) return fail(s.error());
    seed = std::move(*s);
  }

  stage = "provision-existing-policy";
  bool retained = false;
  Policy kept;
  {
    Result<OpenedPolicyStore> opened = FilePolicyStore::Open(deps.store, data);
    if (!opened) {
      if (!platform::IsNotFoundError(opened.error())) return fail(opened.error());
    } else {
      retained = true;
      kept = opened->policy;
      Result<MaintenanceState> read = opened->store->Maintenance();
      opened->store->Close();
      if (!read) return fail(ErrAuthorityRefused());
      const MaintenanceState& record = *read;
      if (!LeftByUninstall(record.Phase) || kept.OwnerSID != owner.identity.SID ||
          record.Version != 1 || record.MinimumSchema == 0 || record.MinimumRelease == 0 ||
          package.installed().StateSchema < record.MinimumSchema || package.installed().Release < record.MinimumRelease) {
        return fail(ErrAuthorityRefused());
      }
      Installed next = package.installed();
      next.InstallationID = kept.InstallationID;
      if (Status s = package.PublishSelection(next); !s) return fail(s.error());
    }
  }

  stage = "provision-runtime-sid";
  std::string runtime = deps.runtime_sid;
  if (runtime.empty()) return fail(ErrAuthorityRefused());

  stage = "provision-data-root";
  if (Status s = CreateAdminDirectory(env, data, "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x001200a9;;;" + runtime + ")");
      !s) {
    Result<PinnedHandle> pinned = Pin(env, data, true, true, "");
    if (!pinned) return fail(pinned.error());
  }
  if (stream) {
    // The stream worker passes through the data root to its generation's folder.
    stage = "provision-data-root-passage";
    Result<PinnedHandle> pinned = Pin(env, data, true, true, "");
    if (!pinned) return fail(pinned.error());
    if (Status s = GrantWorkerPassage(env, *pinned); !s) return fail(s.error());
  }
  stage = "provision-broker-root";
  std::string broker = data + "/broker";
  if (!retained) {
    if (Status s = RemoveEmptyProvisionDirectory(broker); !s) return fail(s.error());
  }
  if (Status s = CreateAdminDirectory(env, broker, "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"); !s) {
    if (!retained) return fail(s.error());
    Result<PinnedHandle> pinned = Pin(env, broker, true, false, kSystem);
    if (!pinned) return fail(pinned.error());
  }
  stage = "provision-runtime-roots";
  for (const char* name : {"state-win-slice1", "state-win-slice2", "scratch", "migration"}) {
    std::string path = data + "/" + name;
    if (!retained) {
      if (Status s = RemoveEmptyProvisionDirectory(path); !s) return fail(s.error());
    }
    // The runtime service owns its folders (POSIX access lists give the owner its own entry).
    std::string sddl = "O:" + runtime + "G:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + runtime + ")";
    if (Status s = CreateAdminDirectory(env, path, sddl); !s) {
      if (!retained) return fail(s.error());
      Result<PinnedHandle> pinned = Pin(env, path, true, false, runtime);
      if (!pinned) return fail(pinned.error());
    }
  }

  stage = "provision-operator-group";
  uint32_t created = deps.groups->CreateGroup(kOperatorGroupName, kOperatorGroupComment);
  if (created != 0 && created != platform::kErrorAliasExists) return fail(platform::WinError("create group", created));
  stage = "provision-operator-sid";
  Result<std::string> group_sid = deps.groups->LookupSID(kOperatorGroupName);
  if (!group_sid || group_sid->empty()) return fail(group_sid ? ErrAuthorityRefused() : group_sid.error());
  if (!retained && created != 0) return fail(ErrAuthorityRefused());
  if (retained && *group_sid != kept.OperatorGroupSID) return fail(ErrAuthorityRefused());
  stage = "provision-operator-member";
  uint32_t added = deps.groups->AddMember(kOperatorGroupName, owner.identity.SID);
  if (added != 0 && added != platform::kErrorMemberInAlias) return fail(platform::WinError("add member", added));

  Policy policy = kept;
  if (!retained) {
    policy = Policy{};
    policy.Scope = std::string(kScopeFreshDevNativeRDP);
    policy.Version = 1;
    policy.InstallationID = package.installed().InstallationID;
    policy.Revision = 1;
    policy.OwnerSID = owner.identity.SID;
    policy.OperatorGroupSID = *group_sid;
    policy.SelectedMode = kModeNativeRDP;
    policy.OffRevision = 1;
    policy.NotificationPolicyDigest = FreshNoticeDigest();
    policy.MinimumStateSchema = package.installed().StateSchema;
    policy.MinimumSecurityRelease = package.installed().Release;
  }
  stage = "provision-off-policy";
  Result<Policy> off = PackagePolicyOFF(policy, package.installed());
  if (!off) return fail(off.error());

  stage = "provision-policy-commit";
  std::unique_ptr<FilePolicyStore> store = FilePolicyStore::Unbound(deps.store, data, off->InstallationID);
  Status committed = store->Commit(Context::Background(*deps.store.clock), *off);
  if (retained) {
    if (deps.store.report) {
      deps.store.report("retained-install-off", committed ? std::nullopt : std::optional<Error>(committed.error()));
    }
    if (!committed) return fail(committed.error());
  } else {
    if (!committed) return fail(committed.error());
    if (Status s = store->SetNativeRDPPreference(std::nullopt); !s) return fail(s.error());
  }

  stage = "provision-maintenance";
  {
    Result<MaintenanceState> ensured = store->EnsureMaintenance(*off);
    if (!ensured) return fail(ensured.error());
    MaintenanceState& record = *ensured;
    record.Phase = std::string(MaintenancePhaseText(MaintenancePhase::kOff));
    record.MinimumSchema = std::max(record.MinimumSchema, off->MinimumStateSchema);
    record.MinimumRelease = std::max(record.MinimumRelease, off->MinimumSecurityRelease);
    if (Status s = store->CommitMaintenance(record); !s) return fail(s.error());
  }

  if (stream) {
    stage = "provision-stream-custody";
    // The runtime service owns its custody objects, with itself as the only entry. (A POSIX group
    // cannot be a service account, so the group is the root group, which reads back as the
    // administrators'.)
    std::string sddl = "O:" + runtime + "G:BAD:P(A;;FA;;;" + runtime + ")";
    // Each object is created with the descriptor, then pinned as the runtime's mutable object and
    // read back: its security must be the one it was made with, a file's bytes its content.
    int object = 0;
    CustodyCreate create = [&](const std::string& rel, bool dir, ByteView content) -> Status {
      const int index = object++;
      std::string path = data + "/" + rel;
      Result<platform::SecurityDescriptor> want = platform::ParseSDDL(sddl);
      if (!want) return Fail(want.error());
      if (dir) {
        if (Status s = CreateAdminDirectory(env, path, sddl); !s) return s;
      } else if (Status written = WriteNewFile(env, path, sddl, content); !written) {
        (void)platform::RemoveFile(path);
        return written;
      }
      Result<PinnedHandle> pinned = Pin(env, path, dir, false, runtime, index);
      if (!pinned) return Fail(pinned.error());
      // The stream worker passes through stream-generations to its generation's folder.
      const bool passed = rel == "stream-generations";
      if (passed) {
        if (Status s = GrantWorkerPassage(env, *pinned); !s) return s;
        Result<std::string> worker = platform::ServiceSID(kStreamWorkerService);
        if (!worker) return Fail(worker.error());
        want->dacl.push_back(platform::PassageEntry(*worker));
      }
      Result<platform::SecurityDescriptor> got = platform::ReadSecurity(pinned->fd(), env.ids);
      if (!got || got->owner != want->owner || got->group != want->group || got->dacl != want->dacl) {
        return Fail(ErrAuthorityRefused());
      }
      if (!dir) {
        Result<Bytes> back = pinned->ReadPrefix(16385);
        if (!back || ByteView(*back).size() != content.size() ||
            !std::equal(content.begin(), content.end(), back->begin())) {
          return Fail(ErrAuthorityRefused());
        }
      }
      return Ok();
    };
    if (Status s = ProvisionStreamCustody(seed, create, package.installed().InstallationID); !s) return fail(s.error());
  }

  stage = "provision-service-config";
  if (Status s = ConfigureOwnedServices(env, *deps.services, package); !s) return fail(s.error());
  if (stream) {
    stage = "provision-worker-config";
    if (Status s = ConfigureStreamWorker(env, *deps.services, package); !s) return fail(s.error());
  }
  return Ok();
}

}  // namespace

}  // namespace kiv::host::custody
