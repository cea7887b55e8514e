// A first join's native stage turns on the workspace's turn host: each pane's preparation,
// mapping and reveal run as stage turns whose outcomes are recorded and settled in the real
// coordinator's ledger and on the execution, so the join reads them from the pane itself (the
// join sources report no stage outcome of their own here), and the refusals of a turn.
#include "clients/workspace/turn_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/canvas/coordinator.h"
#include "clients/focus/arbiter.h"
#include "clients/presentation/turn_run.h"
#include "clients/workspace/join_testing.h"
#include "clients/workspace/turn_testing.h"

namespace kiv::clients::workspace {
namespace {

using presentation::nativeCanvasStageOperation;
using presentation::nativeCanvasStageTurn;
using presentation::NativeStageResult;
using Engine = testing::TurnEngine;

std::string Text(const std::optional<Error>& e) { return e ? e->Text() : ""; }

// The join rig with the turns of each proposed pane played through the turn host: the
// preparation is asked for when the producer looks for the pending frame stages.
struct TurnRig : testing::JoinRig {
  focus::FocusArbiter arbiter{clock};
  std::vector<std::shared_ptr<kivsession::canvasFrameReference>> frames;
  std::vector<std::unique_ptr<Engine>> engines;
  std::vector<std::unique_ptr<WorkspaceTurnHost>> hosts;
  std::vector<Result<uint64_t>> preparations;

  explicit TurnRig(int panes) : JoinRig(panes, panes) {
    sessions->arbiter = &arbiter;
    for (int i = 0; i < panes; ++i) {
      auto authority = std::make_shared<canvas::ArbiterInputAuthority>("doc", 4, nullptr);
      authority->MarkInstalled();
      entries[i]->input = authority;
      // The pane's observer is attached, as an attached native canvas's is: the ledger then keeps
      // the pane live once its mapping settles.
      Result<uint64_t> observer = coordinator.beginOwned(entries[i], canvas::kKindAttachObserver);
      EXPECT_TRUE(observer);
      if (observer) coordinator.finishOwned(entries[i], *observer, canvas::kStateSucceeded, std::nullopt);
      auto engine = std::make_unique<Engine>();
      engine->coordinator = &coordinator;
      engine->document = canvas_document;
      engine->identity = Identity(i);
      engines.push_back(std::move(engine));
      auto frame = std::make_shared<kivsession::canvasFrameReference>();
      frame->frame = {uint64_t(10 + i), 1280, 720};
      frame->surfaceEpoch = 1;
      frames.push_back(frame);
    }
    join->stages = [this] {
      for (size_t i = 0; i < engines.size(); ++i) {
        auto host = std::make_unique<WorkspaceTurnHost>(this->host, coordinator, document, mutation, Identity(int(i)), 70 + i, entries[i],
                                                        *engines[i]);
        std::shared_ptr<nativeCanvasStageTurn> turn = host->NewTurn(40, kivsession::PinnedCanvasFrameReference{frames[i]});
        preparations.push_back(host->AddStage(turn, kStagePrepare));
        if (preparations.back()) engines[i]->Run(*host, turn);
        hosts.push_back(std::move(host));
      }
    };
  }
  ~TurnRig() {
    for (auto& e : engines) e->Join();
  }
  canvas::CanvasResourceOutcome Outcome(int i) {
    Result<canvas::CanvasOwnedSnapshot> s = coordinator.OwnedSnapshot(canvas_document);
    for (const canvas::CanvasOwnedAllocation& a : s->Allocations) {
      if (a.Identity == Identity(i)) return a.Outcome;
    }
    ADD_FAILURE() << "no pane " << i;
    return {};
  }
};

TEST(WorkspaceTurnHost, TheTurnsOfTwoPanesCompleteTheLayoutThroughTheCoordinator) {
  TurnRig rig(2);
  WorkspaceProducerAnswer a = rig.Join();
  ASSERT_FALSE(a.err) << Text(a.err);
  EXPECT_EQ(a.receipt.Outcome, "committed");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rig.preparations[i]);
    // Each stage's outcome is the pane's own, from its ledger.
    canvas::CanvasResourceOutcome o = rig.Outcome(i);
    EXPECT_EQ(o.Prepared.OperationID, *rig.preparations[i]);
    for (const kivsession::CanvasCompletionFact& f : {o.Prepared, o.Mapped, o.Revealed}) {
      EXPECT_EQ(f.State, 2);
      EXPECT_FALSE(f.Err);
      EXPECT_NE(f.OperationID, 0u);
    }
    EXPECT_TRUE(o.HasGeometry && o.Geometry.Visible);
    std::lock_guard g(rig.engines[i]->mu);
    EXPECT_EQ(rig.engines[i]->executed, (std::vector<uint8_t>{kStageMapping, kStageReveal}));
  }
  std::lock_guard lock(rig.host->placementMu);
  EXPECT_TRUE(rig.execution->stagesSettled);
  EXPECT_EQ(rig.execution->stageResultState, 2);
  EXPECT_TRUE(workspaceExecutionStagesSucceeded(*rig.execution));
  EXPECT_EQ(rig.execution->stages.size(), 6u);
  EXPECT_EQ(rig.execution->turns.size(), 6u);
  for (const auto& [id, t] : rig.execution->turns) EXPECT_TRUE(t->done->Fired());
}

