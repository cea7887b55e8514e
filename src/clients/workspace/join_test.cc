// The join of a workspace layout end to end: the producer's batch through the real canvas
// coordinator, the capture of the join sources, the candidate, the commit and the acceptance.
#include "clients/workspace/join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "clients/workspace/acceptance.h"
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
    std::vector<std::string> issuers;
    for (const v3::OwnedDisposition& r : s.Owned) issuers.push_back(r.Issuer + " " + r.ResourceID);
    EXPECT_EQ(issuers, (std::vector<std::string>{"session-manager 100", "session-manager 101", "session-manager 102", "session-manager 103",
                                                 "canvas-coordinator " + std::to_string(rig.Identity(0).ResourceID),
                                                 "canvas-coordinator " + std::to_string(rig.Identity(1).ResourceID), "focus-arbiter 77"}))
        << "in the issuers' order, each issuer's by id";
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
      // The candidate takes the capture's owned rows; an arbiter gone since is still refused.
      {"the focus arbiter gone after the capture",
       [](JoinRig& r) { r.sources.during_capture = [&r] { r.sources.runtime.focus_arbiter = false; }; }, &incomplete},
  };
  for (const Case& k : cases) {
    JoinRig rig(2, 2);
    k.change(rig);
    WorkspaceProducerAnswer a = rig.Join();
    ExpectStopped(rig, a, *k.cause, k.name);
  }
}

// A capture handed in to the build has its owned rows checked again: rows changed after the
// capture's projection, in sessions the layout does not arrange (so no pane check sees them), are
// refused by the snapshot's own rules; the same capture unchanged commits.
TEST(WorkspaceJoinCandidate, AHandedInCapturesChangedRowsAreRefused) {
  auto unarranged = [](workspaceSourceCapture& c) -> v3::OwnedDisposition& {
    auto it = std::find_if(c.historical.Owned.begin(), c.historical.Owned.end(),
                           [](const v3::OwnedDisposition& r) { return r.SessionID == "s3"; });
    EXPECT_NE(it, c.historical.Owned.end());
    return *it;
  };
  struct Case {
    const char* name;
    std::function<void(workspaceSourceCapture&)> change;
  } cases[] = {
      {"unchanged", nullptr},
      {"a row of another epoch", [&](workspaceSourceCapture& c) { unarranged(c).DocumentEpoch += 1; }},
      {"a row of another session generation", [&](workspaceSourceCapture& c) { unarranged(c).Generation += 1; }},
      {"a row with an unknown disposition", [&](workspaceSourceCapture& c) { unarranged(c).Disposition = "gone"; }},
      {"a row twice", [&](workspaceSourceCapture& c) { c.historical.Owned.push_back(unarranged(c)); }},
  };
  for (const Case& k : cases) {
    JoinRig rig(2, 2);
    rig.join->hand_in = [&](workspaceSourceCapture& c) {
      if (k.change) k.change(c);
    };
    WorkspaceProducerAnswer a = rig.Join();
    std::shared_ptr<placementRecord> record = rig.Record();
    std::lock_guard lock(rig.host->placementMu);
    if (!k.change) {
      EXPECT_FALSE(a.err) << k.name << ": " << Text(a.err);
      EXPECT_EQ(a.receipt.Outcome, "committed") << k.name;
      EXPECT_TRUE(record->joined) << k.name;
      continue;
    }
    EXPECT_EQ(a.receipt.Outcome, "stale") << k.name;
    ASSERT_TRUE(a.err) << k.name;
    EXPECT_TRUE(Is(*a.err, v3::ErrInvalidHistoricalSnapshot())) << k.name << ": " << a.err->Text();
    EXPECT_FALSE(record->joined) << k.name;
    EXPECT_FALSE(record->committedLayout) << k.name;
  }
}

}  // namespace
}  // namespace kiv::clients::workspace

