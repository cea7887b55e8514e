// The layout producer through the real canvas coordinator on a fake backend, with the native
// engine's seams (pane resolution, pending stages, presentation, chrome owner, join sources)
// faked by the platform below.
#include "clients/workspace/producer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "clients/kivsession/diagnostics_testing.h"
#include "clients/workspace/producer_testing.h"
#include "clients/workspace/diagnostics.h"
#include "clients/workspace/host.h"

namespace kiv::clients::workspace {
namespace {

using testing::NativeCanvas;
using testing::ProducerRig;

std::string Text(const std::optional<Error>& e) { return e ? e->Text() : "(none)"; }

TEST(WorkspaceProducer, TwoPanesCommit) {
  ProducerRig rig(2, 2);
  rig.SettleStages(2);
  v3::Head before = rig.Record()->head;
  WorkspaceProducerAnswer a = rig.Produce();
  ASSERT_FALSE(a.err) << a.err->Text();
  EXPECT_EQ(a.receipt.Outcome, "committed");
  EXPECT_EQ(a.receipt.RequestNonce, "nonce-1");
  EXPECT_EQ(a.receipt.Head, (v3::Head{before.AdmittedGeneration, before.AdmittedGeneration, before.AuthorityRevision + 1}));
  std::shared_ptr<placementRecord> record = rig.Record();
  {
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_EQ(record->head, a.receipt.Head);
    ASSERT_TRUE(record->committedLayout);
    EXPECT_EQ(record->committedLayout->layout.Canvases.size(), 2u);
    EXPECT_TRUE(record->joined);
    EXPECT_EQ(record->geometryEpoch, 1u);
    EXPECT_EQ(rig.execution->geometryEpoch, 1u);
    EXPECT_EQ(rig.execution->resources.size(), 2u);
    EXPECT_TRUE(rig.execution->batchComplete);
    EXPECT_FALSE(rig.execution->firstJoinOpen);
    EXPECT_TRUE(rig.execution->completed);
    EXPECT_EQ(rig.execution->resultState, 2);
  }
  EXPECT_TRUE(rig.execution->done->Fired());
  EXPECT_EQ(rig.surfaces[0]->frames.size(), 1u);
  EXPECT_EQ(rig.surfaces[1]->frames.size(), 1u);
  // The command returns; its mutation ends and the next is active at once.
  rig.host->finishPlacementMutation(rig.mutation);
  EXPECT_TRUE(rig.mutation->finished);
  EXPECT_TRUE(rig.Command("sessions.focus")->ready->Fired());
}

TEST(WorkspaceProducer, AFailedStageStopsStaleAndFreesTheLedger) {
  kivsession::CapturedDiagnostics captured;
  ResetWorkspaceDiagnosticsForTesting();
  ProducerRig rig(2, 2);
  rig.SettleStages(3);
  std::shared_ptr<placementMutation> next = rig.Command("sessions.focus");
  v3::Head before = rig.Record()->head;
  WorkspaceProducerAnswer a = rig.Produce();
  EXPECT_EQ(a.receipt.Outcome, "stale");
  ASSERT_TRUE(a.err);
  EXPECT_TRUE(Is(*a.err, errWorkspaceOwnerJoinIncomplete()));
  EXPECT_NE(a.err->Text().find("stage failed"), std::string::npos) << a.err->Text();
  std::shared_ptr<placementRecord> record = rig.Record();
  {
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_EQ(record->head, before) << "a stop keeps the head";
    EXPECT_FALSE(record->committedLayout);
    EXPECT_TRUE(rig.execution->cancelled);
    EXPECT_TRUE(rig.execution->completed);
    EXPECT_EQ(rig.execution->producerResultState, 3);
  }
  EXPECT_TRUE(rig.mutation->finished);
  EXPECT_TRUE(next->ready->Fired()) << "the stop finished the mutation";
  kivsession::Diagnostics().Flush(std::chrono::seconds(10));
  std::vector<std::string> lines = captured.Lines("KIV_WORKSPACE_PRODUCER");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" source-utc=")), "KIV_WORKSPACE_PRODUCER stage=stop phase=stage cause=join-incomplete");
}

