// The join of a workspace layout end to end: the producer's batch through the real canvas
// coordinator, the capture of the join sources, the candidate, the commit and the acceptance.
#include "clients/workspace/join.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "clients/workspace/fingerprint.h"
#include "clients/workspace/join_testing.h"
#include "clients/workspace/sources.h"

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

namespace kiv::clients::workspace {
namespace {

using testing::FakeJoinSources;

// What a stopped join answers for its cause: "stale", the stop's cause joined, nothing committed.
void ExpectStopped(JoinRig& rig, const WorkspaceProducerAnswer& a, const Error& cause, const char* name) {
  EXPECT_EQ(a.receipt.Outcome, "stale") << name;
  ASSERT_TRUE(a.err) << name;
  EXPECT_EQ(a.err->Text(), Error::Join({errWorkspaceOwnerJoinIncomplete(), cause}).Text()) << name;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::lock_guard lock(rig.host->placementMu);
  EXPECT_FALSE(record->joined) << name;
  EXPECT_FALSE(record->committedLayout) << name;
  EXPECT_TRUE(record->workspaceFrameFacts.empty()) << name;
}

TEST(WorkspaceJoinCandidate, Refusals) {
  const Error& incomplete = errWorkspaceOwnerJoinIncomplete();
  const Error& moved = ErrCanvasCurrentnessChanged();
  struct Case {
    const char* name;
    std::function<void(JoinRig&)> change;
    const Error* cause;
  } cases[] = {
      {"the sampled native geometry is not visible",
       [](JoinRig& r) { r.sources.sample_change = [](workspacePresentationSample& s) { s.geometry.Visible = false; }; }, &incomplete},
      {"the sample names another binding",
       [](JoinRig& r) {
         auto other = r.bindings.Bind(r.bindings.second);
         r.sources.sample_change = [other](workspacePresentationSample& s) { s.binding = other; };
       },
       &incomplete},
      {"an inventory at revision 0", [](JoinRig& r) { r.sources.inventory.InventoryRevision = 0; }, &incomplete},
      {"the session manager's bookkeeping incomplete", [](JoinRig& r) { r.sources.inventory.BookkeepingComplete = false; }, &incomplete},
      {"a pending open of an arranged session",
       [](JoinRig& r) { r.sources.inventory.PendingOpens.push_back({{"doc", 4, "s1", 1, 300}, sessions::CompletionState::kPending}); },
       &incomplete},
      {"the custody's operation ids exhausted", [](JoinRig& r) { r.sources.custody.OperationIDExhausted = true; }, &incomplete},
      {"the custody protected", [](JoinRig& r) { r.sources.custody.Protected = true; }, &incomplete},
      {"the focused pane's binding not granted",
       [](JoinRig& r) { r.sources.canvas_change = [](CanvasFocusSnapshot& c) { c.Allocations[0].FocusBindings[0].GateState = 1; }; }, &incomplete},
      {"the lease not tracked", [](JoinRig& r) { r.sources.custody.ActiveTracked = false; }, &incomplete},
      {"the other pane's gate enabled",
       [](JoinRig& r) { r.sources.canvas_change = [](CanvasFocusSnapshot& c) { c.Allocations[1].FocusGate.Enabled = true; }; }, &incomplete},
      {"physical input required while the custody holds a lease", [](JoinRig& r) { r.sources.physical_input = true; }, &incomplete},
      {"a resize in state 3",
       [](JoinRig& r) { r.sources.canvas_change = [](CanvasFocusSnapshot& c) { c.Allocations[1].allocation.Outcome.Resized.State = 3; }; },
       &incomplete},
      {"a prepared fact of another operation",
       [](JoinRig& r) { r.sources.canvas_change = [](CanvasFocusSnapshot& c) { c.Allocations[0].allocation.Outcome.Prepared.OperationID += 1; }; },
       &incomplete},
      {"a mapping fact still pending",
       [](JoinRig& r) { r.sources.canvas_change = [](CanvasFocusSnapshot& c) { c.Allocations[1].allocation.Outcome.Mapped.State = 1; }; },
       &incomplete},
      {"a pane whose frame is hidden",
       [](JoinRig& r) { r.sources.canvas_change = [](CanvasFocusSnapshot& c) { c.Allocations[1].allocation.Outcome.Geometry.Visible = false; }; },
       &incomplete},
      {"a pane no longer live",
       [](JoinRig& r) { r.sources.canvas_change = [](CanvasFocusSnapshot& c) { c.Allocations[1].allocation.Disposition = canvas::kDispositionReleased; }; },
       &incomplete},
      {"a pane with two stages of one kind",
       [](JoinRig& r) {
         auto stages = r.join->stages;
         r.join->stages = [&r, stages] {
           stages();
           std::lock_guard lock(r.host->placementMu);
           workspaceExecutionStage again = r.execution->stages.begin()->second;
           again.operationID = 999;
           r.execution->stages[999] = again;
         };
       },
       &incomplete},
      {"the route is the manager's",
       [](JoinRig& r) {
         std::lock_guard lock(r.host->placementMu);
         r.execution->proposal.intent.Route = "manager";
       },
       &incomplete},
      {"the reserved chrome unknown", [](JoinRig& r) { r.sources.chrome_change = [](v3::ChromeEvidence& e) { e.Status = "unknown"; }; }, &incomplete},
      {"a chrome owner whose lease cannot be sampled",
       [](JoinRig& r) {
         r.sources.chrome_owner = true;
         r.join->chrome_owner = true;
       },
       &incomplete},
      {"the record moved while the chrome was reserved",
       [](JoinRig& r) {
         r.sources.chrome_change = [&r, record = r.Record()](v3::ChromeEvidence&) {
           std::lock_guard lock(r.host->placementMu);
           record->version += 1;
         };
       },
       &moved},
      {"the native geometry moved after the batch",
       [](JoinRig& r) {
         r.join->before_candidate = [&r] {
           r.backend->geometry.webWidth = 1700;
           EXPECT_TRUE(r.coordinator.ownedGeometry(r.canvas_document));
         };
       },
       &moved},
      {"a session of the inventory without its record", [](JoinRig& r) { r.sources.metadata.erase("s3"); }, &incomplete},
      {"the runtime closed",
       [](JoinRig& r) { r.sources.sessions_err = desktopstate::ErrDocumentAuthorityRevoked(); }, &desktopstate::ErrDocumentAuthorityRevoked()},
      {"the canvas host is not the coordinator", [](JoinRig& r) { r.sources.coordinator = false; }, &canvas::CurrentnessSourceUnavailable()},
      {"the session manager is changing",
       [](JoinRig& r) { r.sources.missing.insert(FakeJoinSources::Frontier::kSessionManager); }, &incomplete},
  };
  for (const Case& k : cases) {
    JoinRig rig(2, 2);
    k.change(rig);
    WorkspaceProducerAnswer a = rig.Join();
    ExpectStopped(rig, a, *k.cause, k.name);
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
