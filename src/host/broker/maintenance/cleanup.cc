#include "host/broker/maintenance/cleanup.h"


#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "host/custody/custody.h"
#include "host/custody/deps.h"
#include "host/custody/removal.h"
#include "host/custody/statestore.h"
#include "host/machineservice/refusal.h"
#include "platform/files/files.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using machineservice::ErrAuthorityRefused;

namespace {

bool AllZero(const custody::ID16& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

Status retireRemovedStream(const RemovedStreamSteps& steps, const custody::Policy& policy,
                           const custody::MaintenanceState& record) {
  const bool proven = custody::Valid(policy) && custody::IsStreamScope(policy.Scope) && !policy.ResumeNativeRDP &&
                      !policy.StreamEnabled && !policy.UnattendedStream && policy.OffRevision == policy.Revision &&
                      record.Version == 1 &&
                      custody::MaintenancePhaseOf(record.Phase) == custody::MaintenancePhase::kRemoved &&
                      record.InstallationID == policy.InstallationID && !AllZero(record.InstallationID) &&
                      record.MinimumSchema != 0 && record.MinimumRelease != 0 &&
                      policy.MinimumStateSchema >= record.MinimumSchema &&
                      policy.MinimumSecurityRelease >= record.MinimumRelease;
  if (!proven) return Fail(ErrAuthorityRefused());
  if (Status s = steps.preserve_floor(); !s) return s;
  if (Status s = steps.cleanup_custody(); !s) return s;
  return steps.remove_inventory();
}

Status CleanupRemovedStreamState(const CleanupDeps& deps) {
  std::string stage = "authorization";
  auto fail = [&stage](const Error& err) -> Status { return Fail(Error::Wrap(stage + ": ", err)); };
  const custody::Environment& env = deps.store.env;
  if (!deps.safe_dll_search || !deps.safe_dll_search() || !custody::RequireMaintenanceToken(env)) {
    return fail(ErrAuthorityRefused());
  }
  Result<custody::Roots> roots = custody::NativeRoots(env);
  if (!roots) return fail(roots.error());
  if (Result<platform::EntryInfo> install = platform::EntryOf(roots->Install); install) {
    return fail(ErrAuthorityRefused());
  } else if (!platform::IsWinError(install.error(), platform::kErrorFileNotFound)) {
    return fail(install.error());
  }
  if (!deps.services || !deps.registry) return fail(ErrAuthorityRefused());
  for (std::string_view name : {"KIVHostBroker", "RUZOzar", "KIVHostStreamWorker"}) {
    Result<platform::ServiceConfig> service = deps.services->QueryConfig(name);
    if (service) return fail(ErrAuthorityRefused());
    if (!platform::IsWinError(service.error(), platform::kErrorServiceDoesNotExist)) return fail(service.error());
  }

  stage = "removed-policy";
  auto opened = custody::FilePolicyStore::Open(deps.store, roots->Data);
  if (!opened) return fail(opened.error());
  std::unique_ptr<custody::FilePolicyStore> store = std::move(opened->store);
  const custody::Policy policy = opened->policy;

  stage = "removed-maintenance";
  Result<custody::MaintenanceState> record = store->Maintenance();
  if (!record) return fail(record.error());

  // Every owned service is gone: their accounts are read from what the service manager kept.
  Result<custody::RemovalDeps> kept = custody::RemovalDepsOf(env, deps.runtime_sid, *deps.services);
  if (!kept) return fail(kept.error());
  const custody::RemovalDeps& removal = *kept;
  RemovedStreamSteps steps;
  steps.preserve_floor = [&]() -> Status {
    stage = "preserve-floor";
    return custody::PreserveRemovalFloor(env, *deps.registry, policy);
  };
  steps.cleanup_custody = [&]() -> Status {
    store->Close();
    return custody::CleanupRemovedServiceCustody(removal, roots->Data);
  };
  steps.remove_inventory = [&]() -> Status {
    stage = "remove-retired-inventory";
    Result<custody::RemovalInventory> plan = custody::PlanUninstalledRemoval(removal, roots->Data);
    if (!plan) return Fail(plan.error());
    return plan->Remove();
  };
  if (Status s = retireRemovedStream(steps, policy, *record); !s) return fail(s.error());
  return Ok();
}

int RunCleanupRemovedStreamState(const CleanupDeps& deps) { return CleanupRemovedStreamState(deps) ? 0 : 2; }

}  // namespace kiv::host::broker
