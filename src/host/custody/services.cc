#include "host/custody/services.h"

#include "host/custody/provision.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/files/files.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/sid.h"
#include "platform/winerror/winerror.h"

#include <optional>

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;

std::vector<OwnedService> OwnedServices(const Package& package) {
  const std::string& dir = package.Directory();
  std::vector<OwnedService> out;
  if (IsStreamScope(package.installed().Scope)) {
    out.push_back({"KIVHostStreamWorker", dir + "/KIVHostStreamWorker.exe", {}, "NT SERVICE\\KIVHostStreamWorker"});
  }
  out.push_back({"RUZOzar", dir + "/kiv-ruri.exe", {"service"}, "NT SERVICE\\RUZOzar"});
  out.push_back({"KIVHostBroker", dir + "/KIVHostBroker.exe", {}, "LocalSystem"});
  return out;
}

std::string AccountOf(const Environment& env, uint32_t uid) {
  if (uid == 0) return "LocalSystem";
  auto it = env.ids.service_accounts.find(uid);
  if (it == env.ids.service_accounts.end()) return {};
  return "NT SERVICE\\" + it->second;
}

Status CheckOwnedServiceConfig(const Environment& env, const OwnedService& want, const platform::ServiceConfig& got) {
  if (got.name != want.name || got.image != want.image || got.arguments != want.arguments ||
      AccountOf(env, got.uid) != want.account) {
    return Fail(ErrAuthorityRefused());
  }
  return Ok();
}

