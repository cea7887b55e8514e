#include "p2p/streamhost/provider.h"

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/streamhost/delivery.h"
#include "p2p/streamhost/provider_testing.h"

namespace kiv::p2p::streamhost {
namespace {

using SetupT = streamcredentialv1::Setup;

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeAuthority;
using testing::FakeCustody;
using testing::FakeWorker;
using testing::SetupFor;
using testing::TestGeneration;

bool IsCode(const Status& s, Code c) { return !s && Is(s.error(), streamcredentialv1::CodeError(c)); }
template <class T>
bool IsCode(const Result<T>& r, Code c) { return !r && Is(r.error(), streamcredentialv1::CodeError(c)); }

// The shadow server's fixed port, in a network namespace of this test binary's own.
class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override { ok = testing::EnterOwnNetworkNamespace(); }
  static inline bool ok = false;
};
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

class ProviderTest : public ::testing::Test {
 public:
  ProviderTest() : ctx(Context::Background(clock)) {
    auto made = newProvider(authority, worker, custody, testing::TestPassword(), TestGeneration(), clock);
    EXPECT_TRUE(made.has_value());
    if (made) provider = *made;
  }
  SetupT In(Duration d, std::string attempt = "a1") { return SetupFor(TestGeneration(), clock.Now() + d, std::move(attempt)); }

  // Reserve, Offer and Commit.
  std::shared_ptr<reservation> Committed(const SetupT& s) {
    auto r = provider.Reserve(ctx, s);
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    EXPECT_TRUE((*r)->Offer(ctx).has_value());
    EXPECT_TRUE((*r)->Commit(ctx, s).has_value());
    return *r;
  }

  FakeClock clock;
  Context ctx;
  std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
  std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
  std::shared_ptr<FakeCustody> custody = std::make_shared<FakeCustody>();
  Provider provider;
};

TEST_F(ProviderTest, DeadlinesAtReserve) {
  EXPECT_TRUE(IsCode(provider.Reserve(ctx, In(31s)), Code::kExpired));
  auto r = provider.Reserve(ctx, In(29s));
  ASSERT_TRUE(r.has_value());
  auto offer = (*r)->Offer(ctx);
  ASSERT_TRUE(offer.has_value());
  EXPECT_LE(offer->Info().Offer.TTLMillis, 29'000u);
  EXPECT_GT(offer->Info().Offer.TTLMillis, 28'000u);
  EXPECT_TRUE(IsCode(provider.Reserve(ctx, In(0s, "a2")), Code::kExpired));
  SetupT unset = In(5s, "a3");
  unset.Deadline = Time();
  EXPECT_TRUE(IsCode(provider.Reserve(ctx, unset), Code::kExpired));
}

TEST_F(ProviderTest, KeysStayTakenAndCountUntilTheirDeadline) {
  std::vector<std::shared_ptr<reservation>> held;
  for (int i = 0; i < 64; ++i) {
    auto r = provider.Reserve(ctx, In(20s, "a" + std::to_string(i)));
    ASSERT_TRUE(r.has_value()) << i;
    held.push_back(*r);
  }
  EXPECT_TRUE(IsCode(provider.Reserve(ctx, In(20s, "a64")), Code::kDenied));
  // A retired entry still counts and keeps its key until its deadline.
  ASSERT_TRUE(held[0]->Retire(ctx).has_value());
  EXPECT_TRUE(IsCode(provider.Reserve(ctx, In(10s, "a0")), Code::kDenied));
  EXPECT_TRUE(IsCode(provider.Reserve(ctx, In(10s, "a64")), Code::kDenied));
  clock.Advance(19s);
  EXPECT_TRUE(IsCode(provider.Reserve(ctx, In(10s, "a0")), Code::kDenied));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return provider.Reserve(ctx, In(10s, "a0")).has_value(); }));
  // Each deadline task reads the provider's clock when it arms its key's removal: the test's clock
  // must outlive them all, so wait until every key is free again (each removal is due at once).
  for (int i = 1; i < 64; ++i) {
    ASSERT_TRUE(Eventually([&] {
      clock.Advance(0s);
      return provider.Reserve(ctx, In(10s, "a" + std::to_string(i))).has_value();
    })) << i;
  }
}

TEST_F(ProviderTest, AnUnauthenticatedReservationIsRetiredAtItsDeadline) {
  SetupT a = In(10s, "a");
  SetupT b = In(10s, "b");
  auto ra = Committed(a);
  auto rb = Committed(b);
  ASSERT_TRUE(rb->Authenticated(ctx, b).has_value());
  clock.Advance(10s);
  // The retirement drains a's connection on a task of its own.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(worker->mu);
    return worker->drained.size() == 1;
  }));
  auto step = provider.TakeSocket(ctx, a, ra);
  EXPECT_TRUE(IsCode(step, Code::kGenerationChanged));
  // b survives: it fails now only because its deadline has passed, not because it was retired.
  EXPECT_TRUE(IsCode(provider.TakeSocket(ctx, b, rb), Code::kExpired));
  std::lock_guard lock(worker->mu);
  EXPECT_EQ(worker->drained.size(), 1u);
}

struct StepCase {
  const char* what;
  std::function<Status(ProviderTest&, const std::shared_ptr<reservation>&, const SetupT&)> run;
  Code code;
  bool retires;  // the failed step retired the reservation
};

