#include <gtest/gtest.h>

#include "clients/desktopstate/runtime.h"
#include "clients/sessions/manager.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::NativeCanvas;
using testing::Rig;

TEST(PlacementRecord, OneRecordPerDocumentOnlyOnThePlacementHost) {
  Rig rig;
  std::shared_ptr<placementRecord> first = rig.Record();
  EXPECT_EQ(rig.Record(), first);
  EXPECT_EQ(rig.host->record_count(), 1u);
  int other = 0;
  rig.runtime->placement = &other;
  Result<std::shared_ptr<placementRecord>> refused = rig.host->placementForDocument(rig.document);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "DOCUMENT_AUTHORITY_REVOKED") << "even though a record exists";
}

TEST(PlacementRecord, TheRuntimeNamesItsPlacementHost) {
  desktopstate::Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime.Sessions = sessions::Manager::NewManager(0, 0, 0);
  EXPECT_EQ(InstallWorkspaceHost(runtime, &runtime), nullptr) << "no workspace without a native session engine";
  runtime.SetNativeEngineEligibleForTesting(true);
  int domain_host = 0;
  std::shared_ptr<PlacementHost> host = InstallWorkspaceHost(runtime, &domain_host);
  ASSERT_NE(host, nullptr);
  auto document = desktopstate::NewDocument("d", 1, nullptr);
  Result<std::shared_ptr<placementRecord>> refused = host->placementForDocument(document);
  ASSERT_FALSE(refused) << "the Runtime names no placement host";
  EXPECT_EQ(refused.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  runtime.SetNativeEngineEligibleForTesting(false);
  Status disabled = host->WorkspaceEnabled();
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), "WORKSPACE_DISABLED");
  runtime.Close();
}

// Records of retired documents leave the table, so document lifetimes never use up the 256
// records; 256 live documents still do.
TEST(PlacementRecord, RetiredDocumentsDoNotUseUpTheTable) {
  Rig rig;
  for (int i = 0; i < 300; ++i) {
    auto document = desktopstate::NewDocument("d" + std::to_string(i), 1, nullptr);
    Result<std::shared_ptr<placementRecord>> r = rig.host->placementForDocument(document);
    ASSERT_TRUE(r) << "lifetime " << i << ": " << r.error().Text();
    document->Revoke();
  }
  EXPECT_EQ(rig.host->record_count(), 0u);

  std::vector<std::shared_ptr<desktopstate::Document>> live;
  for (size_t i = 0; i < kMaxPlacementRecords; ++i) {
    live.push_back(desktopstate::NewDocument("live" + std::to_string(i), 1, nullptr));
    ASSERT_TRUE(rig.host->placementForDocument(live.back()));
  }
  auto extra = desktopstate::NewDocument("extra", 1, nullptr);
  Result<std::shared_ptr<placementRecord>> refused = rig.host->placementForDocument(extra);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
}

TEST(PlacementRecord, RetiredRecordStaysWhileItsMutationIsActive) {
  Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::shared_ptr<placementMutation> m = rig.Command("sessions.arrange");
  std::shared_ptr<placementMutation> queued = rig.Command("sessions.focus");
  {
    std::lock_guard lock(rig.host->placementMu);
    record->reservation = acceptanceReservation{};
    record->joined = std::make_shared<workspaceJoinProof>();
  }
  std::shared_ptr<workspaceLayoutExecution> e = rig.Admit(m, {NativeCanvas("a")});
  uint64_t gate = record->gateVersion;
  ChangedChannel changed = record->changed;
  rig.document->Revoke();
  EXPECT_TRUE(changed->Fired()) << "waiters are woken";
  EXPECT_EQ(rig.host->record_count(), 1u);
  EXPECT_TRUE(record->blocked);
  EXPECT_FALSE(record->reservation);
  EXPECT_FALSE(record->joined);
  EXPECT_TRUE(e->cancelled);
  EXPECT_EQ(record->gateVersion, gate + 1);
  EXPECT_FALSE(queued->finished) << "the queue is not re-gated at retirement";

  rig.host->finishPlacementMutation(m);
  EXPECT_TRUE(m->finished) << "a cancelled execution without effects completes";
  EXPECT_TRUE(queued->finished) << "the stale pending mutation was dropped, never made active";
  EXPECT_FALSE(queued->ready->Fired());
  EXPECT_EQ(rig.host->record_count(), 0u) << "nothing of the retired document is in flight";
  Result<std::shared_ptr<placementRecord>> again = rig.host->placementForDocument(rig.document);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "DOCUMENT_AUTHORITY_REVOKED") << "the retired document is not made again";
}