namespace kiv::clients::workspace {
namespace {

WorkspaceJoinCaptureRequest RequestOf(JoinRig& rig) {
  WorkspaceJoinCaptureRequest r;
  std::lock_guard lock(rig.host->placementMu);
  r.head = rig.execution->head;
  r.rendererIntentFloor = rig.execution->intent;
  r.layout = rig.execution->proposal.intent.Layout;
  r.binding = rig.document->PresentationBinding();
  r.vector = r.binding->Vector();
  return r;
}

TEST(WorkspaceJoinSourceCapture, AttemptsEightTimesWhileTheSourcesMove) {
  JoinRig rig(2, 2);
  rig.sources.during_capture = [&] { currentstate::BeginChange(rig.sources.frontiers[FakeJoinSources::Frontier::kRuntimeSource]).End(); };
  Result<workspaceSourceCapture> c = captureWorkspaceJoinSources(rig.sources, rig.document, RequestOf(rig));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanvasCurrentnessChanged())) << c.error().Text();
  EXPECT_EQ(rig.sources.presentations, 8);

  // Once the sources hold still, the next capture succeeds at its first attempt.
  rig.sources.during_capture = nullptr;
  rig.sources.presentations = 0;
  ASSERT_TRUE(captureWorkspaceJoinSources(rig.sources, rig.document, RequestOf(rig)));
  EXPECT_EQ(rig.sources.presentations, 1);
}

TEST(WorkspaceJoinSourceCapture, AChangingSessionManagerFailsWithoutRetry) {
  JoinRig rig(2, 2);
  rig.sources.missing.insert(FakeJoinSources::Frontier::kSessionManager);
  Result<workspaceSourceCapture> c = captureWorkspaceJoinSources(rig.sources, rig.document, RequestOf(rig));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), errWorkspaceOwnerJoinIncomplete())) << c.error().Text();
  EXPECT_EQ(rig.sources.presentations, 1);
}

TEST(WorkspaceJoinSourceCapture, SourceStampsInOrder) {
  JoinRig rig(2, 2);
  nativeconnect::PresentationCurrentness presentation;
  presentation.coreStamps = {*currentstate::NewFrontier()->Capture()};
  Result<std::vector<currentstate::Stamp>> six = workspaceSourceStamps(rig.sources, rig.document, {}, presentation);
  ASSERT_TRUE(six) << six.error().Text();
  ASSERT_EQ(six->size(), 7u) << "six sources of a native document without a chrome owner, then the presentation's";
  EXPECT_EQ((*six)[0].frontier, rig.sources.frontiers[FakeJoinSources::Frontier::kRuntimeSource]);
  EXPECT_EQ((*six)[5].frontier, rig.native->LifetimeFrontier());
  EXPECT_EQ((*six)[6].frontier, presentation.coreStamps[0].frontier);
  rig.sources.chrome_owner = true;
  Result<std::vector<currentstate::Stamp>> seven = workspaceSourceStamps(rig.sources, rig.document, {}, presentation);
  ASSERT_TRUE(seven);
  ASSERT_EQ(seven->size(), 8u);
  EXPECT_EQ((*seven)[6].frontier, rig.sources.frontiers[FakeJoinSources::Frontier::kChromeLease]);

  Result<std::vector<currentstate::Stamp>> extra = workspaceSourceStamps(rig.sources, rig.document, {currentstate::Stamp{}}, presentation);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(Is(extra.error(), canvas::CurrentnessSourceUnavailable()));
  presentation.coreStamps.push_back({});
  Result<std::vector<currentstate::Stamp>> core = workspaceSourceStamps(rig.sources, rig.document, {}, presentation);
  ASSERT_FALSE(core);
  EXPECT_TRUE(Is(core.error(), errWorkspaceOwnerJoinIncomplete()));
}

