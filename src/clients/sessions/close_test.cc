// Fail, retry, disconnect, handle access and the manager's close.
#include <atomic>
#include <limits>
#include <string>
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
constexpr uint64_t kMaxGeneration = 9'007'199'254'740'991;

class SessionsEnding : public ManagerFixture {
 protected:
  // Runs Close on a thread of its own; Closed() tells when it has returned.
  void StartClose() {
    closer = std::thread([this] {
      m->Close();
      close_returned.store(true);
    });
  }
  bool Closed() const { return close_returned.load(); }
  void JoinClose() {
    if (closer.joinable()) closer.join();
  }
  void TearDown() override {
    if (closer.joinable()) {
      // A Close still waiting gets its deadline, so the test ends instead of hanging.
      clock.Advance(10s);
      closer.join();
    }
  }
  Status Disconnect(const TestOwner& o, const std::string& id, uint64_t generation) {
    return m->Disconnect(ctx, o.Get(), id, generation);
  }

  // One connected session, one connecting (its open waits for its context) and one failed.
  struct Trio {
    std::string connected, connecting, failed;
    std::shared_ptr<ScriptedHandle> handle;
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  };
  bool MakeTrio(Trio& t) {
    t.handle = ConnectOne(owner, "a", &t.connected);
    auto connecting = Connect(owner, "b", BlockingFactory(t.running));
    auto failed = Connect(owner, "c", FailingFactory(Error::New("x")));
    if (!t.handle || !connecting || !failed) return false;
    t.connecting = connecting->ID;
    t.failed = failed->ID;
    return Eventually([&] { return t.running->load() == 1; }) && WaitState(t.failed, "failed");
  }

  std::thread closer;
  std::atomic<bool> close_returned{false};
};

// ---- Fail ----

TEST_F(SessionsEnding, FailKeepsOnlyFailuresOfTheVocabulary) {
  struct Case {
    Outcome given;
    Outcome stored;
  };
  const Outcome failed{"failed", {}};
  const Case cases[] = {
      {{"failed", {7, 3, 2}}, {"failed", {7, 3, 2}}},
      {{"authenticationFailed", {}}, {"authenticationFailed", {}}},
      {{"KIV_RURI_TRANSPORT_LOST", {}}, {"KIV_RURI_TRANSPORT_LOST", {}}},
      {{"KIV_RURI_SHARING_STOPPED", {}}, {"KIV_RURI_SHARING_STOPPED", {}}},
      {{"STREAM_NOT_READY", {1, 4, 1}}, {"STREAM_NOT_READY", {1, 4, 1}}},
      {{"STREAM_CREDENTIAL_CUSTODY_IFEO", {}}, {"STREAM_CREDENTIAL_CUSTODY_IFEO", {}}},
      // In the vocabulary but no failure.
      {{"closed", {}}, failed},
      {{"cancelled", {}}, failed},
      {{"completed", {}}, failed},
      {{"unavailable", {}}, failed},
      {{"handshakeExpired", {}}, failed},
      {{"certificateInvalid", {}}, failed},
      // Outside the vocabulary, or a triple out of range.
      {{"RDP_CONNECTION_FAILED", {}}, failed},
      {{"", {}}, failed},
      {{"failed", {0, 10, 0}}, failed},
      {{"KIV_RURI_TRANSPORT_LOST", {0, 1, 7}}, failed},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.given.Code + " " + std::to_string(c.given.RDP.Phase) + "/" + std::to_string(c.given.RDP.Credential));
    std::string id;
    auto h = ConnectOne(owner, "op-" + std::to_string(i), &id);
    ASSERT_TRUE(h);
    const uint64_t resource = m->Snapshot(id)->AttemptOrder;
    Subscription sub = m->Subscribe();
    EXPECT_TRUE(m->Fail(ctx, owner.Get(), id, 1, c.given));
    auto snap = m->Snapshot(id);
    EXPECT_EQ(snap->State, "failed");
    EXPECT_EQ(snap->Outcome, c.stored);
    EXPECT_EQ(snap->Generation, 1u);
    auto ev = sub.Events->TryReceive();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Snapshot, *snap);
    EXPECT_EQ(h->Closes(), 1);
    auto rec = m->Retired(resource);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Disposition, "legacy");
    EXPECT_EQ(rec->Identity, (ResourceIdentity{"doc-a", 1, id, 1, resource}));
    EXPECT_EQ(rec->Close.State, CompletionState::kSucceeded);
    EXPECT_EQ(rec->Done.State, CompletionState::kPending);
    // The session's own watch records the outcome once the engine reports it.
    h->Finish(Outcome{"closed", {}});
    ASSERT_TRUE(Eventually([&] { return m->Retired(resource)->Done.State == CompletionState::kSucceeded; }));
    EXPECT_EQ(m->Snapshot(id)->Outcome, c.stored);  // the late outcome changes nothing
  }
  EXPECT_TRUE(m->UpdateIdle());
}

