#include "host/custody/provision.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/crypto.h"
#include "host/custody/removal.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCError;
using platform::PinnedHandle;

namespace {

Error Refused() { return ErrAuthorityRefused(); }
constexpr std::string_view kSystem = "S-1-5-18";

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
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(platform::ErrnoError("stat " + path, errno));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Fail(Refused());
  DIR* d = opendir(path.c_str());
  if (!d) return Fail(platform::ErrnoError("opendir " + path, errno));
  bool empty = true;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") empty = false;
  }
  closedir(d);
  if (!empty) return Ok();
  if (rmdir(path.c_str()) != 0) return Fail(platform::ErrnoError("rmdir " + path, errno));
  return Ok();
}

Status ProvisionMachine(const ProvisionDeps& deps, Package& package, const BootstrapOwner& owner) {
  std::string stage = "provision-owner-binding";
  auto fail = [&stage](const Error& err) -> Status { return Fail(IPCError(stage, err)); };
  const Environment& env = deps.store.env;
  if (!package.environment() || owner.installation != package.installed().InstallationID || owner.identity.SID.empty()) {
    return fail(Refused());
  }
  if (IsStreamScope(package.installed().Scope)) {
    // Stream scopes also need the stream identity custody and the stream worker's service; this
    // build does not provision them, so they are refused rather than half provisioned.
    return fail(Refused());
  }
  if (!deps.registry || !deps.groups || deps.runtime_sid.empty() || !deps.configure_services) return fail(Refused());

  stage = "provision-system-token";
  {
    Result<platform::TokenFacts> token = env.process_token ? env.process_token() : Result<platform::TokenFacts>(Fail(Refused()));
    if (!token || token->user_sid != platform::kSystemSID) return fail(Refused());
    Result<std::optional<RemovalFloor>> floor = ReadRemovalFloorAt(*deps.registry, kRemovalFloorKey);
    if (!floor) return fail(Refused());
    if (floor->has_value()) {
      const RemovalFloor& f = **floor;
      if (!f.Valid() || f.OwnerSID != owner.identity.SID || f.MinimumSchema > package.installed().StateSchema ||
          f.MinimumRelease > package.installed().Release) {
        return fail(Refused());
      }
    }
  }

  const std::string data = package.roots().Data;
  stage = "provision-data-absence";
  if (Status s = RemoveEmptyProvisionDirectory(data); !s) return fail(s.error());

  stage = "provision-existing-policy";
  bool retained = false;
  Policy kept;
  {
    Result<std::pair<std::unique_ptr<FilePolicyStore>, Policy>> opened = FilePolicyStore::Open(deps.store, data);
    if (!opened) {
      if (!platform::IsNotFoundError(opened.error())) return fail(opened.error());
    } else {
      retained = true;
      kept = opened->second;
      auto [record, status] = opened->first->Maintenance();
      opened->first->Close();
      if (!status || (record.Phase != "kept" && record.Phase != "removed") || kept.OwnerSID != owner.identity.SID ||
          record.Version != 1 || record.MinimumSchema == 0 || record.MinimumRelease == 0 ||
          package.installed().StateSchema < record.MinimumSchema || package.installed().Release < record.MinimumRelease) {
        return fail(Refused());
      }
      Installed next = package.installed();
      next.InstallationID = kept.InstallationID;
      if (Status s = package.PublishSelection(next); !s) return fail(s.error());
    }
  }

  stage = "provision-data-root";
  std::string runtime = deps.runtime_sid;
  if (Status s = CreateAdminDirectory(env, data, "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x001200a9;;;" + runtime + ")");
      !s) {
    Result<PinnedHandle> pinned = Pin(env, data, true, true, "");
    if (!pinned) return fail(pinned.error());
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
  if (!group_sid || group_sid->empty()) return fail(group_sid ? Refused() : group_sid.error());
  if (!retained && created != 0) return fail(Refused());
  if (retained && *group_sid != kept.OperatorGroupSID) return fail(Refused());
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
  Status committed = store->Commit(*off);
  if (retained) {
    if (deps.store.report) deps.store.report("retained-install-off", committed ? Refused().WithStage("committed") : committed.error());
    if (!committed) return fail(committed.error());
  } else {
    if (!committed) return fail(committed.error());
    if (Status s = store->SetNativeRDPPreference(std::nullopt); !s) return fail(s.error());
  }

  stage = "provision-maintenance";
  {
    auto [record, status] = store->EnsureMaintenance(*off);
    if (!status) return fail(status.error());
    record.Phase = "off";
    record.MinimumSchema = std::max(record.MinimumSchema, off->MinimumStateSchema);
    record.MinimumRelease = std::max(record.MinimumRelease, off->MinimumSecurityRelease);
    if (Status s = store->CommitMaintenance(record); !s) return fail(s.error());
  }

  stage = "provision-service-config";
  if (Status s = deps.configure_services(package); !s) return fail(s.error());
  return Ok();
}

}  // namespace kiv::host::custody
