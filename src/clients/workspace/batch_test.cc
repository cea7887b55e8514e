// Multi-pane batches through the real canvas coordinator on a fake backend, with the workspace
// host as the coordinator's mutation gate.
#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/workspace/batch_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::BatchRig;
using testing::NativeCanvas;

TEST(WorkspaceBatch, TwoPanesPassTheGate) {
  BatchRig rig(2, 2);
  auto [result, err] = rig.Apply({rig.Pane(0), rig.Pane(1)});
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_TRUE(result.Applied);
  EXPECT_EQ(rig.EffectStates(), (std::vector<CanvasCompletionState>{2, 2}));
  std::lock_guard lock(rig.host->placementMu);
  EXPECT_EQ(rig.execution->resources.size(), 2u);
  EXPECT_EQ(rig.execution->resources[rig.Identity(1).ResourceID], rig.Identity(1));
  EXPECT_EQ(rig.mutation->effectStarts.size(), 2u);
  EXPECT_TRUE(rig.execution->resourceErrors.empty());
  EXPECT_FALSE(rig.execution->cancelled);
}

TEST(WorkspaceBatch, RefusedPanes) {
  struct Case {
    const char* name;
    int canvases, proposed;
    std::function<void(BatchRig&)> setup;
    bool applied;
  } cases[] = {
      {"a pane to hide that the execution does not own", 3, 2, [](BatchRig&) {}, false},
      {"a pane to hide that the execution owns", 3, 2,
       [](BatchRig& rig) {
         std::lock_guard lock(rig.host->placementMu);
         rig.execution->ownerResources[rig.Identity(2).ResourceID] = rig.Identity(2);
       },
       true},
      {"a pane of a session the proposal does not select", 2, 2,
       [](BatchRig& rig) {
         std::lock_guard lock(rig.host->placementMu);
         rig.execution->proposal.sessions[1].Selected = false;
       },
       false},
      {"a pane outside the proposal", 2, 1, [](BatchRig&) {}, false},
      {"after the batch completed", 2, 2,
       [](BatchRig& rig) {
         std::lock_guard lock(rig.host->placementMu);
         rig.execution->batchComplete = true;
       },
       false},
      {"a retired intent", 2, 2,
       [](BatchRig& rig) {
         std::shared_ptr<placementRecord> record = rig.Record();
         std::lock_guard lock(rig.host->placementMu);
         record->retiredThroughIntent = rig.execution->intent;
       },
       false},
      {"a command context that is not the arrangement's ticket", 2, 2,
       [](BatchRig& rig) { rig.mutation = rig.Command("sessions.arrange"); }, false},
  };
  for (const Case& c : cases) {
    BatchRig rig(c.canvases, c.proposed);
    std::shared_ptr<placementMutation> admitted = rig.mutation;
    c.setup(rig);
    auto gate = rig.host->BatchGate(admitted, rig.document, &rig.coordinator);
    auto [result, err] = rig.Apply({rig.Pane(0), rig.Pane(1)}, gate);
    EXPECT_EQ(result.Applied, c.applied) << c.name;
    if (!c.applied) {
      ASSERT_FALSE(err) << c.name;
      EXPECT_NE(err.error().Text().find("WORKSPACE_MUTATION_NOT_ADMITTED"), std::string::npos) << c.name << ": " << err.error().Text();
      for (const auto& s : rig.surfaces) EXPECT_TRUE(s->frames.empty()) << c.name << ": nothing started";
    }
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_TRUE(rig.execution->resourceErrors.empty()) << c.name << ": a refusal is no failure";
  }
}

// Forwards to the workspace's gate, and tries on the way what the gate must refuse.
struct Probe final : canvas::placementMutation {
  std::shared_ptr<canvas::placementMutation> gate;
  std::shared_ptr<PlacementHost> host;
  std::shared_ptr<workspace::placementMutation> mutation;
  std::vector<std::pair<std::string, bool>> seen;

  bool BelongsTo(const canvas::CanvasDocument& d) override { return gate->BelongsTo(d); }
  bool registerWorkspaceBatchOperation(const Context& ctx, uint64_t op, CanvasOperationKind kind) override {
    bool ok = gate->registerWorkspaceBatchOperation(ctx, op, kind);
    if (ok) seen.emplace_back("register again", gate->registerWorkspaceBatchOperation(ctx, op, kind));
    return ok;
  }
  bool beginWorkspaceBatchEffect(const Context& ctx, uint64_t op) override {
    bool ok = gate->beginWorkspaceBatchEffect(ctx, op);
    seen.emplace_back("begin again", gate->beginWorkspaceBatchEffect(ctx, op));
    return ok;
  }
  bool settleWorkspaceBatchOperation(const Context& ctx, uint64_t op, CanvasCompletionState state, const std::optional<Error>& err) override {
    seen.emplace_back("settle pending", host->settleWorkspaceBatchOperation(mutation, op, 1, Error::New("x")));
    seen.emplace_back("settle unknown without an error", host->settleWorkspaceBatchOperation(mutation, op, 0, std::nullopt));
    return gate->settleWorkspaceBatchOperation(ctx, op, state, err);
  }
};

