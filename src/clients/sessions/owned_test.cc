// Owned snapshots, the retirement access of a former owner and the input retirement of a session.
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "clients/sessions/manager.h"
#include "clients/sessions/sessions_testing.h"

using namespace std::chrono_literals;

namespace kiv::clients::sessions {
namespace {

using engine::Outcome;
using engine::ScriptedHandle;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

class SessionsOwned : public ManagerFixture {
 protected:
  Result<OwnedSnapshot> Owned(const TestOwner& o) { return m->OwnedSnapshot(o.document, o.epoch, o.Get().Valid); }
  Result<std::shared_ptr<RetirementAccess>> Capture(const TestOwner& o) {
    return m->CaptureRetirementAccess(o.document, o.epoch, o.Get().Valid);
  }
  // An engine that ignores its context and hands out a handle only when `release` fires.
  static Factory Stubborn(std::shared_ptr<sync::Signal> release, std::shared_ptr<ScriptedHandle> handle) {
    return [release, handle](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(
          [release, handle](const Context&) -> Result<std::shared_ptr<engine::Handle>> {
            (void)release->Wait(Context::Background());
            return std::shared_ptr<engine::Handle>(handle);
          }));
    };
  }
};

TEST_F(SessionsOwned, ConnectedSessionIsCoveredByItsActiveHandle) {
  std::string id;
  ASSERT_TRUE(ConnectOne(owner, "a", &id));
  ASSERT_TRUE(ConnectOne(TestOwner{"doc-a", 2}, "a"));  // another epoch: another owner
  auto snap = Owned(owner);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->DocumentID, "doc-a");
  EXPECT_EQ(snap->DocumentEpoch, 1u);
  EXPECT_TRUE(snap->CoverageComplete);
  EXPECT_TRUE(snap->BookkeepingComplete);
  ASSERT_EQ(snap->Sessions.size(), 1u);
  EXPECT_EQ(snap->Sessions[0].ID, id);
  ASSERT_EQ(snap->ActiveHandles.size(), 1u);
  EXPECT_EQ(snap->ActiveHandles[0], (ResourceIdentity{"doc-a", 1, id, 1, 1}));
  EXPECT_TRUE(snap->PendingOpens.empty());
  EXPECT_TRUE(snap->RetiredHandles.empty());
  EXPECT_GT(snap->InventoryRevision, 0u);
  // A connected session whose handle has no resource number is covered by nothing.
  ASSERT_TRUE(m->DropHandleResourceForTesting(id));
  auto uncovered = Owned(owner);
  ASSERT_TRUE(uncovered);
  EXPECT_FALSE(uncovered->CoverageComplete);
  EXPECT_FALSE(uncovered->BookkeepingComplete);
  EXPECT_TRUE(uncovered->ActiveHandles.empty());
}

TEST_F(SessionsOwned, RetiredHandlesAreListedWithTheirHistories) {
  std::string a, b;
  auto ha = ConnectOne(owner, "a", &a);
  auto hb = ConnectOne(owner, "b", &b);
  ASSERT_TRUE(ha && hb);
  ha->FailCloses(1);
  EXPECT_FALSE(m->Disconnect(ctx, owner.Get(), a, 1));  // its close failed
  ASSERT_TRUE(m->Disconnect(ctx, owner.Get(), b, 1));
  ha->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(Eventually([&] { return m->Retired(1)->Done.State == CompletionState::kSucceeded; }));
  auto snap = Owned(owner);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->CoverageComplete);
  EXPECT_TRUE(snap->BookkeepingComplete);
  EXPECT_TRUE(snap->ActiveHandles.empty());
  ASSERT_EQ(snap->Sessions.size(), 2u);
  EXPECT_EQ(snap->Sessions[0].ID, a);  // by session id
  EXPECT_EQ(snap->Sessions[1].ID, b);
  ASSERT_EQ(snap->RetiredHandles.size(), 2u);
  const RetiredHandle& first = snap->RetiredHandles[0];  // by resource number
  EXPECT_EQ(first.Identity, (ResourceIdentity{"doc-a", 1, a, 1, 1}));
  EXPECT_EQ(first.Disposition, "legacy");
  ASSERT_EQ(first.CloseHistory.size(), 1u);
  EXPECT_EQ(first.CloseHistory[0].State, CompletionState::kFailed);
  ASSERT_EQ(first.DoneHistory.size(), 2u);  // pending at retirement, then succeeded
  EXPECT_EQ(first.DoneHistory[1].State, CompletionState::kSucceeded);
  EXPECT_EQ(first.Outcome, (Outcome{"closed", {}}));
  EXPECT_EQ(snap->RetiredHandles[1].Identity, (ResourceIdentity{"doc-a", 1, b, 1, 2}));
  // The lists are copies: a later close attempt does not reach them.
  ASSERT_TRUE(RetryRetired(1));
  EXPECT_EQ(first.CloseHistory.size(), 1u);
  EXPECT_EQ(m->Retired(1)->CloseHistory.size(), 2u);
}

