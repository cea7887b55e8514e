#include "host/broker/maintenance/verbs.h"


#include <cerrno>
#include <optional>
#include <utility>

#include "host/custody/provision.h"
#include "host/custody/removal.h"
#include "host/custody/statestore.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/files/files.h"
#include "platform/pinned/pinned.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using custody::ID16;
using custody::MaintenancePhase;
using custody::Package;
using custody::Policy;
using machineservice::ErrAuthorityRefused;
using machineservice::Refused;
using machineservice::IPCError;

namespace {


bool AllZero(const ID16& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

RunningImage FromImageFile(platform::ImageFile image) {
  return RunningImage{std::move(image.path), image.device, image.inode};
}

Status Guards(const VerbDeps& deps) {
  if (!deps.safe_dll_search || !deps.safe_dll_search()) return Refused();
  if (!custody::RequireMaintenanceToken(deps.store.env)) return Refused();
  return Ok();
}

bool OwnBroker(const VerbDeps& deps, const Package& package) {
  if (!deps.self_image) return false;
  Result<RunningImage> image = deps.self_image();
  return image && ImageIsMember(*image, package, "KIVHostBroker.exe");
}

// The removal's identities take in the accounts of services already deleted (the worker's, say,
// whose passage through the data root outlives its record).
Result<custody::RemovalDeps> RemovalOf(const VerbDeps& deps) {
  if (!deps.services) return Fail(ErrAuthorityRefused());
  return custody::RemovalDepsOf(deps.store.env, deps.runtime_sid, *deps.services);
}

// Takes the package lifetime exclusively; a lock held elsewhere is tried again every 50 ms until
// 3 s after the first attempt.
Status TakeLifetimeWaiting(const VerbDeps& deps, Package& package) {
  Clock& clock = *deps.store.clock;
  const MonoTime until = clock.Monotonic() + kUninstallLifetimeLimit;
  const Context ctx = Context::Background(clock);
  for (;;) {
    Status s = package.TakeLifetime(true);
    if (s || !platform::IsWinError(s.error(), platform::kErrorLockViolation) || clock.Monotonic() >= until) return s;
    if (Status slept = ctx.Sleep(kUninstallLifetimeRetry); !slept) return slept;
  }
}

// Nil with true when the folder exists, false when it does not; other failures as they come.
Result<bool> FolderExists(const std::string& path) {
  Result<platform::EntryInfo> entry = platform::EntryOf(path);
  if (entry) return true;
  if (platform::IsWinError(entry.error(), platform::kErrorFileNotFound)) return false;
  return Fail(entry.error());
}

}  // namespace

Result<RunningImage> ProcessImage() {
  Result<platform::Process> self = platform::Process::Self();
  if (!self) return Fail(self.error());
  Result<platform::ImageFile> image = self->Image();
  if (!image) return Fail(image.error());
  return FromImageFile(std::move(*image));
}

Result<RunningImage> ImageOf(const platform::Process& process) {
  // Read while the pin proves the pid still names that instance.
  Result<platform::ImageFile> image = process.Image();
  if (!image) return Fail(image.error());
  return FromImageFile(std::move(*image));
}

bool ImageIsMember(const RunningImage& image, const Package& package, std::string_view member) {
  if (image.path != package.Directory() + "/" + std::string(member)) return false;
  if (!package.RequireMember(member)) return false;
  const platform::PinnedHandle* held = package.Member(member);
  return held && platform::SameObject(held->opened(), image);
}

Status ProvisionStreamInstallation(const VerbDeps& deps) {
  std::string stage = "provision-dll-search";
  auto fail = [&](const Error& err) -> Status {
    Error wrapped = IPCError(stage, err);
    if (deps.report) deps.report(wrapped);
    return Fail(wrapped);
  };
  if (!deps.safe_dll_search) return fail(ErrAuthorityRefused());
  if (Status s = deps.safe_dll_search(); !s) return fail(s.error());
  stage = "provision-token";
  if (Status s = custody::RequireMaintenanceToken(deps.store.env); !s) return fail(s.error());
  stage = "provision-package";
  Result<Package> package = custody::OpenMaintenancePackage(deps.store.env);
  if (!package) return fail(package.error());
  stage = "provision-image";
  if (!custody::IsStreamScope(package->installed().Scope) || !OwnBroker(deps, *package)) return fail(ErrAuthorityRefused());
  stage = "provision-stopped-services";
  if (!deps.services) return fail(ErrAuthorityRefused());
  if (Status s = custody::RequireOwnedServicesStopped(deps.store.env, *deps.services, *package); !s) {
    return fail(s.error());
  }
  stage = "provision-lifetime";
  if (Status s = package->TakeLifetime(true); !s) return fail(s.error());
  stage = "provision-identity-queries";
  if (!deps.allow_identity_queries) return fail(ErrAuthorityRefused());
  if (Status s = deps.allow_identity_queries(); !s) return fail(s.error());
  stage = "provision-bootstrap";
  custody::BootstrapDeps bootstrap = deps.bootstrap;
  bootstrap.env = deps.store.env;
  Package& held = *package;
  bootstrap.provision = [&](const Package& p, const custody::BootstrapOwner& owner) -> Status {
    if (&p != &held) return Refused();
    custody::ProvisionDeps provision{deps.store, deps.registry, deps.groups, deps.runtime_sid, deps.services};
    return custody::ProvisionMachine(provision, held, owner);
  };
  if (Status s = custody::Bootstrap(bootstrap, *package); !s) return fail(s.error());
  return Ok();
}

Status repairOwnedInstallation(const custody::Environment& env, platform::FileServiceManager& services,
                               const Package& package, custody::FilePolicyStore& store,
                               const custody::MaintenanceState& record) {
  if (record.Version != 1 || AllZero(record.InstallationID) || record.MinimumSchema == 0 ||
      record.MinimumRelease == 0) {
    return Refused();
  }
  // A package older than its recorded floors cannot be repaired.
  if (package.installed().StateSchema < record.MinimumSchema || package.installed().Release < record.MinimumRelease) {
    return Refused();
  }
  if (Status s = custody::ConfigureOwnedServices(env, services, package); !s) return s;
  custody::MaintenanceState next = record;
  next.Phase = "off";
  next.CrashCount = 0;
  next.LastCrashUnix = 0;
  return store.CommitMaintenance(next);
}

Status RepairInstalledPackage(const VerbDeps& deps) {
  if (Status s = Guards(deps); !s) return s;
  Result<Package> package = custody::OpenMaintenancePackage(deps.store.env);
  if (!package) return Fail(package.error());
  if (!deps.services || !OwnBroker(deps, *package) ||
      !custody::RequireOwnedServicesStopped(deps.store.env, *deps.services, *package)) {
    return Refused();
  }
  if (Status s = package->TakeLifetime(true); !s) return s;
  auto opened = custody::FilePolicyStore::Open(deps.store, package->roots().Data);
  if (!opened) return Fail(opened.error());
  custody::FilePolicyStore& store = *opened->store;
  Result<custody::MaintenanceState> record = store.EnsureMaintenance(opened->policy);
  if (!record) return Fail(record.error());
  return repairOwnedInstallation(deps.store.env, *deps.services, *package, store, *record);
}

Status StopUninstalledServices(const VerbDeps& deps) {
  if (Status s = Guards(deps); !s) return s;
  Result<Package> package = custody::OpenMaintenancePackage(deps.store.env);
  if (!package) return Fail(package.error());
  if (!OwnBroker(deps, *package) || !deps.services || !deps.tokens || !deps.stop) return Refused();
  if (Status s = custody::StopOwnedServices(deps.store.env, *deps.services, *deps.tokens, deps.stop, *package,
                                            Context::Background(*deps.store.clock));
      !s) {
    return s;
  }
  return custody::RequireOwnedServicesStopped(deps.store.env, *deps.services, *package);
}

Status CleanupUninstalledState(const VerbDeps& deps) {
  if (Status s = Guards(deps); !s) return s;
  Result<Package> package = custody::OpenMaintenancePackage(deps.store.env);
  if (!package) return Fail(package.error());
  if (!OwnBroker(deps, *package) || !deps.services || !deps.registry || !deps.groups) return Refused();
  const custody::Environment& env = deps.store.env;
  if (!custody::RequireOwnedServicesStopped(env, *deps.services, *package)) return Refused();
  if (Status s = TakeLifetimeWaiting(deps, *package); !s) return s;
  // The services must not have been started again while the lock was awaited.
  if (!custody::RequireOwnedServicesStopped(env, *deps.services, *package)) return Refused();

  const std::string data = package->roots().Data;
  Result<bool> exists = FolderExists(data);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();

  auto opened = custody::FilePolicyStore::Open(deps.store, data);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<custody::FilePolicyStore> store = std::move(opened->store);
  Policy policy = opened->policy;
  if (policy.InstallationID != package->installed().InstallationID) return Refused();

  SASPolicyDeps sas;
  sas.store = store.get();
  sas.policy = [&policy] { return policy; };
  sas.registry = deps.registry;
  sas.join = deps.join;
  sas.hook = deps.sas_hook;
  if (Status s = restoreSASPolicyForRemoval(sas, policy); !s) return s;

  Result<Policy> off = store->ForceMaintenanceOFF(policy);
  if (!off) return Fail(off.error());
  policy = *off;
  Result<custody::MaintenanceState> record = store->EnsureMaintenance(policy);
  if (!record) return Fail(record.error());
  const std::optional<MaintenancePhase> phase = custody::MaintenancePhaseOf(record->Phase);

  Result<custody::RemovalDeps> removal = RemovalOf(deps);
  if (!removal) return Fail(removal.error());
  std::optional<custody::RemovalInventory> machine_plan;
  if (custody::IsStreamScope(package->installed().Scope)) {
    Result<custody::RemovalInventory> plan = custody::PlanMachineRemoval(*removal, data);
    if (!plan) return Fail(plan.error());
    machine_plan.emplace(std::move(*plan));
  }

  bool group_found = false;
  if (phase != MaintenancePhase::kRemoved) {
    Result<std::string> sid = deps.groups->LookupSID(custody::kOperatorGroupName);
    if (sid) {
      if (*sid != policy.OperatorGroupSID) return Refused();
      group_found = true;
    } else if (!(platform::IsWinError(sid.error(), platform::kErrorNoneMapped) &&
                 phase == MaintenancePhase::kRemoving)) {
      return Refused();
    }
    custody::MaintenanceState removing = *record;
    removing.Phase = custody::MaintenancePhaseText(MaintenancePhase::kRemoving);
    if (Status s = store->CommitMaintenance(removing); !s) return s;
  }

  if (Status s = custody::PreserveRemovalFloor(env, *deps.registry, policy); !s) return s;
  if (Status s = custody::CleanupServiceCustody(*removal, *package, *deps.services); !s) return s;

  // The machine plan held the Stream state unchanged through the steps above; nothing of it is
  // carried out.
  machine_plan.reset();
  store->Close();
  store.reset();

  {
    Result<custody::RemovalInventory> plan = custody::PlanUninstalledRemoval(*removal, data);
    if (!plan) return Fail(plan.error());
    if (Status s = plan->Remove(); !s) return s;
  }
  if (phase == MaintenancePhase::kRemoved) return Ok();
  if (group_found) return custody::RemoveOwnedOperatorGroup(env, *deps.groups, policy);
  return Ok();
}

namespace {

int RunVerb(const Context& ctx, const custody::SessionZeroDeps& zero, std::string_view verb,
            const std::function<Status()>& body) {
  Result<bool> handled = custody::RunMaintenanceInSessionZero(ctx, zero, verb);
  if (!handled) return 2;
  if (*handled) return 0;
  return body() ? 0 : 2;
}

}  // namespace

int RunInstallStreamState(const Context& ctx, const VerbDeps& deps, const custody::SessionZeroDeps& zero) {
  return RunVerb(ctx, zero, "install-stream-state", [&] { return ProvisionStreamInstallation(deps); });
}
int RunRepairInstallation(const Context& ctx, const VerbDeps& deps, const custody::SessionZeroDeps& zero) {
  return RunVerb(ctx, zero, "repair-installation", [&] { return RepairInstalledPackage(deps); });
}
int RunStopOwnedServices(const Context& ctx, const VerbDeps& deps, const custody::SessionZeroDeps& zero) {
  return RunVerb(ctx, zero, "stop-owned-services", [&] { return StopUninstalledServices(deps); });
}
int RunUninstallState(const Context& ctx, const VerbDeps& deps, const custody::SessionZeroDeps& zero) {
  return RunVerb(ctx, zero, "uninstall-state", [&] { return CleanupUninstalledState(deps); });
}

}  // namespace kiv::host::broker
