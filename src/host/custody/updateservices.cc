#include "host/custody/updateservices.h"

#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;

namespace {

Status Refuse() { return Fail(ErrAuthorityRefused()); }

struct ServiceProgram {
  std::string_view name, program;
  std::vector<std::string> arguments;
  std::string_view account;
};

const std::vector<ServiceProgram>& Programs() {
  static const std::vector<ServiceProgram> kPrograms = {
      {"KIVHostBroker", "KIVHostBroker.exe", {}, "LocalSystem"},
      {"RUZOzar", "kiv-ruri.exe", {"service"}, "NT SERVICE\\RUZOzar"},
      {"KIVHostStreamWorker", "KIVHostStreamWorker.exe", {}, "NT SERVICE\\KIVHostStreamWorker"},
  };
  return kPrograms;
}

bool Stopped(const platform::ServiceStatus& status) {
  return status.state == static_cast<uint32_t>(platform::ServiceState::kStopped) && status.pid == 0;
}

Status RequireStopped(const platform::ServiceManager& manager, std::string_view name) {
  Result<platform::ServiceStatus> status = manager.QueryStatus(name);
  if (!status) return Fail(status.error());
  return Stopped(*status) ? Ok() : Refuse();
}

// Writes the service's command line as `to`, keeping every other value; the record is proven again
// under the write to hold the old or the next command line.
Status Rewrite(platform::FileServiceManager& manager, std::string_view name, const UpdateServiceCommand& old_command,
               const UpdateServiceCommand& next_command, const UpdateServiceCommand& to) {
  return manager.Reconfigure(name, [&](platform::ServiceConfig& config, platform::ServiceSettings&) -> Status {
    const std::string now = platform::ServiceCommandLine(config.image, config.arguments);
    if (now != old_command.command_line && now != next_command.command_line) return Refuse();
    config.image = to.image;
    config.arguments = to.arguments;
    return Ok();
  });
}

}  // namespace

Result<UpdateServiceCommand> updateServicePath(const std::string& install_root, const std::string& /*data_root*/,
                                               std::string_view service, const Installed& record) {
  for (const ServiceProgram& p : Programs()) {
    if (p.name != service) continue;
    UpdateServiceCommand out;
    out.image = install_root + "/bin/" + record.PackageID + "/" + std::string(p.program);
    out.arguments = p.arguments;
    out.command_line = platform::ServiceCommandLine(out.image, out.arguments);
    out.account = std::string(p.account);
    return out;
  }
  return Fail(ErrAuthorityRefused());
}

Result<std::vector<UpdateSCMPath>> CaptureUpdateSCM(const platform::ServiceManager& manager, const Package& package) {
  const Environment* env = package.environment();
  if (env == nullptr) return Fail(ErrAuthorityRefused());
  std::vector<UpdateSCMPath> out;
  for (const OwnedService& owned : OwnedServices(package)) {
    Result<UpdateServiceCommand> want =
        updateServicePath(package.roots().Install, package.roots().Data, owned.name, package.installed());
    if (!want) return Fail(want.error());
    Result<platform::ServiceConfig> config = manager.QueryConfig(owned.name);
    if (!config) return Fail(config.error());
    Result<platform::ServiceSettings> settings = manager.QuerySettings(owned.name);
    if (!settings) return Fail(settings.error());
    const std::string line = platform::ServiceCommandLine(config->image, config->arguments);
    const std::string account = AccountOf(*env, config->uid);
    if (line != want->command_line || account != want->account ||
        settings->service_type != platform::kServiceOwnProcess) {
      return Fail(ErrAuthorityRefused());
    }
    out.push_back({owned.name, line, account, platform::kServiceOwnProcess});
  }
  return out;
}

