#include "cmd/desktop/workspace.h"

namespace kiv::cmd::desktop {

std::shared_ptr<clients::workspace::PlacementHost> InstallDesktopWorkspace(clients::desktopstate::Runtime& runtime,
                                                                           clients::desktop::DomainHost& domain_host,
                                                                           clients::desktop::CommandOperations& operations) {
  std::shared_ptr<clients::workspace::PlacementHost> host = clients::workspace::InstallWorkspaceHost(runtime, &domain_host);
  if (!host) return nullptr;
  // No protected chrome receipts without a chrome owner: a protected-chrome action is refused
  // "WORKSPACE_MUTATION_NOT_ADMITTED".
  operations.Workspace = clients::workspace::NewWorkspaceCommandOperation(host, nullptr);
  return host;
}

}  // namespace kiv::cmd::desktop
