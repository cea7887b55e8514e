// The remainder of a removed Stream installation: after the package and every owned service are
// gone, the broker's policy and maintenance records, the stream custody and the other retired
// files may still lie under the data root. "cleanup-removed-stream-state" removes them, only when
// the last durable records prove a finished removal with sharing off. It runs in the calling
// process (never relaunched in session zero); failures carry the stage they happened in, as
// "<stage>: <error>" with the error kept as the cause.
#pragma once

#include <functional>
#include <string>

#include "base/error/error.h"
#include "host/custody/statestore.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace kiv::host::broker {

struct CleanupDeps {
  custody::StoreDeps store;  // the environment (roots, identities, token)
  std::function<Status()> safe_dll_search;
  // The service records; the accounts of deleted services are read from what it keeps of them.
  const platform::FileServiceManager* services = nullptr;
  const platform::Registry* registry = nullptr;
  std::string runtime_sid;  // the RUZOzar service SID
};

Status CleanupRemovedStreamState(const CleanupDeps& deps);

// The steps of the retirement, in order: the removal floor, the stream custody, the retired
// inventory.
struct RemovedStreamSteps {
  std::function<Status()> preserve_floor;
  std::function<Status()> cleanup_custody;
  std::function<Status()> remove_inventory;
};

// Whether the records prove a finished removal of a Stream installation with sharing off; then
// the steps run in order and the first failure is returned.
Status retireRemovedStream(const RemovedStreamSteps& steps, const custody::Policy& policy,
                           const custody::MaintenanceState& record);

// The verb's entry for the command line: 0 on success, 2 on any failure.
int RunCleanupRemovedStreamState(const CleanupDeps& deps);

}  // namespace kiv::host::broker
