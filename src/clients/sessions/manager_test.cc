#include "clients/sessions/manager.h"

#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "clients/sessions/sessions_testing.h"

using namespace std::chrono_literals;

namespace kiv::clients::sessions {
namespace {

using engine::Outcome;
using engine::ScriptedHandle;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

class SessionsManager : public ManagerFixture {};

TEST_F(SessionsManager, ConnectIsIdempotentOnDocumentEpochAndOpID) {
  Subscription sub = m->Subscribe();
  auto first = Connect(owner, "op-1", handles.Get());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, "session-1");
  EXPECT_EQ(first->Generation, 1u);
  ASSERT_TRUE(WaitState(first->ID, "connected"));
  // Same key again: same answer, no new attempt, no event.
  auto again = Connect(owner, "op-1", handles.Get());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->Generation, 1u);
  EXPECT_EQ(handles.Count(), 1u);
  EXPECT_EQ(sub.Events->Size(), 2u);  // connecting, connected
  // Another epoch or op id is another key.
  TestOwner other_epoch{"doc-a", 2};
  auto second = Connect(other_epoch, "op-1", handles.Get());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, "session-2");
  // Repeated after the session failed: still the same answer.
  handles.At(0)->Finish(Outcome{"KIV_RURI_HOST_OFFLINE", {}});
  ASSERT_TRUE(WaitState(first->ID, "failed"));
  auto after = Connect(owner, "op-1", handles.Get());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ID, first->ID);
  EXPECT_EQ(StateOf(first->ID), "failed");
}

TEST_F(SessionsManager, ConnectRefusals) {
  TestOwner stale{"doc-s"};
  stale.valid->store(false);
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  struct Case {
    const char* name;
    Context c;
    Owner o;
    std::string op;
    Factory f;
    bool ok;
  };
  const Case cases[] = {
      {"255-byte op id", ctx, owner.Get(), std::string(255, 'x'), handles.Get(), true},
      {"256-byte op id", ctx, owner.Get(), std::string(256, 'y'), handles.Get(), false},
      {"empty op id", ctx, owner.Get(), "", handles.Get(), false},
      {"no factory", ctx, owner.Get(), "op-f", nullptr, false},
      {"owner not current", ctx, stale.Get(), "op-o", handles.Get(), false},
      {"empty document", ctx, Owner{"", 1, [] { return true; }}, "op-d", handles.Get(), false},
      {"no Valid", ctx, Owner{"doc-v", 1, nullptr}, "op-v", handles.Get(), false},
      {"cancelled context", cancelled, owner.Get(), "op-c", handles.Get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m->Connect(c.c, ConnectRequest{c.o, c.op, c.f});
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrOwnerNotCurrent()));
    }
  }
  EXPECT_EQ(m->Subscribe().Snapshots.size(), 1u);  // refusals made no record
}

TEST_F(SessionsManager, LiveSessionLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto r = Connect(owner, "op-" + std::to_string(i), BlockingFactory());
    ASSERT_TRUE(r);
    ids.push_back(r->ID);
  }
  auto ninth = Connect(owner, "op-9", handles.Get());
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(Is(ninth.error(), ErrControlQueueFull()));
  // A finished session does not count: revoking another document's nothing changes; end one by
  // failing its open through its owner's revocation is tested elsewhere, so use a failing open.
  Make(2, 0, 0);
  ASSERT_TRUE(Connect(owner, "a", BlockingFactory()));
  auto failing = Connect(owner, "b", FailingFactory(Error::New("dial failed")));
  ASSERT_TRUE(failing);
  ASSERT_TRUE(WaitState(failing->ID, "failed"));
  EXPECT_TRUE(Connect(owner, "c", handles.Get()));
}

TEST_F(SessionsManager, ControlQueueBoundsCallsInFlight) {
  Make(0, 1, 0);
  // One call in flight at a time: sequential connects all pass.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Connect(owner, "op-" + std::to_string(i), handles.Get()));
  // A connect made while another holds the only token is refused at once. The owner check runs
  // before any lock is taken, so a check that connects again is such a call in flight.
  auto inner = std::make_shared<std::optional<Result<ConnectResult>>>();
  Manager* mp = m.get();
  Owner o = owner.Get();
  Factory f = handles.Get();
  Owner reentrant{"doc-r", 1, [inner, mp, o, f] {
                    if (!*inner) *inner = mp->Connect(Context::Background(), ConnectRequest{o, "inner", f});
                    return true;
                  }};
  auto outer = m->Connect(ctx, ConnectRequest{reentrant, "outer", handles.Get()});
  EXPECT_TRUE(outer);
  ASSERT_TRUE(inner->has_value());
  ASSERT_FALSE(**inner);
  EXPECT_TRUE(Is((*inner)->error(), ErrControlQueueFull()));
}

