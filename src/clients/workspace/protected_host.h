// The document host of a protected chrome receipt over the placement host: the command's
// placement ticket, the document's record (a copy of its protection members, stored back inside
// the receipt's change), the custody through the join sources, the chrome owner registered in
// `ChromeLeaseOwners`, the join source capture the protection keeps as its evidence and the hold
// on it. Made only where the workspace runs (a native session engine eligible).
#pragma once

#include <memory>
#include <optional>

#include "clients/presentation/chrome_protection.h"
#include "clients/workspace/commands.h"
#include "clients/workspace/join.h"
#include "clients/workspace/runtime_sources.h"

namespace kiv::clients::workspace {

class PlacementProtectedChromeHost final : public presentation::ProtectedChromeHost {
 public:
  PlacementProtectedChromeHost(std::shared_ptr<PlacementHost> host, std::shared_ptr<WorkspaceJoinSources> sources,
                               std::shared_ptr<ChromeLeaseOwners> owners, std::shared_ptr<desktopstate::Document> document);

  std::optional<Ticket> ticket(const Context& ctx) override;
  std::string documentID() override;
  std::uint64_t documentEpoch() override;
  bool DocumentCurrent() override;
  bool CustodyProtectedAt(std::uint64_t cycle) override;
  bool CustodyShowsCycle(std::uint64_t cycle) override;
  std::mutex& placementMu() override { return host_->placementMu; }
  presentation::ProtectedChromeRecord* TicketRecordLocked() override;
  std::shared_ptr<presentation::workspaceChromeOwner> ChromeOwner() override;
  Result<std::shared_ptr<const presentation::ProtectionSources>> captureWorkspaceJoinSources(const Context& ctx, const v3::Head& head,
                                                                                            std::uint64_t floor,
                                                                                            const v3::Layout& layout) override;
  bool workspaceProtectionCurrent(std::uint64_t cycle, const presentation::ProtectionSources& sources) override;
  // The coordinator's facts of the captured rows over the captured canvas snapshot.
  Result<std::vector<v3::ProtectedAllocationFact>> protectedAllocationFacts(const presentation::ProtectionSources& sources) override;
  Result<std::string> newPlacementID(const std::string& kind) override;
  std::function<void()> tryHoldWorkspaceSources(const presentation::ProtectionSources& sources) override;
  void RecordChangedLocked(presentation::ProtectedChromeRecord& record) override;

 private:
  std::shared_ptr<PlacementHost> host_;
  std::shared_ptr<WorkspaceJoinSources> sources_;
  std::shared_ptr<ChromeLeaseOwners> owners_;
  std::shared_ptr<desktopstate::Document> document_;
  std::shared_ptr<placementMutation> ticket_;  // the command's, once ticket() found it
  // Under placementMu: the record TicketRecordLocked answered for, its view and committed layout.
  std::shared_ptr<placementRecord> record_;
  presentation::ProtectedChromeRecord view_;
  std::optional<workspaceCommittedLayout> committed_;
};

// The receipts a command execution installs: each command gets a host of its own document.
ProtectedChromeReceipts NewProtectedChromeReceipts(std::shared_ptr<PlacementHost> host, std::shared_ptr<WorkspaceJoinSources> sources,
                                                   std::shared_ptr<ChromeLeaseOwners> owners);

}  // namespace kiv::clients::workspace