TEST_F(SessionsEnding, FailDisconnectAndHandleAccessRefusals) {
  std::string id;
  ASSERT_TRUE(ConnectOne(owner, "op", &id));
  auto connecting = Connect(owner, "op-c", BlockingFactory());
  ASSERT_TRUE(connecting);
  TestOwner stale_owner{"doc-a"};
  stale_owner.valid->store(false);
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  const Outcome lost{"KIV_RURI_TRANSPORT_LOST", {}};
  // Each operation's refusal; none where the call is not refused (and is not made, for a
  // disconnect, which would close the session).
  struct Case {
    const char* name;
    Context c;
    Owner o;
    std::string id;
    uint64_t generation;
    const Error* fail;
    const Error* disconnect;
    const Error* handle;
  };
  const Error* owner_gone = &ErrOwnerNotCurrent();
  const Error* stale = &ErrGenerationNotCurrent();
  const Case cases[] = {
      {"another document", ctx, TestOwner{"doc-b"}.Get(), id, 1, owner_gone, owner_gone, owner_gone},
      {"another epoch", ctx, TestOwner{"doc-a", 2}.Get(), id, 1, owner_gone, owner_gone, owner_gone},
      {"owner not current", ctx, stale_owner.Get(), id, 1, owner_gone, owner_gone, owner_gone},
      // Handle access takes no context.
      {"cancelled context", cancelled, owner.Get(), id, 1, owner_gone, owner_gone, nullptr},
      {"stale generation", ctx, owner.Get(), id, 2, stale, stale, stale},
      {"no such session", ctx, owner.Get(), "session-99", 1, owner_gone, &ErrNotFound(), &ErrNotFound()},
      {"connecting", ctx, owner.Get(), connecting->ID, 1, stale, nullptr, &ErrActionUnsupported()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = m->Snapshot(c.id);
    Status f = m->Fail(c.c, c.o, c.id, c.generation, lost);
    ASSERT_FALSE(f);
    EXPECT_TRUE(Is(f.error(), *c.fail)) << f.error().Text();
    EXPECT_EQ(m->Snapshot(c.id), before);
    if (c.disconnect != nullptr) {
      Status d = m->Disconnect(c.c, c.o, c.id, c.generation);
      ASSERT_FALSE(d);
      EXPECT_TRUE(Is(d.error(), *c.disconnect)) << d.error().Text();
      EXPECT_EQ(m->Snapshot(c.id), before);
    }
    auto h = m->OwnedHandle(c.o, c.id, c.generation);
    EXPECT_EQ(h.has_value(), c.handle == nullptr);
    if (!h && c.handle != nullptr) {
      EXPECT_TRUE(Is(h.error(), *c.handle)) << h.error().Text();
    }
  }
  // A session that already failed cannot fail again.
  ASSERT_TRUE(m->Fail(ctx, owner.Get(), id, 1, lost));
  Status again = m->Fail(ctx, owner.Get(), id, 1, lost);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrGenerationNotCurrent()));
}

TEST_F(SessionsEnding, EveryCallInFlightHoldsAControlToken) {
  Make(0, 1, 0);
  std::string id;
  ASSERT_TRUE(ConnectOne(owner, "op", &id));
  // A connect holds the only token while it asks its owner whether it is current; calls made
  // from there find the queue full.
  std::vector<Status> inner;
  Manager* mp = m.get();
  const Owner o = owner.Get();
  // Only the connect's own question counts: the open task asks the owner too, from its own
  // thread and after the connect gave its token back, where calling in is not allowed.
  const std::thread::id connecting = std::this_thread::get_id();
  Owner reentrant{"doc-r", 1, [&, mp, o, connecting] {
                    if (!inner.empty() || std::this_thread::get_id() != connecting) return true;
                    inner.push_back(mp->Fail(ctx, o, id, 1, Outcome{"failed", {}}));
                    auto r = mp->Retry(ctx, id, 1, "retry");
                    inner.push_back(r ? Status(Ok()) : Status(Fail(r.error())));
                    inner.push_back(mp->Disconnect(ctx, o, id, 1));
                    auto h = mp->OwnedHandle(o, id, 1);
                    inner.push_back(h ? Status(Ok()) : Status(Fail(h.error())));
                    auto st = mp->Streamable(o, id, 1);
                    inner.push_back(st ? Status(Ok()) : Status(Fail(st.error())));
                    return true;
                  }};
  ASSERT_TRUE(m->Connect(ctx, ConnectRequest{reentrant, "outer", BlockingFactory()}));
  ASSERT_EQ(inner.size(), 5u);
  for (size_t i = 0; i < inner.size(); ++i) {
    ASSERT_FALSE(inner[i]) << i;
    EXPECT_TRUE(Is(inner[i].error(), ErrControlQueueFull())) << i << " " << inner[i].error().Text();
  }
  EXPECT_EQ(StateOf(id), "connected");
  // Once the connect is done the token is back: the same calls go through.
  EXPECT_TRUE(m->OwnedHandle(owner.Get(), id, 1));
  EXPECT_TRUE(m->Fail(ctx, owner.Get(), id, 1, Outcome{"failed", {}}));
}

// ---- handle access ----

// A terminal handle: the scripted handle's lifecycle with byte streams beside it.
class ScriptedTerminal final : public engine::Streamable {
 public:
  engine::Capabilities Capabilities() override { return {true, false, true, true, false}; }
  Status Close() override { return inner_.Close(); }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return inner_.Done(); }
  engine::Surface Surface() override { return std::string(engine::kSurfaceTerminal); }
  Status Resize(int, int) override { return Ok(); }
  engine::ByteReader& Stderr() override { return empty_; }
  engine::ByteWriteCloser& Stdin() override { return sink_; }
  engine::ByteReader& Stdout() override { return empty_; }

 private:
  struct Empty : engine::ByteReader {
    Result<size_t> Read(const Context&, std::span<std::byte>) override { return size_t{0}; }
  } empty_;
  struct Sink : engine::ByteWriteCloser {
    Status Write(const Context&, std::span<const std::byte>) override { return Ok(); }
    Status Close() override { return Ok(); }
  } sink_;
  ScriptedHandle inner_;
};