struct OpenCase {
  const char* name;
  Factory factory;
  std::optional<std::optional<Outcome>> finish;  // set: the handle finishes with this
  std::string state;
  std::string code;
  engine::RDPFailureDiagnostic rdp{};
};

TEST_F(SessionsManager, OpenAndCompletionOutcomes) {
  auto engine_step = [](engine::ScriptedEngine::Step step) -> Factory {
    return [step](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(step));
    };
  };
  std::vector<OpenCase> cases;
  cases.push_back({"factory gives nothing",
                   [](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
                     return std::shared_ptr<engine::SessionEngine>();
                   },
                   std::nullopt, "failed", "unavailable"});
  cases.push_back({"factory error", FailingFactory(Error::New("no route")), std::nullopt, "failed", "unavailable"});
  cases.push_back({"engine gives nothing",
                   engine_step([](const Context&) -> Result<std::shared_ptr<engine::Handle>> {
                     return std::shared_ptr<engine::Handle>();
                   }),
                   std::nullopt, "failed", "unavailable"});
  cases.push_back({"open error with a stream outcome",
                   engine_step([](const Context&) -> Result<std::shared_ptr<engine::Handle>> {
                     return Fail(Error::Wrap("rdp: ", engine::NewOpenError(Outcome{"STREAM_NOT_READY", {5, 2, 1}})));
                   }),
                   std::nullopt, "failed", "STREAM_NOT_READY", {5, 2, 1}});
  cases.push_back({"open error outside the vocabulary",
                   engine_step([](const Context&) -> Result<std::shared_ptr<engine::Handle>> {
                     return Fail(engine::NewOpenError(Outcome{"RDP_CONNECTION_FAILED", {}}));
                   }),
                   std::nullopt, "failed", "failed"});
  cases.push_back({"handle done: closed", nullptr, std::optional<Outcome>(Outcome{"closed", {}}), "closed", "closed"});
  cases.push_back({"handle done without outcome", nullptr, std::optional<Outcome>(), "closed", "closed"});
  cases.push_back({"handle done: failure", nullptr, std::optional<Outcome>(Outcome{"failed", {3, 5, 2}}), "failed",
                   "failed", {3, 5, 2}});
  cases.push_back(
      {"handle done: out of range", nullptr, std::optional<Outcome>(Outcome{"failed", {0, 10, 0}}), "failed", "failed"});
  cases.push_back({"handle done: completed", nullptr, std::optional<Outcome>(Outcome{"completed", {}}), "closed",
                   "completed"});
  for (size_t i = 0; i < cases.size(); ++i) {
    const OpenCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const size_t before = handles.Count();
    auto r = Connect(owner, "op-" + std::to_string(i), c.factory ? c.factory : handles.Get());
    ASSERT_TRUE(r);
    if (c.finish) {
      ASSERT_TRUE(WaitState(r->ID, "connected"));
      auto snap = m->Snapshot(r->ID);
      EXPECT_EQ(snap->Surface, "canvas");
      EXPECT_TRUE(snap->Capabilities.Canvas);
      handles.At(before)->Finish(*c.finish);
    }
    ASSERT_TRUE(Eventually([&] { return StateOf(r->ID) == c.state; })) << StateOf(r->ID);
    auto snap = m->Snapshot(r->ID);
    EXPECT_EQ(snap->Outcome.Code, c.code);
    EXPECT_EQ(snap->Outcome.RDP, c.rdp);
    EXPECT_EQ(snap->Generation, 1u);
  }
}