TEST(WorkspaceProducer, PaneSpecs) {
  struct Case {
    const char* name;
    std::function<void(workspaceMutationProposal&)> change;
    std::string err;  // empty: accepted
  } cases[] = {
      {"two native canvases", [](workspaceMutationProposal&) {}, ""},
      {"five canvases",
       [](workspaceMutationProposal& p) {
         for (int i = 2; i < 5; ++i) {
           p.intent.Layout.Canvases.push_back(NativeCanvas("s" + std::to_string(i)));
           p.sessions.push_back({"s" + std::to_string(i), 1, "rdp", "connected", true, true});
         }
       },
       "workspace owner join incomplete"},
      {"three valid canvases on windows",
       [](workspaceMutationProposal& p) {
         p.intent.Layout.Canvases.push_back(NativeCanvas("s2"));
         p.sessions.push_back({"s2", 1, "stream", "connected", true, true});
       },
       "canvas owner outcome unsupported"},
      {"a canvas of another kind", [](workspaceMutationProposal& p) { p.intent.Layout.Canvases[1].Kind = "web"; }, "workspace owner join incomplete"},
      {"a connecting session", [](workspaceMutationProposal& p) { p.sessions[1].Status = "connecting"; }, "workspace owner join incomplete"},
      {"an unselected session", [](workspaceMutationProposal& p) { p.sessions[1].Selected = false; }, "workspace owner join incomplete"},
      {"an ineligible session", [](workspaceMutationProposal& p) { p.sessions[0].Eligible = false; }, "workspace owner join incomplete"},
      {"a VNC session", [](workspaceMutationProposal& p) { p.sessions[0].Protocol = "vnc"; }, "workspace owner join incomplete"},
      {"the same session twice",
       [](workspaceMutationProposal& p) {
         p.intent.Layout.Canvases[1] = p.intent.Layout.Canvases[0];
         p.sessions.pop_back();
       },
       "workspace owner join incomplete"},
      {"a projection listed twice", [](workspaceMutationProposal& p) { p.sessions.push_back(p.sessions[0]); }, "workspace owner join incomplete"},
  };
  for (const Case& c : cases) {
    workspaceMutationProposal p;
    p.intent.Layout.Canvases = {NativeCanvas("s0"), NativeCanvas("s1", 800)};
    p.sessions = {{"s0", 1, "rdp", "connected", true, true}, {"s1", 1, "stream", "connected", true, true}};
    c.change(p);
    Result<std::vector<canvas::canvasWorkspacePaneSpec>> specs = workspacePaneSpecs(p);
    if (c.err.empty()) {
      ASSERT_TRUE(specs) << c.name << ": " << specs.error().Text();
      EXPECT_EQ((*specs)[1].Kind, "stream") << c.name;
    } else {
      ASSERT_FALSE(specs) << c.name;
      EXPECT_EQ(specs.error().Text(), c.err) << c.name;
    }
  }
}

TEST(WorkspaceProducer, AnInvalidProposalStopsInPrepare) {
  kivsession::CapturedDiagnostics captured;
  ResetWorkspaceDiagnosticsForTesting();
  ProducerRig rig(2, 2);
  {
    std::lock_guard lock(rig.host->placementMu);
    rig.execution->proposal.sessions[1].Status = "connecting";
  }
  WorkspaceProducerAnswer a = rig.Produce();
  EXPECT_EQ(a.receipt.Outcome, "stale");
  EXPECT_EQ(Text(a.err), "workspace owner join incomplete\nworkspace owner join incomplete");
  for (const auto& s : rig.surfaces) EXPECT_TRUE(s->frames.empty()) << "no batch was applied";
  EXPECT_TRUE(rig.execution->stageDone->Fired()) << "no stage was registered: the stop settles them";
  EXPECT_EQ(rig.execution->stageResultState, 6);
  kivsession::Diagnostics().Flush(std::chrono::seconds(10));
  std::vector<std::string> lines = captured.Lines("KIV_WORKSPACE_PRODUCER");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" source-utc=")), "KIV_WORKSPACE_PRODUCER stage=stop phase=prepare cause=join-incomplete");
}