TEST_F(SessionsEnding, OwnedHandleAndStreamable) {
  std::string canvas;
  auto h = ConnectOne(owner, "canvas", &canvas);
  ASSERT_TRUE(h);
  auto got = m->OwnedHandle(owner.Get(), canvas, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), h.get());
  auto not_streams = m->Streamable(owner.Get(), canvas, 1);
  ASSERT_FALSE(not_streams);
  EXPECT_TRUE(Is(not_streams.error(), ErrActionUnsupported()));

  auto terminal = std::make_shared<ScriptedTerminal>();
  Factory terminals = [terminal](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
    return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(
        [terminal](const Context&) -> Result<std::shared_ptr<engine::Handle>> { return terminal; }));
  };
  auto r = Connect(owner, "terminal", terminals);
  ASSERT_TRUE(r);
  ASSERT_TRUE(WaitState(r->ID, "connected"));
  auto streams = m->Streamable(owner.Get(), r->ID, 1);
  ASSERT_TRUE(streams);
  EXPECT_EQ(streams->get(), terminal.get());
  // Streamable passes OwnedHandle's refusals on unchanged.
  auto stale = m->Streamable(owner.Get(), r->ID, 2);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrGenerationNotCurrent()));

  // Failed and closed sessions give no handle.
  ASSERT_TRUE(m->Fail(ctx, owner.Get(), canvas, 1, Outcome{"failed", {}}));
  ASSERT_TRUE(Disconnect(owner, r->ID, 1));
  for (auto [id, gen] : {std::pair{canvas, uint64_t{1}}, std::pair{r->ID, uint64_t{2}}}) {
    auto refused = m->OwnedHandle(owner.Get(), id, gen);
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(Is(refused.error(), ErrActionUnsupported())) << id;
  }
}

// ---- Retry ----

TEST_F(SessionsEnding, RetryReopensUnderTheNextGeneration) {
  auto terminal = std::make_shared<ScriptedTerminal>();
  auto opens = std::make_shared<std::atomic<int>>(0);
  auto second_open = std::make_shared<sync::Signal>();
  // The first open hands out the terminal; later ones wait until the attempt ends.
  Factory f = [terminal, opens, second_open](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
    return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(
        [terminal, opens, second_open](const Context& c) -> Result<std::shared_ptr<engine::Handle>> {
          if (opens->fetch_add(1) == 0) return terminal;
          second_open->Fire();
          sync::Signal never;
          Status s = never.Wait(c);
          return Fail(s.error());
        }));
  };
  auto r = Connect(owner, "op", f);
  ASSERT_TRUE(r);
  ASSERT_TRUE(WaitState(r->ID, "connected"));
  const Snapshot connected = *m->Snapshot(r->ID);
  auto cb_runs = std::make_shared<int>(0);
  (void)m->OnGenerationRetired(owner.Get(), r->ID, 1, [cb_runs] { ++*cb_runs; });
  Subscription sub = m->Subscribe();

  auto retried = m->RetryCompleted(ctx, r->ID, 1, "retry-1");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->ID, r->ID);
  EXPECT_EQ(retried->Generation, 2u);
  EXPECT_FALSE(retried->CloseErr.has_value());
  Snapshot snap = *m->Snapshot(r->ID);
  EXPECT_EQ(snap.State, "connecting");
  EXPECT_EQ(snap.Generation, 2u);
  EXPECT_EQ(snap.Outcome, Outcome{});
  EXPECT_EQ(snap.Surface, "terminal");
  EXPECT_EQ(snap.Capabilities, connected.Capabilities);
  EXPECT_GT(snap.AttemptOrder, connected.AttemptOrder);
  EXPECT_EQ(*cb_runs, 1);  // the old generation's callbacks ended with it
  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Snapshot, snap);
  // The replaced handle was retired as outgoing under the old generation and closed.
  auto rec = m->Retired(connected.AttemptOrder);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Disposition, "outgoing");
  EXPECT_EQ(rec->Identity.SessionGeneration, 1u);
  EXPECT_EQ(rec->Close.State, CompletionState::kSucceeded);
  ASSERT_TRUE(second_open->Wait(ctx));

  // The same retry again answers the same and starts nothing.
  auto again = m->Retry(ctx, r->ID, 1, "retry-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Generation, 2u);
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
  EXPECT_EQ(opens->load(), 2);
  // A retry of the new attempt while it is in flight supersedes it.
  auto third = m->Retry(ctx, r->ID, 2, "retry-2");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Generation, 3u);
  ASSERT_TRUE(Eventually([&] { return opens->load() == 3; }));
  // The superseded attempt's late failure changes nothing.
  EXPECT_EQ(m->Snapshot(r->ID)->State, "connecting");
  EXPECT_EQ(m->Snapshot(r->ID)->Generation, 3u);
}