TEST_F(SessionsManager, OwnerLostDuringOpen) {
  // A successful open after the owner lost currency: closed with "cancelled"; the late handle is
  // closed and watched until done.
  auto release = std::make_shared<sync::Signal>();
  auto late = std::make_shared<ScriptedHandle>();
  Factory slow = [release, late](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
    return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(
        [release, late](const Context&) -> Result<std::shared_ptr<engine::Handle>> {
          (void)release->Wait(Context::Background());
          return std::shared_ptr<engine::Handle>(late);
        }));
  };
  auto r = Connect(owner, "op", slow);
  ASSERT_TRUE(r);
  owner.valid->store(false);
  release->Fire();
  ASSERT_TRUE(WaitState(r->ID, "closed"));
  EXPECT_EQ(m->Snapshot(r->ID)->Outcome.Code, "cancelled");
  ASSERT_TRUE(Eventually([&] { return late->Closes() == 1; }));
  auto retired = m->Retired(r->ID == "session-1" ? 1 : 0);
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->Disposition, "legacy");
  EXPECT_EQ(retired->Done.State, CompletionState::kPending);
  EXPECT_FALSE(m->UpdateIdle());
  late->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(Eventually([&] { return m->UpdateIdle(); }));
  EXPECT_EQ(m->Retired(1)->Done.State, CompletionState::kSucceeded);

  // A failed open after the owner lost currency: closed with "cancelled".
  TestOwner b{"doc-b"};
  auto go = std::make_shared<sync::Signal>();
  Factory failing = [go](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
    (void)go->Wait(Context::Background());
    return Fail(Error::New("refused"));
  };
  auto f = Connect(b, "op", failing);
  ASSERT_TRUE(f);
  b.valid->store(false);
  go->Fire();
  ASSERT_TRUE(WaitState(f->ID, "closed"));
  EXPECT_EQ(m->Snapshot(f->ID)->Outcome.Code, "cancelled");
}

TEST_F(SessionsManager, HistoryOf32EvictsTheOldestFinished) {
  Make(64, 0, 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    auto r = Connect(owner, "op-" + std::to_string(i), FailingFactory(Error::New("x")));
    ASSERT_TRUE(r);
    ids.push_back(r->ID);
  }
  for (const auto& id : ids) ASSERT_TRUE(WaitState(id, "failed"));
  auto next = Connect(owner, "op-new", handles.Get());
  ASSERT_TRUE(next);
  EXPECT_FALSE(m->Snapshot(ids[0]).has_value());
  EXPECT_TRUE(m->Snapshot(ids[1]).has_value());
  // The evicted session's key is forgotten: it opens a new session.
  auto reopened = Connect(owner, "op-0", handles.Get());
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->ID, ids[0]);
  EXPECT_FALSE(m->Snapshot(ids[1]).has_value());

  // All 32 kept sessions live: no room.
  Make(64, 0, 0);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(Connect(owner, "live-" + std::to_string(i), BlockingFactory()));
  auto refused = Connect(owner, "one-more", handles.Get());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrControlQueueFull()));
}

TEST_F(SessionsManager, SlowSubscriberLosesItsSubscription) {
  Make(64, 0, 0);
  Subscription slow = m->Subscribe();
  Subscription fast = m->Subscribe();
  size_t fast_seen = 0;
  // 64 failing connects publish 128 events (connecting, failed).
  for (int i = 0; i < 64; ++i) {
    auto r = Connect(owner, "op-" + std::to_string(i), FailingFactory(Error::New("x")));
    ASSERT_TRUE(r);
    ASSERT_TRUE(WaitState(r->ID, "failed"));
    while (fast.Events->TryReceive()) ++fast_seen;
    // Keep the history below 32 kept records so that Connect never runs out of room.
  }
  EXPECT_EQ(slow.Events->Size(), 128u);
  EXPECT_FALSE(slow.Events->Closed());
  auto r = Connect(owner, "op-last", FailingFactory(Error::New("x")));
  ASSERT_TRUE(r);
  ASSERT_TRUE(Eventually([&] { return slow.Events->Closed(); }));
  EXPECT_EQ(slow.Events->Size(), 128u);  // nothing more arrived
  ASSERT_TRUE(WaitState(r->ID, "failed"));
  while (fast.Events->TryReceive()) ++fast_seen;
  EXPECT_EQ(fast_seen, 130u);
  EXPECT_FALSE(fast.Events->Closed());
  fast.Cancel();
  fast.Cancel();
  EXPECT_TRUE(fast.Events->Closed());
}

TEST_F(SessionsManager, UUIDSessionIDs) {
  ASSERT_TRUE(m->EnableUUIDSessionIDs());
  auto r = Connect(owner, "op", handles.Get());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->ID.size(), 36u);
  EXPECT_EQ(r->ID[14], '4');
  EXPECT_NE(std::string("89ab").find(r->ID[19]), std::string::npos);
  for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(r->ID[i], '-');
  auto refused = m->EnableUUIDSessionIDs();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrOwnerNotCurrent()));
}

