// The end of a layout execution: the producer's stop, and the finish after a commit.
#include "clients/workspace/execution.h"

#include <gtest/gtest.h>

#include "clients/workspace/host.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::NativeCanvas;

struct ExecutionRig : testing::Rig {
  std::shared_ptr<placementMutation> mutation = Command("sessions.arrange");
  std::shared_ptr<workspaceLayoutExecution> execution = Admit(mutation, {NativeCanvas("s0")});
};

TEST(WorkspaceExecution, AStopBeforeAnyStageSettlesTheStages) {
  ExecutionRig rig;
  uint64_t version = rig.Record()->version;
  WorkspaceProducerAnswer a = rig.host->stopWorkspaceProducer(rig.document, rig.mutation, rig.execution, "prepare", Error::New("first"));
  EXPECT_EQ(a.receipt.Outcome, "stale");
  EXPECT_EQ(a.err->Text(), "workspace owner join incomplete\nfirst");
  EXPECT_TRUE(rig.execution->stageDone->Fired()) << "a waiter wakes at once";
  EXPECT_EQ(rig.execution->stageResultState, 6);
  EXPECT_EQ(rig.execution->stageResultErr->Text(), "first");
  EXPECT_TRUE(rig.execution->cancelled);
  EXPECT_FALSE(rig.execution->firstJoinOpen);
  EXPECT_EQ(rig.execution->producerResultState, 3);
  EXPECT_TRUE(rig.execution->completed);
  EXPECT_TRUE(rig.execution->done->Fired());
  EXPECT_TRUE(rig.mutation->finished);
  EXPECT_GT(rig.Record()->version, version);

  WorkspaceProducerAnswer again = rig.host->stopWorkspaceProducer(rig.document, rig.mutation, rig.execution, "commit", Error::New("second"));
  EXPECT_EQ(again.receipt.Outcome, "stale");
  EXPECT_EQ(rig.execution->producerResultErr->Text(), "first") << "the first producer error stays";
}

TEST(WorkspaceExecution, AStopWithARegisteredStageWaitsForIt) {
  ExecutionRig rig;
  {
    std::lock_guard lock(rig.host->placementMu);
    workspaceExecutionStage& s = rig.execution->stages[7];
    s.operationID = 7;
    s.kind = kStagePrepare;
    s.registered = true;
  }
  rig.host->stopWorkspaceProducer(rig.document, rig.mutation, rig.execution, "stage", Error::New("cause"));
  EXPECT_FALSE(rig.execution->stageDone->Fired()) << "the stage turn settles its own stages";
  EXPECT_FALSE(rig.execution->completed);
  EXPECT_FALSE(rig.mutation->finished);
  EXPECT_TRUE(rig.mutation->rpcExited);
}

TEST(WorkspaceExecution, StopWithoutAnExecution) {
  ExecutionRig rig;
  WorkspaceProducerAnswer a = rig.host->stopWorkspaceProducer(rig.document, rig.mutation, nullptr, "currentness", Error::New("cause"));
  EXPECT_EQ(a.receipt.Outcome, "rejected");
  EXPECT_EQ(a.err->Text(), "WORKSPACE_MUTATION_NOT_ADMITTED\ncause");
}

TEST(WorkspaceExecution, AFinishedCommitCompletesOnlyOnceItsTurnsExited) {
  ExecutionRig rig;
  auto turn = std::make_shared<NativeStageTurnBinding>();
  {
    std::lock_guard lock(rig.host->placementMu);
    rig.execution->turns[9] = turn;
  }
  rig.host->finishWorkspaceExecution(rig.execution, 2, std::nullopt);
  EXPECT_TRUE(rig.execution->producerFinished);
  EXPECT_TRUE(rig.execution->stagesSettled);
  EXPECT_FALSE(rig.execution->completed) << "a turn is still running";
  EXPECT_FALSE(rig.execution->done->Fired());
  turn->done->Fire();
  {
    std::lock_guard lock(rig.host->placementMu);
    rig.execution->stageDoneClosed = true;
  }
  rig.host->reconcileStoppedWorkspaceExecutionAfterTurnExit(rig.execution);
  EXPECT_TRUE(rig.execution->completed);
  EXPECT_EQ(rig.execution->resultState, 2);
  EXPECT_TRUE(rig.execution->done->Fired());
}

TEST(WorkspaceExecution, AFinishInFailureDoesNotComplete) {
  ExecutionRig rig;
  rig.host->finishWorkspaceExecution(rig.execution, 3, Error::New("failed"));
  EXPECT_TRUE(rig.execution->producerFinished);
  EXPECT_FALSE(rig.execution->stagesSettled);
  EXPECT_FALSE(rig.execution->completed);
  EXPECT_EQ(rig.execution->resultState, 3);
}

}  // namespace
}  // namespace kiv::clients::workspace
