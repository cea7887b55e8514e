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

// The facts of the document's rows: a proof made of them binds the released rows, and one whose
// lease was not released does not.
TEST(PlacementProtectedChromeHost, AllocationFactsFollowTheRows) {
  v3::OwnedDisposition lease = testing::OwnedRow("focus", "lease-1", "lease", "s1");
  lease.LeaseState = "revoked";
  lease.OwnerRelease = v3::OwnedCompletionFact{};
  lease.OwnerRelease->State = "succeeded";
  lease.OwnerRelease->OperationID = "op-7";
  lease.Binding = v3::FocusBinding{};
  lease.Binding->GateState = "fenced";
  v3::OwnedDisposition canvas = testing::PhysicalRow("canvas", "alloc-1", "canvas-surface", "s1", true);
  v3::OwnedDisposition handle = testing::OwnedRow("sessions", "h-1", "session-handle", "s1");

  std::vector<v3::ProtectedAllocationFact> facts = ProtectedAllocationFactsOf({lease, canvas, handle});
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].Allocation.ResourceID, "lease-1");
  EXPECT_TRUE(facts[0].InputReleased && facts[0].InputExcluded);
  EXPECT_EQ(facts[0].ReleaseOperationID, "op-7");
  EXPECT_EQ(facts[1].Allocation.ResourceID, "alloc-1");
  EXPECT_TRUE(facts[1].InputReleased && facts[1].InputExcluded);

  // A lease the rows do not show released claims no release.
  struct Row {
    const char* name;
    const char* lease_state;
    const char* owner_release;
  };
  for (const Row& row : {Row{"still active", "active", "succeeded"}, Row{"owner release failed", "revoked", "failed"},
                         Row{"owner release pending", "revoked", "pending"}}) {
    SCOPED_TRACE(row.name);
    v3::OwnedDisposition unreleased = lease;
    unreleased.LeaseState = row.lease_state;
    unreleased.OwnerRelease->State = row.owner_release;
    std::vector<v3::ProtectedAllocationFact> f = ProtectedAllocationFactsOf({unreleased});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_FALSE(f[0].InputReleased);
    EXPECT_FALSE(f[0].InputExcluded);
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