TEST_F(SessionsEnding, RetryKeysAndRefusals) {
  std::string a, b;
  ASSERT_TRUE(ConnectOne(owner, "connect-a", &a));
  ASSERT_TRUE(ConnectOne(owner, "connect-b", &b));
  ASSERT_TRUE(m->Retry(ctx, b, 1, "retry-b"));
  ASSERT_TRUE(WaitState(b, "connected"));
  TestOwner stale_owner{"doc-s"};
  std::string stale_id;
  ASSERT_TRUE(ConnectOne(stale_owner, "op", &stale_id));
  stale_owner.valid->store(false);
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  struct Case {
    const char* name;
    Context c;
    std::string id;
    uint64_t generation;
    std::string op;
    const Error& want;
  };
  const Case cases[] = {
      {"op id of a connect", ctx, a, 1, "connect-a", ErrGenerationNotCurrent()},
      {"op id of another session's connect", ctx, a, 1, "connect-b", ErrGenerationNotCurrent()},
      {"op id of another session's retry", ctx, a, 1, "retry-b", ErrGenerationNotCurrent()},
      {"op id of this session's connect, generation 0", ctx, a, 0, "connect-a", ErrGenerationNotCurrent()},
      {"same retry of another generation", ctx, b, 2, "retry-b", ErrGenerationNotCurrent()},
      {"stale generation", ctx, a, 2, "retry-x", ErrGenerationNotCurrent()},
      {"no such session", ctx, "session-99", 1, "retry-y", ErrNotFound()},
      {"empty op id", ctx, a, 1, "", ErrOwnerNotCurrent()},
      {"256-byte op id", ctx, a, 1, std::string(256, 'r'), ErrOwnerNotCurrent()},
      {"cancelled context", cancelled, a, 1, "retry-z", ErrOwnerNotCurrent()},
      {"owner no longer current", ctx, stale_id, 1, "retry-s", ErrOwnerNotCurrent()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = m->Snapshot(c.id);
    auto r = m->RetryCompleted(c.c, c.id, c.generation, c.op);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().Text();
    EXPECT_EQ(m->Snapshot(c.id), before);
  }
  // A 255-byte op id is accepted.
  EXPECT_TRUE(m->Retry(ctx, a, 1, std::string(255, 'r')));

  // The update fence, a revoked owner, spent resource numbers and a closed manager refuse too.
  TestOwner fenced_owner{"doc-f"};
  auto fenced = Connect(fenced_owner, "op", FailingFactory(Error::New("x")));
  ASSERT_TRUE(fenced);
  ASSERT_TRUE(WaitState(fenced->ID, "failed"));
  ASSERT_TRUE(Eventually([&] {
    for (size_t i = 0; i < handles.Count(); ++i) handles.At(i)->Finish(std::nullopt);
    return m->UpdateIdle();
  }));
  auto fence = m->FenceForUpdate();
  ASSERT_TRUE(fence);
  auto during_fence = m->Retry(ctx, fenced->ID, 1, "f1");
  ASSERT_FALSE(during_fence);
  EXPECT_TRUE(Is(during_fence.error(), ErrOwnerNotCurrent()));
  (*fence)();
  TestOwner revoked{"doc-r"};
  auto revoked_session = Connect(revoked, "op", FailingFactory(Error::New("x")));
  ASSERT_TRUE(revoked_session);
  ASSERT_TRUE(WaitState(revoked_session->ID, "failed"));
  auto finish = m->RevokeOwner("doc-r", 1, nullptr);  // not run: the gate stays sealed
  auto after_revoke = m->Retry(ctx, revoked_session->ID, 2, "r1");
  ASSERT_FALSE(after_revoke);
  EXPECT_TRUE(Is(after_revoke.error(), ErrOwnerNotCurrent()));
  m->SetCountersForTesting(kMaxU64, 0, 100);
  auto spent = m->Retry(ctx, fenced->ID, 1, "f2");
  ASSERT_FALSE(spent);
  EXPECT_TRUE(Is(spent.error(), ErrResourceExhausted()));
  CloseAdvancing();
  auto after_close = m->Retry(ctx, fenced->ID, 2, "f3");
  ASSERT_FALSE(after_close);
  EXPECT_TRUE(Is(after_close.error(), ErrOwnerNotCurrent()));
}

TEST_F(SessionsEnding, RetryUnderTheLiveLimit) {
  Make(2, 0, 0);
  auto failed = Connect(owner, "f", FailingFactory(Error::New("x")));
  ASSERT_TRUE(failed);
  ASSERT_TRUE(WaitState(failed->ID, "failed"));
  std::string live;
  ASSERT_TRUE(ConnectOne(owner, "a", &live));
  ASSERT_TRUE(Connect(owner, "b", BlockingFactory()));
  auto refused = m->Retry(ctx, failed->ID, 1, "r1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrControlQueueFull()));
  EXPECT_EQ(StateOf(failed->ID), "failed");
  auto ok = m->Retry(ctx, live, 1, "r2");  // a live session can always be retried
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Generation, 2u);
}

TEST_F(SessionsEnding, GenerationsStopAtTheirBound) {
  auto r = Connect(owner, "op", FailingFactory(Error::New("x")));
  ASSERT_TRUE(r);
  ASSERT_TRUE(WaitState(r->ID, "failed"));
  ASSERT_TRUE(m->SetGenerationForTesting(r->ID, kMaxGeneration - 1));
  auto last = m->Retry(ctx, r->ID, kMaxGeneration - 1, "r1");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Generation, kMaxGeneration);
  ASSERT_TRUE(WaitState(r->ID, "failed"));
  auto beyond = m->Retry(ctx, r->ID, kMaxGeneration, "r2");
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(Is(beyond.error(), ErrGenerationNotCurrent()));
  Status disconnect = Disconnect(owner, r->ID, kMaxGeneration);
  ASSERT_FALSE(disconnect);
  EXPECT_TRUE(Is(disconnect.error(), ErrGenerationNotCurrent()));
  EXPECT_EQ(m->Snapshot(r->ID)->Generation, kMaxGeneration);
  // One below the bound, a disconnect reaches it.
  ASSERT_TRUE(m->SetGenerationForTesting(r->ID, kMaxGeneration - 1));
  EXPECT_TRUE(Disconnect(owner, r->ID, kMaxGeneration - 1));
  EXPECT_EQ(m->Snapshot(r->ID)->Generation, kMaxGeneration);
}