TEST(WorkspaceProducer, Placements) {
  struct Case {
    const char* name;
    double dpr;
    bool swap;
    bool ok;
    bool one_resource = false;  // both panes name the first pane's resource
  } cases[] = {
      {"ratio 8", 8, false, true},
      {"ratio 8.5", 8.5, false, false},
      {"ratio 0", 0, false, false},
      {"a ratio that is not a number", std::nan(""), false, false},
      {"an infinite ratio", INFINITY, false, false},
      {"panes in another order than the canvases", 1, true, false},
      {"two panes of one resource", 1, false, false, true},
  };
  ProducerRig rig(2, 2);
  for (const Case& c : cases) {
    workspaceMutationProposal p = rig.execution->proposal;
    p.intent.Layout.DevicePixelRatio = c.dpr;
    std::vector<CanvasResourceIdentity> panes = {rig.Identity(0), rig.Identity(1)};
    if (c.swap) std::swap(panes[0], panes[1]);
    if (c.one_resource) panes[1].ResourceID = panes[0].ResourceID;
    Result<std::vector<canvas::canvasWorkspacePanePlacement>> placed = workspacePanePlacements(panes, p);
    EXPECT_EQ(placed.has_value(), c.ok) << c.name;
    if (placed) {
      EXPECT_EQ((*placed)[1].Rect.Left, 800) << c.name;
      EXPECT_EQ((*placed)[1].DPR, c.dpr) << c.name;
    }
  }
  EXPECT_TRUE(validWorkspaceRect(-5000, -1, 1e300, 1));
  EXPECT_FALSE(validWorkspaceRect(0, 0, 0, 1));
  EXPECT_FALSE(validWorkspaceRect(0, INFINITY, 1, 1));
}

// The replay's pending requests: one for each pane, none twice and none of another resource.
TEST(WorkspaceProducer, TheReplayWantsOneRequestOfEachPane) {
  struct Case {
    const char* name;
    std::vector<int> requests;  // the pane each request is of; -1: a resource that is no pane
    std::string err;            // empty: accepted
  } cases[] = {
      {"one of each pane", {0, 1}, ""},
      {"one of each pane, the other way round", {1, 0}, ""},
      {"the first pane twice", {0, 0}, "workspace owner join incomplete"},
      {"the second pane twice", {1, 1}, "workspace owner join incomplete"},
      {"a resource that is no pane", {0, -1}, "workspace owner join incomplete"},
      {"one pane left out", {0}, "workspace owner join incomplete"},
  };
  for (const Case& c : cases) {
    ProducerRig rig(3, 2);
    {
      std::lock_guard lock(rig.host->placementMu);
      rig.execution->batchComplete = true;
    }
    std::vector<CanvasResourceIdentity> panes = {rig.Identity(0), rig.Identity(1)};
    std::vector<canvasPendingPreparationRequest> requests;
    for (int i : c.requests) {
      canvasPendingPreparationRequest r;
      r.Identity = i < 0 ? rig.Identity(2) : panes[i];
      requests.push_back(r);
    }
    Status s = rig.producer.reconcileWorkspaceReplay(rig.mutation, rig.execution, panes, requests);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.err) << c.name;
    }
  }
}

TEST(WorkspaceProducer, ASecondBindingIsRefused) {
  ProducerRig rig(2, 2);
  Result<workspaceExecutionCopy> copy = rig.producer.copyWorkspaceExecution(rig.mutation, rig.execution);
  ASSERT_TRUE(copy) << copy.error().Text();
  Context ctx = rig.call.first;
  Result<workspaceBatchBasis> first = rig.producer.captureAndBindWorkspaceBatchBasis(ctx, rig.document, rig.mutation, *copy);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->owners.size(), 2u);
  EXPECT_LT(first->owners[0].ResourceID, first->owners[1].ResourceID);
  Result<workspaceBatchBasis> second = rig.producer.captureAndBindWorkspaceBatchBasis(ctx, rig.document, rig.mutation, *copy);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
  EXPECT_EQ(rig.Record()->geometryEpoch, 1u) << "the epoch advanced once";
}