TEST(WorkspaceJoinSourceCapture, ASessionWhoseHandleCannotBeHadIsNotEligible) {
  JoinRig rig(2, 2);
  rig.sources.canvas_eligible.erase("s1");
  Result<workspaceSourceCapture> c = captureWorkspaceJoinSources(rig.sources, rig.document, RequestOf(rig));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->metadata["s0"].workspaceCanvasEligible);
  EXPECT_FALSE(c->metadata["s1"].workspaceCanvasEligible);
  ASSERT_EQ(c->historical.Sessions.size(), 4u);
  EXPECT_TRUE(c->historical.Sessions[0].Eligible && c->historical.Sessions[0].Selected);
  EXPECT_FALSE(c->historical.Sessions[1].Eligible || c->historical.Sessions[1].Selected);
}

TEST(WorkspaceJoinSourceCapture, AnUnstampedCanvasStillCaptures) {
  JoinRig rig(2, 2);
  for (const auto& s : rig.surfaces) s->stamped = false;
  Result<workspaceSourceCapture> c = captureWorkspaceJoinSources(rig.sources, rig.document, RequestOf(rig));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE(c->canvasCovered);
  EXPECT_FALSE(c->coverage);
}

TEST(WorkspaceJoinSourceCapture, TheHold) {
  JoinRig rig(2, 2);
  Result<workspaceSourceCapture> c = captureWorkspaceJoinSources(rig.sources, rig.document, RequestOf(rig));
  ASSERT_TRUE(c) << c.error().Text();
  std::optional<workspaceSourcesHold> hold = tryHoldWorkspaceSources(*c);
  ASSERT_TRUE(hold);
  EXPECT_FALSE(currentstate::TryHold(c->coreStamps)) << "the frontiers are held";
  hold->Release();
  hold->Release();
  EXPECT_EQ(rig.sources.framework_released, 1);
  std::optional<workspaceSourcesHold> again = tryHoldWorkspaceSources(*c);
  ASSERT_TRUE(again) << "released, the frontiers can be held again";
  again->Release();

  struct Case {
    const char* name;
    std::function<void(workspaceSourceCapture&, FakeJoinSources&)> change;
  } cases[] = {
      {"no coordinator", [](workspaceSourceCapture& c, FakeJoinSources&) { c.coordinator = nullptr; }},
      {"no stamps", [](workspaceSourceCapture& c, FakeJoinSources&) { c.coreStamps.clear(); }},
      {"a moved frontier", [](workspaceSourceCapture& c, FakeJoinSources&) { currentstate::BeginChange(c.coreStamps[0].frontier).End(); }},
      {"the input lifetime not held", [](workspaceSourceCapture&, FakeJoinSources& s) { s.framework_holds = false; }},
      {"no input lifetime stamp", [](workspaceSourceCapture& c, FakeJoinSources&) { c.ordinary.lifetime.reset(); }},
  };
  for (const Case& k : cases) {
    JoinRig r(2, 2);
    Result<workspaceSourceCapture> got = captureWorkspaceJoinSources(r.sources, r.document, RequestOf(r));
    ASSERT_TRUE(got) << k.name;
    std::vector<currentstate::Stamp> stamps = got->coreStamps;
    k.change(*got, r.sources);
    EXPECT_FALSE(tryHoldWorkspaceSources(*got)) << k.name;
    // Nothing stays held: the frontiers' own stamps can be held at once.
    for (currentstate::Stamp& s : stamps) s = *s.frontier->Capture();
    std::optional<currentstate::Hold> free = currentstate::TryHold(stamps);
    EXPECT_TRUE(free) << k.name;
  }
}

}  // namespace
}  // namespace kiv::clients::workspace