Status journalServices(const platform::ServiceManager& manager, const Package& package,
                       const UpdateServiceAction& action, const UpdateTransaction& record) {
  const Environment* env = package.environment();
  if (env == nullptr) return Refuse();
  if (Status s = RequireMaintenanceToken(*env); !s) return Refuse();
  if (!record.Valid() || package.installed().InstallationID != record.InstallationID) return Refuse();
  const std::vector<OwnedService> owned = OwnedServices(package);
  if (record.SCM.size() != owned.size()) return Refuse();
  for (size_t i = 0; i < owned.size(); ++i) {
    const std::string& name = owned[i].name;
    const UpdateSCMPath& entry = record.SCM[i];
    Result<UpdateServiceCommand> old_command =
        updateServicePath(package.roots().Install, package.roots().Data, name, record.Old);
    if (!old_command) return Fail(old_command.error());
    Result<UpdateServiceCommand> next_command =
        updateServicePath(package.roots().Install, package.roots().Data, name, record.Next);
    if (!next_command) return Fail(next_command.error());
    if (entry.Name != name || entry.Path != old_command->command_line || entry.Account != old_command->account ||
        entry.Type != platform::kServiceOwnProcess) {
      return Refuse();
    }
    Result<platform::ServiceConfig> config = manager.QueryConfig(name);
    if (!config) return Fail(config.error());
    Result<platform::ServiceSettings> settings = manager.QuerySettings(name);
    if (!settings) return Refuse();
    const std::string line = platform::ServiceCommandLine(config->image, config->arguments);
    if ((line != old_command->command_line && line != next_command->command_line) ||
        AccountOf(*env, config->uid) != old_command->account || settings->service_type != entry.Type) {
      return Refuse();
    }
    if (Status s = action(entry, *old_command, *next_command); !s) return s;
  }
  return Ok();
}

Status StopUpdateServices(const Context& ctx, const platform::ServiceManager& manager, const ServiceStop& stop,
                          const Package& package, const UpdateTransaction& record) {
  return journalServices(
      manager, package,
      [&](const UpdateSCMPath& entry, const UpdateServiceCommand&, const UpdateServiceCommand&) -> Status {
        Result<platform::ServiceStatus> status = manager.QueryStatus(entry.Name);
        if (!status) return Fail(status.error());
        if (status->state != static_cast<uint32_t>(platform::ServiceState::kStopped)) {
          // One that ended by itself since it was read is refused as not running: it is stopped
          // as asked, which the wait below confirms.
          Status s = stop(ctx, entry.Name);
          if (!s && !platform::IsWinError(s.error(), platform::kErrorServiceNotActive)) return s;
        }
        for (;;) {
          status = manager.QueryStatus(entry.Name);
          if (!status) return Fail(status.error());
          if (Stopped(*status)) return Ok();
          if (Status s = ctx.Sleep(kUpdateServicePoll); !s) return s;
        }
      },
      record);
}

Status RepointUpdateServices(platform::FileServiceManager& manager, const Package& package, UpdateTransaction& record) {
  if (record.Committed || record.phase() != UpdateTxPhase::kSelecting) return Refuse();
  return journalServices(
      manager, package,
      [&](const UpdateSCMPath& entry, const UpdateServiceCommand& old_command,
          const UpdateServiceCommand& next_command) -> Status {
        if (Status s = RequireStopped(manager, entry.Name); !s) return s;
        if (Status s = RecordUpdatePhase(package, record, "scm-" + entry.Name); !s) return s;
        return Rewrite(manager, entry.Name, old_command, next_command, next_command);
      },
      record);
}

Status RestoreUpdateServices(platform::FileServiceManager& manager, const Package& package,
                             const UpdateTransaction& record) {
  if (record.Committed || record.phase() != UpdateTxPhase::kRestoring) return Refuse();
  return journalServices(
      manager, package,
      [&](const UpdateSCMPath& entry, const UpdateServiceCommand& old_command,
          const UpdateServiceCommand& next_command) -> Status {
        if (Status s = RequireStopped(manager, entry.Name); !s) return s;
        // The entry's path was proven to be the old command line.
        return Rewrite(manager, entry.Name, old_command, next_command, old_command);
      },
      record);
}

Status ForwardRepairUpdateServices(platform::FileServiceManager& manager, const Package& package,
                                   const UpdateTransaction& record) {
  if (!record.Committed) return Refuse();
  return journalServices(
      manager, package,
      [&](const UpdateSCMPath& entry, const UpdateServiceCommand& old_command,
          const UpdateServiceCommand& next_command) -> Status {
        if (Status s = RequireStopped(manager, entry.Name); !s) return s;
        return Rewrite(manager, entry.Name, old_command, next_command, next_command);
      },
      record);
}

}  // namespace kiv::host::custody
