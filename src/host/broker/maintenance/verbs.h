// The broker program's installer and maintenance verbs, each run once in a process of its own,
// not as the service:
//   "install-stream-state"  first provisioning of a Stream installation for its owner;
//   "repair-installation"   re-registers the owned services and resets the maintenance record;
//   "stop-owned-services"   stops the owned services before the package is removed;
//   "uninstall-state"       restores the SAS policy value, forces sharing off, keeps the removal
//                           floor, and removes the broker's state and the operator group.
// Every verb first restricts library loading and requires a maintenance token, opens the
// installed package and requires that the running program is that package's own
// KIVHostBroker.exe: its path exactly the package folder's member, and its file the very one the
// package pinned. Refusals are machineservice::ErrAuthorityRefused(). Each verb closes every
// package, store and inventory it opened on every way out.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/broker/maintenance/sas.h"
#include "host/custody/bootstrap.h"
#include "host/custody/custody.h"
#include "host/custody/maintenance.h"
#include "host/custody/services.h"
#include "host/custody/statestore.h"
#include "host/machineservice/peer.h"
#include "platform/groups/groups.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace kiv::host::broker {

// A running program's image: the path the kernel gives it and the file it was started from.
struct RunningImage {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// The image of the calling process (/proc/self/exe).
Result<RunningImage> ProcessImage();
// The image of a pinned process, read while the pin proves it is still that instance.
Result<RunningImage> ImageOf(const platform::Process& process);

// True when the image is exactly the package member `member` (the package folder joined with the
// name, compared byte for byte) and runs from the file the package holds pinned under that name.
bool ImageIsMember(const RunningImage& image, const custody::Package& package, std::string_view member);

inline constexpr Duration kUninstallLifetimeRetry = std::chrono::milliseconds(50);
inline constexpr Duration kUninstallLifetimeLimit = std::chrono::seconds(3);

// What the verbs need of the process and machine.
struct VerbDeps {
  custody::StoreDeps store;  // the environment (roots, identities, token), clock, boot id, reports
  // Restricts library loading to the system folder (SafeDLLSearch).
  std::function<Status()> safe_dll_search;
  std::function<Result<RunningImage>()> self_image = ProcessImage;
  const platform::Registry* registry = nullptr;
  platform::LocalGroups* groups = nullptr;
  platform::FileServiceManager* services = nullptr;
  const machineservice::TokenSource* tokens = nullptr;  // proves a running service's process
  custody::ServiceStop stop;                            // sends a service its stop control
  std::string runtime_sid;                              // the RUZOzar service SID
  std::shared_ptr<const MachineJoin> join = WorkgroupMachineJoin();
  // Lets the link and stream worker service identities query this process's identity.
  std::function<Status()> allow_identity_queries;
  // The first-install bootstrap's own needs; its provisioning is the verb's.
  custody::BootstrapDeps bootstrap;
  // Test seam: the SAS value's write steps (writeSASValue).
  SASStepHook sas_hook;
  // Where "install-stream-state" reports its failure (event 604 under KIVHostBroker, endpoint 0).
  std::function<void(const Error&)> report = [](const Error& err) {
    machineservice::ReportIPCFailure("KIVHostBroker", 0, err);
  };
};

Status ProvisionStreamInstallation(const VerbDeps& deps);
Status RepairInstalledPackage(const VerbDeps& deps);
Status StopUninstalledServices(const VerbDeps& deps);
Status CleanupUninstalledState(const VerbDeps& deps);

// The repair's core: the record's floors must not exceed the installed package; the owned
// services are configured for it and the record set to "off".
Status repairOwnedInstallation(const custody::Environment& env, platform::FileServiceManager& services,
                               const custody::Package& package, custody::FilePolicyStore& store,
                               const custody::MaintenanceState& record);

// The verbs' entries for the command line: a verb started as SYSTEM outside session 0 runs in a
// session-zero copy of the program and its outcome is that copy's; otherwise the verb runs here.
// 0 on success, 2 on any failure.
int RunInstallStreamState(const Context& ctx, const VerbDeps& deps, const custody::SessionZeroDeps& zero);
int RunRepairInstallation(const Context& ctx, const VerbDeps& deps, const custody::SessionZeroDeps& zero);
int RunStopOwnedServices(const Context& ctx, const VerbDeps& deps, const custody::SessionZeroDeps& zero);
int RunUninstallState(const Context& ctx, const VerbDeps& deps, const custody::SessionZeroDeps& zero);

}  // namespace kiv::host::broker
