// Machine provisioning: turns an installed package into a machine the broker can run for one
// owner: the data folders with explicit access lists, the local operator group with the owner in
// it, the first (OFF) sharing policy, the maintenance record and the owned services'
// configuration. A retained install takes over broker state that an earlier removal kept, when
// owner, installation and floors agree.
#pragma once

#include <functional>
#include <string>

#include "base/error/error.h"
#include "host/custody/bootstrap.h"
#include "host/custody/custody.h"
#include "host/custody/statestore.h"
#include "platform/groups/groups.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace kiv::host::custody {

// The notice-policy text a fresh policy records (77 bytes).
inline constexpr std::string_view kFreshNoticePolicy =
    "visible badge/start before admission; durable delayed native-RDP notice; rev3";

struct ProvisionDeps {
  StoreDeps store;  // environment, clock, boot id, reports
  const platform::Registry* registry = nullptr;
  platform::LocalGroups* groups = nullptr;
  std::string runtime_sid;  // the RUZOzar service SID
  // The service manager: KIVHostBroker and RUZOzar are configured through it, and for Stream
  // scopes it proves the owned services stopped and takes the stream worker's service.
  platform::FileServiceManager* services = nullptr;
};

// The validated stream identity seed of a Stream package (the member "stream-identity.pending").
Result<Bytes> ReadStreamIdentitySeed(const Package& package);
// Creates stream-identity, stream-generations and stream-identity/identity.pending in order.
using CustodyCreate = std::function<Status(const std::string& rel, bool dir, ByteView content)>;
Status ProvisionStreamCustody(ByteView seed, const CustodyCreate& create, const ID16& installation);

Status ProvisionMachine(const ProvisionDeps& deps, Package& package, const BootstrapOwner& owner);

// Nil for a missing path; an existing path that is not a folder (or is a link) is refused; an
// empty folder is removed; a folder with content stays.
Status RemoveEmptyProvisionDirectory(const std::string& path);

// Grants the stream worker's account its passage (platform::GrantPassage) through `folder`, a
// folder of the path to its generation that the caller pinned and checked: on that very folder,
// and refused when its name no longer leads to it.
Status GrantWorkerPassage(const Environment& env, const platform::PinnedHandle& folder);
// Withdraws that passage (platform::WithdrawPassage) from `folder`, pinned by the caller, while
// the worker's account still maps to its uid, and reads the list back: no entry of the worker
// may be left. A folder without the passage is no change; one whose name no longer leads to it,
// or where the worker holds other rights, refuses.
Status WithdrawWorkerPassage(const Environment& env, const platform::PinnedHandle& folder);

}  // namespace kiv::host::custody