TEST_F(SessionsManager, UUIDRefusedAfterAConnectEvenWhenEvicted) {
  auto r = Connect(owner, "op", FailingFactory(Error::New("x")));
  ASSERT_TRUE(r);
  ASSERT_TRUE(WaitState(r->ID, "failed"));
  auto fin = m->RevokeOwner(owner.document, owner.epoch, nullptr)();
  EXPECT_TRUE(fin);
  EXPECT_FALSE(m->EnableUUIDSessionIDs());
}

TEST_F(SessionsManager, ResourceNumbersRunOut) {
  m->SetCountersForTesting(kMaxU64 - 1, 0, 0);
  ASSERT_TRUE(m->CurrentnessStamp().has_value());
  auto last = Connect(owner, "op-1", FailingFactory(Error::New("x")));
  ASSERT_TRUE(last);
  EXPECT_EQ(m->Snapshot(last->ID)->AttemptOrder, kMaxU64);
  auto refused = Connect(owner, "op-2", handles.Get());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrResourceExhausted()));
  EXPECT_FALSE(m->CurrentnessStamp().has_value());
  ASSERT_TRUE(WaitState(last->ID, "failed"));
  EXPECT_FALSE(m->CurrentnessStamp().has_value());
  EXPECT_FALSE(m->UpdateIdle());
}

TEST_F(SessionsManager, OperationNumbersRunOut) {
  m->SetCountersForTesting(0, kMaxU64 - 1, 0);
  auto r = Connect(owner, "op", handles.Get());
  ASSERT_TRUE(r);
  ASSERT_TRUE(WaitState(r->ID, "connected"));
  handles.At(0)->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(WaitState(r->ID, "closed"));
  // The Done fact took the last number; the close start finds none left.
  ASSERT_TRUE(Eventually([&] { return m->Retired(1) && m->Retired(1)->Close.State == CompletionState::kSucceeded; }));
  auto rec = m->Retired(1);
  EXPECT_EQ(rec->Done.OperationID, kMaxU64);
  EXPECT_EQ(rec->Close.OperationID, 0u);
  EXPECT_FALSE(m->CurrentnessStamp().has_value());
}

TEST_F(SessionsManager, SubscriptionAndRetirerCountersSaturate) {
  auto r = Connect(owner, "op", BlockingFactory());
  ASSERT_TRUE(r);
  m->SetCountersForTesting(1, 0, 1, kMaxU64, kMaxU64);
  Subscription sub = m->Subscribe();
  EXPECT_EQ(sub.Snapshots.size(), 1u);
  EXPECT_TRUE(sub.Events->Closed());
  sub.Cancel();
  int ran = 0;
  m->OnGenerationRetired(owner.Get(), r->ID, 1, [&] { ++ran; });
  EXPECT_EQ(ran, 1);  // not registered, so run at once rather than never
  EXPECT_FALSE(m->CurrentnessStamp().has_value());
}

TEST_F(SessionsManager, IDCounterAtItsEnd) {
  m->SetCountersForTesting(0, 0, kMaxU64);
  auto r = Connect(owner, "op", handles.Get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrControlQueueFull()));
}

TEST_F(SessionsManager, CurrentnessStampGoesStaleOnEveryChange) {
  auto before = m->CurrentnessStamp();
  ASSERT_TRUE(before);
  // A refused connect past the owner check still opened and ended a change.
  ASSERT_TRUE(m->FenceForUpdate());
  ASSERT_FALSE(Connect(owner, "op", handles.Get()));
  EXPECT_FALSE(currentstate::TryHold(std::span<const currentstate::Stamp>(&*before, 1)).has_value());
  auto now = m->CurrentnessStamp();
  ASSERT_TRUE(now);
  EXPECT_TRUE(currentstate::TryHold(std::span<const currentstate::Stamp>(&*now, 1)).has_value());
}

// ---- generations ----