TEST(WorkspaceBatch, EachEffectStartsOnceAndSettlesOnce) {
  BatchRig rig(1, 1);
  auto probe = std::make_shared<Probe>();
  probe->gate = rig.host->BatchGate(rig.mutation, rig.document, &rig.coordinator);
  probe->host = rig.host;
  probe->mutation = rig.mutation;
  auto [result, err] = rig.Apply({rig.Pane(0)}, probe);
  ASSERT_TRUE(err) << err.error().Text();
  using Seen = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(probe->seen, (Seen{{"register again", false}, {"begin again", false}, {"settle pending", false},
                               {"settle unknown without an error", false}}));

}

// One pane settles failed. The execution is stopped and keeps its resource error; once its
// command has exited and every effect has ended it completes, its mutation finishes and the next
// one proceeds.
TEST(WorkspaceBatch, AStoppedExecutionCompletesOnceItsEffectsEnded) {
  BatchRig rig(2, 2);
  std::shared_ptr<placementMutation> next = rig.Command("sessions.focus");
  rig.surfaces[0]->skew = true;
  auto [result, err] = rig.Apply({rig.Pane(0), rig.Pane(1)});
  EXPECT_FALSE(result.Applied);
  ASSERT_FALSE(err);
  {
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_TRUE(rig.execution->cancelled);
    ASSERT_EQ(rig.execution->resourceErrors.size(), 1u);
  }
  EXPECT_EQ(rig.EffectStates(), (std::vector<CanvasCompletionState>{0, 6}));
  EXPECT_FALSE(next->ready->Fired());

  rig.host->finishPlacementMutation(rig.mutation);
  EXPECT_TRUE(rig.mutation->finished);
  EXPECT_TRUE(rig.execution->completed);
  EXPECT_EQ(rig.execution->resultState, 3) << "completed with its failed result";
  EXPECT_EQ(rig.execution->resourceErrors.size(), 1u) << "the resource error is kept";
  EXPECT_TRUE(rig.execution->done->Fired());
  EXPECT_TRUE(next->ready->Fired()) << "the next mutation proceeds";
  EXPECT_EQ(rig.Record()->activeMutation, next);
}

// The command exits while an effect is still running; the effect's settlement then completes the
// stopped execution and finishes the mutation.
TEST(WorkspaceBatch, TheLastEffectOfAStoppedExecutionFinishesItsMutation) {
  BatchRig rig(1, 1);
  std::shared_ptr<placementMutation> next = rig.Command("sessions.focus");
  {
    std::lock_guard lock(rig.host->placementMu);
    rig.execution->batchEffects[40] = {40, canvas::kKindFrame, rig.Identity(0), &rig.coordinator, true, true, false, 0, std::nullopt};
    rig.execution->batchEffects[41] = {41, canvas::kKindFrame, rig.Identity(0), &rig.coordinator, true, true, false, 0, std::nullopt};
  }
  ASSERT_TRUE(rig.host->settleWorkspaceBatchOperation(rig.mutation, 40, 3, Error::New("frame failed")));
  rig.host->finishPlacementMutation(rig.mutation);
  EXPECT_TRUE(rig.mutation->rpcExited);
  EXPECT_FALSE(rig.mutation->finished) << "effect 41 is still running";
  ASSERT_TRUE(rig.host->settleWorkspaceBatchOperation(rig.mutation, 41, 2, std::nullopt));
  EXPECT_TRUE(rig.mutation->finished);
  EXPECT_TRUE(next->ready->Fired());
}

TEST(WorkspaceBatch, SettlingAnEffectThatNeverStarted) {
  struct Case {
    CanvasCompletionState state;
    bool accepted;
    bool cancels;
  } cases[] = {{2, false, false}, {6, true, false}, {4, true, true}};
  for (const Case& c : cases) {
    BatchRig rig(1, 1);
    {
      std::lock_guard lock(rig.host->placementMu);
      rig.execution->batchEffects[40] = {40, canvas::kKindFrame, rig.Identity(0), &rig.coordinator, true, false, false, 0, std::nullopt};
    }
    std::optional<Error> err;
    if (c.state != 6 && c.state != 2) err = Error::New("unsupported");
    EXPECT_EQ(rig.host->settleWorkspaceBatchOperation(rig.mutation, 40, c.state, err), c.accepted) << int(c.state);
    EXPECT_EQ(rig.execution->cancelled, c.cancels) << int(c.state);
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
