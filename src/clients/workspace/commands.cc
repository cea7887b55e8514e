#include "clients/workspace/commands.h"

#include "clients/contract/workspacev3/codec.h"
#include "clients/uiprocessor/journal.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::workspace {

namespace dc2 = contract::desktopconnectv2;

Result<dc2::DesktopReplyResult> ExecuteWorkspaceCommand(const Context& ctx, PlacementHost* host,
                                                        const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                                        const std::shared_ptr<desktopstate::Document>& document, const WorkspacePageCommand& command,
                                                        const ProtectedChromeReceipts& protected_chrome) {
  const Error& revoked = desktopstate::ErrDocumentAuthorityRevoked();
  if (!host) return Fail(uiprocessor::ErrWorkspaceDisabled());
  if (Status enabled = host->WorkspaceEnabled(); !enabled) return Fail(enabled.error());
  if (!document || !host->Admit(document)) return Fail(revoked);
  const std::string& name = command.name;
  dc2::DesktopReplyResult reply;

  if (name == "workspace.ack" || name == "workspace.withdraw") {
    if (!host->controlGeneration(ctx, native, name).second) return Fail(revoked);
    if (name == "workspace.ack") {
      Result<v3::ControlReceipt> receipt = host->applyWorkspaceAck(ctx, native, document, command.WorkspaceAck);
      if (!receipt) return Fail(receipt.error());
      reply.WorkspaceControl = v3::EncodeControlReceipt(*receipt);
    } else {
      Result<v3::LocalWithdrawalReceipt> receipt = host->applyLocalWorkspaceWithdrawal(ctx, native, document, command.WorkspaceWithdrawal);
      if (!receipt) return Fail(receipt.error());
      reply.WorkspaceLocalWithdrawal = v3::EncodeLocalWithdrawalReceipt(*receipt);
    }
    return reply;
  }

  if (name != "sessions.dock" && name != "sessions.focus" && name != "chrome.regions" && name != "sessions.arrange" && name != "workspace.accept") {
    return Fail(uiprocessor::ErrDesktopCommandUnavailable());
  }
  Result<v3::HistoricalReceipt> receipt = Fail(ErrWorkspaceMutationNotAdmitted());
  if (command.WorkspaceMutation && command.WorkspaceMutation->Action.ProtectedChrome) {
    if (name != "chrome.regions") return Fail(revoked);
    if (!protected_chrome) return Fail(ErrWorkspaceMutationNotAdmitted());
    receipt = protected_chrome(ctx, document, *command.WorkspaceMutation);
  } else {
    receipt = host->workspaceHistoricalReceipt(ctx, document, WorkspaceCommand{name, command.WorkspaceMutation, command.WorkspaceAccept});
  }
  if (!receipt) return Fail(receipt.error());
  reply.WorkspaceHistorical = v3::EncodeHistoricalReceipt(*receipt);
  return reply;
}

}  // namespace kiv::clients::workspace