namespace {

constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kServiceAllAccess = 0xF01FF;
constexpr uint32_t kQueryConfigAndStatus = 5;  // SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS
const char* const kSystemSID = "S-1-5-18";
const char* const kAdministratorsSID = "S-1-5-32-544";
const char* const kAuthenticatedUsersSID = "S-1-5-11";

const OwnedService* Find(const std::vector<OwnedService>& services, std::string_view name) {
  for (const OwnedService& s : services) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// "S-1-" followed by dash-separated decimal numbers of 1 to 10 digits, as many as there are.
bool WellFormedSID(std::string_view sid) {
  std::optional<platform::ParsedSID> parsed = platform::ParseSID(sid);
  return parsed && parsed->upper && parsed->revision.text == "1" && parsed->WidestNumber() <= 10;
}

Status Refuse() { return Fail(ErrAuthorityRefused()); }

}  // namespace

platform::ServiceSecurity OwnedServiceSecurity() {
  platform::ServiceSecurity s;
  s.owner = kSystemSID;
  s.dacl_present = true;
  s.dacl_protected = true;
  s.dacl = {{kSystemSID, kGenericAll, 0, 0},
            {kAdministratorsSID, kGenericAll, 0, 0},
            {kAuthenticatedUsersSID, kQueryConfigAndStatus, 0, 0}};
  return s;
}

Status ConfigureOwnedServices(const Environment& env, platform::FileServiceManager& manager, const Package& package) {
  if (!package.environment()) return Refuse();
  const std::vector<OwnedService> owned = OwnedServices(package);
  for (const char* name : {"KIVHostBroker", "RUZOzar"}) {
    const OwnedService* want = Find(owned, name);
    if (want == nullptr) return Refuse();
    const bool broker = want->name == "KIVHostBroker";
    Status s = manager.Reconfigure(name, [&](platform::ServiceConfig& config, platform::ServiceSettings& set) -> Status {
      if (Status c = CheckOwnedServiceConfig(env, *want, config); !c) return c;
      if (set.service_type != platform::kServiceOwnProcess) return Refuse();
      set.start_type = platform::kServiceAutoStart;
      set.sid_type = platform::kServiceSidTypeUnrestricted;
      if (!broker) set.dependencies = {"KIVHostBroker"};
      if (broker) {
        set.required_privileges = {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege",
                                   "SeChangeNotifyPrivilege"};
        set.preshutdown_timeout_ms = 10000;
      } else {
        set.required_privileges = {"SeChangeNotifyPrivilege"};
      }
      set.security = OwnedServiceSecurity();
      set.failure_actions = {600, {5000, 30000, 120000}};
      set.failure_actions_on_non_crash = false;
      return Ok();
    });
    if (!s) return s;
  }
  return Ok();
}

Status ConfigureStreamWorker(const Environment& env, platform::FileServiceManager& manager, const Package& package) {
  if (!package.environment() || !IsStreamScope(package.installed().Scope)) return Refuse();
  if (!package.RequireMember("KIVHostStreamWorker.exe")) return Refuse();
  if (Status s = RequireMaintenanceToken(env); !s) return s;
  const std::vector<OwnedService> owned = OwnedServices(package);
  const OwnedService* want = Find(owned, "KIVHostStreamWorker");
  if (want == nullptr) return Refuse();
  // The image is pinned as an immutable package file (owner and access list included) and held
  // open while the service is pointed at it, and must carry the publisher's signature.
  Result<platform::PinnedHandle> image = Pin(env, want->image, false, true, "");
  if (!image) return Fail(Error::Join({ErrAuthorityRefused(), image.error()}));
  if (Status s = VerifyPinnedPublisher(env, *image); !s) return Fail(Error::Join({ErrAuthorityRefused(), s.error()}));
  std::optional<uint32_t> uid;
  for (const auto& [id, name] : env.ids.service_accounts) {
    if (name == "KIVHostStreamWorker") uid = static_cast<uint32_t>(id);
  }
  if (!uid) return Refuse();

  Result<platform::ServiceConfig> existing = manager.QueryConfig(want->name);
  if (!existing) {
    if (platform::WinErrorOf(existing.error()) != platform::kErrorServiceDoesNotExist) return Fail(existing.error());
    platform::ServiceSettings created;
    created.service_type = platform::kServiceOwnProcess;
    created.start_type = platform::kServiceDemandStart;
    created.sid_type = platform::kServiceSidTypeUnrestricted;
    created.dependencies = {"KIVHostBroker"};
    if (Status s = manager.Install({want->name, want->image, want->arguments, *uid, *uid}, created); !s) return s;
  }
  Status s = manager.Reconfigure(want->name, [&](platform::ServiceConfig& config, platform::ServiceSettings& set) -> Status {
    if (Status c = CheckOwnedServiceConfig(env, *want, config); !c) return c;
    if (set.service_type != platform::kServiceOwnProcess) return Refuse();
    set.start_type = platform::kServiceDemandStart;
    set.sid_type = platform::kServiceSidTypeUnrestricted;
    set.dependencies = {"KIVHostBroker"};
    set.required_privileges = {"SeChangeNotifyPrivilege"};
    set.failure_actions = {};
    set.failure_actions_on_non_crash = false;
    set.security.dacl_present = true;
    set.security.dacl_protected = true;
    set.security.dacl = OwnedServiceSecurity().dacl;
    if (set.security.owner.empty()) set.security.owner = kSystemSID;
    return Ok();
  });
  if (!s) return s;
  Result<platform::ServiceConfig> config = manager.QueryConfig(want->name);
  if (!config) return Fail(config.error());
  Result<platform::ServiceSettings> settings = manager.QuerySettings(want->name);
  if (!settings) return Fail(settings.error());
  return VerifyStreamWorkerConfiguration(env, package, *config, *settings);
}

Status VerifyStreamWorkerConfiguration(const Environment& env, const Package& package,
                                       const platform::ServiceConfig& config, const platform::ServiceSettings& set) {
  if (!package.environment() || !IsStreamScope(package.installed().Scope)) return Refuse();
  const std::vector<OwnedService> owned = OwnedServices(package);
  const OwnedService* want = Find(owned, "KIVHostStreamWorker");
  if (want == nullptr || !CheckOwnedServiceConfig(env, *want, config)) return Refuse();
  if (set.service_type != platform::kServiceOwnProcess || set.start_type != platform::kServiceDemandStart) return Refuse();
  if (set.sid_type != platform::kServiceSidTypeUnrestricted) return Refuse();
  if (set.dependencies != std::vector<std::string>{"KIVHostBroker"}) return Refuse();
  if (set.required_privileges != std::vector<std::string>{"SeChangeNotifyPrivilege"}) return Refuse();
  if (set.failure_actions != platform::ServiceFailureActions{} || set.failure_actions_on_non_crash) return Refuse();
  const platform::ServiceSecurity& sec = set.security;
  if (sec.owner != kSystemSID && sec.owner != kAdministratorsSID) return Refuse();
  if (!sec.dacl_present || !sec.dacl_protected || sec.dacl.size() != 3) return Refuse();
  for (size_t i = 0; i < sec.dacl.size(); ++i) {
    const platform::ServiceAccessEntry& e = sec.dacl[i];
    if (e.type != 0 || e.flags != 0 || !WellFormedSID(e.sid)) return Refuse();
    for (size_t j = 0; j < i; ++j) {
      if (sec.dacl[j].sid == e.sid) return Refuse();
    }
    bool allowed = (e.sid == kAuthenticatedUsersSID && e.mask == kQueryConfigAndStatus) ||
                   ((e.sid == kSystemSID || e.sid == kAdministratorsSID) &&
                    (e.mask == kServiceAllAccess || e.mask == kGenericAll));
    if (!allowed) return Refuse();
  }
  return Ok();
}

Status RequireOwnedServicesStopped(const Environment& env, const platform::ServiceManager& manager,
                                   const Package& package) {
  if (!package.environment()) return Fail(ErrAuthorityRefused());
  if (Status s = RequireMaintenanceToken(env); !s) return s;
  for (const OwnedService& svc : OwnedServices(package)) {
    Result<platform::ServiceConfig> config = manager.QueryConfig(svc.name);
    // A Stream worker that was never created runs nothing: the first Stream provisioning creates
    // it after this proof, so its absence counts as stopped (the broker and runtime must exist).
    if (!config && svc.name == "KIVHostStreamWorker" &&
        platform::WinErrorOf(config.error()) == platform::kErrorServiceDoesNotExist) {
      continue;
    }
    if (!config) return Fail(Error::Join({ErrAuthorityRefused(), config.error()}));
    if (Status s = CheckOwnedServiceConfig(env, svc, *config); !s) return s;
    Result<platform::ServiceSettings> settings = manager.QuerySettings(svc.name);
    if (!settings) return Fail(Error::Join({ErrAuthorityRefused(), settings.error()}));
    if (settings->service_type != platform::kServiceOwnProcess) return Refuse();
    if (svc.name == "KIVHostStreamWorker") {
      if (Status s = VerifyStreamWorkerConfiguration(env, package, *config, *settings); !s) return s;
    }
    Result<platform::ServiceStatus> status = manager.QueryStatus(svc.name);
    if (!status) return Fail(status.error());
    if (status->state != static_cast<uint32_t>(platform::ServiceState::kStopped) || status->pid != 0) {
      return Fail(ErrAuthorityRefused());
    }
  }
  return Ok();
}

Status StopOwnedServices(const Environment& env, const platform::ServiceManager& manager,
                         const machineservice::TokenSource& tokens, const ServiceStop& stop, const Package& package,
                         const Context& ctx) {
  if (!package.environment() || !stop) return Fail(ErrAuthorityRefused());
  if (Status s = RequireMaintenanceToken(env); !s) return s;
  for (const OwnedService& svc : OwnedServices(package)) {
    Result<platform::ServiceConfig> config = manager.QueryConfig(svc.name);
    if (!config) return Fail(Error::Join({ErrAuthorityRefused(), config.error()}));
    if (Status s = CheckOwnedServiceConfig(env, svc, *config); !s) return s;
    Result<platform::ServiceSettings> settings = manager.QuerySettings(svc.name);
    if (!settings) return Fail(Error::Join({ErrAuthorityRefused(), settings.error()}));
    if (settings->service_type != platform::kServiceOwnProcess) return Refuse();
    Result<platform::ServiceStatus> status = manager.QueryStatus(svc.name);
    if (!status) return Fail(status.error());
    if (status->pid == 0) continue;
    Result<machineservice::ProcessPeerResult> peer =
        machineservice::scmPeer(&manager, tokens, package.Directory(), svc.name, status->pid, 1, false);
    if (!peer) return Fail(peer.error());
    auto [bounded, cancel] = WithTimeout(ctx, kOwnedServiceStopLimit);
    // A stop refused as not running (the service ended by itself since it was read) leaves the
    // wait below to confirm that the proven process is gone.
    if (Status s = stop(bounded, svc.name); !s && !platform::IsWinError(s.error(), platform::kErrorServiceNotActive)) {
      return Fail(Error::Join({ErrAuthorityRefused(), s.error()}));
    }
    // Stopped means the proven process is gone, whatever the stop control reported.
    if (Status s = peer->process.WaitExit(bounded); !s) return Fail(Error::Join({ErrAuthorityRefused(), s.error()}));
  }
  return Ok();
}

// ---- Handing the owned services from one package to another ----------------------------------

const Error& ErrServiceDeletionPending() {
  static const Error err = Error::New("service deletion pending");
  return err;
}

namespace {

bool NamesProcess(const platform::ServiceStatus& status) { return status.pid != 0; }

}  // namespace

Status RepointServices(const Environment& env, platform::FileServiceManager& manager, const Package* current,
                       const Package* target) {
  if (current == nullptr || target == nullptr) return Refuse();
  const Installed& now = current->installed();
  const Installed& next = target->installed();
  if (IsStreamScope(now.Scope) != IsStreamScope(next.Scope) || next.Release < now.Release ||
      next.StateSchema < now.StateSchema) {
    return Refuse();
  }
  const std::vector<OwnedService> to = OwnedServices(*target);
  for (const OwnedService& want : OwnedServices(*current)) {
    const OwnedService* moved = Find(to, want.name);
    if (moved == nullptr) return Refuse();
    Result<platform::ServiceConfig> config = manager.QueryConfig(want.name);
    if (!config) return Fail(config.error());
    Result<platform::ServiceSettings> settings = manager.QuerySettings(want.name);
    if (!settings) return Fail(settings.error());
    if (settings->service_type != platform::kServiceOwnProcess || !CheckOwnedServiceConfig(env, want, *config)) {
      return Refuse();
    }
    Result<platform::ServiceStatus> status = manager.QueryStatus(want.name);
    if (!status || NamesProcess(*status)) return Refuse();
    // The record is read again under the write: what is changed is what was proven.
    Status s = manager.Reconfigure(want.name, [&](platform::ServiceConfig& c, platform::ServiceSettings& set) -> Status {
      if (set.service_type != platform::kServiceOwnProcess) return Refuse();
      if (Status k = CheckOwnedServiceConfig(env, want, c); !k) return k;
      c.image = moved->image;
      c.arguments = moved->arguments;
      return Ok();
    });
    if (!s) return s;
  }
  return Ok();
}

Status StartOwnedServices(const Environment& env, platform::FileServiceManager& manager, const ServiceStart& start,
                          const Package& package) {
  if (Status s = ConfigureOwnedServices(env, manager, package); !s) return s;
  for (const char* name : {"KIVHostBroker", "RUZOzar"}) {
    if (Status s = start(name); !s) return s;
  }
  return Ok();
}

namespace {

// The stream worker's passage through the data root and stream-generations goes before its
// service does: once the record is deleted, its uid no longer reads as its account.
Status WithdrawWorkerPassages(const Environment& env, const Package& package) {
  const std::string data = package.roots().Data;
  for (const std::string& path : {data, data + "/stream-generations"}) {
    Result<platform::EntryInfo> entry = platform::EntryOf(path);
    if (!entry) {
      if (platform::IsWinError(entry.error(), platform::kErrorFileNotFound)) continue;
      return Fail(entry.error());
    }
    Result<platform::PinnedHandle> folder = platform::PinnedHandle::Open(path, true);
    if (!folder) return Fail(folder.error());
    if (Status s = WithdrawWorkerPassage(env, *folder); !s) return s;
  }
  return Ok();
}

}  // namespace

Status DeleteOwnedServices(const Environment& env, platform::FileServiceManager& manager, const Package& package) {
  for (const OwnedService& want : OwnedServices(package)) {
    Result<platform::ServiceHandle> handle = manager.Open(want.name);
    if (!handle) return Fail(handle.error());
    Result<platform::ServiceConfig> config = manager.QueryConfig(want.name);
    Result<platform::ServiceStatus> status = manager.QueryStatus(want.name);
    if (!config || !status || NamesProcess(*status) || !CheckOwnedServiceConfig(env, want, *config)) return Refuse();
    if (want.name == kStreamWorkerService) {
      if (Status s = WithdrawWorkerPassages(env, package); !s) return s;
    }
    // The deletion takes effect when the last handle closes, this one included.
    Status removed = manager.Remove(want.name);
    handle->Close();
    if (!removed) return removed;
    Result<platform::ServiceHandle> again = manager.Open(want.name);
    if (again) return Fail(ErrServiceDeletionPending());
    if (!platform::IsWinError(again.error(), platform::kErrorServiceDoesNotExist)) return Fail(again.error());
  }
  return Ok();
}

bool ServiceStopped(const platform::ServiceManager* manager, std::string_view name) {
  if (manager == nullptr) return false;
  Result<platform::ServiceStatus> status = manager->QueryStatus(name);
  return status && !NamesProcess(*status) && status->state == static_cast<uint32_t>(platform::ServiceState::kStopped);
}

Status StartSelectionHealth(const std::function<Status()>& publish, const std::function<Status()>& journal,
                            const std::function<Status()>& release, const std::function<Status()>& start) {
  for (const std::function<Status()>* step : {&publish, &journal, &release, &start}) {
    if (Status s = (*step)(); !s) return s;
  }
  return Ok();
}

}  // namespace kiv::host::custody