// A retry keeps only its own key among the session's retries: the newest retry repeats as it
// answered, an older one names a generation that is no longer current, and a session retried
// any number of times never fills the manager's 1024 keys.
TEST_F(SessionsEnding, RetryKeysOfOneSessionStayFew) {
  auto r = Connect(owner, "op", FailingFactory(Error::New("x")));
  ASSERT_TRUE(r);
  ASSERT_TRUE(WaitState(r->ID, "failed"));
  uint64_t generation = 1;
  for (int i = 0; i < 1100; ++i) {
    auto retried = m->Retry(ctx, r->ID, generation, "r" + std::to_string(i));
    ASSERT_TRUE(retried) << i << " " << retried.error().Text();
    EXPECT_EQ(retried->Generation, generation + 1);
    generation = retried->Generation;
    ASSERT_TRUE(WaitState(r->ID, "failed")) << i;
  }
  // The newest retry again: the same answer, nothing started.
  auto repeat = m->RetryCompleted(ctx, r->ID, generation - 1, "r1099");
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->Generation, generation);
  EXPECT_EQ(StateOf(r->ID), "failed");
  // An older retry again is stale.
  for (const char* op : {"r1098", "r0"}) {
    SCOPED_TRACE(op);
    auto stale = m->RetryCompleted(ctx, r->ID, op == std::string("r0") ? 1 : generation - 2, op);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(Is(stale.error(), ErrGenerationNotCurrent())) << stale.error().Text();
    EXPECT_EQ(m->Snapshot(r->ID)->Generation, generation);
  }
  // The connect's key still answers the connect.
  auto again = Connect(owner, "op", FailingFactory(Error::New("x")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, r->ID);
  EXPECT_EQ(again->Generation, 1u);
}

// ---- the close result of fail, retry and disconnect ----

TEST_F(SessionsEnding, TheReplacedHandlesCloseIsTheResult) {
  enum class Op { kFail, kRetry, kDisconnect };
  enum class CloseBy { kInTime, kError, kPastTheDeadline };
  struct Case {
    Op op;
    CloseBy close;
  };
  const Case cases[] = {
      {Op::kFail, CloseBy::kInTime},       {Op::kFail, CloseBy::kError},       {Op::kFail, CloseBy::kPastTheDeadline},
      {Op::kRetry, CloseBy::kInTime},      {Op::kRetry, CloseBy::kError},      {Op::kRetry, CloseBy::kPastTheDeadline},
      {Op::kDisconnect, CloseBy::kInTime}, {Op::kDisconnect, CloseBy::kError}, {Op::kDisconnect, CloseBy::kPastTheDeadline},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    std::string id;
    auto h = ConnectOne(owner, "op-" + std::to_string(i), &id);
    ASSERT_TRUE(h);
    if (c.close == CloseBy::kError) h->FailCloses(1);
    if (c.close == CloseBy::kPastTheDeadline) h->BlockClose();
    std::optional<Status> result;
    std::optional<Status> retry_plain;
    std::thread t([&] {
      switch (c.op) {
        case Op::kFail: result = m->Fail(ctx, owner.Get(), id, 1, Outcome{"failed", {}}); break;
        case Op::kDisconnect: result = Disconnect(owner, id, 1); break;
        case Op::kRetry: {
          auto r = m->RetryCompleted(ctx, id, 1, "retry-" + std::to_string(i));
          if (!r) {
            result = Status(Fail(r.error()));
          } else {
            result = r->CloseErr ? Status(Fail(*r->CloseErr)) : Status(Ok());
          }
          break;
        }
      }
    });
    if (c.close == CloseBy::kPastTheDeadline) {
      ASSERT_TRUE(Eventually([&] { return h->Closes() == 1; }));
      ASSERT_TRUE(AdvanceUntil([&] { return result.has_value(); }, 6s, 100ms));
    }
    t.join();
    ASSERT_TRUE(result.has_value());
    switch (c.close) {
      case CloseBy::kInTime: EXPECT_TRUE(*result); break;
      case CloseBy::kError:
        ASSERT_FALSE(*result);
        EXPECT_TRUE(Is(result->error(), ScriptedHandle::CloseError()));
        break;
      case CloseBy::kPastTheDeadline:
        ASSERT_FALSE(*result);
        EXPECT_TRUE(Is(result->error(), ErrShutdownTimedOut()));
        EXPECT_TRUE(Is(result->error(), DeadlineExceeded()));
        break;
    }
    // The state change happened whatever the close gave.
    const std::string want = c.op == Op::kFail ? "failed" : c.op == Op::kRetry ? "connected" : "closed";
    ASSERT_TRUE(WaitState(id, want));
    if (c.op == Op::kRetry) {
      // Retry drops the close result once the retry happened.
      EXPECT_TRUE(m->Retry(ctx, id, 2, "plain-" + std::to_string(i)));
      // Its open hands out a handle: let it, before the next case counts the handles.
      ASSERT_TRUE(Eventually([&] { return m->Snapshot(id)->State == "connected"; }));
    }
    h->Unblock();
    h->Finish(std::nullopt);
  }
}

// ---- Disconnect ----

TEST_F(SessionsEnding, DisconnectInEveryState) {
  Trio t;
  ASSERT_TRUE(MakeTrio(t));
  const uint64_t handle_resource = m->Snapshot(t.connected)->AttemptOrder;
  Subscription sub = m->Subscribe();
  for (const std::string& id : {t.connected, t.connecting, t.failed}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(Disconnect(owner, id, 1));
    auto snap = m->Snapshot(id);
    EXPECT_EQ(snap->State, "closed");
    EXPECT_EQ(snap->Outcome, (Outcome{"closed", {}}));
    EXPECT_EQ(snap->Generation, 2u);
    auto ev = sub.Events->TryReceive();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Snapshot, *snap);
  }
  // The connected handle retired as legacy under generation 1; the open in flight was cancelled.
  auto rec = m->Retired(handle_resource);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Disposition, "legacy");
  EXPECT_EQ(rec->Identity.SessionGeneration, 1u);
  EXPECT_EQ(t.handle->Closes(), 1);
  ASSERT_TRUE(Eventually([&] { return t.running->load() == 0; }));
  // A closed session closes again with its current generation: one more generation, one event.
  EXPECT_TRUE(Disconnect(owner, t.connected, 2));
  EXPECT_EQ(m->Snapshot(t.connected)->Generation, 3u);
  EXPECT_TRUE(sub.Events->TryReceive().has_value());
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
  t.handle->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(Eventually([&] { return m->UpdateIdle(); }));
}