TEST_F(ProviderTest, StepsOutOfOrder) {
  auto publish_ok = [] { return Ok(); };
  const std::vector<StepCase> cases = {
      {"commit before offer", [](ProviderTest& t, auto& r, const SetupT& s) { return r->Commit(t.ctx, s); },
       Code::kProtocol, true},
      {"ready before the offer", [&](ProviderTest& t, auto& r, const SetupT& s) {
         return t.provider.Publish(t.ctx, s, r, true, publish_ok);
       }, Code::kProtocol, false},
      {"offer published before it is built", [&](ProviderTest& t, auto& r, const SetupT& s) {
         return t.provider.Publish(t.ctx, s, r, false, publish_ok);
       }, Code::kProtocol, false},
      {"authenticated before commit", [](ProviderTest& t, auto& r, const SetupT& s) {
         return r->Authenticated(t.ctx, s);
       }, Code::kProtocol, true},
      {"socket before commit", [](ProviderTest& t, auto& r, const SetupT& s) {
         auto taken = t.provider.TakeSocket(t.ctx, s, r);
         return taken ? Ok() : Fail(taken.error());
       }, Code::kNotReady, false},
      {"offer twice", [](ProviderTest& t, auto& r, const SetupT&) {
         (void)r->Offer(t.ctx);
         auto again = r->Offer(t.ctx);
         return again ? Ok() : Fail(again.error());
       }, Code::kProtocol, false},
      {"offer published twice", [&](ProviderTest& t, auto& r, const SetupT& s) {
         (void)r->Offer(t.ctx);
         (void)t.provider.Publish(t.ctx, s, r, false, publish_ok);
         return t.provider.Publish(t.ctx, s, r, false, publish_ok);
       }, Code::kProtocol, false},
      {"ready before the socket", [&](ProviderTest& t, auto& r, const SetupT& s) {
         (void)r->Offer(t.ctx);
         (void)t.provider.Publish(t.ctx, s, r, false, publish_ok);
         (void)r->Commit(t.ctx, s);
         return t.provider.Publish(t.ctx, s, r, true, publish_ok);
       }, Code::kProtocol, false},
      {"authenticated twice", [](ProviderTest& t, auto& r, const SetupT& s) {
         (void)r->Offer(t.ctx);
         (void)r->Commit(t.ctx, s);
         (void)r->Authenticated(t.ctx, s);
         return r->Authenticated(t.ctx, s);
       }, Code::kProtocol, true},
      {"a setup differing in its deadline", [](ProviderTest& t, auto& r, SetupT s) {
         (void)r->Offer(t.ctx);
         s.Deadline = s.Deadline + 1ns;
         return r->Commit(t.ctx, s);
       }, Code::kGenerationChanged, true},
      {"a setup differing in its attempt", [](ProviderTest& t, auto& r, SetupT s) {
         (void)r->Offer(t.ctx);
         s.AttemptID = "other";
         return r->Commit(t.ctx, s);
       }, Code::kGenerationChanged, true},
      {"a failing publish function", [](ProviderTest& t, auto& r, const SetupT& s) {
         (void)r->Offer(t.ctx);
         return t.provider.Publish(t.ctx, s, r, false, [] { return Fail(Error::New("writer gone")); });
       }, Code::kDenied, false},
      {"the worker refusing the reservation", [](ProviderTest& t, auto& r, const SetupT& s) {
         (void)r->Offer(t.ctx);
         t.worker->fail_reserve = true;
         return r->Commit(t.ctx, s);
       }, Code::kNotReady, true},
      {"the worker's login failing", [](ProviderTest& t, auto& r, const SetupT& s) {
         (void)r->Offer(t.ctx);
         (void)r->Commit(t.ctx, s);
         t.worker->fail_authenticated = true;
         return r->Authenticated(t.ctx, s);
       }, Code::kNLAFailed, true},
      {"the worker's check failing with no code", [](ProviderTest& t, auto& r, const SetupT&) {
         t.worker->check_error = Error::New("pipe broke");
         auto o = r->Offer(t.ctx);
         t.worker->check_error.reset();
         return o ? Ok() : Fail(o.error());
       }, Code::kDenied, false},
      {"the worker's check failing with a code", [](ProviderTest& t, auto& r, const SetupT&) {
         t.worker->check_error = streamcredentialv1::CodeError(Code::kDeviceRevoked);
         auto o = r->Offer(t.ctx);
         t.worker->check_error.reset();
         return o ? Ok() : Fail(o.error());
       }, Code::kDeviceRevoked, false},
      {"the device authority refusing", [](ProviderTest& t, auto& r, const SetupT&) {
         t.authority->refuse_current = true;
         auto o = r->Offer(t.ctx);
         t.authority->refuse_current = false;
         return o ? Ok() : Fail(o.error());
       }, Code::kDenied, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    worker->ResetAnswers();
    SetupT s = In(20s, "step" + std::to_string(n++));
    auto r = provider.Reserve(ctx, s);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(IsCode(c.run(*this, *r, s), c.code));
    // A retired reservation refuses every later step as a changed generation.
    auto later = provider.Publish(ctx, s, *r, true, [] { return Ok(); });
    EXPECT_EQ(IsCode(later, Code::kGenerationChanged), c.retires);
  }
}

TEST_F(ProviderTest, TakeSocketRefusesAnyPeerButTheShadowServer) {
  testing::Listener elsewhere(0);
  ASSERT_TRUE(elsewhere.ok());
  worker->listener = &elsewhere;
  worker->socket_port = elsewhere.port();
  SetupT s = In(20s);
  auto r = Committed(s);
  auto sock = provider.TakeSocket(ctx, s, r);
  EXPECT_TRUE(IsCode(sock, Code::kDenied));
  // The refused socket was closed: the listener's accepted end reads end of stream.
  int accepted = ::accept(elsewhere.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  char byte;
  EXPECT_EQ(::read(accepted, &byte, 1), 0);
  ::close(accepted);

  ASSERT_TRUE(OwnNamespace::ok) << "the test needs a network namespace of its own (root)";
  testing::Listener shadow(3391);
  ASSERT_TRUE(shadow.ok());
  worker->listener = &shadow;
  worker->socket_port = 3391;
  SetupT s2 = In(20s, "a2");
  auto r2 = Committed(s2);
  auto taken = provider.TakeSocket(ctx, s2, r2);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->valid());
  EXPECT_TRUE(IsCode(provider.TakeSocket(ctx, s2, r2), Code::kNotReady));
  EXPECT_TRUE(provider.Publish(ctx, s2, r2, false, [] { return Ok(); }).has_value());
  EXPECT_TRUE(provider.Publish(ctx, s2, r2, true, [] { return Ok(); }).has_value());
  EXPECT_TRUE(IsCode(provider.Publish(ctx, s2, r2, true, [] { return Ok(); }), Code::kProtocol));
}

TEST_F(ProviderTest, CommitHandsTheWorkerAFreshTicketAndTheTimeLeft) {
  SetupT s = In(20s);
  auto r = Committed(s);
  std::lock_guard lock(worker->mu);
  ASSERT_EQ(worker->reserved.size(), 1u);
  EXPECT_NE(worker->reserved[0], ID16{});
  EXPECT_EQ(worker->last_ticket.size(), 32u);
  EXPECT_EQ(worker->last_ttl, Duration(20s));
}

TEST_F(ProviderTest, AFailedDrainRetiresTheGenerationAndTheRetirementStillSucceeds) {
  SetupT a = In(20s, "a");
  SetupT b = In(20s, "b");
  auto ra = Committed(a);
  auto rb = Committed(b);
  worker->fail_drain = true;
  EXPECT_TRUE(ra->Retire(ctx).has_value());
  EXPECT_EQ(worker->kills.load(), 1);
  EXPECT_EQ(custody->releases.load(), 1);
  EXPECT_TRUE(IsCode(rb->Authenticated(ctx, b), Code::kGenerationChanged));
  EXPECT_TRUE(IsCode(provider.Prepare(ctx, In(5s, "c")), Code::kGenerationChanged));
  // The first retirement's result is kept.
  EXPECT_TRUE(ra->Retire(ctx).has_value());
}

TEST_F(ProviderTest, AFailedReleaseIsRetriedByTheNextRetirement) {
  SetupT a = In(20s, "a");
  auto ra = Committed(a);
  worker->fail_drain = true;
  custody->fail_release = true;
  EXPECT_TRUE(IsCode(ra->Retire(ctx), Code::kCustody));
  custody->fail_release = false;
  EXPECT_TRUE(ra->Retire(ctx).has_value());
  EXPECT_EQ(custody->releases.load(), 2);
  // With custody released, a provider retirement only kills the worker again.
  EXPECT_TRUE(provider.Retire(ctx).has_value());
  EXPECT_EQ(custody->releases.load(), 2);
  EXPECT_EQ(worker->kills.load(), 3);
}

TEST_F(ProviderTest, PrepareStampsTheGeneration) {
  SetupT s = In(20s);
  s.BootID = {};
  s.PolicyRevision = 99;
  auto p = provider.Prepare(ctx, s);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->BootID, TestGeneration().BootID);
  EXPECT_EQ(p->PolicyRevision, TestGeneration().PolicyRevision);
  SetupT zero = In(20s);
  zero.OfferID = {};
  EXPECT_TRUE(IsCode(provider.Prepare(ctx, zero), Code::kDenied));
  SetupT empty = In(20s);
  empty.EnrollmentID.clear();
  EXPECT_TRUE(IsCode(provider.Prepare(ctx, empty), Code::kDenied));
  SetupT revision = In(20s);
  revision.AccessRevision = kMaxStreamRevision + 1;
  EXPECT_TRUE(IsCode(provider.Prepare(ctx, revision), Code::kDenied));
  auto [ended, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_TRUE(IsCode(provider.Prepare(ended, In(20s)), Code::kNotReady));
}

TEST_F(ProviderTest, ACancelledCallerEndsTheReservationsLifeWhileTheWorkerWaits) {
  SetupT s = In(20s);
  auto r = Committed(s);
  worker->block_authenticated = true;
  auto [caller, cancel] = WithCancel(ctx);
  std::thread t([&] { EXPECT_TRUE(IsCode(r->Authenticated(caller, s), Code::kNLAFailed)); });
  ASSERT_TRUE(Eventually([&] { return worker->authenticated_calls.load() == 1; }));
  cancel();
  t.join();
  EXPECT_TRUE(IsCode(provider.TakeSocket(ctx, s, r), Code::kGenerationChanged));
}

// The recheck once NLA is done, while the service's targets are paused (a lease poll refused
// until a notice is shown): it waits for them, on the clock, up to the reservation's deadline; a
// fence, a retirement or a refusal with nothing paused is answered at once.
TEST_F(ProviderTest, TheRecheckAfterAuthenticationWaitsOnlyForPausedTargets) {
  enum class Then { kRenewed, kNothing, kFenced, kRevoked, kRefusedUnpaused };
  struct Case {
    const char* what;
    Then then;
    bool authenticated;
  };
  const std::vector<Case> cases = {
      {"paused, then renewed after a second", Then::kRenewed, true},
      {"paused and never renewed", Then::kNothing, false},
      {"paused, then fenced", Then::kFenced, false},
      {"paused, then the device revoked (its session retires the reservation)", Then::kRevoked, false},
      {"refused with nothing paused", Then::kRefusedUnpaused, false},
  };
  // One poll: waits until the recheck has armed its next 5 ms sleep, then lets it run.
  auto poll = [&] {
    if (!clock.WaitForTimerDueIn(kPausePoll, 2000ms)) return false;
    clock.Advance(kPausePoll);
    return true;
  };
  int n = 0;
  // A failed check ends only its own row.
  auto run = [&](const Case& c) {
    clock.Advance(60s);  // every earlier reservation's timers are spent
    authority->refuse_current = false;
    authority->paused = false;
    const SetupT s = In(3s, "p" + std::to_string(n++));
    const Time deadline = s.Deadline;
    auto r = Committed(s);
    ASSERT_NE(r, nullptr);
    // The refusal comes while NLA runs, as the broker's refused poll does.
    const bool paused = c.then != Then::kRefusedUnpaused;
    worker->on_authenticated = [&, paused] {
      authority->refuse_current = true;
      authority->paused = paused;
    };
    std::future<Status> answer = std::async(std::launch::async, [&] { return r->Authenticated(ctx, s); });
    // Whatever goes wrong below, the waiting recheck is let go before the future is destroyed.
    struct Release {
      std::shared_ptr<reservation> r;
      Context ctx;
      ~Release() { (void)r->Retire(ctx); }
    } release{r, ctx};
    auto ready = [&](std::chrono::milliseconds real) {
      return answer.wait_for(real) == std::future_status::ready;
    };
    // After a change the recheck may see at its current look: then within one more poll.
    auto settle = [&] {
      if (ready(50ms)) return true;
      if (clock.WaitForTimerDueIn(kPausePoll, 2000ms)) clock.Advance(kPausePoll);
      return ready(10s);
    };
    if (c.then == Then::kRefusedUnpaused) {
      ASSERT_TRUE(ready(10s));
      EXPECT_TRUE(IsCode(answer.get(), Code::kDenied));
      return;
    }
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(poll()) << "not waiting at poll " << i;  // one second of pause
    ASSERT_FALSE(ready(0ms)) << "answered while the targets were paused";
    const Time before = clock.Now();
    switch (c.then) {
      case Then::kRenewed:
        authority->refuse_current = false;
        authority->paused = false;
        ASSERT_TRUE(settle());
        break;
      case Then::kNothing:
        while (!ready(0ms)) {
          if (clock.Now() >= deadline) {
            ASSERT_TRUE(ready(10s)) << "still waiting past the deadline";
            break;
          }
          if (!clock.WaitForTimerDueIn(kPausePoll, 2000ms)) {
            ASSERT_TRUE(ready(10s));
          }
          clock.Advance(kPausePoll);
        }
        EXPECT_GE(clock.Now(), deadline) << "refused before the deadline";
        break;
      case Then::kFenced:
        authority->paused = false;
        ASSERT_TRUE(settle());
        break;
      case Then::kRevoked:
        ASSERT_TRUE(r->Retire(ctx).has_value());
        break;
      case Then::kRefusedUnpaused:
        break;
    }
    ASSERT_TRUE(ready(10s));
    if (c.then == Then::kFenced) {
      EXPECT_LE(clock.Now() - before, kPausePoll) << "the fence not answered at once";
    }
    if (c.then == Then::kRevoked) {
      EXPECT_EQ(clock.Now(), before) << "the retirement not answered at once";
    }
    Status got = answer.get();
    worker->on_authenticated = nullptr;
    authority->refuse_current = false;
    // Authenticated, the deadline no longer retires it (a step now is only late); refused, it is
    // retired.
    clock.Advance(5s);
    if (c.authenticated) {
      EXPECT_TRUE(got.has_value());
      EXPECT_TRUE(IsCode(provider.TakeSocket(ctx, s, r), Code::kExpired));
    } else {
      EXPECT_TRUE(IsCode(got, Code::kDenied));
      EXPECT_TRUE(IsCode(provider.TakeSocket(ctx, s, r), Code::kGenerationChanged));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

// Every step of a reservation waits out paused targets the same way: here the socket is taken
// once they are renewed, where a refusal would end the exchange before its ready record.
TEST_F(ProviderTest, TakingTheSocketWaitsForPausedTargets) {
  ASSERT_TRUE(OwnNamespace::ok) << "the test needs a network namespace of its own (root)";
  testing::Listener shadow(3391);
  ASSERT_TRUE(shadow.ok());
  worker->listener = &shadow;
  worker->socket_port = 3391;
  SetupT s = In(20s);
  auto r = Committed(s);
  ASSERT_NE(r, nullptr);
  authority->refuse_current = true;
  authority->paused = true;
  std::future<Result<durable::UniqueFd>> taken =
      std::async(std::launch::async, [&] { return provider.TakeSocket(ctx, s, r); });
  struct Release {
    std::shared_ptr<reservation> r;
    Context ctx;
    ~Release() { (void)r->Retire(ctx); }
  } release{r, ctx};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(clock.WaitForTimerDueIn(kPausePoll, 2000ms)) << "not waiting at poll " << i;
    clock.Advance(kPausePoll);
  }
  ASSERT_NE(taken.wait_for(0ms), std::future_status::ready);
  authority->refuse_current = false;
  authority->paused = false;
  if (taken.wait_for(50ms) != std::future_status::ready && clock.WaitForTimerDueIn(kPausePoll, 2000ms)) {
    clock.Advance(kPausePoll);
  }
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  Result<durable::UniqueFd> got = taken.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->valid());
}

// Before there is a reservation (the prelude's first steps), a refusal while the targets are
// only paused waits for their renewal too; once the provider is retired the wait ends at once.
TEST_F(ProviderTest, PreparingAndReservingWaitForPausedTargets) {
  enum class Then { kRenewed, kRetired };
  struct Case {
    const char* what;
    bool reserve;
    Then then;
  };
  const Case cases[] = {
      {"prepare, renewed", false, Then::kRenewed},
      {"reserve, renewed", true, Then::kRenewed},
      {"prepare, the provider retired", false, Then::kRetired},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.Advance(60s);
    const SetupT s = In(20s, "w" + std::to_string(n++));
    authority->refuse_current = true;
    authority->paused = true;
    std::future<Status> done = std::async(std::launch::async, [&]() -> Status {
      if (!c.reserve) {
        Result<SetupT> stamped = provider.Prepare(ctx, s);
        return stamped ? Ok() : Fail(stamped.error());
      }
      Result<std::shared_ptr<reservation>> r = provider.Reserve(ctx, s);
      if (!r) return Fail(r.error());
      return (*r)->Retire(ctx);
    });
    // Whatever ends the row, the call is let go before its future is waited for.
    struct LetGo {
      ProviderTest& t;
      ~LetGo() {
        t.authority->refuse_current = false;
        t.authority->paused = false;
        t.clock.Advance(kPausePoll);
      }
    } let_go{*this};
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(clock.WaitForTimerDueIn(kPausePoll, 2000ms)) << "not waiting at poll " << i;
      clock.Advance(kPausePoll);
    }
    ASSERT_NE(done.wait_for(0ms), std::future_status::ready);
    if (c.then == Then::kRetired) {
      ASSERT_TRUE(provider.Retire(ctx));
    } else {
      authority->refuse_current = false;
      authority->paused = false;
    }
    if (done.wait_for(50ms) != std::future_status::ready && clock.WaitForTimerDueIn(kPausePoll, 2000ms)) {
      clock.Advance(kPausePoll);
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    Status got = done.get();
    if (c.then == Then::kRenewed) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// The service's own authority in front of the provider: the targets' gate is valid, paused
// (held back until the lease's renewal, as while a new session's notice is shown) or fenced.
class GatedTargets final : public StreamAdmission {
 public:
  Result<StreamAdmissionTarget> StreamLocalAdmission(const Context&, bool, const Setup&) override {
    return StreamAdmissionTarget{};
  }
  Status WithStreamAuthority(const Context&, const Setup&, const Step& step) override { return step(); }
  bool TargetsPaused() override { return paused.load(); }
  void Pause() {
    valid = false;
    paused = true;
  }
  void Renew() {
    paused = false;
    valid = true;
  }
  void Fence() {
    paused = false;
    valid = false;
  }
  std::atomic<bool> valid{true};
  std::atomic<bool> paused{false};
};

// The offer's publication begun while the targets are paused waits for their renewal and then
// publishes, once, where the service authority's refusal would end the session's exchange.
// A fence refuses at once, and a writer that failed is not run again.
TEST(ServiceAuthorityPublication, TheOfferWaitsForPausedTargets) {
  enum class Then { kRenewed, kFenced, kWriterFailed };
  struct Case {
    const char* what;
    Then then;
  };
  const Case cases[] = {
      {"renewed", Then::kRenewed},
      {"fenced", Then::kFenced},
      {"the writer failed", Then::kWriterFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    Context ctx = Context::Background(clock);
    auto targets = std::make_shared<GatedTargets>();
    auto authority = std::make_shared<serviceAuthority>(
        targets, [targets] { return targets->valid.load(); },
        [](const Context&, const Step& step) { return step(); }, nullptr);
    auto made = newProvider(authority, std::make_shared<FakeWorker>(), std::make_shared<FakeCustody>(),
                            testing::TestPassword(), TestGeneration(), clock);
    ASSERT_TRUE(made.has_value());
    Provider provider = *made;
    const SetupT s = SetupFor(TestGeneration(), clock.Now() + 20s);
    auto r = provider.Reserve(ctx, s);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE((*r)->Offer(ctx).has_value());

    targets->Pause();
    // The writer runs under a valid gate that is also about to pause; its failure stands.
    if (c.then == Then::kWriterFailed) targets->valid = true;
    std::atomic<int> written{0};
    std::future<Status> published = std::async(std::launch::async, [&]() -> Status {
      return provider.Publish(ctx, s, *r, false, [&]() -> Status {
        written.fetch_add(1);
        if (c.then == Then::kWriterFailed) return Fail(Error::New("writer gone"));
        return Ok();
      });
    });
    // Whatever ends the row, the call is let go before its future is waited for.
    struct LetGo {
      GatedTargets& targets;
      FakeClock& clock;
      std::shared_ptr<reservation> r;
      Context ctx;
      ~LetGo() {
        targets.Fence();
        clock.Advance(kPausePoll);
        (void)r->Retire(ctx);
      }
    } let_go{*targets, clock, *r, ctx};
    if (c.then != Then::kWriterFailed) {
      for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(clock.WaitForTimerDueIn(kPausePoll, 2000ms)) << "not waiting at poll " << i;
        clock.Advance(kPausePoll);
      }
      ASSERT_NE(published.wait_for(0ms), std::future_status::ready) << "answered while the targets were paused";
      EXPECT_EQ(written.load(), 0);
      if (c.then == Then::kRenewed) {
        targets->Renew();
      } else {
        targets->Fence();
      }
      if (published.wait_for(50ms) != std::future_status::ready && clock.WaitForTimerDueIn(kPausePoll, 2000ms)) {
        clock.Advance(kPausePoll);
      }
    }
    ASSERT_EQ(published.wait_for(10s), std::future_status::ready);
    Status got = published.get();
    switch (c.then) {
      case Then::kRenewed:
        EXPECT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(written.load(), 1);
        break;
      case Then::kFenced:
        EXPECT_TRUE(IsCode(got, Code::kCustody));
        EXPECT_EQ(written.load(), 0);
        break;
      case Then::kWriterFailed:
        EXPECT_TRUE(IsCode(got, Code::kDenied));
        EXPECT_EQ(written.load(), 1);
        break;
    }
  }
}

TEST(ProviderRedaction, HandlesNeverShowTheirState) {
  FakeClock clock;
  auto made = newProvider(std::make_shared<FakeAuthority>(), std::make_shared<FakeWorker>(),
                          std::make_shared<FakeCustody>(), testing::TestPassword(), TestGeneration(), clock);
  ASSERT_TRUE(made.has_value());
  std::ostringstream os;
  os << *made;
  EXPECT_EQ(os.str(), "[Stream provider]");
  EXPECT_EQ(fmt::format("{}", *made), "[Stream provider]");
  EXPECT_TRUE(IsCode(made->MarshalJSON(), Code::kCustody));
  EXPECT_TRUE(IsCode(made->GobEncode(), Code::kCustody));
  Context ctx = Context::Background(clock);
  auto r = made->Reserve(ctx, SetupFor(TestGeneration(), clock.Now() + 10s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(fmt::format("{}", **r), "[Stream reservation]");
  std::ostringstream ros;
  ros << **r;
  EXPECT_EQ(ros.str(), "[Stream reservation]");
  EXPECT_TRUE(IsCode((*r)->MarshalJSON(), Code::kCustody));
}

TEST(ProviderConstruction, RefusesBadMaterial) {
  FakeClock clock;
  auto make = [&](Secret secret, Generation g) {
    return newProvider(std::make_shared<FakeAuthority>(), std::make_shared<FakeWorker>(),
                       std::make_shared<FakeCustody>(), std::move(secret), g, clock);
  };
  Generation upper = TestGeneration();
  upper.CertificateSHA256[5] = 'A';
  EXPECT_TRUE(IsCode(make(testing::TestPassword(), upper), Code::kCustody));
  Secret short_one(testing::TestPassword().View().first(51));
  EXPECT_TRUE(IsCode(make(std::move(short_one), TestGeneration()), Code::kCustody));
  Generation zero = TestGeneration();
  zero.WorkerID = {};
  EXPECT_TRUE(IsCode(make(testing::TestPassword(), zero), Code::kCustody));
  Generation far = TestGeneration();
  far.DesktopEpoch = kMaxStreamRevision + 1;
  EXPECT_TRUE(IsCode(make(testing::TestPassword(), far), Code::kCustody));
  EXPECT_TRUE(make(testing::TestPassword(), TestGeneration()).has_value());
}

TEST(StreamPassword, IsFiftyTwoBase32Characters) {
  auto a = newPassword();
  auto b = newPassword();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 52u);
  for (std::byte c : a->View()) {
    const char ch = static_cast<char>(c);
    EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7')) << ch;
  }
  EXPECT_FALSE(a->Equals(b->View()));
}

TEST(DrainStreamConnection, JoinsFailuresAndIsBoundedByThreeSeconds) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  auto ok = [](const Context&) { return Ok(); };
  EXPECT_TRUE(drainStreamConnection(ctx, ok, ok).has_value());
  auto first = Error::New("first failed");
  auto failed = drainStreamConnection(ctx, [&](const Context&) { return Fail(first); }, ok);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), first));
  // The caller's cancellation does not shorten the drain; the 3 s bound does.
  auto [caller, cancel] = WithCancel(ctx);
  cancel();
  std::atomic<bool> second_saw_live{false}, second_ran{false};
  auto stuck = std::make_shared<std::atomic<bool>>(false);
  std::thread advance([&] {
    ASSERT_TRUE(Eventually([&] { return second_ran.load(); }));
    ASSERT_TRUE(clock.WaitForTimers(2));  // the bound and the stuck step's sleep
    clock.Advance(2999ms);
    EXPECT_FALSE(stuck->load());
    clock.Advance(1ms);
  });
  auto timed = drainStreamConnection(
      caller,
      [stuck](const Context& c) {
        Status s = c.Sleep(std::chrono::hours(1));
        stuck->store(true);
        return s;
      },
      [&](const Context& c) {
        second_saw_live = !c.Done();
        second_ran = true;
        return Ok();
      });
  advance.join();
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(Is(timed.error(), DeadlineExceeded()));
  EXPECT_TRUE(second_saw_live.load());
}

TEST(RetirementError, NamesTheOperationAndKeepsTheCause) {
  retirementError e{"service-drain", ID16{}, streamcredentialv1::CodeError(Code::kNotReady)};
  Error err = e.AsError();
  EXPECT_EQ(err.Text(), "Stream retirement unconfirmed: service-drain");
  EXPECT_TRUE(Is(err, streamcredentialv1::CodeError(Code::kNotReady)));
  ASSERT_NE(AsRetirementError(err), nullptr);
  EXPECT_EQ(AsRetirementError(err)->operation, "service-drain");
}

}  // namespace
}  // namespace kiv::p2p::streamhost