namespace kiv::clients::workspace {
namespace {

// A seeded run of arrangements and joins, acceptances, intent retirements and captures. After
// every step: a reservation only ever stands for a published offer of the record's current
// head and joined layout; the committed layout rebuilt on fresh sources carries the fingerprint
// it was committed with; and a snapshot once captured (or once joined) never shows anything of a
// later revision.
TEST(WorkspaceJoin, ASeededSequenceKeepsItsInvariants) {
  for (uint32_t seed : {1u, 42u, 2027u}) {
    JoinRig rig(4, 2);
    std::mt19937 random(seed);
    std::vector<v3::Offer> published;
    rig.host->SetPublisher([&](const std::shared_ptr<uiprocessor::NativeDocument>&, const WorkspacePublication& p) -> Status {
      published.push_back(std::get<v3::Offer>(p.Data));
      return Ok();
    });
    std::shared_ptr<placementRecord> record = rig.Record();
    struct Kept {
      v3::HistoricalSnapshot copy;
      std::shared_ptr<workspaceJoinProof> proof;  // a joined proof, kept by reference
      workspaceSourceCapture capture;             // or a capture
      v3::Head head;
    };
    std::vector<Kept> kept;
    bool pending_first = true;  // the rig's own first arrangement is still to join
    int commits = 0, offers = 0, retirements = 0, captures = 0;

    for (int step = 0; step < 32; ++step) {
      int what = pending_first ? 0 : int(random() % 4);
      std::string name = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (what == 0) {
        bool reserved;
        {
          std::lock_guard lock(rig.host->placementMu);
          reserved = record->reservation.has_value();
        }
        if (reserved) what = 2;
      }
      if (what == 0) {
        if (!pending_first) {
          std::vector<int> panes{0, 1, 2, 3};
          std::shuffle(panes.begin(), panes.end(), random);
          panes.resize(1 + random() % 2);
          rig.Arrange(panes);
        }
        pending_first = false;
        WorkspaceProducerAnswer a = rig.Join();
        ASSERT_FALSE(a.err) << name << ": " << a.err->Text();
        ASSERT_EQ(a.receipt.Outcome, "committed") << name;
        rig.host->finishPlacementMutation(rig.mutation);
        std::lock_guard lock(rig.host->placementMu);
        // The build took the capture's row check; the whole snapshot check agrees.
        EXPECT_TRUE(v3::ValidateHistoricalSnapshot(record->joined->historical)) << name;
        kept.push_back({record->joined->historical, record->joined, {}, record->head});
        ++commits;
      } else if (what == 1) {
        v3::AcceptanceIntent intent;
        bool acceptable;
        {
          std::lock_guard lock(rig.host->placementMu);
          acceptable = record->joined && !record->reservation && record->rendererIntentFloor > record->retiredThroughIntent;
          if (acceptable) {
            intent.RendererIntent = record->rendererIntentFloor;
            intent.ProtectionCycle = 9;
            intent.Expected = record->head;
            intent.Fingerprint =
                *workspaceFingerprintFromHistorical(rig.document->ID, rig.native->ProcessGeneration, intent.RendererIntent, record->joined->historical);
          }
        }
        if (!acceptable) continue;
        std::shared_ptr<placementMutation> m = rig.Command("workspace.accept");
        {
          std::lock_guard lock(rig.host->placementMu);
          m->native = rig.native;
          m->requestNonce = "accept-" + name;
        }
        WorkspaceProducerAnswer a = rig.joiner.acceptWorkspace(Context::Background(), rig.document, m, m->requestNonce, intent);
        ASSERT_FALSE(a.err) << name << ": " << a.err->Text();
        ASSERT_EQ(a.receipt.Outcome, "offer-enqueued") << name;
        rig.host->finishPlacementMutation(m);
        // The candidate rebuilt on fresh sources fingerprints as the committed one did.
        EXPECT_TRUE(SameWorkspaceFingerprint(published.back().Fingerprint, intent.Fingerprint)) << name;
        ++offers;
      } else if (what == 2) {
        std::lock_guard lock(rig.host->placementMu);
        if (!record->reservation) continue;
        ASSERT_TRUE(retireIntentLocked(record.get(), record->rendererIntentFloor)) << name;
        EXPECT_FALSE(record->reservation) << name << ": the retired intent's offer is withdrawn";
        ++retirements;
      } else {
        WorkspaceJoinCaptureRequest request;
        {
          std::lock_guard lock(rig.host->placementMu);
          request.head = record->head;
          request.rendererIntentFloor = record->rendererIntentFloor;
          request.committed = record->committedLayout;
        }
        request.binding = rig.document->PresentationBinding();
        request.vector = request.binding->Vector();
        Result<workspaceSourceCapture> c = captureWorkspaceJoinSources(rig.sources, rig.document, request);
        ASSERT_TRUE(c) << name << ": " << c.error().Text();
        EXPECT_EQ(c->historical.Head, request.head) << name;
        kept.push_back({c->historical, nullptr, *c, request.head});
        ++captures;
      }

      // The invariants.
      std::lock_guard lock(rig.host->placementMu);
      if (record->reservation) {
        const v3::Offer& offer = record->reservation->offer;
        EXPECT_TRUE(record->joined && record->committedLayout) << name;
        EXPECT_EQ(offer.Head, record->head) << name;
        EXPECT_TRUE(std::any_of(published.begin(), published.end(), [&](const v3::Offer& o) { return o.OfferID == offer.OfferID; }))
            << name << ": a reservation without its published offer";
        EXPECT_EQ(record->laneSequence, offer.LaneSequence) << name;
      }
      for (const Kept& k : kept) {
        const v3::HistoricalSnapshot& now = k.proof ? k.proof->historical : k.capture.historical;
        EXPECT_TRUE(SameHistoricalSnapshot(now, k.copy)) << name << ": a kept snapshot changed";
        EXPECT_EQ(now.Head, k.head) << name;
        EXPECT_LE(now.Head.AuthorityRevision, record->head.AuthorityRevision) << name;
        EXPECT_LE(now.Head.CommittedGeneration, record->head.CommittedGeneration) << name;
      }
      EXPECT_TRUE(record->activeMutation == nullptr || record->activeMutation->finished) << name << ": every mutation ended";
    }
    EXPECT_GT(commits, 1) << seed;
    EXPECT_GT(offers, 0) << seed;
    EXPECT_GT(captures, 0) << seed;
    EXPECT_GT(retirements, 0) << seed;
  }
}

}  // namespace
}  // namespace kiv::clients::workspace