// ---- Close ----

TEST_F(SessionsEnding, CloseEndsEverySessionAndWaitsForTheOutcomes) {
  Trio t;
  ASSERT_TRUE(MakeTrio(t));
  const uint64_t handle_resource = m->Snapshot(t.connected)->AttemptOrder;
  auto runs = std::make_shared<std::atomic<int>>(0);
  (void)m->OnGenerationRetired(owner.Get(), t.connected, 1, [runs] { runs->fetch_add(1); });
  (void)m->OnGenerationRetired(owner.Get(), t.connecting, 1, [runs] { runs->fetch_add(1); });
  Subscription sub = m->Subscribe();

  StartClose();
  // Close polls on the manager's clock: the handle's outcome is seen at the next tick.
  ASSERT_TRUE(Eventually([&] { return t.handle->Closes() == 1 && t.running->load() == 0; }));
  ASSERT_TRUE(clock.WaitForTimers(2));
  EXPECT_FALSE(Closed());
  t.handle->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(Eventually([&] { return m->Retired(handle_resource)->Done.State == CompletionState::kSucceeded; }));
  EXPECT_FALSE(Closed());
  ASSERT_TRUE(AdvanceUntil([&] { return Closed(); }));
  JoinClose();
  EXPECT_TRUE(m->CloseError());
  EXPECT_EQ(runs->load(), 2);  // every generation callback ran, with no event published
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
  EXPECT_TRUE(sub.Events->Closed());
  for (const auto& [id, gen] : {std::pair{t.connected, uint64_t{2}}, std::pair{t.connecting, uint64_t{2}},
                                std::pair{t.failed, uint64_t{2}}}) {
    auto snap = m->Snapshot(id);  // still readable
    ASSERT_TRUE(snap) << id;
    EXPECT_EQ(snap->State, "closed") << id;
    EXPECT_EQ(snap->Outcome, (Outcome{"cancelled", {}})) << id;
    EXPECT_EQ(snap->Generation, gen) << id;
  }
  auto rec = m->Retired(handle_resource);
  EXPECT_EQ(rec->Disposition, "legacy");
  EXPECT_EQ(rec->Identity.SessionGeneration, 1u);
  // Closed for ever: every acting operation is refused; reading still works.
  auto c = Connect(owner, "d", handles.Get());
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrOwnerNotCurrent()));
  EXPECT_TRUE(Is(m->Fail(ctx, owner.Get(), t.connected, 2, Outcome{"failed", {}}).error(), ErrOwnerNotCurrent()));
  EXPECT_TRUE(Is(m->Retry(ctx, t.connected, 2, "r").error(), ErrOwnerNotCurrent()));
  EXPECT_TRUE(Is(Disconnect(owner, t.connected, 2).error(), ErrOwnerNotCurrent()));
  EXPECT_TRUE(Is(m->OwnedHandle(owner.Get(), t.connected, 2).error(), ErrOwnerNotCurrent()));
  Subscription late = m->Subscribe();
  EXPECT_EQ(late.Snapshots.size(), 3u);
  // A second Close does nothing and returns at once.
  m->Close();
  EXPECT_EQ(m->Snapshot(t.connected)->Generation, 2u);
}

TEST_F(SessionsEnding, CloseGivesUpAfterTheShutdownTimeout) {
  auto h = ConnectOne(owner, "a");
  ASSERT_TRUE(h);
  StartClose();
  ASSERT_TRUE(Eventually([&] { return h->Closes() == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(4990ms);
  EXPECT_FALSE(Closed());
  ASSERT_TRUE(AdvanceUntil([&] { return Closed(); }, 100ms));
  JoinClose();
  Status err = m->CloseError();
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), ErrShutdownTimedOut()));
  EXPECT_TRUE(Is(err.error(), DeadlineExceeded()));
  // The outcome that comes later is still recorded.
  h->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(Eventually([&] { return m->Retired(1)->Done.State == CompletionState::kSucceeded; }));
}

// Close waits for outcomes, not for closes: a close still running when it returns finishes in its
// own task, and is no error when it finishes within the shutdown timeout.
TEST_F(SessionsEnding, ACloseThatFinishesAfterCloseReturnsIsNoError) {
  auto h = ConnectOne(owner, "a");
  ASSERT_TRUE(h);
  h->BlockClose();
  StartClose();
  ASSERT_TRUE(Eventually([&] { return h->Closes() == 1; }));
  h->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(AdvanceUntil([&] { return Closed(); }));
  JoinClose();
  EXPECT_EQ(m->Retired(1)->Close.State, CompletionState::kPending);
  h->Unblock();
  ASSERT_TRUE(Eventually([&] { return m->Retired(1)->Close.State == CompletionState::kSucceeded; }));
  // The close task has reported by now: give its report a moment to land, then look.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 0; }));
  EXPECT_TRUE(m->CloseError()) << m->CloseError().error().Text();
}

TEST_F(SessionsEnding, CloseErrorsJoin) {
  auto a = ConnectOne(owner, "a");
  auto b = ConnectOne(owner, "b");
  ASSERT_TRUE(a && b);
  a->FailCloses(1);
  b->FailCloses(1);
  StartClose();
  ASSERT_TRUE(Eventually([&] { return a->Closes() == 1 && b->Closes() == 1; }));
  a->Finish(std::nullopt);
  b->Finish(std::nullopt);
  ASSERT_TRUE(AdvanceUntil([&] { return Closed(); }));
  JoinClose();
  // A close result may be recorded just after Close has returned.
  ASSERT_TRUE(Eventually([&] {
    Status e = m->CloseError();
    return !e && e.error().Text() == "scripted close failed\nscripted close failed";
  }));
  Status err = m->CloseError();
  EXPECT_TRUE(Is(err.error(), ScriptedHandle::CloseError()));
  EXPECT_FALSE(Is(err.error(), ErrShutdownTimedOut()));
}

