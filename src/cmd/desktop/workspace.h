// The desktop composition's workspace: the Runtime's placement host and the command execution's
// `Workspace` operation over it. Both are made only while a native session engine is eligible;
// the product has none, so it makes neither and the execution refuses every workspace command
// with "WORKSPACE_DISABLED".
#pragma once

#include <memory>

#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktopstate/runtime.h"
#include "clients/workspace/commands.h"
#include "clients/workspace/host.h"

namespace kiv::cmd::desktop {

// The workspace host of `domain_host` (the Runtime's placement host) with its route installed as
// `operations.Workspace`; none, and `operations` left as it is, while no native engine is eligible.
std::shared_ptr<clients::workspace::PlacementHost> InstallDesktopWorkspace(clients::desktopstate::Runtime& runtime,
                                                                           clients::desktop::DomainHost& domain_host,
                                                                           clients::desktop::CommandOperations& operations);

}  // namespace kiv::cmd::desktop