// Each way a first join's turn can fail cancels the execution at once with its turn result, and
// the producer stops "stale". (A refused qualification is shown on one pane: with two, the other
// pane's turn may settle the execution first once every stage succeeded, and the join's own focus
// check is what then refuses.)
TEST(WorkspaceTurnHost, AFailedTurnCancelsTheFirstJoin) {
  struct Case {
    const char* name;
    int panes;
    std::function<void(TurnRig&)> change;
    CanvasCompletionState state;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a mapping fails", 2, [](TurnRig& r) { r.engines[1]->mapping_state = 3; }, 3, "mapping failed"},
      {"the turn's own reveal is not queued", 2, [](TurnRig& r) { r.engines[1]->reveal_refused = true; }, 6, "workspace owner join incomplete"},
      // Without a physical click asked for, the focused pane takes a bounded grant, which a pane
      // whose native registration is gone (once its stages were asked) cannot have.
      {"the focused pane's input cannot be granted", 1,
       [](TurnRig& r) {
         r.engines[0]->physical = false;
         r.surfaces[0]->on_pending = [&r, asked = r.surfaces[0]->on_pending] {
           if (asked) asked();
           std::lock_guard g(r.coordinator.lock());
           r.entries[0]->allocation.lock()->registration.reset();
         };
       },
       0, "workspace owner join incomplete"},
      // The gate is replaced once the stages were asked (before, the pane would not be asked).
      {"a fenced gate is not installed", 1,
       [](TurnRig& r) {
         r.surfaces[0]->on_pending = [&r, asked = r.surfaces[0]->on_pending] {
           if (asked) asked();
           std::lock_guard g(r.coordinator.lock());
           r.entries[0]->input = std::make_shared<canvas::ArbiterInputAuthority>("doc", 4, nullptr);
         };
       },
       0, "workspace owner join incomplete"},
      {"no focus arbiter", 1, [](TurnRig& r) { r.sessions->arbiter = nullptr; }, 0, "workspace owner join incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRig rig(c.panes);
    c.change(rig);
    WorkspaceProducerAnswer a = rig.Join();
    ASSERT_TRUE(a.err);
    EXPECT_EQ(a.receipt.Outcome, "stale");
    EXPECT_NE(a.err->Text().find(c.cause), std::string::npos) << a.err->Text();
    for (auto& e : rig.engines) e->Join();
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_TRUE(rig.execution->cancelled);
    EXPECT_TRUE(rig.execution->stagesSettled);
    EXPECT_EQ(rig.execution->stageResultState, c.state);
    EXPECT_NE(Text(rig.execution->stageResultErr).find(c.cause), std::string::npos) << Text(rig.execution->stageResultErr);
  }
}

// A failed mapping leaves its reveal unrun, and the pane's ledger holds the failure as the
// mapping's own fact.
TEST(WorkspaceTurnHost, AFailedMappingIsThePanesOwnFactAndItsRevealNeverRuns) {
  TurnRig rig(1);
  rig.engines[0]->mapping_state = 3;
  WorkspaceProducerAnswer a = rig.Join();
  ASSERT_TRUE(a.err);
  rig.engines[0]->Join();
  canvas::CanvasResourceOutcome o = rig.Outcome(0);
  EXPECT_EQ(o.Prepared.State, 2);
  EXPECT_EQ(o.Mapped.State, 3);
  EXPECT_EQ(Text(o.Mapped.Err), "mapping failed");
  EXPECT_NE(o.Revealed.State, 2);
  std::lock_guard g(rig.engines[0]->mu);
  EXPECT_EQ(rig.engines[0]->executed, (std::vector<uint8_t>{kStageMapping}));
}

// A turn whose session ended before it was ready settles its stage unstarted with "refused" and
// "DOCUMENT_AUTHORITY_REVOKED", and the first join is cancelled with it.
TEST(WorkspaceTurnHost, ASessionThatEndedSettlesTheTurnRevoked) {
  TurnRig rig(1);
  std::shared_ptr<WorkspaceTurnHost> host = std::make_shared<WorkspaceTurnHost>(rig.host, rig.coordinator, rig.document, rig.mutation,
                                                                                rig.Identity(0), 70, rig.entries[0], *rig.engines[0]);
  std::shared_ptr<nativeCanvasStageTurn> turn = host->NewTurn(40, kivsession::PinnedCanvasFrameReference{rig.frames[0]});
  std::shared_ptr<nativeCanvasStageTurn> early = host->NewTurn(40, kivsession::PinnedCanvasFrameReference{rig.frames[0]});
  rig.join->stages = [&] {
    Result<uint64_t> id = host->AddStage(early, kStageMapping);
    // A mapping without its succeeded preparation cannot be registered on the execution: settled
    // unstarted and refused, and its turn ends without running.
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
    EXPECT_TRUE(host->TurnDone(*early)->Fired());
    Result<uint64_t> prep = host->AddStage(turn, kStagePrepare);
    ASSERT_TRUE(prep);
    rig.engines[0]->session->Fire();
    presentation::runNativeCanvasStageTurn(*host, turn);
  };
  WorkspaceProducerAnswer a = rig.Join();
  ASSERT_TRUE(a.err);
  EXPECT_NE(a.err->Text().find("DOCUMENT_AUTHORITY_REVOKED"), std::string::npos) << a.err->Text();
  canvas::CanvasResourceOutcome o = rig.Outcome(0);
  EXPECT_EQ(o.Prepared.State, 6);
  EXPECT_EQ(o.Mapped.State, 6);
  EXPECT_TRUE(host->TurnDone(*turn)->Fired());
  std::lock_guard lock(rig.host->placementMu);
  EXPECT_TRUE(rig.execution->cancelled);
  EXPECT_EQ(rig.execution->stageResultState, 6);
}

// A second stage of a kind the turn holds is refused, and its ledger operation does not stay
// pending: the first one runs on, and the layout still commits.
TEST(WorkspaceTurnHost, ASecondStageOfOneKindIsRefusedAndLeavesNothingPending) {
  TurnRig rig(1);
  auto host = std::make_unique<WorkspaceTurnHost>(rig.host, rig.coordinator, rig.document, rig.mutation, rig.Identity(0), 70, rig.entries[0],
                                                  *rig.engines[0]);
  std::optional<uint64_t> second_id;
  rig.join->stages = [&] {
    std::shared_ptr<nativeCanvasStageTurn> turn = host->NewTurn(40, kivsession::PinnedCanvasFrameReference{rig.frames[0]});
    Result<uint64_t> first = host->AddStage(turn, kStagePrepare);
    ASSERT_TRUE(first);
    Result<uint64_t> second = host->AddStage(turn, kStagePrepare);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
    Result<canvas::CanvasOwnedSnapshot> s = rig.coordinator.OwnedSnapshot(rig.canvas_document);
    ASSERT_TRUE(s);
    int pending = 0;
    for (const canvas::CanvasOwnedOperation& op : s->Allocations[0].Operations) pending += op.State == 1 ? 1 : 0;
    EXPECT_EQ(pending, 1) << "only the first preparation is pending";
    rig.engines[0]->Run(*host, turn);
  };
  WorkspaceProducerAnswer a = rig.Join();
  ASSERT_FALSE(a.err) << Text(a.err);
  EXPECT_EQ(a.receipt.Outcome, "committed");
  rig.engines[0]->Join();
}

// A stage the execution refuses (a mapping without its succeeded preparation) for a turn the
// host had not seen leaves nothing of that turn in the host: a registration's refused new turns
// are not kept for the arrangement's life. The arrangement then goes on.
TEST(WorkspaceTurnHost, ARefusedNewTurnIsNotKeptByTheHost) {
  TurnRig rig(1);
  auto host = std::make_unique<WorkspaceTurnHost>(rig.host, rig.coordinator, rig.document, rig.mutation, rig.Identity(0), 70, rig.entries[0],
                                                  *rig.engines[0]);
  std::weak_ptr<nativeCanvasStageTurn> refused;
  rig.join->stages = [&] {
    auto turn = std::make_shared<nativeCanvasStageTurn>();
    turn->registrationID = 70;
    turn->basis.firstJoin = true;
    turn->sourceFrame = 40;
    turn->frame = kivsession::PinnedCanvasFrameReference{rig.frames[0]};
    auto operation = std::make_shared<nativeCanvasStageOperation>();
    const CanvasResourceIdentity id = rig.Identity(0);
    operation->request.Identity = {id.DocumentID, id.DocumentEpoch, id.SessionID, id.SessionGeneration, id.ResourceID, 70};
    operation->request.OperationID = 900;
    operation->request.Kind = kStageMapping;
    operation->request.SourceRevision = 40;
    operation->request.Frame = turn->frame;
    operation->turn = turn;
    turn->stages[kStageMapping] = operation;
    EXPECT_FALSE(host->RegisterStage(turn, *operation));
    refused = turn;
    turn.reset();
    EXPECT_TRUE(refused.expired()) << "the host keeps the refused turn";
    std::shared_ptr<nativeCanvasStageTurn> next = host->NewTurn(40, kivsession::PinnedCanvasFrameReference{rig.frames[0]});
    Result<uint64_t> prep = host->AddStage(next, kStagePrepare);
    ASSERT_TRUE(prep);
    rig.engines[0]->Run(*host, next);
  };
  WorkspaceProducerAnswer a = rig.Join();
  ASSERT_FALSE(a.err) << Text(a.err);
  EXPECT_EQ(a.receipt.Outcome, "committed");
  rig.engines[0]->Join();
}

}  // namespace
}  // namespace kiv::clients::workspace
