#include "clients/workspace/protected_host.h"

#include <gtest/gtest.h>

#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::Rig;

// The receipt's record is the document's only while the command's ticket is its active,
// unfinished mutation.
TEST(PlacementProtectedChromeHost, TheRecordIsAnsweredOnlyForTheActiveTicket) {
  Rig rig;
  std::shared_ptr<placementMutation> active = rig.Command("chrome.regions");
  std::shared_ptr<placementMutation> queued = rig.Command("chrome.regions");
  ASSERT_TRUE(active && queued);
  std::shared_ptr<placementRecord> placement = rig.Record();
  ASSERT_TRUE(placement);
  {
    std::lock_guard lock(rig.host->placementMu);
    placement->head.AdmittedGeneration = 7;
  }
  struct Row {
    const char* name;
    std::shared_ptr<placementMutation> ticket;
    bool finished;
    bool answered;
  };
  const Row rows[] = {
      {"active", active, false, true},
      {"queued behind the active", queued, false, false},
      {"no ticket", nullptr, false, false},
      {"active but finished", active, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlacementProtectedChromeHost host(rig.host, nullptr, nullptr, rig.document);
    Context ctx = row.ticket ? WithPlacementTicket(Context::Background(), row.ticket) : Context::Background();
    std::optional<presentation::ProtectedChromeHost::Ticket> t = host.ticket(ctx);
    ASSERT_EQ(t.has_value(), row.ticket != nullptr);
    if (t) {
      EXPECT_EQ(t->command, "chrome.regions");
      EXPECT_TRUE(t->continuation);
    }
    if (row.finished) row.ticket->finished = true;
    std::lock_guard lock(host.placementMu());
    presentation::ProtectedChromeRecord* record = host.TicketRecordLocked();
    ASSERT_EQ(record != nullptr, row.answered);
    if (record) {
      EXPECT_EQ(record->head.AdmittedGeneration, 7u);
      EXPECT_EQ(record->documentID, rig.document->ID);
    }
  }
}

// A ticket of another document's record is none.
TEST(PlacementProtectedChromeHost, AnotherDocumentsTicketIsNone) {
  Rig rig;
  Rig other;
  std::shared_ptr<placementMutation> m = other.Command("chrome.regions");
  ASSERT_TRUE(m);
  PlacementProtectedChromeHost host(rig.host, nullptr, nullptr, rig.document);
  EXPECT_FALSE(host.ticket(WithPlacementTicket(Context::Background(), m)));
}

// What the receipt writes into the view reaches the placement record with the capture the
// acknowledgement later compares with the protection's sources.
TEST(PlacementProtectedChromeHost, TheReceiptsWritesReachThePlacementRecord) {
  Rig rig;
  std::shared_ptr<placementMutation> m = rig.Command("chrome.regions");
  ASSERT_TRUE(m);
  PlacementProtectedChromeHost host(rig.host, nullptr, nullptr, rig.document);
  ASSERT_TRUE(host.ticket(WithPlacementTicket(Context::Background(), m)));
  auto capture = std::make_shared<const workspaceSourceCapture>();
  auto sources = std::make_shared<presentation::ProtectionSources>();
  sources->capture = capture;
  std::shared_ptr<placementRecord> placement = rig.Record();
  std::uint64_t version = 0;
  {
    std::lock_guard lock(host.placementMu());
    presentation::ProtectedChromeRecord* record = host.TicketRecordLocked();
    ASSERT_NE(record, nullptr);
    version = record->version;
    presentation::workspaceChromeProtection p;
    p.cycle = 3;
    p.phase = "inert-screen-committed";
    p.proof.ProofID = "protected-chrome-1";
    p.sources = sources;
    record->chromeProtection = std::move(p);
    presentation::CountRecordVersion(*record);
    // Nothing reaches the record before the host is told.
    EXPECT_FALSE(placement->chromeProtection);
    host.RecordChangedLocked(*record);
  }
  std::lock_guard lock(rig.host->placementMu);
  ASSERT_TRUE(placement->chromeProtection);
  EXPECT_EQ(placement->chromeProtection->cycle, 3u);
  EXPECT_EQ(placement->chromeProtection->proof.ProofID, "protected-chrome-1");
  EXPECT_EQ(placement->version, version + 1);
  EXPECT_EQ(placement->protection_capture, capture);
}

// The facts of the captured rows: a native surface's release is the input-release operation the
// coordinator recorded on its allocation (the row itself names none), a revoked lease's its
// owner's release; a surface whose release is not proven on the captured snapshot, or that the
// snapshot does not hold, gives no facts at all.
TEST(PlacementProtectedChromeHost, AllocationFactsReadTheCapturedCanvasSnapshot) {
  v3::OwnedDisposition lease = testing::OwnedRow("focus-arbiter", "3", "lease", "s1");
  lease.LeaseState = "revoked";
  lease.Release = v3::OwnedCompletionFact{};
  lease.Release->State = "succeeded";
  lease.OwnerRelease = v3::OwnedCompletionFact{};
  lease.OwnerRelease->State = "succeeded";
  lease.OwnerRelease->OperationID = "55";
  v3::OwnedDisposition surface = testing::PhysicalRow("canvas-coordinator", "11", "native-surface", "s1", true);
  v3::OwnedDisposition handle = testing::OwnedRow("session-manager", "1", "session-handle", "s1");
  canvas::CanvasOwnedAllocation allocation;
  allocation.Identity = {"doc", 4, "s1", 1, 11};
  allocation.Outcome.InputReleased = {40, canvas::kStateSucceeded, std::nullopt};
  canvas::CanvasOwnedOperation release;
  release.ID = 40;
  release.Kind = canvas::kKindReleaseInput;
  release.State = canvas::kStateSucceeded;
  allocation.Operations = {release};

  auto facts_of = [&](const canvas::CanvasOwnedAllocation& a, bool with_capture) {
    auto capture = std::make_shared<workspaceSourceCapture>();
    capture->canvas.DocumentID = "doc";
    capture->canvas.DocumentEpoch = 4;
    capture->canvas.Allocations = {a};
    presentation::ProtectionSources sources;
    sources.owned = {handle, surface, lease};
    if (with_capture) sources.capture = capture;
    PlacementProtectedChromeHost host(nullptr, nullptr, nullptr, nullptr);
    return host.protectedAllocationFacts(sources);
  };
  Result<std::vector<v3::ProtectedAllocationFact>> facts = facts_of(allocation, true);
  ASSERT_TRUE(facts) << facts.error().Text();
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ((*facts)[0].Allocation.ResourceID, "11");
  EXPECT_EQ((*facts)[0].ReleaseOperationID, "40");
  EXPECT_TRUE((*facts)[0].InputReleased && (*facts)[0].InputExcluded);
  EXPECT_EQ((*facts)[1].Allocation.ResourceID, "3");
  EXPECT_EQ((*facts)[1].ReleaseOperationID, "55");
  EXPECT_TRUE((*facts)[1].InputReleased && (*facts)[1].InputExcluded);

  struct Case {
    const char* name;
    std::function<void(canvas::CanvasOwnedAllocation&)> change;
    bool with_capture;
  };
  const Case refused[] = {
      {"no capture", [](canvas::CanvasOwnedAllocation&) {}, false},
      {"release still pending", [](canvas::CanvasOwnedAllocation& a) { a.Outcome.InputReleased.State = canvas::kStatePending; }, true},
      {"release without an operation", [](canvas::CanvasOwnedAllocation& a) { a.Outcome.InputReleased.OperationID = 0; }, true},
      {"an operation left pending", [](canvas::CanvasOwnedAllocation& a) { a.Operations[0].State = canvas::kStatePending; }, true},
      {"another pane's allocation", [](canvas::CanvasOwnedAllocation& a) { a.Identity.ResourceID = 12; }, true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    canvas::CanvasOwnedAllocation changed = allocation;
    c.change(changed);
    EXPECT_FALSE(facts_of(changed, c.with_capture));
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
