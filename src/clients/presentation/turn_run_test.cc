// Stage turn runs against a fake host on a fake clock: the waits before the turn runs and their
// outcomes, a failed mapping settling its reveal unstarted, a first join asking for its own reveal,
// state 0 without an error taking "canvas owner outcome unknown", and each operation settled once.
#include "clients/presentation/turn_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>

#include "clients/canvas/coordinator.h"
#include "clients/desktopstate/document.h"
#include "clients/presentation/chrome_protection.h"

namespace kiv::clients::presentation {
namespace {

struct settled {
  CanvasNativeStageKind kind = 0;
  CanvasCompletionState state = 0;
  std::string err;
  bool reported = false;
};

struct fakeTurnHost : NativeTurnHost {
  explicit fakeTurnHost(Clock& clock) : doc(WithCancel(Context::Background(clock))) {}
  std::pair<Context, Canceler> doc;
  std::shared_ptr<sync::Signal> session = std::make_shared<sync::Signal>();
  std::shared_ptr<sync::Signal> ready = std::make_shared<sync::Signal>();
  bool await_ok = true;
  std::map<CanvasNativeStageKind, CanvasCompletionState> results{{kStageMapping, 2}, {kStageReveal, 2}, {kStageGeometry, 2}};
  std::vector<CanvasNativeStageKind> executed;
  std::vector<settled> settlements;
  std::vector<std::pair<CanvasCompletionState, std::string>> first_join;
  int finished = 0, exits = 0, preparations = 0, proofs_dropped = 0;
  bool qualify = true;
  CanvasRequestDisposition reveal_disposition{1, 77};
  std::shared_ptr<nativeCanvasStageOperation> own_reveal;

