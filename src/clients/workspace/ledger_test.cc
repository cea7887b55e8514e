#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::NativeCanvas;
using testing::Rig;

v3::Offer Offer(uint64_t lane, uint64_t intent) {
  v3::Offer o;
  o.OfferID = "offer-1";
  o.LaneSequence = lane;
  o.RendererIntent = intent;
  return o;
}

v3::Ack OfferAck(uint64_t lane, uint64_t intent, std::string outcome) {
  v3::Ack a;
  a.Kind = "offer";
  a.OfferID = "offer-1";
  a.AppliedSequence = lane;
  a.RendererIntent = intent;
  a.Outcome = std::move(outcome);
  return a;
}

v3::Ack WithdrawalAck(uint64_t lane) {
  v3::Ack a;
  a.Kind = "withdrawal";
  a.WithdrawalID = "w-1";
  a.AppliedSequence = lane;
  return a;
}

v3::AckRequest Request(const v3::Ack& ack) { return {4, "nonce", ack}; }

TEST(PlacementLedger, PlacementIDs) {
  Result<std::string> id = newPlacementID("offer");
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("offer-[0-9a-f]{32}"))) << *id;
  Result<std::string> failed = newPlacementID("offer", [](std::span<std::byte>) { return Fail(Error::New("no entropy")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
}

// Each row: the record's lane before the ack, the ack, and the receipt it gets.
TEST(PlacementLedger, AckReceipts) {
  struct Case {
    const char* name;
    bool offer;       // an offer at lane 1, intent 2 is outstanding
    bool withdrawal;  // a withdrawal at lane 2 covering it is outstanding
    v3::Ack ack;
    bool applied;
    std::string outcome;
  } cases[] = {
      {"accepted", true, false, OfferAck(1, 2, "accepted"), true, "accepted"},
      {"rejected", true, false, OfferAck(1, 2, "rejected"), true, "rejected"},
      {"other outcome", true, false, OfferAck(1, 2, "maybe"), false, "stale"},
      {"wrong lane", true, false, OfferAck(2, 2, "accepted"), false, "stale"},
      {"wrong intent", true, false, OfferAck(1, 3, "accepted"), false, "stale"},
      {"offer while withdrawing", true, true, OfferAck(1, 2, "accepted"), false, "stale"},
      {"withdrawn", true, true, WithdrawalAck(2), true, "withdrawn"},
      {"withdrawal carrying an outcome", true, true, [] { auto a = WithdrawalAck(2); a.Outcome = "accepted"; return a; }(), false, "stale"},
      {"withdrawal carrying an offer", true, true, [] { auto a = WithdrawalAck(2); a.OfferID = "offer-1"; return a; }(), false, "stale"},
      {"withdrawal carrying an intent", true, true, [] { auto a = WithdrawalAck(2); a.RendererIntent = 2; return a; }(), false, "stale"},
      {"sequence above the limit", true, false, OfferAck(kCounterLimit + 1, 2, "accepted"), false, "stale"},
      {"unknown kind", true, false, [] { auto a = OfferAck(1, 2, "accepted"); a.Kind = "other"; return a; }(), false, "stale"},
      {"chrome protection without a chrome owner", true, false, [] { auto a = OfferAck(1, 2, ""); a.Kind = "chrome-protection"; return a; }(), false,
       "stale"},
  };
  for (const Case& c : cases) {
    Rig rig;
    std::shared_ptr<placementRecord> record = rig.Record();
    {
      std::lock_guard lock(rig.host->placementMu);
      if (c.offer) {
        record->reservation = acceptanceReservation{Offer(1, 2), false};
        record->laneSequence = 1;
      }
      if (c.withdrawal) {
        ASSERT_TRUE(installWithdrawalLocked(record.get(), {"w-1", "doc", 4, 2, 1, "mutation"}));
      }
    }
    uint64_t version = record->version;
    Result<v3::ControlReceipt> r = rig.host->applyWorkspaceAck(Context::Background(), rig.native, rig.document, Request(c.ack));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Applied, c.applied) << c.name;
    EXPECT_EQ(r->Outcome, c.outcome) << c.name;
    EXPECT_EQ(r->RequestNonce, "nonce") << c.name;
    EXPECT_EQ(r->ControlGeneration, 3u) << c.name;
    EXPECT_EQ(record->version, c.applied ? version + 1 : version) << c.name;
  }
}

TEST(PlacementLedger, DuplicateAckAndAcceptedOffer) {
  Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::vector<std::string> seen;
  rig.host->SetAcceptedObserver([&](const std::shared_ptr<desktopstate::Document>&, const std::string& mode, uint64_t revision) {
    seen.push_back(mode + ":" + std::to_string(revision));
  });
  {
    std::lock_guard lock(rig.host->placementMu);
    v3::Offer offer = Offer(1, 2);
    offer.Fingerprint.Chrome = v3::ChromeEvidence{};
    offer.Fingerprint.Chrome->TransientMode = "composited";
    offer.Fingerprint.Chrome->ChromeRevision = 8;
    record->reservation = acceptanceReservation{offer, false};
    record->laneSequence = 1;
  }
  Result<v3::ControlReceipt> first = rig.host->applyWorkspaceAck(Context::Background(), rig.native, rig.document, Request(OfferAck(1, 2, "accepted")));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Outcome, "accepted");
  EXPECT_TRUE(record->reservation->accepted) << "an accepted offer stays outstanding";
  uint64_t version = record->version;
  Result<v3::ControlReceipt> again = rig.host->applyWorkspaceAck(Context::Background(), rig.native, rig.document, Request(OfferAck(1, 2, "accepted")));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Applied);
  EXPECT_EQ(again->Outcome, "duplicate");
  EXPECT_EQ(record->version, version);
  EXPECT_EQ(seen, std::vector<std::string>{"composited:8"}) << "told once, not for the duplicate";
}

