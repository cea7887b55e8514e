// The maintenance verbs' machine: what MaintenanceHost asks of this computer, each operation on
// the tree's own piece for it. The package is custody's, the policy store the broker's state
// files, the fence the broker's Admin pipe proven to be the KIVHostBroker service, the owned
// services the service manager's records with their controls sent over its control channel, the
// operator group the local group database, and the uninstall the system folder's installer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/maintenance/verbs.h"
#include "platform/groups/groups.h"
#include "platform/service/service.h"

namespace kiv::host::maintenance {

// The loader's search may not be widened for a maintenance program: a preload, library path or
// audit library in the environment refuses (the counterpart of restricting it to the system
// folder).
Status RefuseLoaderVariables();

struct MachineDeps {
  custody::Environment env;
  platform::FileServiceManager* services = nullptr;  // the service manager's records
  platform::LocalGroups* groups = nullptr;           // the local group database
  Clock* clock = &SystemClock();
  // The service manager's control channel, over which services are stopped and started; empty
  // when none is known, and then a service that must be stopped or started refuses.
  std::string control;
  // The folder of the system's installer program (msiexec.exe).
  std::string system_folder;
  // The link runtime's service SID (the owner of its scratch entries), for the machine removal.
  std::string runtime_sid;
  // The Yes/No question; none answers No.
  std::function<bool(std::string_view caption, std::string_view text, uint32_t style)> confirm;
  // The upgrade's staging of the administrator's signed package as the target; none refuses.
  std::function<Result<PackageRef>(OpenedPackage& current)> stage_upgrade;
};

// The machine's MaintenanceHost. Operations on a package take the packages its own
// OpenMaintenancePackage and OpenPreviousPackage opened, and refuse any other.
std::unique_ptr<MaintenanceHost> NewMachineMaintenance(MachineDeps deps);

}  // namespace kiv::host::maintenance