TEST_F(SessionsManager, WithGenerationTable) {
  auto live = Connect(owner, "live", BlockingFactory());
  auto dead = Connect(owner, "dead", FailingFactory(Error::New("x")));
  ASSERT_TRUE(live && dead);
  ASSERT_TRUE(WaitState(dead->ID, "failed"));
  TestOwner other_doc{"doc-z"};
  TestOwner other_epoch{"doc-a", 9};
  TestOwner stale{"doc-a"};
  stale.valid->store(false);
  struct Case {
    const char* name;
    Owner o;
    std::string id;
    uint64_t gen;
    bool runs;
  };
  const Case cases[] = {
      {"connecting", owner.Get(), live->ID, 1, true},
      {"failed", owner.Get(), dead->ID, 1, false},
      {"wrong generation", owner.Get(), live->ID, 2, false},
      {"another document", other_doc.Get(), live->ID, 1, false},
      {"another epoch", other_epoch.Get(), live->ID, 1, false},
      {"owner not current", stale.Get(), live->ID, 1, false},
      {"unknown session", owner.Get(), "session-99", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    Status s = m->WithGeneration(c.o, c.id, c.gen, [&] {
      ran = true;
      return Ok();
    });
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(s.has_value(), c.runs);
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrGenerationNotCurrent()));
    }
  }
  EXPECT_TRUE(Is(m->WithGeneration(owner.Get(), live->ID, 1, nullptr).error(), ErrOwnerNotCurrent()));
}

TEST_F(SessionsManager, GenerationRetiredCallbacks) {
  auto r = Connect(owner, "op", handles.Get());
  ASSERT_TRUE(r);
  int early = 0, connected_gen = 0, stale = 0;
  auto cancel_early = m->OnGenerationRetired(owner.Get(), r->ID, 1, [&] { ++early; });
  ASSERT_TRUE(WaitState(r->ID, "connected"));
  EXPECT_EQ(early, 0);  // connecting -> connected in the same generation retires nothing
  auto cancel_connected = m->OnGenerationRetired(owner.Get(), r->ID, 1, [&] { ++connected_gen; });
  m->OnGenerationRetired(owner.Get(), r->ID, 2, [&] { ++stale; });
  EXPECT_EQ(stale, 1);  // not current: runs before it returns
  handles.At(0)->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(WaitState(r->ID, "closed"));
  EXPECT_EQ(early, 1);
  EXPECT_EQ(connected_gen, 1);
  cancel_connected();
  cancel_early();
  EXPECT_EQ(connected_gen, 1);
  // A cancelled registration never runs.
  auto live = Connect(owner, "op-2", BlockingFactory());
  ASSERT_TRUE(live);
  int cancelled = 0;
  auto cancel = m->OnGenerationRetired(owner.Get(), live->ID, 1, [&] { ++cancelled; });
  cancel();
  EXPECT_TRUE(m->RevokeOwner(owner.document, owner.epoch, nullptr)());
  EXPECT_EQ(cancelled, 0);
}

TEST_F(SessionsManager, RevocationRetiresRegisteredGenerations) {
  auto r = Connect(owner, "op", BlockingFactory());
  ASSERT_TRUE(r);
  int fired = 0;
  m->OnGenerationRetired(owner.Get(), r->ID, 1, [&] { ++fired; });
  auto finish = m->RevokeOwner(owner.document, owner.epoch, nullptr);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(finish());
}

TEST_F(SessionsManager, UpdateIdleAndFence) {
  EXPECT_TRUE(m->UpdateIdle());
  auto r = Connect(owner, "op", handles.Get());
  ASSERT_TRUE(r);
  EXPECT_FALSE(m->UpdateIdle());
  ASSERT_TRUE(WaitState(r->ID, "connected"));
  EXPECT_FALSE(m->UpdateIdle());
  auto refused = m->FenceForUpdate();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrOwnerNotCurrent()));
  std::shared_ptr<ScriptedHandle> h = handles.At(0);
  h->BlockClose();
  h->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(WaitState(r->ID, "closed"));
  ASSERT_TRUE(Eventually([&] { return h->Closes() == 1; }));
  EXPECT_FALSE(m->UpdateIdle());  // the retired handle's Close has not succeeded yet
  h->Unblock();
  ASSERT_TRUE(Eventually([&] { return m->UpdateIdle(); }));

  auto fence = m->FenceForUpdate();
  ASSERT_TRUE(fence);
  auto second = m->FenceForUpdate();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrOwnerNotCurrent()));
  auto fenced = Connect(owner, "op-2", handles.Get());
  ASSERT_FALSE(fenced);
  EXPECT_TRUE(Is(fenced.error(), ErrOwnerNotCurrent()));
  (*fence)();
  auto again = m->FenceForUpdate();
  ASSERT_TRUE(again);
  (*fence)();  // the first release already ran: the second fence stays held
  EXPECT_FALSE(Connect(owner, "op-3", handles.Get()));
  (*again)();
  EXPECT_TRUE(Connect(owner, "op-4", handles.Get()));
}