namespace kiv::clients::workspace {
namespace {

int NativeSurfaceRows(const v3::HistoricalSnapshot& s) {
  return int(std::count_if(s.Owned.begin(), s.Owned.end(), [](const v3::OwnedDisposition& r) { return r.Kind == "native-surface"; }));
}

TEST(WorkspaceHistoricalSnapshot, OfADocumentBeforeAndAfterItsJoin) {
  JoinRig rig(2, 2);
  Result<v3::HistoricalSnapshot> before = workspaceHistoricalSnapshotWithLayout(*rig.host, rig.sources, rig.document, std::nullopt);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->State, "uninitialised");
  EXPECT_FALSE(before->Layout || before->PlacementEvidence || before->CompleteJoin);
  ASSERT_EQ(before->Sessions.size(), 4u);
  for (const v3::SessionProjection& p : before->Sessions) EXPECT_FALSE(p.Selected) << p.SessionID;
  EXPECT_EQ(NativeSurfaceRows(*before), 2);
  EXPECT_EQ(before->PreparationGeometry.Status, "known");

  v3::Layout proposed;
  {
    std::lock_guard lock(rig.host->placementMu);
    proposed = rig.execution->proposal.intent.Layout;
  }
  Result<v3::HistoricalSnapshot> with = workspaceHistoricalSnapshotWithLayout(*rig.host, rig.sources, rig.document, proposed);
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->Sessions[0].Selected && with->Sessions[1].Selected);
  EXPECT_FALSE(with->Sessions[2].Selected);