TEST_F(SessionsOwned, RetiredOnlyViewOfTheAccess) {
  std::string connected;
  ASSERT_TRUE(ConnectOne(owner, "a", &connected));
  auto in_flight = Connect(owner, "b", BlockingFactory());
  ASSERT_TRUE(in_flight);
  auto release = std::make_shared<sync::Signal>();
  auto late = std::make_shared<ScriptedHandle>();
  auto superseded = Connect(owner, "c", Stubborn(release, late));
  ASSERT_TRUE(superseded);
  // The stubborn open outlives its disconnect: its pending open is retiring.
  ASSERT_TRUE(m->Disconnect(ctx, owner.Get(), superseded->ID, 1));
  auto access = Capture(owner);
  ASSERT_TRUE(access);

  auto full = Owned(owner);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Sessions.size(), 3u);
  EXPECT_EQ(full->ActiveHandles.size(), 1u);
  ASSERT_EQ(full->PendingOpens.size(), 2u);
  EXPECT_EQ(full->PendingOpens[0].Identity.Session, in_flight->ID);  // by resource number
  EXPECT_EQ(full->PendingOpens[0].State, CompletionState::kPending);
  EXPECT_EQ(full->PendingOpens[1].Identity, (ResourceIdentity{"doc-a", 1, superseded->ID, 1, 3}));

  auto retired = (*access)->Snapshot();
  ASSERT_TRUE(retired);
  ASSERT_EQ(retired->Sessions.size(), 1u);
  EXPECT_EQ(retired->Sessions[0].ID, superseded->ID);
  EXPECT_TRUE(retired->ActiveHandles.empty());
  ASSERT_EQ(retired->PendingOpens.size(), 1u);
  EXPECT_EQ(retired->PendingOpens[0].Identity.Session, superseded->ID);
  release->Fire();
  ASSERT_TRUE(Eventually([&] { return late->Closes() == 1; }));
  late->Finish(std::nullopt);
}

TEST_F(SessionsOwned, RefusalsGiveNoSnapshot) {
  struct Case {
    const char* name;
    std::string document;
    std::function<bool()> valid;
  };
  const Case cases[] = {
      {"empty document", "", [] { return true; }},
      {"no Valid", "doc-a", nullptr},
      {"not current", "doc-a", [] { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m->OwnedSnapshot(c.document, 1, c.valid);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrOwnerNotCurrent()));
    auto access = m->CaptureRetirementAccess(c.document, 1, c.valid);
    ASSERT_FALSE(access);
    EXPECT_TRUE(Is(access.error(), ErrOwnerNotCurrent()));
  }
  // Valid turning false between the first check and the one under the lock is seen too.
  int calls = 0;
  auto flips = m->OwnedSnapshot("doc-a", 1, [&] { return ++calls == 1; });
  ASSERT_FALSE(flips);
  EXPECT_EQ(calls, 2);
  m->Close();
  auto closed = Owned(owner);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrOwnerNotCurrent()));
  EXPECT_FALSE(Capture(owner));
}

TEST_F(SessionsOwned, ExhaustedCountersLeaveBothFlagsFalse) {
  ASSERT_TRUE(ConnectOne(owner, "a"));
  std::string id;
  ASSERT_TRUE(ConnectOne(owner, "b", &id));
  // The disconnect's retirement takes the last operation number.
  m->SetCountersForTesting(10, kMaxU64, 10);
  ASSERT_TRUE(Owned(owner)->CoverageComplete);
  ASSERT_TRUE(m->Disconnect(ctx, owner.Get(), id, 1));
  auto snap = Owned(owner);
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->CoverageComplete);
  EXPECT_FALSE(snap->BookkeepingComplete);
  EXPECT_FALSE(snap->ResourceIDExhausted);
  // Spent resource numbers are reported as such.
  m->SetCountersForTesting(kMaxU64, kMaxU64, 20);
  EXPECT_FALSE(Connect(owner, "c", handles.Get()));
  auto spent = Owned(owner);
  ASSERT_TRUE(spent);
  EXPECT_TRUE(spent->ResourceIDExhausted);
  EXPECT_FALSE(spent->CoverageComplete);
}