TEST(PlacementLedger, AckRefusals) {
  Rig rig;
  auto ack = Request(OfferAck(1, 2, "accepted"));
  Result<v3::ControlReceipt> none = rig.host->applyWorkspaceAck(Context::Background(), rig.native, rig.document, ack);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Outcome, "stale");
  EXPECT_EQ(rig.host->record_count(), 0u) << "an ack makes no record";

  auto wrong_context = ack;
  wrong_context.ContextGeneration = 5;
  auto no_nonce = ack;
  no_nonce.RequestNonce.clear();
  for (const auto& request : {std::optional<v3::AckRequest>{}, std::optional(wrong_context), std::optional(no_nonce)}) {
    Result<v3::ControlReceipt> r = rig.host->applyWorkspaceAck(Context::Background(), rig.native, rig.document, request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
  }
  rig.runtime->eligible = false;
  Result<v3::ControlReceipt> disabled = rig.host->applyWorkspaceAck(Context::Background(), rig.native, rig.document, ack);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), "WORKSPACE_DISABLED");
}

TEST(PlacementLedger, QueueAndPromotion) {
  Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::shared_ptr<placementMutation> first = rig.Command("sessions.focus");
  EXPECT_TRUE(first->ready->Fired()) << "active at once on an idle ledger";
  std::vector<std::shared_ptr<placementMutation>> queued;
  for (size_t i = 0; i < kMaxPendingMutations; ++i) queued.push_back(rig.Command("sessions.dock"));
  EXPECT_FALSE(queued.front()->ready->Fired());
  auto overflow = rig.Continuation("sessions.dock");
  Result<std::shared_ptr<placementMutation>> refused = rig.host->BeginPageCommandMutation(rig.document, "sessions.dock", overflow);
  ASSERT_FALSE(refused) << "the 257th is finished at once";
  EXPECT_EQ(record->pendingMutations.size(), kMaxPendingMutations);

  {
    std::lock_guard lock(rig.host->placementMu);
    queued[0]->finished = true;     // dropped at promotion
    queued[1]->gateVersion += 1;    // carries another gate: dropped
    record->reservation = acceptanceReservation{Offer(1, 2), false};
    record->laneSequence = 1;
  }
  rig.host->finishPlacementMutation(first);
  EXPECT_TRUE(first->finished);
  EXPECT_EQ(record->activeMutation, nullptr) << "no promotion while an offer is outstanding";
  EXPECT_TRUE(record->blocked);

  Result<v3::ControlReceipt> r = rig.host->applyWorkspaceAck(Context::Background(), rig.native, rig.document, Request(OfferAck(1, 2, "rejected")));
  ASSERT_TRUE(r);
  EXPECT_EQ(record->activeMutation, queued[2]) << "the ack promotes past finished and stale mutations";
  EXPECT_TRUE(queued[2]->ready->Fired());
  EXPECT_TRUE(queued[1]->finished);
  EXPECT_EQ(record->pendingMutations.size(), kMaxPendingMutations - 3);
}