namespace kiv::p2p::streamhost {
namespace {

// Reservations, their deadline and removal timers and the provider's retirement race on one
// lock; every flag is read under it. The clock moves a quarter of a second at a time, and only
// once every session still running has finished an attempt since the move before: within one
// attempt it moves at most twice. An attempt whose deadline lies a second ahead therefore always
// gets through every step, while one whose deadline is the next move races its own deadline
// timer, which may retire it between any two steps; that attempt may fail only as expired or
// retired. A clock left to run freely could pass every deadline before any commit.
TEST(ProviderConcurrency, ReservationsAgainstTimersAndRetirement) {
  constexpr int kSessions = 4;
  constexpr int kAttempts = 16;
  // Every attempt finds a place even before any entry is removed: a refusal comes from the clock.
  static_assert(kSessions * kAttempts <= static_cast<int>(kMaxReservations));
  constexpr Duration kStep = 250ms;
  FakeClock clock;
  Context ctx = Context::Background(clock);
  auto worker = std::make_shared<FakeWorker>();
  auto made = newProvider(std::make_shared<FakeAuthority>(), worker, std::make_shared<FakeCustody>(),
                          testing::TestPassword(), TestGeneration(), clock);
  ASSERT_TRUE(made.has_value());
  Provider provider = *made;
  // However the test ends, the provider is retired while the clock is still there: a deadline
  // timer's task may still be retiring a reservation, on that clock.
  struct RetiredAtExit {
    Provider& provider;
    Context& ctx;
    ~RetiredAtExit() { (void)provider.Retire(ctx); }
  } retired_at_exit{provider, ctx};
  std::array<std::atomic<int>, kSessions> finished{};  // attempts each session has finished
  // Joined on every way out of the test, before the clock goes.
  std::jthread ticker([&](const std::stop_token& stop) {
    std::array<int, kSessions> seen{};
    while (!stop.stop_requested()) {
      std::array<int, kSessions> now{};
      bool moved = true;
      for (int t = 0; t < kSessions; ++t) {
        now[t] = finished[t].load();
        if (now[t] < kAttempts && now[t] == seen[t]) moved = false;
      }
      if (moved) {
        seen = now;
        clock.Advance(kStep);
      }
      std::this_thread::yield();
    }
  });
  // A step of an attempt racing its deadline: through, or refused as expired or as retired.
  auto raced = [](const Status& s) {
    return s || IsCode(s, Code::kExpired) || IsCode(s, Code::kGenerationChanged);
  };
  auto status = [](const auto& result) -> Status {
    if (result) return Ok();
    return Fail(result.error());
  };
  // The committed attempts left to their deadline, and whether NLA succeeded on them.
  struct Kept {
    std::shared_ptr<reservation> r;
    SetupT setup;
    bool authenticated;
  };
  std::mutex kept_mu;
  std::vector<Kept> kept;
  std::vector<std::thread> sessions;
  for (int t = 0; t < kSessions; ++t) {
    sessions.emplace_back([&, t] {
      for (int i = 0; i < kAttempts; ++i) {
        // Two attempts in four race their deadline; in both kinds some are authenticated, some
        // retired by hand and some left to their deadline.
        const bool racing = i % 4 >= 2;
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto step = [&](const Status& got, const char* what) {
          if (racing) {
            EXPECT_TRUE(raced(got)) << name << " " << what << ": " << got.error().Text();
          } else {
            EXPECT_TRUE(got.has_value()) << name << " " << what << ": " << got.error().Text();
          }
          return got.has_value();
        };
        auto attempt = [&] {
          auto s = SetupFor(TestGeneration(), clock.Now() + (racing ? kStep : 4 * kStep), name);
          auto r = provider.Reserve(ctx, s);
          if (!step(status(r), "reserve")) return;
          const bool committed = step(status((*r)->Offer(ctx)), "offer") && step((*r)->Commit(ctx, s), "commit");
          if (committed && i % 3 == 0) step((*r)->Authenticated(ctx, s), "authentication");
          if (i % 2 == 0) {
            EXPECT_TRUE((*r)->Retire(ctx).has_value()) << name;
          } else if (!racing && committed) {
            std::lock_guard lock(kept_mu);
            kept.push_back({*r, s, i % 3 == 0});
          }
        };
        attempt();
        finished[t].fetch_add(1);
      }
    });
  }
  for (auto& s : sessions) s.join();
  // With every session done the clock runs freely. Past every deadline, those left
  // unauthenticated have been retired by their timers; the authenticated ones are only expired.
  ASSERT_EQ(kept.size(), static_cast<size_t>(kSessions * 4));
  Time last;
  for (const Kept& k : kept) last = std::max(last, k.setup.Deadline);
  ASSERT_TRUE(Eventually([&] { return clock.Now() > last; }));
  for (const Kept& k : kept) {
    if (k.authenticated) {
      EXPECT_TRUE(IsCode(k.r->Offer(ctx), Code::kExpired)) << k.setup.AttemptID;
    } else {
      EXPECT_TRUE(Eventually([&] { return IsCode(k.r->Offer(ctx), Code::kGenerationChanged); })) << k.setup.AttemptID;
    }
  }
  EXPECT_TRUE(provider.Retire(ctx).has_value());
  ticker.request_stop();
  ticker.join();
  for (const Kept& k : kept) EXPECT_TRUE(IsCode(k.r->Offer(ctx), Code::kGenerationChanged)) << k.setup.AttemptID;
  EXPECT_TRUE(IsCode(provider.Prepare(ctx, SetupFor(TestGeneration(), clock.Now() + std::chrono::seconds(5))),
                     Code::kGenerationChanged));
}

}  // namespace
}  // namespace kiv::p2p::streamhost