  bool HasMutation(const nativeCanvasStageTurn&) override { return true; }
  Context DocumentContext() override { return doc.first; }
  std::shared_ptr<sync::Signal> SessionDone() override { return session; }
  std::shared_ptr<sync::Signal> TurnReady(const nativeCanvasStageTurn&) override { return ready; }
  bool AwaitTurn(const Context&, const nativeCanvasStageTurn&) override { return await_ok; }
  void RunPreparation(const std::shared_ptr<nativeCanvasStageTurn>&) override { ++preparations; }
  NativeStageResult Execute(nativeCanvasStageTurn& turn, nativeCanvasStageOperation& op) override {
    op.started = true;
    turn.started = true;
    executed.push_back(op.request.Kind);
    NativeStageResult r;
    r.state = results[op.request.Kind];
    r.receipt.Kind = op.request.Kind;
    return r;
  }
  CanvasRequestDisposition RequestReveal(nativeCanvasStageTurn& turn) override {
    if (reveal_disposition.State == 1 || reveal_disposition.State == 2) {
      own_reveal = std::make_shared<nativeCanvasStageOperation>();
      own_reveal->request.Kind = kStageReveal;
      own_reveal->request.OperationID = reveal_disposition.OperationID;
      own_reveal->request.Frame = turn.frame;
      own_reveal->request.SourceRevision = turn.sourceFrame;
      turn.stages[kStageReveal] = own_reveal;
    }
    return reveal_disposition;
  }
  std::shared_ptr<nativeCanvasStageOperation> RevealOperation(nativeCanvasStageTurn&) override { return own_reveal; }
  std::shared_ptr<nativeCanvasStageOperation> Stage(nativeCanvasStageTurn& turn, CanvasNativeStageKind kind) override {
    auto it = turn.stages.find(kind);
    return it == turn.stages.end() ? nullptr : it->second;
  }
  // Runs once, just before the turn closes: a stage joining it at the last moment.
  std::function<void(nativeCanvasStageTurn&)> before_close;
  std::vector<std::shared_ptr<nativeCanvasStageOperation>> CloseTurn(nativeCanvasStageTurn& turn) override {
    if (before_close) std::exchange(before_close, nullptr)(turn);
    turn.finished = true;
    std::vector<std::shared_ptr<nativeCanvasStageOperation>> held;
    for (const auto& [kind, op] : turn.stages) held.push_back(op);
    return held;
  }
  bool QualifyFirstJoin(nativeCanvasStageTurn&, const nativeCanvasStageOperation&) override { return qualify; }
  void StoreSettlement(nativeCanvasStageTurn&, nativeCanvasStageOperation& op, const CanvasNativeStageReceipt& r,
                       bool reported) override {
    settlements.push_back({op.request.Kind, r.State, r.Err ? r.Err->Text() : "", reported});
  }
  void FinishFirstJoinStages(nativeCanvasStageTurn&, CanvasCompletionState s, const std::optional<Error>& e) override {
    first_join.push_back({s, e ? e->Text() : ""});
  }
  void DropJoinedProof(nativeCanvasStageTurn&) override { ++proofs_dropped; }
  void FinishTurn(nativeCanvasStageTurn&) override { ++finished; }
  void FinishExit(nativeCanvasStageTurn&) override { ++exits; }
};

std::shared_ptr<nativeCanvasStageTurn> Turn(bool first_join, std::vector<CanvasNativeStageKind> kinds) {
  auto turn = std::make_shared<nativeCanvasStageTurn>();
  turn->basis.firstJoin = first_join;
  turn->sourceFrame = 5;
  for (auto k : kinds) {
    auto op = std::make_shared<nativeCanvasStageOperation>();
    op->request.Kind = k;
    op->request.OperationID = 10 + k;
    turn->stages[k] = op;
  }
  return turn;
}

TEST(StageTurnRunTest, AJoinedTurnRunsMappingThenRevealAndEndsItsMutation) {
  FakeClock clock;
  fakeTurnHost host(clock);
  host.ready->Fire();
  auto turn = Turn(false, {kStageMapping, kStageReveal});
  runNativeCanvasStageTurn(host, turn);
  EXPECT_EQ(host.executed, (std::vector<CanvasNativeStageKind>{kStageMapping, kStageReveal}));
  ASSERT_EQ(host.settlements.size(), 2u);
  EXPECT_EQ(host.settlements[1].state, 2);
  EXPECT_EQ(host.proofs_dropped, 1);
  EXPECT_EQ(host.finished, 1);
  EXPECT_EQ(host.exits, 1);
  EXPECT_TRUE(host.first_join.empty());
}

TEST(StageTurnRunTest, AFailedMappingSettlesItsRevealUnstarted) {
  FakeClock clock;
  fakeTurnHost host(clock);
  host.ready->Fire();
  host.results[kStageMapping] = 3;
  runNativeCanvasStageTurn(host, Turn(false, {kStageMapping, kStageReveal}));
  EXPECT_EQ(host.executed, std::vector<CanvasNativeStageKind>{kStageMapping});
  ASSERT_EQ(host.settlements.size(), 2u);
  // State 3 without an error takes the unknown outcome.
  EXPECT_EQ(host.settlements[0].state, 3);
  EXPECT_EQ(host.settlements[0].err, "canvas owner outcome unknown");
  EXPECT_EQ(host.settlements[1].kind, kStageReveal);
  EXPECT_EQ(host.settlements[1].state, 6);
  EXPECT_EQ(host.settlements[1].err, "WORKSPACE_MUTATION_NOT_ADMITTED");
}

TEST(StageTurnRunTest, WaitsEndInTheirOwnOutcomes) {
  struct Case {
    const char* name;
    std::function<void(fakeTurnHost&, FakeClock&)> act;  // runs while the turn waits
    const char* err;
  };
  const Case cases[] = {
      {"session ended", [](fakeTurnHost& h, FakeClock&) { h.session->Fire(); }, "DOCUMENT_AUTHORITY_REVOKED"},
      {"document ended", [](fakeTurnHost& h, FakeClock&) { h.doc.second(); }, "DOCUMENT_AUTHORITY_REVOKED"},
      {"5 seconds passed", [](fakeTurnHost&, FakeClock& c) { c.Advance(std::chrono::seconds(5)); },
       "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    fakeTurnHost host(clock);
    auto turn = Turn(true, {kStageMapping, kStageReveal});
    const size_t idle = clock.PendingTimers();
    std::thread t([&] { runNativeCanvasStageTurn(host, turn); });
    while (clock.PendingTimers() == idle) std::this_thread::yield();  // the 5 s budget is armed
    c.act(host, clock);
    t.join();
    EXPECT_TRUE(host.executed.empty());
    ASSERT_EQ(host.settlements.size(), 2u);
    for (const auto& s : host.settlements) {
      EXPECT_EQ(s.state, 6);
      EXPECT_EQ(s.err, c.err);
      EXPECT_FALSE(s.reported);
    }
    ASSERT_EQ(host.first_join.size(), 1u);
    EXPECT_EQ(host.first_join[0].first, 6);
    EXPECT_EQ(host.finished, 1);
    EXPECT_EQ(host.exits, 1);
  }
  // The mutation never became active.
  FakeClock clock;
  fakeTurnHost host(clock);
  host.ready->Fire();
  host.await_ok = false;
  runNativeCanvasStageTurn(host, Turn(false, {kStageMapping}));
  ASSERT_EQ(host.settlements.size(), 1u);
  EXPECT_EQ(host.settlements[0].err, "WORKSPACE_MUTATION_NOT_ADMITTED");
  EXPECT_TRUE(host.first_join.empty());
}

TEST(StageTurnRunTest, AFirstJoinAsksForItsOwnRevealAndQualifiesItsInput) {
  FakeClock clock;
  fakeTurnHost host(clock);
  host.ready->Fire();
  runNativeCanvasStageTurn(host, Turn(true, {kStageMapping}));
  EXPECT_EQ(host.executed, (std::vector<CanvasNativeStageKind>{kStageMapping, kStageReveal}));
  ASSERT_EQ(host.first_join.size(), 1u);
  EXPECT_EQ(host.first_join[0], (std::pair<CanvasCompletionState, std::string>{2, ""}));

  struct Case {
    const char* name;
    std::function<void(fakeTurnHost&)> change;
    CanvasCompletionState state;
    const char* err;
  };
  const Case cases[] = {
      {"reveal not queued", [](fakeTurnHost& h) { h.reveal_disposition = {4, 0}; }, 6, "workspace owner join incomplete"},
      {"input not qualified", [](fakeTurnHost& h) { h.qualify = false; }, 0, "workspace owner join incomplete"},
      {"reveal failed", [](fakeTurnHost& h) { h.results[kStageReveal] = 3; }, 3, "canvas owner outcome unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock2;
    fakeTurnHost h(clock2);
    h.ready->Fire();
    c.change(h);
    runNativeCanvasStageTurn(h, Turn(true, {kStageMapping}));
    ASSERT_EQ(h.first_join.size(), 1u);
    EXPECT_EQ(h.first_join[0].first, c.state);
    EXPECT_EQ(h.first_join[0].second, c.err);
  }

  // A first join holding a preparation hands over to the preparation run.
  FakeClock clock3;
  fakeTurnHost prep(clock3);
  prep.ready->Fire();
  runNativeCanvasStageTurn(prep, Turn(true, {kStagePreparation, kStageMapping}));
  EXPECT_EQ(prep.preparations, 1);
  EXPECT_TRUE(prep.executed.empty());
  EXPECT_EQ(prep.exits, 1);
}

TEST(StageTurnRunTest, AnOperationIsSettledOnce) {
  FakeClock clock;
  fakeTurnHost host(clock);
  auto turn = Turn(false, {kStageMapping});
  auto op = turn->stages[kStageMapping];
  EXPECT_TRUE(settleUnstartedNativeCanvasOperation(host, *turn, op, 6, ErrWorkspaceMutationNotAdmitted()));
  EXPECT_FALSE(settleUnstartedNativeCanvasOperation(host, *turn, op, 6, ErrWorkspaceMutationNotAdmitted()));
  EXPECT_FALSE(settleNativeCanvasStageOperation(host, *turn, *op, {}));
  EXPECT_EQ(host.settlements.size(), 1u);
  // A started operation is not settled as unstarted.
  auto started = Turn(false, {kStageReveal})->stages[kStageReveal];
  started->started = true;
  EXPECT_FALSE(settleUnstartedNativeCanvasOperation(host, *turn, started, 6, ErrWorkspaceMutationNotAdmitted()));
}

// A stage that joins a turn until the turn is closed is settled with it, never run and never left
// pending: a reveal joining a first join whose mapping failed, and one joining a mapping whose
// session ended before it was ready.
TEST(StageTurnRunTest, AStageJoiningUntilTheTurnClosesIsSettledWithIt) {
  struct Case {
    const char* name;
    bool first_join;
    std::function<void(fakeTurnHost&)> setup;
    std::vector<CanvasNativeStageKind> executed;
    const char* reveal_err;
  };
  const Case cases[] = {
      {"the mapping failed", true,
       [](fakeTurnHost& h) {
         h.ready->Fire();
         h.results[kStageMapping] = 3;
       },
       {kStageMapping}, "WORKSPACE_MUTATION_NOT_ADMITTED"},
      {"the session ended first", false, [](fakeTurnHost& h) { h.session->Fire(); }, {}, "DOCUMENT_AUTHORITY_REVOKED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    fakeTurnHost host(clock);
    c.setup(host);
    auto turn = Turn(c.first_join, {kStageMapping});
    auto reveal = std::make_shared<nativeCanvasStageOperation>();
    reveal->request.Kind = kStageReveal;
    reveal->request.OperationID = 30;
    host.before_close = [reveal](nativeCanvasStageTurn& t) { t.stages[kStageReveal] = reveal; };
    runNativeCanvasStageTurn(host, turn);
    EXPECT_EQ(host.executed, c.executed);
    EXPECT_TRUE(reveal->settled.load()) << "the reveal that joined is left pending";
    EXPECT_FALSE(reveal->started.load());
    bool found = false;
    for (const auto& s : host.settlements) {
      if (s.kind != kStageReveal) continue;
      found = true;
      EXPECT_EQ(s.state, 6);
      EXPECT_EQ(s.err, c.reveal_err);
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(turn->finished);
    EXPECT_EQ(host.exits, 1);
  }
}

}  // namespace
}  // namespace kiv::clients::presentation