TEST(PlacementRecord, VersionAtTheCounterLimit) {
  struct Case {
    uint64_t start;
    uint64_t want;
    bool exhausted;
  } cases[] = {{kCounterLimit - 2, kCounterLimit - 1, false}, {kCounterLimit - 1, kCounterLimit, false}, {kCounterLimit, kCounterLimit, true}};
  for (const Case& c : cases) {
    placementRecord r;
    r.version = c.start;
    AdvanceVersionLocked(r);
    EXPECT_EQ(r.version, c.want) << c.start;
    EXPECT_EQ(r.exhausted, c.exhausted) << c.start;
    EXPECT_EQ(r.blocked, c.exhausted) << c.start;
  }
}

TEST(PlacementRecord, RetiringIntents) {
  Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::shared_ptr<placementMutation> m = rig.Command("sessions.arrange");
  std::shared_ptr<workspaceLayoutExecution> e = rig.Admit(m, {NativeCanvas("a")});
  std::lock_guard lock(rig.host->placementMu);
  e->intent = 10;
  e->retiredThroughIntent = 2;
  record->retiredThroughIntent = 4;
  EXPECT_FALSE(retireIntentLocked(record.get(), 3)) << "below the retired intent";
  EXPECT_FALSE(retireIntentLocked(record.get(), kCounterLimit + 1));
  uint64_t version = record->version;
  std::optional<currentstate::Stamp> stamp = record->currentness->Capture();
  EXPECT_TRUE(retireIntentLocked(record.get(), 4));
  EXPECT_EQ(record->version, version);
  EXPECT_EQ(record->currentness->Capture()->revision, stamp->revision) << "not even the frontier moved";

  EXPECT_TRUE(retireIntentLocked(record.get(), 9));
  EXPECT_EQ(e->retiredThroughIntent, 9u);
  EXPECT_FALSE(e->cancelled) << "below the execution's own intent it only moves the watermark";
  EXPECT_EQ(record->rendererIntentFloor, 9u);

  record->reservation = acceptanceReservation{};
  record->reservation->offer.RendererIntent = 10;
  record->reservation->offer.LaneSequence = 5;
  record->withdrawal = withdrawalPending{};
  record->withdrawal->value.CoveredOfferWatermark = 5;
  EXPECT_TRUE(retireIntentLocked(record.get(), 10));
  EXPECT_TRUE(e->cancelled);
  EXPECT_FALSE(record->reservation) << "the offer at the retired intent is dropped";
  EXPECT_FALSE(record->withdrawal) << "and the withdrawal that covered it";
}

TEST(PlacementRecord, RetiringIntentsReGatesOnlyMutationsThatHaveNotBegun) {
  Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::shared_ptr<placementMutation> active = rig.Command("sessions.focus");
  std::shared_ptr<placementMutation> pending = rig.Command("sessions.dock");
  std::shared_ptr<placementMutation> with_execution = rig.Command("sessions.arrange");
  std::lock_guard lock(rig.host->placementMu);
  with_execution->execution = std::make_shared<workspaceLayoutExecution>();
  active->started = true;
  ASSERT_TRUE(retireIntentLocked(record.get(), 1));
  EXPECT_NE(active->gateVersion, record->gateVersion) << "started";
  EXPECT_EQ(pending->gateVersion, record->gateVersion);
  EXPECT_NE(with_execution->gateVersion, record->gateVersion);
}

TEST(PlacementRecord, NativeStagesRunPrepareMappingRevealOnOneFrame) {
  Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::shared_ptr<placementMutation> m = rig.Command("sessions.arrange");
  std::shared_ptr<workspaceLayoutExecution> e = rig.Admit(m, {NativeCanvas("a")});
  CanvasResourceIdentity id{"doc", 4, "a", 1, 9};
  kivsession::PinnedCanvasFrameReference frame{std::make_shared<const kivsession::canvasFrameReference>()};
  kivsession::PinnedCanvasFrameReference other{std::make_shared<const kivsession::canvasFrameReference>()};
  std::lock_guard lock(rig.host->placementMu);
  e->batchComplete = true;
  e->resources[9] = id;
  placementRecord* r = record.get();
  EXPECT_FALSE(registerWorkspaceExecutionStageLocked(r, m.get(), 1, 7, kStageMapping, 3, frame, id)) << "no prepare yet";
  EXPECT_FALSE(registerWorkspaceExecutionStageLocked(r, m.get(), 1, 7, kStagePrepare, 3, {}, id)) << "empty frame";
  EXPECT_FALSE(registerWorkspaceExecutionStageLocked(r, m.get(), 1, 7, kStagePrepare, 0, frame, id)) << "no source frame";
  CanvasResourceIdentity stranger = id;
  stranger.SessionGeneration = 2;
  EXPECT_FALSE(registerWorkspaceExecutionStageLocked(r, m.get(), 1, 7, kStagePrepare, 3, frame, stranger)) << "not a resource of the execution";
  ASSERT_TRUE(registerWorkspaceExecutionStageLocked(r, m.get(), 1, 7, kStagePrepare, 3, frame, id));
  EXPECT_FALSE(registerWorkspaceExecutionStageLocked(r, m.get(), 2, 7, kStagePrepare, 3, frame, id)) << "one prepare per resource";
  EXPECT_FALSE(settleWorkspaceExecutionStageOutcomeLocked(r, m.get(), 1, 2, std::nullopt)) << "never started: 4 or 6 only";
  e->stages[1].started = true;
  ASSERT_TRUE(settleWorkspaceExecutionStageOutcomeLocked(r, m.get(), 1, 2, std::nullopt));
  EXPECT_FALSE(settleWorkspaceExecutionStageOutcomeLocked(r, m.get(), 1, 2, std::nullopt)) << "settled once";
  EXPECT_FALSE(registerWorkspaceExecutionStageLocked(r, m.get(), 2, 7, kStageMapping, 3, other, id)) << "another frame than the prepare's";
  EXPECT_FALSE(registerWorkspaceExecutionStageLocked(r, m.get(), 2, 7, kStageReveal, 3, frame, id)) << "reveal needs a mapping";
  ASSERT_TRUE(registerWorkspaceExecutionStageLocked(r, m.get(), 2, 7, kStageMapping, 3, frame, id));
  // A second succeeded prepare on the same resource and frame makes the predecessor ambiguous.
  workspaceExecutionStage twin = e->stages[1];
  twin.operationID = 5;
  e->stages[5] = twin;
  EXPECT_FALSE(registerWorkspaceExecutionStageLocked(r, m.get(), 3, 7, kStageMapping, 3, frame, id));
  EXPECT_TRUE(settleWorkspaceExecutionStageOutcomeLocked(r, m.get(), 2, 6, Error::New("refused"))) << "never started, refused";
}

