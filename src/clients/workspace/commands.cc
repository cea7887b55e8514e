#include "clients/workspace/commands.h"

#include <utility>

#include "base/sync/select.h"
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

namespace {

// The processor's continuation of a page command, as the placement ledger reads it.
class ProcessorContinuation final : public PlacementContinuation {
 public:
  explicit ProcessorContinuation(std::shared_ptr<uiprocessor::MutationContinuation> c) : c_(std::move(c)) {}
  const Context& context() const override { return c_->Context(); }
  const std::string& command() const override { return c_->Command(); }
  uint64_t controlGeneration() const override { return c_->ControlGeneration(); }
  uint64_t contextGeneration() const override { return c_->ContextGeneration(); }
  bool Current() const override { return c_->Current(); }
  bool WithCurrent(const std::function<bool()>& fn) override { return c_->WithCurrent(fn); }

 private:
  std::shared_ptr<uiprocessor::MutationContinuation> c_;
};

bool NeedsTicket(std::string_view name) {
  return name == "sessions.arrange" || name == "sessions.dock" || name == "sessions.focus" || name == "chrome.regions" ||
         name == "workspace.accept";
}

// Until the mutation is the record's active one: Ok, or the refusal when the ledger dropped it,
// or the context's error.
Status AwaitActive(const Context& ctx, PlacementHost& host, const std::shared_ptr<placementMutation>& m) {
  for (;;) {
    ChangedChannel changed;
    {
      std::lock_guard lock(host.placementMu);
      std::shared_ptr<placementRecord> record = m->record.lock();
      if (m->finished || !record) return Fail(ErrWorkspaceMutationNotAdmitted());
      if (record->activeMutation == m) return Ok();
      changed = record->changed;
    }
    Result<size_t> woke = sync::Select(ctx, {*m->ready, *changed});
    if (!woke) return Fail(woke.error());
  }
}

}  // namespace

WorkspacePageCommand WorkspacePageCommandOf(const dc2::DesktopConnectCommand& command) {
  const dc2::DesktopCommandRequest& r = command.Request;
  return WorkspacePageCommand{command.Command, r.WorkspaceAck, r.WorkspaceWithdrawal, r.WorkspaceMutation, r.WorkspaceAccept};
}

Result<dc2::DesktopReplyResult> RouteWorkspaceCommand(const Context& ctx, PlacementHost* host, const std::shared_ptr<desktopstate::Document>& document,
                                                      const dc2::DesktopConnectCommand& command, const ProtectedChromeReceipts& protected_chrome) {
  const WorkspacePageCommand page = WorkspacePageCommandOf(command);
  std::shared_ptr<uiprocessor::NativeDocument> native = document ? document->native : nullptr;
  if (!host || !NeedsTicket(command.Command)) return ExecuteWorkspaceCommand(ctx, host, native, document, page, protected_chrome);
  if (Status enabled = host->WorkspaceEnabled(); !enabled) return Fail(enabled.error());
  if (!document || !host->Admit(document)) return Fail(desktopstate::ErrDocumentAuthorityRevoked());

  std::shared_ptr<uiprocessor::MutationContinuation> c = uiprocessor::ExecutionContinuation(ctx);
  if (!c) c = uiprocessor::IngressContinuation(ctx);
  if (!c || c->Command() != command.Command || !native || c->document != native) return Fail(ErrWorkspaceMutationNotAdmitted());
  Result<std::shared_ptr<placementMutation>> m = host->BeginPageCommandMutation(document, command.Command, std::make_shared<ProcessorContinuation>(c));
  if (!m) return Fail(m.error());
  Result<dc2::DesktopReplyResult> out = [&]() -> Result<dc2::DesktopReplyResult> {
    if (Status active = AwaitActive(ctx, *host, *m); !active) return Fail(active.error());
    return ExecuteWorkspaceCommand(WithPlacementTicket(ctx, *m), host, native, document, page, protected_chrome);
  }();
  host->finishPlacementMutation(*m);
  return out;
}

WorkspaceCommandOperation NewWorkspaceCommandOperation(std::shared_ptr<PlacementHost> host, ProtectedChromeReceipts protected_chrome) {
  return [host = std::move(host), protected_chrome = std::move(protected_chrome)](
             const Context& ctx, const std::shared_ptr<desktopstate::Document>& document, const dc2::DesktopConnectCommand& command) {
    return RouteWorkspaceCommand(ctx, host.get(), document, command, protected_chrome);
  };
}

}  // namespace kiv::clients::workspace
