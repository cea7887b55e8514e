#include "host/custody/services.h"

#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"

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

namespace {

// The account a record's uid stands for.
std::string AccountOf(const Environment& env, uint32_t uid) {
  if (uid == 0) return "LocalSystem";
  auto it = env.ids.service_accounts.find(uid);
  if (it == env.ids.service_accounts.end()) return {};
  return "NT SERVICE\\" + it->second;
}

}  // namespace

Status CheckOwnedServiceConfig(const Environment& env, const OwnedService& want, const platform::ServiceConfig& got) {
  if (got.name != want.name || got.image != want.image || got.arguments != want.arguments ||
      AccountOf(env, got.uid) != want.account) {
    return Fail(ErrAuthorityRefused());
  }
  return Ok();
}

Status RequireOwnedServicesStopped(const Environment& env, const platform::ServiceManager& manager,
                                   const Package& package) {
  if (!package.environment()) return Fail(ErrAuthorityRefused());
  if (Status s = RequireMaintenanceToken(env); !s) return s;
  for (const OwnedService& svc : OwnedServices(package)) {
    Result<platform::ServiceConfig> config = manager.QueryConfig(svc.name);
    if (!config) return Fail(Error::Join({ErrAuthorityRefused(), config.error()}));
    if (Status s = CheckOwnedServiceConfig(env, svc, *config); !s) return s;
    Result<platform::ServiceStatus> status = manager.QueryStatus(svc.name);
    if (!status) return Fail(status.error());
    if (status->state != static_cast<uint32_t>(platform::ServiceState::kStopped) || status->pid != 0) {
      return Fail(ErrAuthorityRefused());
    }
  }
  return Ok();
}

Status StopOwnedServices(const Environment& env, const platform::ServiceManager& manager,
                         const machineservice::TokenSource& tokens, const ServiceStop& stop, const Package& package) {
  if (!package.environment() || !stop) return Fail(ErrAuthorityRefused());
  if (Status s = RequireMaintenanceToken(env); !s) return s;
  for (const OwnedService& svc : OwnedServices(package)) {
    Result<platform::ServiceConfig> config = manager.QueryConfig(svc.name);
    if (!config) return Fail(Error::Join({ErrAuthorityRefused(), config.error()}));
    if (Status s = CheckOwnedServiceConfig(env, svc, *config); !s) return s;
    Result<platform::ServiceStatus> status = manager.QueryStatus(svc.name);
    if (!status) return Fail(status.error());
    if (status->pid == 0) continue;
    Result<machineservice::ProcessPeerResult> peer =
        machineservice::scmPeer(&manager, tokens, package.Directory(), svc.name, status->pid, 1, false);
    if (!peer) return Fail(peer.error());
    auto [ctx, cancel] = WithDeadline(Context::Background(), SystemClock().Monotonic() + std::chrono::seconds(10));
    if (Status s = stop(ctx, svc.name); !s) return Fail(Error::Join({ErrAuthorityRefused(), s.error()}));
  }
  return Ok();
}

}  // namespace kiv::host::custody