TEST(PlacementRecord, CommittedBasis) {
  placementRecord record;
  EXPECT_TRUE(workspaceCommittedBasisCurrent(&record, std::nullopt));
  workspaceCommittedLayout layout;
  layout.head = {3, 2, 1};
  layout.renderer_presentation.RendererIntent = 5;
  EXPECT_FALSE(workspaceCommittedBasisCurrent(&record, layout)) << "the record has none";
  record.committedLayout = layout;
  record.head = {3, 2, 1};
  record.retiredThroughIntent = 4;
  EXPECT_FALSE(workspaceCommittedBasisCurrent(&record, layout)) << "its renderer intent is not retired yet";
  record.retiredThroughIntent = 5;
  EXPECT_TRUE(workspaceCommittedBasisCurrent(&record, layout));
  workspaceCommittedLayout moved = layout;
  moved.layout.Canvases.push_back(NativeCanvas("a"));
  EXPECT_FALSE(workspaceCommittedBasisCurrent(&record, moved));
  EXPECT_FALSE(workspaceCommittedBasisCurrent(&record, std::nullopt));
}

}  // namespace
}  // namespace kiv::clients::workspace

#include "clients/uiprocessor/journal.h"

namespace kiv::clients::workspace {
namespace {

TEST(PlacementRecord, FenceCurrency) {
  Rig rig;
  auto c = rig.Continuation("sessions.arrange");
  auto [ctx, cancel] = WithCancel(Context::Background());
  c->ctx = ctx;
  std::shared_ptr<placementMutation> m = rig.Command("sessions.arrange", c);
  std::shared_ptr<workspaceLayoutExecution> e = rig.Admit(m, {NativeCanvas("a")});
  std::shared_ptr<placementRecord> record = rig.Record();
  static const int processor = 0;
  uiprocessor::NativeWorkspaceFence fence;
  fence.processor = reinterpret_cast<const uiprocessor::Processor*>(&processor);
  fence.document = rig.native;
  fence.journal = std::make_shared<uiprocessor::journal>(3);
  fence.host = std::make_shared<uiprocessor::testing::FakeHost>();
  fence.controlGeneration = 3;
  fence.subscriptionGeneration = 1;
  CanvasResourceIdentity id{"doc", 4, "a", 1, 9};
  std::lock_guard lock(rig.host->placementMu);
  e->fence = fence;
  e->batchComplete = true;
  e->resources[9] = id;
  EXPECT_TRUE(workspaceExecutionFenceCurrentLocked(record.get(), m.get(), id, fence));
  uiprocessor::NativeWorkspaceFence resubscribed = fence;
  resubscribed.subscriptionGeneration = 2;
  EXPECT_FALSE(workspaceExecutionFenceCurrentLocked(record.get(), m.get(), id, resubscribed)) << "another admission";
  CanvasResourceIdentity other = id;
  other.ResourceID = 8;
  EXPECT_FALSE(workspaceExecutionFenceCurrentLocked(record.get(), m.get(), other, fence)) << "not a resource of the execution";
  cancel();
  EXPECT_FALSE(workspaceExecutionFenceCurrentLocked(record.get(), m.get(), id, fence)) << "the command's context ended";
}

}  // namespace
}  // namespace kiv::clients::workspace
