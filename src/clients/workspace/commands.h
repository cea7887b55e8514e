// The page's workspace commands as the desktop composition's command execution routes them:
// "workspace.ack" and "workspace.withdraw" to the mutation ledger, the arrangement commands and
// "workspace.accept" to the arrangement admission, and a "chrome.regions" mutation with a
// protected-chrome action to the protected chrome receipts. Every one is refused with
// "WORKSPACE_DISABLED" while there is no workspace host or no native session engine is eligible.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/contract/desktopconnectv2/reply.h"
#include "clients/contract/workspacev3/records.h"
#include "clients/desktopstate/document.h"
#include "clients/uiprocessor/document.h"
#include "clients/workspace/host.h"

namespace kiv::clients::workspace {

// One workspace command: its name and whichever request it carries.
struct WorkspacePageCommand {
  std::string name;
  std::optional<v3::AckRequest> WorkspaceAck;
  std::optional<v3::LocalWithdrawalRequest> WorkspaceWithdrawal;
  std::optional<v3::MutationRequest> WorkspaceMutation;
  std::optional<v3::AcceptRequest> WorkspaceAccept;
};

// The protected chrome receipt of a "chrome.regions" command with a protected-chrome action.
using ProtectedChromeReceipts =
    std::function<Result<v3::HistoricalReceipt>(const Context&, const std::shared_ptr<desktopstate::Document>&, const v3::MutationRequest&)>;

// The command's reply: its receipt as the reply's workspace member. Refusals before a receipt:
// "WORKSPACE_DISABLED" (no host, no eligible engine), "DOCUMENT_AUTHORITY_REVOKED" (the Runtime
// refuses the document, an ack or withdrawal whose control generation is not granted, a
// protected-chrome action under a command other than "chrome.regions"),
// "WORKSPACE_MUTATION_NOT_ADMITTED" for a protected-chrome action with no protected chrome receipts
// to answer it, "desktop command unavailable" for a name that is not one of the seven. A receipt's
// error fails the command with it.
Result<contract::desktopconnectv2::DesktopReplyResult> ExecuteWorkspaceCommand(const Context& ctx, PlacementHost* host,
                                                                               const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                                                               const std::shared_ptr<desktopstate::Document>& document,
                                                                               const WorkspacePageCommand& command,
                                                                               const ProtectedChromeReceipts& protected_chrome);

// The workspace request members of a page's desktop command.
WorkspacePageCommand WorkspacePageCommandOf(const contract::desktopconnectv2::DesktopConnectCommand& command);

// A page's workspace command as the desktop composition's command execution hands it over:
// "sessions.arrange", "sessions.dock", "sessions.focus", "chrome.regions" and "workspace.accept"
// first get their placement ticket, a page-command mutation made for the processor's
// continuation of this very command that the context carries (its execution continuation, else
// its ingress one), queued on the document's record and waited for until it is the record's
// active mutation (bounded by the context; a mutation the ledger drops is refused
// "WORKSPACE_MUTATION_NOT_ADMITTED"); the command runs with the ticket in its context and its
// mutation is finished when it returns. "workspace.ack" and "workspace.withdraw" need none.
// Then as ExecuteWorkspaceCommand.
Result<contract::desktopconnectv2::DesktopReplyResult> RouteWorkspaceCommand(const Context& ctx, PlacementHost* host,
                                                                             const std::shared_ptr<desktopstate::Document>& document,
                                                                             const contract::desktopconnectv2::DesktopConnectCommand& command,
                                                                             const ProtectedChromeReceipts& protected_chrome);

// RouteWorkspaceCommand over `host` in the form the desktop command execution installs.
using WorkspaceCommandOperation = std::function<Result<contract::desktopconnectv2::DesktopReplyResult>(
    const Context&, const std::shared_ptr<desktopstate::Document>&, const contract::desktopconnectv2::DesktopConnectCommand&)>;
WorkspaceCommandOperation NewWorkspaceCommandOperation(std::shared_ptr<PlacementHost> host, ProtectedChromeReceipts protected_chrome);

}  // namespace kiv::clients::workspace