  WorkspaceProducerAnswer a = rig.Join();
  ASSERT_FALSE(a.err) << Text(a.err);
  Result<v3::HistoricalSnapshot> after = workspaceHistoricalSnapshotWithLayout(*rig.host, rig.sources, rig.document, std::nullopt);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->State, "captured");
  EXPECT_EQ(after->Head, a.receipt.Head);
  EXPECT_EQ(after->CompleteJoin, std::optional<bool>(false));
  ASSERT_TRUE(after->Layout && after->Layout->FocusedSessionID);
  EXPECT_EQ(*after->Layout->FocusedSessionID, "s0");
  EXPECT_TRUE(after->Sessions[0].Selected && after->Sessions[1].Selected);

  // A caller's layout without the focused pane selects only its own and drops the focus.
  v3::Layout other{"tabs", "s1", 1, false, {testing::NativeCanvas("s1")}, {}};
  Result<v3::HistoricalSnapshot> moved = workspaceHistoricalSnapshotWithLayout(*rig.host, rig.sources, rig.document, other);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_FALSE(moved->Sessions[0].Selected);
  EXPECT_TRUE(moved->Sessions[1].Selected);
  EXPECT_FALSE(moved->Layout->FocusedSessionID) << "the committed focus s0 is no longer selected";

  Result<WorkspaceAdmissionSnapshot> presented = workspaceHistoricalSnapshotWithPresentation(*rig.host, rig.sources, rig.document);
  ASSERT_TRUE(presented) << presented.error().Text();
  EXPECT_TRUE(presented->has_binding);
  EXPECT_EQ(presented->vector, rig.document->PresentationBinding()->Vector());
  EXPECT_TRUE(SameHistoricalSnapshot(presented->snapshot, *after));
}

TEST(WorkspaceHistoricalSnapshot, WhatASnapshotDoesWithoutItsSources) {
  {
    JoinRig rig(2, 2);
    rig.sources.inventory_err = Error::New("no session manager");
    Result<v3::HistoricalSnapshot> s = workspaceHistoricalSnapshotWithLayout(*rig.host, rig.sources, rig.document, std::nullopt);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->OwnerCoverage.ReasonCode, "source-unavailable");
    EXPECT_TRUE(s->Sessions.empty());
  }
  {
    JoinRig rig(2, 2);
    rig.sources.coordinator = false;
    Result<v3::HistoricalSnapshot> s = workspaceHistoricalSnapshotWithLayout(*rig.host, rig.sources, rig.document, std::nullopt);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->PreparationGeometry.Status, "unknown");
    EXPECT_EQ(s->PreparationGeometry.ReasonCode, "source-unavailable");
    EXPECT_EQ(NativeSurfaceRows(*s), 0) << "no canvas rows without a canvas snapshot";
    EXPECT_EQ(s->OwnerCoverage.ReasonCode, "owner-incomplete");
  }
  {
    JoinRig rig(2, 2);
    rig.sources.metadata["s2"].provider = "telnet";
    Result<v3::HistoricalSnapshot> s = workspaceHistoricalSnapshotWithLayout(*rig.host, rig.sources, rig.document, std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), errWorkspaceOwnerJoinIncomplete()));
  }
  {
    JoinRig rig(2, 2);
    rig.sources.sessions_err = desktopstate::ErrDocumentAuthorityRevoked();
    Result<v3::HistoricalSnapshot> s = workspaceHistoricalSnapshotWithLayout(*rig.host, rig.sources, rig.document, std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), desktopstate::ErrDocumentAuthorityRevoked())) << "a closed runtime";
  }
  {
    JoinRig rig(2, 2);
    rig.document->Revoke();
    Result<v3::HistoricalSnapshot> s = workspaceHistoricalSnapshotWithLayout(*rig.host, rig.sources, rig.document, std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), desktopstate::ErrDocumentAuthorityRevoked()));
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