TEST_F(SessionsOwned, AccessOutlivesTheOwnerAndTheClose) {
  std::string id;
  auto h = ConnectOne(owner, "a", &id);
  ASSERT_TRUE(h);
  auto access = Capture(owner);
  ASSERT_TRUE(access);
  h->FailCloses(2);
  auto finish = m->RevokeOwner(owner.document, owner.epoch, nullptr);
  owner.valid->store(false);
  h->Finish(Outcome{"closed", {}});
  EXPECT_TRUE(Is(finish().error(), ScriptedHandle::CloseError()));
  auto snap = (*access)->Snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->RetiredHandles.size(), 1u);
  EXPECT_EQ(snap->RetiredHandles[0].Disposition, "owner-revoked");
  EXPECT_EQ(snap->RetiredHandles[0].Identity, (ResourceIdentity{"doc-a", 1, id, 1, 1}));
  EXPECT_EQ(snap->RetiredHandles[0].Close.State, CompletionState::kFailed);
  // The owner is no longer current; the access retries for it all the same, after the close too.
  Status again = (*access)->RetryClose(ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ScriptedHandle::CloseError()));
  m->Close();
  EXPECT_TRUE((*access)->RetryClose(ctx));
  auto settled = (*access)->Snapshot();
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->RetiredHandles[0].Close.State, CompletionState::kSucceeded);
  EXPECT_EQ(settled->RetiredHandles[0].Attempts, 3u);
  EXPECT_EQ(h->Closes(), 3);
  // Nothing left to close: nothing is attempted.
  EXPECT_TRUE((*access)->RetryClose(ctx));
  EXPECT_EQ(h->Closes(), 3);
  // Only the object the manager made is valid.
  RetirementAccess copy = **access;
  EXPECT_TRUE(Is(copy.Snapshot().error(), ErrOwnerNotCurrent()));
  EXPECT_TRUE(Is(copy.RetryClose(ctx).error(), ErrOwnerNotCurrent()));
  RetirementAccess zero;
  EXPECT_TRUE(Is(zero.Snapshot().error(), ErrOwnerNotCurrent()));
  // Once the manager is gone, so is the access.
  m.reset();
  EXPECT_TRUE(Is((*access)->Snapshot().error(), ErrOwnerNotCurrent()));
  EXPECT_TRUE(Is((*access)->RetryClose(ctx).error(), ErrOwnerNotCurrent()));
}

TEST_F(SessionsOwned, RetryCloseStopsWhenItsContextEnds) {
  std::string a, b;
  auto ha = ConnectOne(owner, "a", &a);
  auto hb = ConnectOne(owner, "b", &b);
  ASSERT_TRUE(ha && hb);
  ha->FailCloses(1);
  hb->FailCloses(1);
  EXPECT_FALSE(m->Disconnect(ctx, owner.Get(), a, 1));
  EXPECT_FALSE(m->Disconnect(ctx, owner.Get(), b, 1));
  auto access = Capture(owner);
  ASSERT_TRUE(access);
  // An ended context touches nothing.
  auto [ended, end] = WithCancel(ctx);
  end();
  EXPECT_TRUE(Is((*access)->RetryClose(ended).error(), ErrOwnerNotCurrent()));
  EXPECT_EQ(m->Retired(1)->Attempts, 1u);
  EXPECT_EQ(m->Retired(2)->Attempts, 1u);
  // A context that ends during the first close: that close's time-out, then the context's error;
  // the second record is not touched.
  ha->BlockClose();
  auto [bounded, stop] = WithTimeout(ctx, 1s);
  std::optional<Status> result;
  std::thread t([&, c = bounded] { result = (*access)->RetryClose(c); });
  ASSERT_TRUE(Eventually([&] { return ha->Closes() == 2; }));
  ASSERT_TRUE(AdvanceUntil([&] { return result.has_value(); }, 2s, 50ms));
  t.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(Is(result->error(), ErrShutdownTimedOut()));
  EXPECT_TRUE(Is(result->error(), DeadlineExceeded()));
  EXPECT_EQ(m->Retired(2)->Attempts, 1u);
  EXPECT_EQ(hb->Closes(), 1);
  ha->Unblock();
}