TEST(WorkspaceProducer, BindRefusals) {
  struct Case {
    const char* name;
    std::function<void(ProducerRig&)> change;
    std::string err;
  } cases[] = {
      {"no canvas coordinator of this runtime", [](ProducerRig& r) { r.platform->coordinator = false; }, "canvas owner outcome unsupported"},
      {"a fence that does not run the binding", [](ProducerRig& r) { r.platform->fence_runs = false; }, "WORKSPACE_MUTATION_NOT_ADMITTED"},
      {"a preparation on another backing scale",
       [](ProducerRig& r) {
         std::lock_guard lock(r.host->placementMu);
         r.execution->preparationBackingScale = r.execution->proposal.intent.BackingScale = 2;
         r.execution->preparationCSSToPointRatio = r.execution->proposal.intent.CSSToPointRatio = 0.5;
       },
       "canvas currentness changed during capture"},
      {"a ratio that is not the layout's over the scale",
       [](ProducerRig& r) {
         std::lock_guard lock(r.host->placementMu);
         r.execution->preparationCSSToPointRatio = r.execution->proposal.intent.CSSToPointRatio = std::nextafter(1.0, 2.0);
       },
       "workspace owner join incomplete"},
      {"a pane whose surface offers no currentness", [](ProducerRig& r) { r.surfaces[1]->stamped = false; },
       "canvas currentness source unavailable"},
  };
  for (const Case& c : cases) {
    ProducerRig rig(2, 2);
    c.change(rig);
    Result<workspaceExecutionCopy> copy = rig.producer.copyWorkspaceExecution(rig.mutation, rig.execution);
    ASSERT_TRUE(copy) << c.name;
    Result<workspaceBatchBasis> basis = rig.producer.captureAndBindWorkspaceBatchBasis(rig.call.first, rig.document, rig.mutation, *copy);
    ASSERT_FALSE(basis) << c.name;
    EXPECT_EQ(basis.error().Text(), c.err) << c.name;
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_EQ(rig.execution->geometryEpoch, 0u) << c.name;
  }
}

TEST(WorkspaceProducer, TheDocumentEndingWhileStagesRunStopsRevoked) {
  ProducerRig rig(2, 2);
  rig.platform->stages = [&rig] { rig.document->Revoke(); };
  WorkspaceProducerAnswer a = rig.Produce();
  EXPECT_EQ(a.receipt.Outcome, "stale");
  EXPECT_EQ(Text(a.err), "workspace owner join incomplete\nDOCUMENT_AUTHORITY_REVOKED");
}

TEST(WorkspaceProducer, AWaiterWakesWhenTheStagesSettle) {
  ProducerRig rig(1, 1);
  std::thread turn;
  rig.platform->stages = [&rig, &turn] {
    turn = std::thread([&rig] {
      {
        std::lock_guard lock(rig.host->placementMu);
        rig.execution->stagesSettled = true;
        rig.execution->stageResultState = 2;
        rig.execution->stageDoneClosed = true;
      }
      rig.execution->stageDone->Fire();
    });
  };
  WorkspaceProducerAnswer a = rig.Produce();
  turn.join();
  EXPECT_EQ(a.receipt.Outcome, "committed") << Text(a.err);
}

TEST(WorkspaceProducer, AFailedChromeCommitRestrictsTheLease) {
  ProducerRig rig(1, 1);
  rig.SettleStages(2);
  rig.platform->chrome_owner = true;
  rig.platform->chrome_err = Error::New("chrome gone");
  WorkspaceProducerAnswer a = rig.Produce();
  EXPECT_EQ(a.receipt.Outcome, "stale");
  EXPECT_EQ(Text(a.err), "workspace owner join incomplete\nchrome gone");
  EXPECT_EQ(rig.platform->revoked, 1);
  EXPECT_EQ(rig.platform->restricted, 1);
}

TEST(WorkspaceProducer, ACommitRefusedInsideTheFenceStops) {
  ProducerRig rig(1, 1);
  rig.SettleStages(2);
  rig.platform->commit_fence_runs = false;
  WorkspaceProducerAnswer a = rig.Produce();
  EXPECT_EQ(a.receipt.Outcome, "stale");
  EXPECT_EQ(Text(a.err), "workspace owner join incomplete\nWORKSPACE_MUTATION_NOT_ADMITTED");
  std::shared_ptr<placementRecord> record = rig.Record();
  std::lock_guard lock(rig.host->placementMu);
  EXPECT_FALSE(record->joined);
  EXPECT_TRUE(rig.execution->cancelled);
}