// ---- retirement ----

TEST_F(SessionsManager, RevocationCloseBlockedPastTheDeadline) {
  auto h = ConnectOne(owner, "op");
  ASSERT_TRUE(h);
  h->BlockClose();
  auto finish = m->RevokeOwner(owner.document, owner.epoch, nullptr);
  auto snap = m->Snapshot("session-1");
  EXPECT_EQ(snap->State, "closed");
  EXPECT_EQ(snap->Outcome.Code, "cancelled");
  EXPECT_EQ(snap->Generation, 2u);
  std::optional<Status> result;
  std::thread t([&] { result = finish(); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  ASSERT_TRUE(Eventually([&] { return h->Closes() == 1; }));
  // Meanwhile a second close of the record is refused.
  Status busy = RetryRetired(1);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrControlQueueFull()));
  clock.Advance(5s);
  t.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(Is(result->error(), ErrShutdownTimedOut()));
  EXPECT_TRUE(Is(result->error(), DeadlineExceeded()));
  auto rec = m->Retired(1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Disposition, "owner-revoked");
  EXPECT_EQ(rec->Close.State, CompletionState::kPending);
  // Close returns late: recorded; the record settles once Done has succeeded too.
  h->Unblock();
  ASSERT_TRUE(Eventually([&] { return m->Retired(1)->Close.State == CompletionState::kSucceeded; }));
  EXPECT_FALSE(m->UpdateIdle());
  h->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(Eventually([&] { return m->UpdateIdle(); }));
  // The owner's gate stayed sealed (the finish timed out only on the close, not on the tasks:
  // it had no open task, so it was removed).
  EXPECT_TRUE(Connect(owner, "again", handles.Get()));
}

TEST_F(SessionsManager, CloseFailuresAndHistory) {
  auto h = ConnectOne(owner, "op");
  ASSERT_TRUE(h);
  h->FailCloses(3);
  auto finish = m->RevokeOwner(owner.document, owner.epoch, nullptr);
  h->Finish(Outcome{"closed", {}});
  Status first = finish();
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), ScriptedHandle::CloseError()));
  EXPECT_FALSE(Is(first.error(), ErrShutdownTimedOut()));
  EXPECT_TRUE(Is(RetryRetired(1).error(), ScriptedHandle::CloseError()));
  EXPECT_TRUE(Is(RetryRetired(1).error(), ScriptedHandle::CloseError()));
  EXPECT_TRUE(RetryRetired(1));
  EXPECT_TRUE(RetryRetired(1));  // succeeded is final: no fifth attempt
  auto rec = m->Retired(1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attempts, 4u);
  ASSERT_EQ(rec->CloseHistory.size(), 4u);
  const CompletionState want[] = {CompletionState::kFailed, CompletionState::kFailed, CompletionState::kFailed,
                                  CompletionState::kSucceeded};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rec->CloseHistory[i].State, want[i]);
    if (i > 0) {
      EXPECT_GT(rec->CloseHistory[i].OperationID, rec->CloseHistory[i - 1].OperationID);
    }
  }
  EXPECT_TRUE(rec->CloseHistory[0].Err.has_value());
  EXPECT_FALSE(rec->CloseHistoryTruncated);
  EXPECT_EQ(rec->Done.State, CompletionState::kSucceeded);
  EXPECT_EQ(h->Closes(), 4);
}

TEST_F(SessionsManager, CloseHistoryKeepsSixteen) {
  auto h = ConnectOne(owner, "op");
  ASSERT_TRUE(h);
  h->FailCloses(17);
  auto finish = m->RevokeOwner(owner.document, owner.epoch, nullptr);
  h->Finish(Outcome{"closed", {}});
  (void)finish();
  for (int i = 1; i < 17; ++i) ASSERT_FALSE(RetryRetired(1));
  auto rec = m->Retired(1);
  EXPECT_EQ(rec->Attempts, 17u);
  EXPECT_EQ(rec->CloseHistory.size(), 16u);
  EXPECT_TRUE(rec->CloseHistoryTruncated);
  EXPECT_EQ(rec->CloseHistory.back().OperationID, rec->Close.OperationID);
}