// A queued mutation finished before it became active leaves the queue at once: the one queued
// after it is then the first pending one, and the finished one holds no place of the queue.
TEST(PlacementLedger, AQueuedMutationFinishedBeforeItRanLeavesTheQueue) {
  Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::shared_ptr<placementMutation> first = rig.Command("sessions.focus");
  std::shared_ptr<placementMutation> a = rig.Command("sessions.dock");
  std::shared_ptr<placementMutation> b = rig.Command("sessions.dock");
  {
    std::lock_guard lock(rig.host->placementMu);
    ASSERT_EQ(record->pendingMutations.size(), 2u);
  }
  rig.host->finishPlacementMutation(a);
  EXPECT_TRUE(a->finished);
  std::lock_guard lock(rig.host->placementMu);
  EXPECT_EQ(record->activeMutation, first) << "the active mutation is not the finished one's";
  ASSERT_EQ(record->pendingMutations.size(), 1u);
  EXPECT_EQ(record->pendingMutations.front(), b);
}

TEST(PlacementLedger, NativeCanvasMutations) {
  Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  bool active = false;
  std::shared_ptr<placementMutation> m = rig.NativeMutation(&active);
  EXPECT_TRUE(active);
  EXPECT_EQ(m->nativeTurn->mutation, m.get());
  EXPECT_EQ(m->record.lock(), record);
  std::lock_guard lock(rig.host->placementMu);
  auto second = std::make_shared<placementMutation>(*m);
  second->nativeTurn = m->nativeTurn;
  EXPECT_EQ(queueNativeCanvasMutationLocked(record, second), nullptr);
  EXPECT_TRUE(record->pendingMutations.empty()) << "a turn bound to another mutation is refused";
  EXPECT_TRUE(claimEffectStartLocked(m.get(), 7));
  EXPECT_FALSE(claimEffectStartLocked(m.get(), 7)) << "one claim per operation";
  EXPECT_FALSE(claimEffectStartLocked(m.get(), 0));
  record->exhausted = true;
  auto third = std::make_shared<placementMutation>(*m);
  third->nativeTurn = std::make_shared<NativeStageTurnBinding>(*m->nativeTurn);
  third->nativeTurn->mutation = nullptr;
  EXPECT_EQ(queueNativeCanvasMutationLocked(record, third), nullptr);
  EXPECT_TRUE(record->pendingMutations.empty()) << "an exhausted record queues nothing";
}