// The context ends between the commit and the answer: the answer is "stale" with the context's
// error, the record keeps the commit, and the execution is finished as committed so its
// mutation ends when the command returns and the next one proceeds.
TEST(WorkspaceProducer, ACommitWhoseContextEndsBeforeTheAnswerStillFinishes) {
  ProducerRig rig(1, 1);
  rig.SettleStages(2);
  rig.platform->after_commit = [&rig] { rig.call.second(); };
  WorkspaceProducerAnswer a = rig.Produce();
  EXPECT_EQ(a.receipt.Outcome, "stale");
  EXPECT_EQ(Text(a.err), "context canceled");
  std::shared_ptr<placementRecord> record = rig.Record();
  {
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_TRUE(record->joined) << "the record keeps the commit";
    EXPECT_EQ(record->head.CommittedGeneration, rig.execution->layoutGeneration);
    EXPECT_TRUE(rig.execution->producerFinished);
    EXPECT_TRUE(rig.execution->completed);
  }
  rig.host->finishPlacementMutation(rig.mutation);
  EXPECT_TRUE(rig.mutation->finished);
  EXPECT_TRUE(rig.Command("sessions.focus")->ready->Fired()) << "the ledger is free";
}

TEST(WorkspaceProducer, AStopFailsTheCommandWithItsReceipt) {
  ProducerRig rig(1, 1);
  rig.platform->coordinator = false;
  Context ctx = WithPlacementTicket(rig.call.first, rig.mutation);
  Result<v3::HistoricalReceipt> r = rig.producer.Producers().produce(ctx, rig.document, rig.mutation, rig.execution);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "workspace owner join incomplete\ncanvas owner outcome unsupported");
  const v3::HistoricalReceipt* receipt = As<v3::HistoricalReceipt>(r.error());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Outcome, "stale");
  EXPECT_EQ(receipt->RequestNonce, "nonce-1");
}

TEST(WorkspaceCommit, ThePreflight) {
  ProducerRig rig(1, 1);
  workspaceJoinCandidate c;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::lock_guard lock(rig.host->placementMu);
  record->geometryEpoch = 3;
  c.valid = true;
  c.joined = std::make_shared<workspaceJoinProof>();
  c.base_head = record->head;
  c.layoutGeneration = record->head.AdmittedGeneration;
  c.new_head = {record->head.AdmittedGeneration, c.layoutGeneration, record->head.AuthorityRevision + 1};
  c.joined->historical.Head = c.new_head;
  c.geometryEpoch = 3;
  c.rendererIntentFloor = record->rendererIntentFloor;
  c.retiredThroughIntent = record->retiredThroughIntent;
  c.gateVersion = record->gateVersion;
  c.record_version = record->version;
  ASSERT_TRUE(preflightWorkspaceCommitLocked(record.get(), c));
  struct Case {
    const char* name;
    std::function<void(placementRecord&, workspaceJoinCandidate&)> change;
  } cases[] = {
      {"a record with a joined proof", [](placementRecord& r, workspaceJoinCandidate&) { r.joined = std::make_shared<workspaceJoinProof>(); }},
      {"an exhausted record", [](placementRecord& r, workspaceJoinCandidate&) { r.exhausted = true; }},
      {"a record at the version limit",
       [](placementRecord& r, workspaceJoinCandidate& x) { r.version = x.record_version = kCounterLimit; }},
      {"an authority revision that skips", [](placementRecord&, workspaceJoinCandidate& x) { ++x.new_head.AuthorityRevision; }},
      {"another geometry epoch", [](placementRecord&, workspaceJoinCandidate& x) { x.geometryEpoch = 4; }},
      {"an outstanding offer", [](placementRecord& r, workspaceJoinCandidate&) { r.reservation = acceptanceReservation{}; }},
      {"a proof of another head", [](placementRecord&, workspaceJoinCandidate& x) {
         x.joined = std::make_shared<workspaceJoinProof>(*x.joined);
         x.joined->historical.Head.AuthorityRevision = 99;
       }},
  };
  for (const Case& k : cases) {
    placementRecord saved_fields;
    saved_fields.joined = record->joined;
    saved_fields.exhausted = record->exhausted;
    saved_fields.version = record->version;
    saved_fields.reservation = record->reservation;
    workspaceJoinCandidate x = c;
    k.change(*record, x);
    EXPECT_FALSE(preflightWorkspaceCommitLocked(record.get(), x)) << k.name;
    record->joined = saved_fields.joined;
    record->exhausted = saved_fields.exhausted;
    record->version = saved_fields.version;
    record->reservation = saved_fields.reservation;
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