TEST_F(SessionsEnding, CloseCancelsAnOpenInFlight) {
  handles.HoldOpens();
  auto r = Connect(owner, "a", handles.Get());
  ASSERT_TRUE(r);
  ASSERT_TRUE(Eventually([&] { return handles.Waiting() == 1; }));
  // The held open ends with its attempt's context, which the close cancels; once its failure has
  // removed the pending open there is nothing left to wait for.
  StartClose();
  ASSERT_TRUE(AdvanceUntil([&] { return Closed(); }));
  JoinClose();
  EXPECT_TRUE(m->CloseError());
  EXPECT_EQ(handles.Count(), 0u);
}

TEST_F(SessionsEnding, CloseRetiresAHandleThatArrivesAfterIt) {
  auto release = std::make_shared<sync::Signal>();
  auto late = std::make_shared<ScriptedHandle>();
  // An engine that ignores its context and hands out its handle only when released.
  Factory stubborn = [release, late](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
    return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(
        [release, late](const Context&) -> Result<std::shared_ptr<engine::Handle>> {
          (void)release->Wait(Context::Background());
          return std::shared_ptr<engine::Handle>(late);
        }));
  };
  auto r = Connect(owner, "a", stubborn);
  ASSERT_TRUE(r);
  const uint64_t resource = m->Snapshot(r->ID)->AttemptOrder;
  StartClose();
  // The pending open holds the close back.
  EXPECT_FALSE(AdvanceUntil([&] { return Closed(); }, 50ms));
  release->Fire();
  // The late handle is retired and closed; Close waits for its outcome.
  ASSERT_TRUE(Eventually([&] { return late->Closes() == 1; }));
  EXPECT_FALSE(Closed());
  late->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(AdvanceUntil([&] { return Closed(); }));
  JoinClose();
  EXPECT_TRUE(m->CloseError());
  auto rec = m->Retired(resource);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Disposition, "legacy");
  EXPECT_EQ(rec->Done.State, CompletionState::kSucceeded);
  EXPECT_EQ(m->Snapshot(r->ID)->State, "closed");
  EXPECT_EQ(m->Snapshot(r->ID)->Outcome, (Outcome{"cancelled", {}}));
}

TEST_F(SessionsEnding, CloseSaturatesGenerations) {
  struct Case {
    uint64_t before;
    uint64_t after;
    bool exhausted;
  };
  const Case cases[] = {
      {1, 2, false},
      {kMaxGeneration - 1, kMaxGeneration, false},
      {kMaxGeneration, kMaxGeneration, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    Make(0, 0, 0);
    auto r = Connect(owner, "a", FailingFactory(Error::New("x")));
    ASSERT_TRUE(r);
    ASSERT_TRUE(WaitState(r->ID, "failed"));
    ASSERT_TRUE(m->SetGenerationForTesting(r->ID, c.before));
    // The failed open's own changes may still be ending: no stamp is taken while one is open.
    ASSERT_TRUE(Eventually([&] { return m->CurrentnessStamp().has_value(); }));
    m->Close();
    EXPECT_EQ(m->Snapshot(r->ID)->Generation, c.after);
    if (c.exhausted) {
      // Spent for good: no currentness stamp can be captured again.
      EXPECT_FALSE(m->CurrentnessStamp().has_value());
    } else {
      // Not spent: a stamp is captured again once the close's own changes have ended (none can be
      // taken while a change is open).
      EXPECT_TRUE(Eventually([&] { return m->CurrentnessStamp().has_value(); }));
    }
  }
}

// A handle that has no resource number when the manager closes is cleaned up all the same:
// under a number reserved then, or, with none left, through its record's unidentified cleanup.
TEST_F(SessionsEnding, CloseCleansUpAHandleWithoutAResourceNumber) {
  for (bool numbers_left : {true, false}) {
    SCOPED_TRACE(numbers_left);
    Make(0, 0, 0);
    close_returned.store(false);
    std::string id;
    auto h = ConnectOne(owner, "a", &id);
    ASSERT_TRUE(h);
    auto access = m->CaptureRetirementAccess(owner.document, owner.epoch, owner.Get().Valid);
    ASSERT_TRUE(access);
    ASSERT_TRUE(m->DropHandleResourceForTesting(id));
    if (!numbers_left) m->SetCountersForTesting(kMaxU64, 100, 1);
    StartClose();
    ASSERT_TRUE(Eventually([&] { return h->Closes() == 1; }));
    h->Finish(Outcome{"closed", {}});
    ASSERT_TRUE(AdvanceUntil([&] { return Closed(); }));
    JoinClose();
    EXPECT_TRUE(m->CloseError());
    auto snap = (*access)->Snapshot();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->Sessions.size(), 1u);
    EXPECT_EQ(snap->Sessions[0].State, "closed");
    if (numbers_left) {
      ASSERT_EQ(snap->RetiredHandles.size(), 1u);
      const RetiredHandle& rec = snap->RetiredHandles[0];
      EXPECT_EQ(rec.Identity, (ResourceIdentity{"doc-a", 1, id, 1, 2}));
      EXPECT_EQ(rec.Done.State, CompletionState::kSucceeded);
      EXPECT_EQ(rec.Close.State, CompletionState::kSucceeded);
      EXPECT_TRUE(snap->UnidentifiedCleanup.empty());
    } else {
      EXPECT_TRUE(snap->RetiredHandles.empty());
      ASSERT_EQ(snap->UnidentifiedCleanup.size(), 1u);
      EXPECT_EQ(snap->UnidentifiedCleanup[0], (ResourceIdentity{"doc-a", 1, id, 1, 0}));
      EXPECT_FALSE(snap->CoverageComplete);
    }
  }
}