namespace kiv::p2p::streamhost {
namespace {

// Seeded random sequences of reservation steps, clock moves and worker failures. Whatever the
// order: every failure is one of the provider's codes; a step succeeds only when the steps it
// needs succeeded before it on a reservation not yet retired; and once every reservation was
// retired and its deadline has passed, no key stays taken and the 64 places are free again.
TEST(ProviderSequences, NoOrderLeavesAKeyTakenOrAStepOutOfTurn) {
  ASSERT_TRUE(OwnNamespace::ok) << "the test needs a network namespace of its own (root)";
  testing::Listener shadow(3391);
  ASSERT_TRUE(shadow.ok());
  constexpr Code kCodes[] = {Code::kDenied,  Code::kDeviceRevoked, Code::kNotReady, Code::kGenerationChanged,
                             Code::kExpired, Code::kProtocol,      Code::kCustody,  Code::kNLAFailed};
  auto is_code = [&](const Error& e) {
    return std::any_of(std::begin(kCodes), std::end(kCodes),
                       [&](Code c) { return Is(e, streamcredentialv1::CodeError(c)); });
  };
  // How often each step succeeded over all seeds: the sequences reach every state.
  std::map<std::string, int> succeeded;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    FakeClock clock;
    Context ctx = Context::Background(clock);
    auto worker = std::make_shared<FakeWorker>();
    worker->listener = &shadow;
    worker->socket_port = 3391;
    auto made = newProvider(std::make_shared<FakeAuthority>(), worker, std::make_shared<FakeCustody>(),
                            testing::TestPassword(), TestGeneration(), clock);
    ASSERT_TRUE(made.has_value());
    Provider provider = *made;

    struct Slot {
      std::shared_ptr<reservation> r;
      SetupT setup;
      bool offered = false, offerPublished = false, committed = false, socketTaken = false, readyPublished = false,
           authStarted = false, retired = false;
      std::vector<durable::UniqueFd> sockets;
    };
    constexpr int kSlots = 6;
    std::vector<Slot> slots(kSlots);
    int attempt = 0;
    auto check = [&](const Status& s, bool allowed, const char* what) {
      if (s) {
        EXPECT_TRUE(allowed) << what << " succeeded out of turn";
        ++succeeded[what];
      } else {
        EXPECT_TRUE(is_code(s.error())) << what << ": " << s.error().Text();
      }
      return s.has_value();
    };
    for (int step = 0; step < 200; ++step) {
      Slot& slot = slots[pick(kSlots)];
      const bool live = slot.r && !slot.retired;
      // Half the steps are the slot's next one in the session's order, so that the later steps
      // are reached; the others are any step at all.
      auto next = [&] {
        if (!live) return 0;
        if (!slot.offered) return 1;
        if (!slot.offerPublished) return 2;
        if (!slot.committed) return 3;
        if (!slot.socketTaken) return 4;
        if (!slot.readyPublished) return 5;
        if (!slot.authStarted) return 6;
        return 7;
      };
      switch (pick(2) == 0 ? next() : pick(10)) {
        case 0: {  // a new attempt for this slot, the old one left to its deadline or retired
          SetupT s = SetupFor(TestGeneration(), clock.Now() + std::chrono::seconds(1 + pick(29)),
                              "a" + std::to_string(attempt++));
          auto r = provider.Reserve(ctx, s);
          if (!r) {
            EXPECT_TRUE(is_code(r.error())) << r.error().Text();
            break;
          }
          if (slot.r && !slot.retired) (void)slot.r->Retire(ctx);
          slot = Slot{};
          slot.r = *r;
          slot.setup = s;
          break;
        }
        case 1:
          if (!slot.r) break;
          {
            auto offer = slot.r->Offer(ctx);
            if (offer) {
              EXPECT_TRUE(live && !slot.offered) << "offer out of turn";
              ++succeeded["offer"];
              slot.offered = true;
            } else {
              EXPECT_TRUE(is_code(offer.error())) << offer.error().Text();
            }
          }
          break;
        case 2:
          if (!slot.r) break;
          if (check(provider.Publish(ctx, slot.setup, slot.r, false, [] { return Ok(); }),
                    live && slot.offered && !slot.offerPublished, "offer publication")) {
            slot.offerPublished = true;
          }
          break;
        case 3:
          if (!slot.r) break;
          worker->fail_reserve = pick(4) == 0;
          if (check(slot.r->Commit(ctx, slot.setup), live && slot.offered && !slot.committed, "commit")) {
            slot.committed = true;
          } else if (live) {
            slot.retired = true;  // a failed commit retires its reservation
          }
          worker->fail_reserve = false;
          break;
        case 4:
          if (!slot.r) break;
          {
            auto sock = provider.TakeSocket(ctx, slot.setup, slot.r);
            if (sock) {
              EXPECT_TRUE(live && slot.committed && !slot.socketTaken) << "socket taken out of turn";
              ++succeeded["socket"];
              slot.socketTaken = true;
              slot.sockets.push_back(std::move(*sock));
              // The shadow server's end, so that its backlog never fills.
              durable::UniqueFd accepted(::accept(shadow.fd(), nullptr, nullptr));
              EXPECT_TRUE(accepted.valid());
            } else {
              EXPECT_TRUE(is_code(sock.error())) << sock.error().Text();
            }
          }
          break;
        case 5:
          if (!slot.r) break;
          if (check(provider.Publish(ctx, slot.setup, slot.r, true, [] { return Ok(); }),
                    live && slot.offered && slot.committed && slot.socketTaken && slot.offerPublished &&
                        !slot.readyPublished,
                    "ready publication")) {
            slot.readyPublished = true;
          }
          break;
        case 6:
          if (!slot.r) break;
          worker->fail_authenticated = pick(3) == 0;
          {
            const bool allowed = live && slot.committed && !slot.authStarted;
            const bool ok = check(slot.r->Authenticated(ctx, slot.setup), allowed, "authentication");
            if (allowed) slot.authStarted = true;
            if (!ok && live) slot.retired = true;  // a failed authentication retires it
          }
          worker->fail_authenticated = false;
          break;
        case 7:
          if (!slot.r) break;
          EXPECT_TRUE(slot.r->Retire(ctx).has_value());
          slot.retired = true;
          break;
        default:
          clock.Advance(std::chrono::milliseconds(pick(6000)));
          break;
      }
    }
    // Everything retired and every deadline passed: the removal timers free all keys.
    for (Slot& slot : slots) {
      if (slot.r) {
        EXPECT_TRUE(slot.r->Retire(ctx).has_value());
      }
    }
    clock.Advance(std::chrono::seconds(31));
    std::vector<std::shared_ptr<reservation>> fresh;
    EXPECT_TRUE(Eventually([&] {
      // A retirement its deadline started on a task may arm its removal after the move above.
      clock.Advance(std::chrono::milliseconds(1));
      while (fresh.size() < kMaxReservations) {
        auto r = provider.Reserve(ctx, SetupFor(TestGeneration(), clock.Now() + std::chrono::seconds(20),
                                                "a" + std::to_string(fresh.size())));
        if (!r) return false;
        fresh.push_back(*r);
      }
      return true;
    })) << fresh.size() << " of 64 places free";
    EXPECT_TRUE(IsCode(provider.Reserve(ctx, SetupFor(TestGeneration(), clock.Now() + std::chrono::seconds(20), "b")),
                       Code::kDenied));
    EXPECT_TRUE(provider.Retire(ctx).has_value());
  }
  for (const char* what : {"offer", "offer publication", "commit", "socket", "ready publication", "authentication"}) {
    EXPECT_GT(succeeded[what], 0) << what;
  }
}

}  // namespace
}  // namespace kiv::p2p::streamhost