TEST_F(SessionsManager, SettledRetiredHandlesPruneAt128) {
  Make(0, 0, 0);
  for (int i = 0; i < 129; ++i) {
    auto h = ConnectOne(owner, "op-" + std::to_string(i));
    ASSERT_TRUE(h);
    h->Finish(Outcome{"closed", {}});
    ASSERT_TRUE(Eventually([&] { return m->UpdateIdle(); })) << i;
    if (i == 127) {
      EXPECT_EQ(m->RetiredCount(), 128u);
      EXPECT_TRUE(m->Retired(1).has_value());
    }
  }
  EXPECT_EQ(m->RetiredCount(), 128u);
  EXPECT_FALSE(m->Retired(1).has_value());  // the lowest resource number went
  EXPECT_TRUE(m->Retired(3).has_value());
}

// ---- owner revocation ----

TEST_F(SessionsManager, RevokingAnOwnerWithoutSessions) {
  auto finish = m->RevokeOwner(owner.document, owner.epoch, nullptr);
  auto refused = Connect(owner, "op", handles.Get());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrOwnerNotCurrent()));
  EXPECT_TRUE(Connect(TestOwner{"doc-a", 2}, "op", handles.Get()));  // another epoch is another owner
  EXPECT_TRUE(finish());
  EXPECT_TRUE(Connect(owner, "op", handles.Get()));  // the drained gate was removed
}

TEST_F(SessionsManager, RevocationClosesFailedSessionsToo) {
  auto r = Connect(owner, "op", FailingFactory(Error::New("x")));
  ASSERT_TRUE(r);
  ASSERT_TRUE(WaitState(r->ID, "failed"));
  Subscription sub = m->Subscribe();
  EXPECT_TRUE(m->RevokeOwner(owner.document, owner.epoch, nullptr)());
  auto snap = m->Snapshot(r->ID);
  EXPECT_EQ(snap->State, "closed");
  EXPECT_EQ(snap->Outcome.Code, "cancelled");
  EXPECT_EQ(snap->Generation, 2u);
  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Snapshot, *snap);
}

TEST_F(SessionsManager, RevocationCancelsAnOpenInFlightAndWaitsForItsTask) {
  auto running = std::make_shared<std::atomic<int>>(0);
  auto r = Connect(owner, "op", BlockingFactory(running));
  ASSERT_TRUE(r);
  ASSERT_TRUE(Eventually([&] { return running->load() == 1; }));
  auto finish = m->RevokeOwner(owner.document, owner.epoch, nullptr);
  EXPECT_EQ(m->Snapshot(r->ID)->State, "closed");
  EXPECT_TRUE(finish());  // returns only once the open task has ended
  EXPECT_EQ(running->load(), 0);
  // The late failure of the cancelled attempt changed nothing.
  EXPECT_EQ(m->Snapshot(r->ID)->Outcome.Code, "cancelled");
  EXPECT_EQ(m->Snapshot(r->ID)->Generation, 2u);
  ASSERT_TRUE(Eventually([&] { return m->UpdateIdle(); }));
}

TEST_F(SessionsManager, RevocationTimesOutOnAStuckOpenAndKeepsTheGateSealed) {
  auto release = std::make_shared<sync::Signal>();
  Factory stuck = [release](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
    (void)release->Wait(Context::Background());  // ignores the attempt's context
    return Fail(Error::New("late"));
  };
  ASSERT_TRUE(Connect(owner, "op", stuck));
  auto finish = m->RevokeOwner(owner.document, owner.epoch, nullptr);
  std::optional<Status> result;
  std::thread t([&] { result = finish(); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  t.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(Is(result->error(), ErrShutdownTimedOut()));
  EXPECT_FALSE(Connect(owner, "op-2", handles.Get()));
  release->Fire();
  // Once the task has ended, a later finish-less connect is still refused: the gate stays.
  EXPECT_FALSE(Connect(owner, "op-3", handles.Get()));
}

TEST_F(SessionsManager, CallbacksOutliveTheManagerHarmlessly) {
  Subscription sub = m->Subscribe();
  auto r = Connect(owner, "op", BlockingFactory());
  ASSERT_TRUE(r);
  auto cancel = m->OnGenerationRetired(owner.Get(), r->ID, 1, [] {});
  auto finish = m->RevokeOwner("doc-q", 1, nullptr);
  m.reset();  // cancels the attempt and joins every task
  sub.Cancel();
  cancel();
  Status s = finish();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrNotFound()));
}

}  // namespace
}  // namespace kiv::clients::sessions