TEST_F(SessionsOwned, RetryRetirementChecksTheIdentity) {
  std::string id;
  auto h = ConnectOne(owner, "a", &id);
  ASSERT_TRUE(h);
  h->FailCloses(1);
  EXPECT_FALSE(m->Disconnect(ctx, owner.Get(), id, 1));
  const ResourceIdentity identity{"doc-a", 1, id, 1, 1};
  auto valid = owner.Get().Valid;
  auto [ended, end] = WithCancel(ctx);
  end();
  struct Case {
    const char* name;
    Context c;
    std::string document;
    uint64_t epoch;
    ResourceIdentity identity;
  };
  ResourceIdentity other_generation = identity;
  other_generation.SessionGeneration = 2;
  ResourceIdentity other_session = identity;
  other_session.Session = "session-9";
  ResourceIdentity unknown = identity;
  unknown.ResourceID = 7;
  const Case refused[] = {
      {"ended context", ended, "doc-a", 1, identity},
      {"empty document", ctx, "", 1, identity},
      {"another document", ctx, "doc-b", 1, ResourceIdentity{"doc-b", 1, id, 1, 1}},
      {"another epoch", ctx, "doc-a", 2, ResourceIdentity{"doc-a", 2, id, 1, 1}},
      {"another generation", ctx, "doc-a", 1, other_generation},
      {"another session", ctx, "doc-a", 1, other_session},
      {"no such resource", ctx, "doc-a", 1, unknown},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Status s = m->RetryRetirement(c.c, c.document, c.epoch, valid, c.identity);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrOwnerNotCurrent()));
  }
  EXPECT_EQ(m->Retired(1)->Attempts, 1u);
  EXPECT_TRUE(Is(m->RetryRetirement(ctx, "doc-a", 1, nullptr, identity).error(), ErrOwnerNotCurrent()));
  EXPECT_TRUE(m->RetryRetirement(ctx, "doc-a", 1, valid, identity));
  EXPECT_TRUE(m->RetryRetirement(ctx, "doc-a", 1, valid, identity));  // succeeded: nothing more
  EXPECT_EQ(m->Retired(1)->Attempts, 2u);
  h->Finish(std::nullopt);
  ASSERT_TRUE(Eventually([&] { return m->Retired(1)->Done.State == CompletionState::kSucceeded; }));
  CloseAdvancing();
  EXPECT_TRUE(Is(m->RetryRetirement(ctx, "doc-a", 1, valid, identity).error(), ErrOwnerNotCurrent()));
}

TEST_F(SessionsOwned, InputRetirementFiresWhenTheOutcomeIsObserved) {
  std::string id;
  auto h = ConnectOne(owner, "a", &id);
  ASSERT_TRUE(h);
  auto valid = owner.Get().Valid;
  auto input = m->CaptureInputRetirement("doc-a", 1, valid, id, 1);
  ASSERT_TRUE(input);
  ASSERT_TRUE(input->Done);
  // A second capture hands out the same signal.
  auto again = m->CaptureInputRetirement("doc-a", 1, valid, id, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Done, input->Done);
  // Terminate closes the handle on the caller's task; the signal waits for the outcome.
  EXPECT_TRUE(input->Terminate());
  EXPECT_EQ(h->Closes(), 1);
  ASSERT_TRUE(m->Fail(ctx, owner.Get(), id, 1, Outcome{"failed", {}}));
  EXPECT_EQ(h->Closes(), 2);
  EXPECT_FALSE(input->Done->Fired());
  h->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(input->Done->Wait(ctx));
  EXPECT_EQ(m->Retired(1)->Done.State, CompletionState::kSucceeded);
  // The zero value has nothing to terminate.
  EXPECT_TRUE(Is(InputRetirement{}.Terminate().error(), ErrNotFound()));
}

TEST_F(SessionsOwned, InputRetirementRefusals) {
  std::string id;
  ASSERT_TRUE(ConnectOne(owner, "a", &id));
  auto connecting = Connect(owner, "b", BlockingFactory());
  ASSERT_TRUE(connecting);
  auto valid = owner.Get().Valid;
  struct Case {
    const char* name;
    std::string document;
    uint64_t epoch;
    std::function<bool()> valid;
    std::string id;
    uint64_t generation;
    const Error& want;
  };
  const Case cases[] = {
      {"empty document", "", 1, valid, id, 1, ErrOwnerNotCurrent()},
      {"no Valid", "doc-a", 1, nullptr, id, 1, ErrOwnerNotCurrent()},
      {"not current", "doc-a", 1, [] { return false; }, id, 1, ErrOwnerNotCurrent()},
      {"another document", "doc-b", 1, valid, id, 1, ErrGenerationNotCurrent()},
      {"another epoch", "doc-a", 2, valid, id, 1, ErrGenerationNotCurrent()},
      {"another generation", "doc-a", 1, valid, id, 2, ErrGenerationNotCurrent()},
      {"no such session", "doc-a", 1, valid, "session-9", 1, ErrGenerationNotCurrent()},
      {"no handle yet", "doc-a", 1, valid, connecting->ID, 1, ErrGenerationNotCurrent()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m->CaptureInputRetirement(c.document, c.epoch, c.valid, c.id, c.generation);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), c.want));
  }
  handles.At(0)->Finish(std::nullopt);
  ASSERT_TRUE(WaitState(id, "closed"));
  CloseAdvancing();
  EXPECT_TRUE(m->CloseError());
  auto closed = m->CaptureInputRetirement("doc-a", 1, valid, id, 1);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrGenerationNotCurrent()));
}

}  // namespace
}  // namespace kiv::clients::sessions