TEST(PlacementLedger, WithdrawalHandedOutOnce) {
  Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::lock_guard lock(rig.host->placementMu);
  EXPECT_FALSE(prepareMutationWithdrawalLocked(record.get(), "doc", 4, "w-1")) << "nothing to withdraw";
  record->reservation = acceptanceReservation{Offer(1, 2), false};
  record->laneSequence = 1;
  std::optional<v3::Withdrawal> w = prepareMutationWithdrawalLocked(record.get(), "doc", 4, "w-1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->LaneSequence, 2u);
  EXPECT_EQ(w->CoveredOfferWatermark, 1u);
  EXPECT_EQ(w->Reason, "mutation");
  EXPECT_FALSE(prepareMutationWithdrawalLocked(record.get(), "doc", 4, "w-2")) << "handed out once";
  EXPECT_FALSE(installWithdrawalLocked(record.get(), {"w-3", "doc", 4, 3, 1, "mutation"})) << "one at a time";
  ASSERT_TRUE(applyAckLocked(record.get(), WithdrawalAck(2)));
  EXPECT_FALSE(record->reservation) << "the withdrawal covered the offer";
  EXPECT_FALSE(record->withdrawal);
}

v3::LocalWithdrawalRequest Withdraw(uint64_t intent, uint64_t sequence, std::string nonce) { return {4, std::move(nonce), intent, sequence, 3}; }

TEST(PlacementLedger, LocalWithdrawalReplaysItsFirstReceipt) {
  Rig rig;
  Result<v3::LocalWithdrawalReceipt> first = rig.host->applyLocalWorkspaceWithdrawal(Context::Background(), rig.native, rig.document, Withdraw(5, 0, "n1"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->RetiredThroughIntent, 5u);
  EXPECT_TRUE(first->ReceiptID.starts_with("retirement-"));
  Result<v3::LocalWithdrawalReceipt> again = rig.host->applyLocalWorkspaceWithdrawal(Context::Background(), rig.native, rig.document, Withdraw(5, 0, "n2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReceiptID, first->ReceiptID);
  EXPECT_EQ(again->RequestNonce, "n2");
  EXPECT_EQ(rig.Record()->localRetirements.begin()->second.RequestNonce, "n1") << "the stored receipt is unchanged";

  struct Case {
    const char* name;
    v3::LocalWithdrawalRequest request;
  } refused[] = {
      {"unissued lane sequence", Withdraw(6, 1, "n")},
      {"below the retired intent", Withdraw(4, 0, "n")},
      {"intent above the limit", Withdraw(kCounterLimit + 1, 0, "n")},
      {"another control generation", {4, "n", 6, 0, 2}},
      {"no nonce", Withdraw(6, 0, "")},
  };
  for (const Case& c : refused) {
    Result<v3::LocalWithdrawalReceipt> r = rig.host->applyLocalWorkspaceWithdrawal(Context::Background(), rig.native, rig.document, c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED") << c.name;
  }

  bool active = false;
  std::shared_ptr<placementMutation> native = rig.NativeMutation(&active);
  ASSERT_TRUE(active);
  {
    std::lock_guard lock(rig.host->placementMu);
    ASSERT_TRUE(claimEffectStartLocked(native.get(), 1));
  }
  Result<v3::LocalWithdrawalReceipt> during = rig.host->applyLocalWorkspaceWithdrawal(Context::Background(), rig.native, rig.document, Withdraw(7, 0, "n"));
  ASSERT_FALSE(during) << "a native-canvas mutation has started its effects";
  EXPECT_EQ(during.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
}

TEST(PlacementLedger, FinishingWhileEffectsAreInFlight) {
  Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::shared_ptr<placementMutation> m = rig.Command("sessions.arrange");
  std::shared_ptr<placementMutation> next = rig.Command("sessions.focus");
  std::shared_ptr<workspaceLayoutExecution> e = rig.Admit(m, {NativeCanvas("a")});
  {
    std::lock_guard lock(rig.host->placementMu);
    e->batchEffects[4] = {4, canvas::kKindFrame, {}, nullptr, true, true, false, 0, std::nullopt};
  }
  rig.host->finishPlacementMutation(m);
  EXPECT_TRUE(m->rpcExited);
  EXPECT_FALSE(m->finished) << "an effect is still running";
  EXPECT_EQ(record->activeMutation, m);
  EXPECT_FALSE(next->ready->Fired());
}

// A stopped execution whose command has exited finishes its mutation once every stage it started
// has ended: a failed mapping or reveal has with its settlement, a failed preparation only once
// its rows were cancelled, and a stage of unknown outcome has not.
TEST(PlacementLedger, AStoppedExecutionEndsWithItsFailedStages) {
  struct Case {
    const char* name;
    uint8_t kind;
    CanvasCompletionState state;
    bool cleanup;
    bool ends;
  };
  const Case cases[] = {
      {"a failed mapping", kStageMapping, 3, false, true},
      {"a failed reveal", kStageReveal, 3, false, true},
      {"a failed preparation before its cleanup", kStagePrepare, 3, false, false},
      {"a failed preparation after its cleanup", kStagePrepare, 3, true, true},
      {"a mapping of unknown outcome", kStageMapping, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::shared_ptr<placementRecord> record = rig.Record();
    std::shared_ptr<placementMutation> m = rig.Command("sessions.arrange");
    std::shared_ptr<placementMutation> next = rig.Command("sessions.focus");
    std::shared_ptr<workspaceLayoutExecution> e = rig.Admit(m, {NativeCanvas("a")});
    {
      std::lock_guard lock(rig.host->placementMu);
      workspaceExecutionStage st;
      st.operationID = 9;
      st.kind = c.kind;
      st.registered = st.started = st.settled = true;
      st.cleanupComplete = c.cleanup;
      st.state = c.state;
      st.err = Error::New("stage failed");
      e->stages[9] = st;
      e->cancelled = true;
      e->stagesSettled = e->stageDoneClosed = true;
      e->stageResultState = c.state;
      e->stageResultErr = st.err;
    }
    rig.host->finishPlacementMutation(m);
    EXPECT_EQ(m->finished, c.ends);
    EXPECT_EQ(e->completed, c.ends);
    EXPECT_EQ(next->ready->Fired(), c.ends);
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_EQ(workspaceExecutionHasNoOutstandingEffects(e.get()), c.ends);
    if (c.ends) {
      EXPECT_EQ(e->resultState, 3) << "completed with its failed result";
      EXPECT_EQ(record->activeMutation, next);
    } else {
      EXPECT_TRUE(m->rpcExited);
      EXPECT_EQ(record->activeMutation, m);
    }
  }
}

}  // namespace
}  // namespace kiv::clients::workspace

namespace kiv::clients::workspace {
namespace {

// Commands from several threads take the ledger one at a time, in the order they were queued,
// while local withdrawals retire intents beside them; then the document retires and its record
// leaves the table.
TEST(PlacementLedgerConcurrency, CommandsFromManyThreads) {
  testing::Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::atomic<int> holders{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        Result<std::shared_ptr<placementMutation>> m = rig.host->BeginPageCommandMutation(rig.document, "sessions.focus", rig.Continuation("sessions.focus"));
        ASSERT_TRUE(m);
        ASSERT_TRUE((*m)->ready->Wait(Context::Background()));
        if (holders.fetch_add(1) != 0) overlap = true;
        holders.fetch_sub(1);
        rig.host->finishPlacementMutation(*m);
      }
    });
  }
  threads.emplace_back([&] {
    for (uint64_t intent = 1; intent <= 40; ++intent) {
      Result<v3::LocalWithdrawalReceipt> r =
          rig.host->applyLocalWorkspaceWithdrawal(Context::Background(), rig.native, rig.document, Withdraw(intent, 0, "n"));
      ASSERT_TRUE(r) << r.error().Text();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap) << "one active mutation at a time";
  {
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_EQ(record->activeMutation, nullptr);
    EXPECT_TRUE(record->pendingMutations.empty());
    EXPECT_FALSE(record->blocked);
    EXPECT_EQ(record->retiredThroughIntent, 40u);
  }
  rig.document->Revoke();
  EXPECT_EQ(rig.host->record_count(), 0u);
}

}  // namespace
}  // namespace kiv::clients::workspace

namespace kiv::clients::workspace {
namespace {

TEST(PlacementLedger, PublishingOnTheWorkspaceTopic) {
  testing::Rig rig;
  Status none = rig.host->publishWorkspace(rig.native, "workspace.acceptance.withdrawal", v3::Withdrawal{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED") << "no publisher";
  std::vector<WorkspacePublication> sent;
  rig.host->SetPublisher([&](const std::shared_ptr<uiprocessor::NativeDocument>& native, const WorkspacePublication& p) {
    EXPECT_EQ(native, rig.native);
    sent.push_back(p);
    return Ok();
  });
  v3::Withdrawal w{"w-1", "doc", 4, 2, 1, "mutation"};
  ASSERT_TRUE(rig.host->publishWorkspace(rig.native, "workspace.acceptance.withdrawal", w));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Topic, "desktop.workspace");
  EXPECT_EQ(sent[0].Event, "workspace.acceptance.withdrawal");
  EXPECT_FALSE(sent[0].Prompt);
  EXPECT_EQ(std::get<v3::Withdrawal>(sent[0].Data).WithdrawalID, "w-1");
  rig.native->Revoke();
  Status gone = rig.host->publishWorkspace(rig.native, "workspace.acceptance.withdrawal", w);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace kiv::clients::workspace

namespace kiv::clients::workspace {
namespace {

TEST(PlacementLedger, LaneSequencesAtTheCounterLimit) {
  struct Case {
    uint64_t lane;
    std::optional<uint64_t> withdrawal;
  } cases[] = {{kCounterLimit - 2, kCounterLimit - 1}, {kCounterLimit - 1, kCounterLimit}, {kCounterLimit, std::nullopt}};
  for (const Case& c : cases) {
    placementRecord record;
    record.reservation = acceptanceReservation{Offer(c.lane, 2), false};
    record.laneSequence = c.lane;
    std::optional<v3::Withdrawal> w = prepareMutationWithdrawalLocked(&record, "doc", 4, "w-1");
    EXPECT_EQ(w ? std::optional(w->LaneSequence) : std::nullopt, c.withdrawal) << c.lane;
    EXPECT_EQ(record.laneSequence, c.withdrawal.value_or(c.lane)) << c.lane;
  }
  placementRecord record;
  record.reservation = acceptanceReservation{Offer(kCounterLimit, 2), false};
  record.laneSequence = kCounterLimit;
  EXPECT_FALSE(installWithdrawalLocked(&record, {"w-1", "doc", 4, kCounterLimit + 1, kCounterLimit, "mutation"})) << "2^53 is above the limit";
}

}  // namespace
}  // namespace kiv::clients::workspace
