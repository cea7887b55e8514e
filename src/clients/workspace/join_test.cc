// The join of a workspace layout end to end: the producer's batch through the real canvas
// coordinator, the capture of the join sources, the candidate, the commit and the acceptance.
#include "clients/workspace/join.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "clients/workspace/fingerprint.h"
#include "clients/workspace/join_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::JoinRig;

std::string Text(const std::optional<Error>& e) { return e ? e->Text() : "(none)"; }

TEST(WorkspaceJoin, TwoSessionsPanesCommitAndAreOffered) {
  JoinRig rig(2, 2);
  WorkspaceProducerAnswer a = rig.Join();
  ASSERT_FALSE(a.err) << Text(a.err);
  ASSERT_EQ(a.receipt.Outcome, "committed");
  std::shared_ptr<placementRecord> record = rig.Record();
  std::vector<WorkspacePublication> published;
  rig.host->SetPublisher([&](const std::shared_ptr<uiprocessor::NativeDocument>&, const WorkspacePublication& p) -> Status {
    published.push_back(p);
    return Ok();
  });
  v3::AcceptanceIntent intent;
  {
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_EQ(record->head, a.receipt.Head);
    ASSERT_TRUE(record->joined);
    const v3::HistoricalSnapshot& s = record->joined->historical;
    EXPECT_EQ(s.State, "captured");
    EXPECT_EQ(s.Head, a.receipt.Head);
    ASSERT_EQ(s.Sessions.size(), 4u);
    EXPECT_TRUE(s.Sessions[0].Selected && s.Sessions[1].Selected);
    EXPECT_FALSE(s.Sessions[2].Selected || s.Sessions[3].Selected) << "enrolled but not arranged";
    ASSERT_TRUE(s.Layout && s.Layout->FocusedSessionID);
    EXPECT_EQ(*s.Layout->FocusedSessionID, "s0");
    EXPECT_EQ(s.GeometryEvidence.Status, "known");
    ASSERT_TRUE(s.PlacementEvidence);
    EXPECT_EQ(s.PlacementEvidence->Status, "known");
    EXPECT_EQ(s.PlacementEvidence->FrameRevision, 1u);
    EXPECT_EQ(s.PlacementEvidence->MappingRevision, 1u);
    ASSERT_TRUE(s.ChromeEvidence);
    EXPECT_EQ(s.ChromeEvidence->Status, "known");
    uint64_t coverage = rig.coordinator.OwnedSnapshot(rig.canvas_document)->CoverageRevision;
    EXPECT_EQ(s.OwnerCoverage.Revision, std::max<uint64_t>({3, coverage, 5})) << "the largest of inventory, coverage and custody";
    // The rows of every owner: 4 session handles, the 2 native surfaces and the one lease.
    EXPECT_EQ(s.Owned.size(), 7u);
    ASSERT_EQ(record->workspaceFrameFacts.size(), 2u);
    EXPECT_EQ(record->workspaceFrameFacts[0].Identity, rig.Identity(0));
    EXPECT_EQ(record->workspaceFrameFacts[1].Identity, rig.Identity(1));
    EXPECT_EQ(record->workspaceFrameFacts, record->workspaceMappingFacts);
    EXPECT_EQ(record->workspaceFrameFacts[0].Prepared, rig.sources.staged[rig.Identity(0).ResourceID].prepared);
    ASSERT_TRUE(record->committedLayout);
    EXPECT_EQ(record->committedLayout->geometryEpoch, record->geometryEpoch);
    EXPECT_EQ(record->committedLayout->backingScale, 1.0);
    intent.RendererIntent = record->rendererIntentFloor;
    intent.ProtectionCycle = 9;
    intent.Expected = record->head;
    Result<v3::Fingerprint> f = workspaceFingerprintFromHistorical(rig.document->ID, rig.native->ProcessGeneration, intent.RendererIntent, s);
    ASSERT_TRUE(f) << f.error().Text();
    intent.Fingerprint = *f;
  }
  rig.host->finishPlacementMutation(rig.mutation);

  // The page accepts: the committed layout's candidate is rebuilt on fresh sources and offered.
  std::shared_ptr<placementMutation> accept = rig.Command("workspace.accept");
  ASSERT_TRUE(accept->ready->Fired());
  {
    std::lock_guard lock(rig.host->placementMu);
    accept->native = rig.native;
    accept->requestNonce = "nonce-accept";
  }
  WorkspaceProducerAnswer offered = rig.joiner.acceptWorkspace(Context::Background(), rig.document, accept, "nonce-accept", intent);
  ASSERT_FALSE(offered.err) << Text(offered.err);
  EXPECT_EQ(offered.receipt.Outcome, "offer-enqueued");
  EXPECT_EQ(offered.receipt.Head, a.receipt.Head);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Event, "workspace.acceptance.offer");
  const v3::Offer& offer = std::get<v3::Offer>(published[0].Data);
  EXPECT_TRUE(SameWorkspaceFingerprint(offer.Fingerprint, intent.Fingerprint));
  std::lock_guard lock(rig.host->placementMu);
  ASSERT_TRUE(record->reservation);
  EXPECT_EQ(record->reservation->offer.OfferID, offer.OfferID);
}

}  // namespace
}  // namespace kiv::clients::workspace