// A connected handle without a resource number that ends on its own is tracked by its record's
// unidentified cleanup: the session ends, the handle is closed, and the cleanup settles.
TEST_F(SessionsEnding, AHandleWithoutAResourceNumberEndsThroughItsUnidentifiedCleanup) {
  std::string id;
  auto h = ConnectOne(owner, "a", &id);
  ASSERT_TRUE(h);
  ASSERT_TRUE(m->DropHandleResourceForTesting(id));
  h->Finish(Outcome{"KIV_RURI_HOST_OFFLINE", {}});
  ASSERT_TRUE(WaitState(id, "failed"));
  EXPECT_EQ(m->Snapshot(id)->Outcome, (Outcome{"KIV_RURI_HOST_OFFLINE", {}}));
  ASSERT_TRUE(Eventually([&] { return h->Closes() == 1; }));
  auto snap = m->OwnedSnapshot(owner.document, owner.epoch, owner.Get().Valid);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->UnidentifiedCleanup.size(), 1u);
  EXPECT_EQ(snap->UnidentifiedCleanup[0], (ResourceIdentity{"doc-a", 1, id, 1, 0}));
  EXPECT_FALSE(snap->CoverageComplete);
  EXPECT_TRUE(snap->BookkeepingComplete);
  EXPECT_TRUE(snap->RetiredHandles.empty());
  // Closed and observed: the cleanup settles and the manager is idle again.
  ASSERT_TRUE(Eventually([&] { return m->UpdateIdle(); }));
}

// Generations stop at 2^53-1: a retry may reach it, and neither the manager's close nor an owner
// revocation takes it further.
TEST(SessionsGenerationBound, NoEndingTakesAGenerationAbove2To53Minus1) {
  enum class By { kClose, kRevoke };
  for (By by : {By::kClose, By::kRevoke}) {
    SCOPED_TRACE(by == By::kClose ? "close" : "revocation");
    FakeClock clock;
    Context ctx = Context::Background(clock);
    TestOwner owner{"doc-a"};
    auto m = Manager::NewManager(0, 0, 0, clock);
    auto r = m->Connect(ctx, ConnectRequest{owner.Get(), "op", FailingFactory(Error::New("x"))});
    ASSERT_TRUE(r);
    ASSERT_TRUE(Eventually([&] { return m->Snapshot(r->ID)->State == "failed"; }));
    ASSERT_TRUE(m->SetGenerationForTesting(r->ID, kMaxGeneration - 1));
    auto retried = m->Retry(ctx, r->ID, kMaxGeneration - 1, "retry");
    ASSERT_TRUE(retried);
    ASSERT_EQ(retried->Generation, kMaxGeneration);
    ASSERT_TRUE(Eventually([&] { return m->Snapshot(r->ID)->State == "failed"; }));
    if (by == By::kClose) {
      m->Close();
    } else {
      auto finish = m->RevokeOwner(owner.document, owner.epoch, nullptr);
      EXPECT_TRUE(finish());
    }
    EXPECT_LE(m->Snapshot(r->ID)->Generation, kMaxGeneration);
  }
}

// A session that is retried again and again (a link that keeps dropping, reconnected each time
// under a new op id) must not leave one idempotency key per retry: keys go with their record,
// and a record goes only when it is finished and a connect needs room, so after 1023 retries the
// session could never be retried again, and while it is live (its open still running) no other
// session could connect either. Only the newest retry's key is kept.
TEST(SessionsRetryKeys, RetryingOneSessionForeverKeepsItRetryable) {
  struct Case {
    const char* name;
    bool live;  // the open waits for its context, so the session stays "connecting"
  };
  for (const Case c : {Case{"finished between retries", false}, Case{"live throughout", true}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Context ctx = Context::Background(clock);
    TestOwner owner{"doc-a"};
    auto m = Manager::NewManager(0, 0, 0, clock);
    auto factory = [&] { return c.live ? BlockingFactory() : FailingFactory(Error::New("x")); };
    auto r = m->Connect(ctx, ConnectRequest{owner.Get(), "op", factory()});
    ASSERT_TRUE(r);
    uint64_t generation = r->Generation;
    constexpr int kRetries = 1100;
    int refused_at = 0;
    for (int i = 1; i <= kRetries; ++i) {
      if (!c.live) {
        ASSERT_TRUE(Eventually([&] { return m->Snapshot(r->ID)->State == "failed"; })) << i;
      }
      auto retried = m->Retry(ctx, r->ID, generation, "retry-" + std::to_string(i));
      if (!retried) {
        refused_at = i;
        EXPECT_EQ(retried.error().Text(), "session control queue full");
        break;
      }
      generation = retried->Generation;
    }
    EXPECT_EQ(refused_at, 0) << "the session could not be retried after " << refused_at - 1 << " retries";
    auto other = m->Connect(ctx, ConnectRequest{owner.Get(), "other", FailingFactory(Error::New("x"))});
    EXPECT_TRUE(other) << "a new session could not connect either";
    // The close polls on the manager's clock: keep it moving until the close returns.
    std::atomic<bool> closed{false};
    std::thread ticker([&] {
      while (!closed.load()) {
        clock.Advance(1ms);
        std::this_thread::yield();
      }
    });
    m->Close();
    closed.store(true);
    ticker.join();
  }
}

}  // namespace
}  // namespace kiv::clients::sessions
