#include "p2p/streamhost/worker.h"

#include <atomic>
#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <map>
#include <random>
#include <algorithm>

#include <gtest/gtest.h>

#include "base/sync/signal.h"
#include "p2p/streamhost/worker_testing.h"

namespace kiv::p2p::streamhost {
namespace {

using namespace std::chrono_literals;
using SetupT = streamcredentialv1::Setup;
using testing::Eventually;

bool IsCode(const Status& s, Code c) { return !s && Is(s.error(), streamcredentialv1::CodeError(c)); }
template <class T>
bool IsCode(const Result<T>& r, Code c) { return !r && Is(r.error(), streamcredentialv1::CodeError(c)); }

class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override { ok = testing::EnterOwnNetworkNamespace(); }
  static inline bool ok = false;
};
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

ID16 Id(uint8_t b) {
  ID16 id;
  id.fill(std::byte{b});
  return id;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OwnNamespace::ok) << "the test needs a network namespace of its own (root)";
    fake = std::make_unique<testing::FakeStreamWorker>(testing::TestGeneration());
    ASSERT_TRUE(fake->listening());
    channel = fake->LinkChannel();
    lease.Epoch = Id(9);
    lease.Revision = 3;
    lease.Generation = 4;
    lease.Mode = 2;
    ServiceWorkerDeps deps;
    deps.manager = admission;
    deps.brokerLease = lease;
    deps.ingress = channel;
    deps.peer_instance = 77;
    deps.peer_pid = 4077;
    deps.generation = testing::TestGeneration();
    deps.current = [r = rec] { return r->current.load(); };
    deps.reap = [r = rec](const Context&, uint32_t pid, uint64_t instance) {
      r->reaped = instance;
      r->reaped_pid = pid;
      return Ok();
    };
    deps.inputDrained = [r = rec](const Context& step, const ID16& local) {
      std::function<Status(const Context&)> hold;
      {
        std::lock_guard lock(r->mu);
        r->drained.push_back(local);
        hold = r->hold_drain;
      }
      if (hold) return hold(step);
      return Ok();
    };
    deps.open_admission = [this, r = rec](const Context&) -> Result<std::unique_ptr<AdmissionClient>> {
      LeaseFrame hello = lease;
      hello.Mode = hello_mode;
      return std::unique_ptr<AdmissionClient>(new testing::FakeAdmissionClient(hello, &r->grants, &r->mu));
    };
    deps.report_failure = [r = rec](std::string_view check, const Error&) {
      std::lock_guard lock(r->mu);
      r->checks.emplace_back(check);
    };
    deps.clock = &clock;
    worker = std::make_shared<serviceWorker>(std::move(deps));
    worker->StartReports();
  }
  void TearDown() override {
    if (worker) {
      worker->close();
      (void)worker->done().Wait(Context::Background());
    }
    // A drain the worker started on its own may still hold it, and reads this test's clock: the
    // worker must be gone before the clock is.
    std::weak_ptr<serviceWorker> gone = worker;
    worker.reset();
    for (int i = 0; i < 10000 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gone.expired());
    fake.reset();
  }
  SetupT Setup(std::string attempt = "a") {
    return testing::SetupFor(testing::TestGeneration(), clock.Now() + 20s, std::move(attempt));
  }
  Status ReserveOne(const ID16& id, const SetupT& s, const Context& ctx) {
    ID32 ticket;
    ticket.fill(std::byte{static_cast<uint8_t>(0x80 + static_cast<uint8_t>(id[0]))});
    return worker->Reserve(ctx, s, id, ticket, 20s);
  }
  std::vector<std::string> Checks() {
    std::lock_guard lock(mu);
    return checks;
  }
  std::vector<ID16> Drained() {
    std::lock_guard lock(mu);
    return drained;
  }

  FakeClock clock;
  Context ctx = Context::Background(clock);
  std::unique_ptr<testing::FakeStreamWorker> fake;
  std::shared_ptr<testing::PairChannel> channel;
  std::shared_ptr<testing::FakeAdmission> admission = std::make_shared<testing::FakeAdmission>();
  LeaseFrame lease;
  uint32_t hello_mode = 2;
  std::shared_ptr<serviceWorker> worker;
  // What the worker's callbacks record; shared, since a drain the link starts on its own may
  // still run as a test ends.
  struct Recorded {
    std::mutex mu;
    std::vector<StreamGrantRequest> grants;
    std::vector<ID16> drained;
    std::vector<std::string> checks;
    uint64_t reaped = 0;
    uint32_t reaped_pid = 0;
    std::atomic<bool> current{true};  // the serving run's gate
    // When set, the broker's input drain runs it (under the drain's context) and returns its result.
    std::function<Status(const Context&)> hold_drain;
  };
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::mutex& mu = rec->mu;
  std::vector<StreamGrantRequest>& grants = rec->grants;
  std::vector<ID16>& drained = rec->drained;
  std::vector<std::string>& checks = rec->checks;
  uint64_t& reaped = rec->reaped;
};

TEST_F(WorkerTest, AConnectionRunsFromInstallToRetirement) {
  const ID16 id = Id(1);
  ASSERT_TRUE(ReserveOne(id, Setup(), ctx).has_value());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].Native, id);
    EXPECT_EQ(grants[0].Local, admission->local);
    EXPECT_NE(grants[0].Enrollment, (std::array<std::byte, 32>{}));
  }
  EXPECT_EQ(admission->calls.load(), 2);
  auto sock = worker->TakeSocket(ctx, id);
  ASSERT_TRUE(sock.has_value());
  EXPECT_TRUE(IsCode(worker->TakeSocket(ctx, id), Code::kNotReady));
  ASSERT_EQ(::write(sock->get(), "rdp!", 4), 4);
  EXPECT_EQ(fake->ReadAfterPreface(id, 4), "rdp!");
  fake->Report(IngressKind::kIngressAuthenticated, id);
  EXPECT_TRUE(worker->Authenticated(ctx, id).has_value());
  ASSERT_TRUE(worker->Drain(ctx, id).has_value());
  auto got = fake->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], IngressKind::kRetireIngress);
  // The broker retires the connection under the local id its grant named.
  ASSERT_EQ(Drained().size(), 1u);
  EXPECT_EQ(Drained()[0], admission->local);
  EXPECT_TRUE(worker->Drain(ctx, id).has_value());
  EXPECT_FALSE(worker->Drain(ctx, Id(2)).has_value());
  EXPECT_TRUE(Checks().empty());
  EXPECT_FALSE(worker->dead());
}

// While the run's targets are paused for a lease renewal (its gate not current meanwhile) a
// reservation waits on the clock, installing nothing, and goes on once they are renewed.
TEST_F(WorkerTest, AReservationWaitsWhileTheTargetsArePaused) {
  admission->paused = true;
  rec->current = false;
  std::future<Status> reserved = std::async(std::launch::async, [&] { return ReserveOne(Id(1), Setup(), ctx); });
  struct Release {
    testing::FakeAdmission& a;
    ~Release() { a.paused = false; }
  } release{*admission};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(clock.WaitForTimerDueIn(kPausePoll, 2000ms)) << "not waiting at poll " << i;
    clock.Advance(kPausePoll);
  }
  ASSERT_NE(reserved.wait_for(0ms), std::future_status::ready);
  EXPECT_TRUE(fake->Received().empty());
  rec->current = true;
  admission->paused = false;
  if (reserved.wait_for(50ms) != std::future_status::ready && clock.WaitForTimerDueIn(kPausePoll, 2000ms)) {
    clock.Advance(kPausePoll);
  }
  ASSERT_EQ(reserved.wait_for(10s), std::future_status::ready);
  Status got = reserved.get();
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
  EXPECT_TRUE(fake->Installed(Id(1)));
}

TEST_F(WorkerTest, NothingInstalledMeansNoRetireAndNoBrokerRetirement) {
  // Refused by the generation check before anything was sent.
  SetupT other = Setup();
  other.BootID = Id(0x33);
  EXPECT_TRUE(IsCode(ReserveOne(Id(1), other, ctx), Code::kGenerationChanged));
  ASSERT_TRUE(worker->Drain(ctx, Id(1)).has_value());
  EXPECT_TRUE(fake->Received().empty());
  EXPECT_TRUE(Drained().empty());
  // Installed, then refused by local admission before any grant was asked: the worker retires
  // it, the broker is not asked.
  admission->refuse = true;
  EXPECT_TRUE(IsCode(ReserveOne(Id(2), Setup("b"), ctx), Code::kDenied));
  ASSERT_TRUE(Eventually([&] { return fake->Installed(Id(2)); }));
  ASSERT_TRUE(worker->Drain(ctx, Id(2)).has_value());
  auto got = fake->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], IngressKind::kInstallIngress);
  EXPECT_EQ(got[1], IngressKind::kRetireIngress);
  EXPECT_TRUE(Drained().empty());
}

TEST_F(WorkerTest, AReservationWhoseDeadlinePassesBeforeReadyExpires) {
  fake->answer_ready = false;
  Status result;
  std::thread t([&] { result = ReserveOne(Id(1), Setup(), ctx); });
  // Once the preface is in, Reserve waits for the report (or finds its deadline passed).
  ASSERT_TRUE(Eventually([&] { return fake->admitted_count.load() == 1; }));
  clock.Advance(20s);
  t.join();
  EXPECT_TRUE(IsCode(result, Code::kExpired));
  ASSERT_TRUE(worker->Drain(ctx, Id(1)).has_value());
  EXPECT_EQ(fake->Received().back(), IngressKind::kRetireIngress);
  EXPECT_EQ(Drained().size(), 1u);
}

TEST_F(WorkerTest, AWorkerCloseWhileReserveWaitsForReadyEndsItAsExpired) {
  fake->answer_ready = false;
  Status result;
  std::thread t([&] { result = ReserveOne(Id(1), Setup(), ctx); });
  ASSERT_TRUE(Eventually([&] { return fake->admitted_count.load() == 1; }));
  fake->CloseConnection(Id(1));
  t.join();
  EXPECT_TRUE(IsCode(result, Code::kExpired));
  EXPECT_TRUE(IsCode(worker->TakeSocket(ctx, Id(1)), Code::kNotReady));
  // The worker's close is drained by the link on its own.
  ASSERT_TRUE(Eventually([&] { return Drained().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return worker->Drain(ctx, Id(1)).has_value(); }));
  EXPECT_FALSE(worker->dead());
}

TEST_F(WorkerTest, The65thConnectionAndADuplicateAreRefused) {
  SetupT other = Setup();
  other.BootID = Id(0x33);
  for (int i = 0; i < 64; ++i) {
    EXPECT_TRUE(IsCode(ReserveOne(Id(static_cast<uint8_t>(i + 1)), other, ctx), Code::kGenerationChanged));
  }
  EXPECT_TRUE(IsCode(ReserveOne(Id(100), Setup(), ctx), Code::kNotReady));
  EXPECT_TRUE(IsCode(ReserveOne(Id(1), Setup(), ctx), Code::kNotReady));
  ASSERT_TRUE(worker->Drain(ctx, Id(1)).has_value());
  EXPECT_TRUE(ReserveOne(Id(100), Setup(), ctx).has_value());
}

TEST_F(WorkerTest, ABrokerHelloOfAnotherModeIsAChangedGeneration) {
  hello_mode = 1;
  EXPECT_TRUE(IsCode(ReserveOne(Id(1), Setup(), ctx), Code::kGenerationChanged));
}

struct OrderCase {
  const char* what;
  std::function<void(testing::FakeStreamWorker&, const ID16& live)> act;
  const char* check;
};

// Every protocol fault of the worker ends the reader: it reports the kind's check, fences the
// ingress and closes the worker connection.
TEST_F(WorkerTest, ReportsOutOfOrderFenceAndClose) {
  const std::vector<OrderCase> cases = {
      {"authenticated before ready", [](auto& f, const ID16&) { f.Report(IngressKind::kIngressAuthenticated, Id(0x55)); },
       "stream-report-auth"},
      {"a second ready", [](auto& f, const ID16& live) { f.Report(IngressKind::kIngressReady, live); },
       "stream-report-ready"},
      {"a report after closed", [](auto& f, const ID16& live) {
         f.Report(IngressKind::kIngressClosed, live);
         f.Report(IngressKind::kIngressAuthenticated, live);
       }, "stream-report-auth"},
      {"an unknown connection", [](auto& f, const ID16&) { f.Report(IngressKind::kIngressClosed, Id(0x66)); },
       "stream-report-close"},
      {"an undecodable message", [](auto& f, const ID16&) { f.SendRaw("{\"v\":2}"); }, "stream-report-decode"},
      {"a kind the link does not accept", [](auto& f, const ID16& live) { f.Report(IngressKind::kRetireIngress, live); },
       "stream-report-decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    {
      std::lock_guard lock(mu);
      checks.clear();
      grants.clear();
    }
    SetUp();
    const ID16 live = Id(1);
    ASSERT_TRUE(ReserveOne(live, Setup(), ctx).has_value());
    c.act(*fake, live);
    ASSERT_TRUE(worker->done().Wait(Context::Background()).has_value());
    EXPECT_TRUE(worker->dead());
    EXPECT_TRUE(channel->fenced.load());
    auto got = Checks();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.check);
    EXPECT_TRUE(IsCode(worker->TakeSocket(ctx, live), Code::kNotReady));
  }
}

TEST_F(WorkerTest, AWorkerInitiatedCloseIsDrainedByTheLink) {
  const ID16 id = Id(1);
  ASSERT_TRUE(ReserveOne(id, Setup(), ctx).has_value());
  fake->CloseConnection(id);
  ASSERT_TRUE(Eventually([&] { return Drained().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return worker->Drain(ctx, id).has_value(); }));
  // The worker already said the connection closed, so the link's retirement awaits no answer: the
  // message may still be on its way to the worker when the drain is over.
  EXPECT_TRUE(Eventually([&] {
    std::vector<IngressKind> got = fake->Received();
    return !got.empty() && got.back() == IngressKind::kRetireIngress;
  }));
  EXPECT_FALSE(worker->dead());
  EXPECT_TRUE(Checks().empty());
}

// The drain the link starts on its own for a close the worker reported belongs to the link:
// KillAndWait returns only once it has ended, so nothing of it outlives the link's owner.
TEST_F(WorkerTest, KillAndWaitJoinsTheLinksOwnDrain) {
  auto entered = std::make_shared<sync::Signal>();
  auto release = std::make_shared<sync::Signal>();
  auto left = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu);
    rec->hold_drain = [entered, release, left](const Context&) -> Status {
      entered->Fire();
      Status waited = release->Wait(Context::Background());
      left->store(true);
      return waited;
    };
  }
  const ID16 id = Id(1);
  ASSERT_TRUE(ReserveOne(id, Setup(), ctx).has_value());
  fake->CloseConnection(id);
  ASSERT_TRUE(entered->Wait(ctx).has_value());
  // The drain is let go once KillAndWait has ended the report reader, on its way to the end.
  std::thread releaser([this, release] {
    (void)worker->done().Wait(Context::Background());
    release->Fire();
  });
  Status killed = worker->KillAndWait(ctx);
  const bool drain_over = left->load();
  release->Fire();
  releaser.join();
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(drain_over) << "KillAndWait returned while the link's own drain still ran";
  EXPECT_EQ(Drained().size(), 1u);
}

TEST_F(WorkerTest, QuiesceIsAnsweredWithTheSameId) {
  EXPECT_TRUE(worker->Quiesce(ctx, Id(0x71)).has_value());
  EXPECT_EQ(fake->Received().back(), IngressKind::kQuiesceIngress);
  // An answer nobody asked for ends the reader without a report.
  fake->Report(IngressKind::kIngressQuiescent, Id(0x72));
  ASSERT_TRUE(worker->done().Wait(Context::Background()).has_value());
  EXPECT_TRUE(Checks().empty());
  EXPECT_FALSE(channel->fenced.load());
}

// A request that stopped waiting (its caller's 3 s ran out) still gets its answer later: that late
// answer was asked for, so the reader drops it and serves on, and the next request is answered.
TEST_F(WorkerTest, ALateAnswerToAQuiesceThatStoppedWaitingKeepsTheReader) {
  fake->answer_quiesce = false;
  auto [quiesce_ctx, stop_waiting] = WithCancel(ctx);
  Status first;
  std::thread asker([&, qctx = quiesce_ctx] { first = worker->Quiesce(qctx, Id(0x71)); });
  for (int i = 0; i < 10'000; ++i) {
    auto got = fake->Received();
    if (!got.empty() && got.back() == IngressKind::kQuiesceIngress) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop_waiting();
  asker.join();
  EXPECT_FALSE(first.has_value());
  fake->Report(IngressKind::kIngressQuiescent, Id(0x71));
  fake->answer_quiesce = true;
  EXPECT_TRUE(worker->Quiesce(ctx, Id(0x73)).has_value());
  EXPECT_FALSE(worker->done().Fired());
  EXPECT_TRUE(Checks().empty());
}

TEST_F(WorkerTest, KillAndWaitReapsTheProcessAndWaitsForTheReader) {
  ASSERT_TRUE(worker->KillAndWait(ctx).has_value());
  EXPECT_EQ(reaped, 77u);
  EXPECT_EQ(rec->reaped_pid, 4077u);
  EXPECT_TRUE(worker->done().Fired());
  EXPECT_TRUE(worker->dead());
  EXPECT_TRUE(IsCode(ReserveOne(Id(1), Setup(), ctx), Code::kNotReady));
  EXPECT_TRUE(IsCode(worker->CheckGeneration(ctx, testing::TestGeneration()), Code::kGenerationChanged));
}

// Callers' reservations, sockets and drains race the report reader; KillAndWait then ends all.
TEST_F(WorkerTest, ConnectionsAgainstTheReportReaderAndKill) {
  std::vector<std::thread> callers;
  std::atomic<int> served{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        const ID16 id = Id(static_cast<uint8_t>(1 + t * 4 + i));
        if (!ReserveOne(id, Setup("t" + std::to_string(t) + "-" + std::to_string(i)), ctx)) continue;
        auto sock = worker->TakeSocket(ctx, id);
        if (sock) served.fetch_add(1);
        if (i % 2 == 0) fake->CloseConnection(id);
        (void)worker->Drain(ctx, id);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_GT(served.load(), 0);
  ASSERT_TRUE(worker->KillAndWait(ctx).has_value());
  EXPECT_TRUE(worker->done().Fired());
  EXPECT_TRUE(Checks().empty());
}

TEST_F(WorkerTest, AFailedWriteClosesTheWorker) {
  channel->fail_writes = true;
  EXPECT_TRUE(IsCode(ReserveOne(Id(1), Setup(), ctx), Code::kNotReady));
  EXPECT_TRUE(worker->dead());
}

// An authority that, once armed, runs a hook right after the next step it let through, with no
// lock of the provider held: the moment between a reservation step and the worker call after it.
class SteppingAuthority final : public Authority, public PublicationAuthority {
 public:
  Status WithCurrent(const Context&, const Setup&, const Step& step) override {
    Status s = step();
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::move(after_next_);
      after_next_ = nullptr;
    }
    if (s && hook) hook();
    return s;
  }
  Status WithPublication(const Context&, const Setup&, const Step& step) override { return step(); }
  void AfterNextStep(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    after_next_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::function<void()> after_next_;
};

TEST_F(WorkerTest, ARetirementDuringCommitEndsOnlyItsOwnConnection) {
  // A reservation retired (by its deadline timer or its owner) after Commit has drawn the
  // connection id but before the worker has been asked to reserve it: the retirement must not
  // take the generation with it, and the worker must not keep the connection's slot.
  auto authority = std::make_shared<SteppingAuthority>();
  auto provider =
      newProvider(authority, worker, std::make_shared<testing::FakeCustody>(), testing::TestPassword(),
                  testing::TestGeneration(), clock);
  ASSERT_TRUE(provider.has_value());
  const SetupT first_setup = Setup("first");
  auto first = provider->Reserve(ctx, first_setup);
  ASSERT_TRUE(first.has_value());
  auto offer = (*first)->Offer(ctx);
  ASSERT_TRUE(offer.has_value());
  offer->Close();
  std::shared_ptr<reservation> racing = *first;
  Status retired_meanwhile = Fail(Error::New("not run"));
  authority->AfterNextStep([&] { retired_meanwhile = racing->Retire(Context::Background(clock)); });
  EXPECT_FALSE((*first)->Commit(ctx, first_setup).has_value());
  EXPECT_TRUE(retired_meanwhile.has_value());
  EXPECT_EQ(reaped, 0u) << "the worker process was killed";
  EXPECT_FALSE(worker->dead());

  // The generation still serves: a further connection runs through the same provider.
  const SetupT second_setup = Setup("second");
  auto second = provider->Reserve(ctx, second_setup);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  auto second_offer = (*second)->Offer(ctx);
  ASSERT_TRUE(second_offer.has_value());
  second_offer->Close();
  ASSERT_TRUE((*second)->Commit(ctx, second_setup).has_value());
  EXPECT_TRUE((*second)->Retire(Context::Background(clock)).has_value());
  EXPECT_EQ(reaped, 0u);
  EXPECT_TRUE(Checks().empty());
}

TEST_F(WorkerTest, RandomSessionsLeaveEveryInstalledConnectionRetiredAndTheGenerationServing) {
  // Seeded sequences of session steps over several reservations of one provider on this worker
  // connection, in and out of turn, with the worker ending connections and time passing. Every
  // connection the worker was given is retired there exactly once, no step succeeds out of turn,
  // nothing is reported as a worker fault, and the generation still serves a full connection.
  auto provider = newProvider(std::make_shared<testing::FakeAuthority>(), worker,
                              std::make_shared<testing::FakeCustody>(), testing::TestPassword(),
                              testing::TestGeneration(), clock);
  ASSERT_TRUE(provider.has_value());
  auto count = [&](IngressKind kind) {
    auto got = fake->Received();
    return std::count(got.begin(), got.end(), kind);
  };
  std::map<std::string, int> succeeded;
  int attempt = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    struct Slot {
      std::shared_ptr<reservation> r;
      SetupT setup;
      ID16 connection{};
      bool offered = false, offerPublished = false, committed = false, socketTaken = false, readyPublished = false,
           authenticated = false, closedByWorker = false, retired = false;
      durable::UniqueFd socket;
    };
    std::vector<Slot> slots(4);
    auto ok = [&](bool done, bool allowed, const char* what) {
      if (done) {
        EXPECT_TRUE(allowed) << what << " succeeded out of turn";
        ++succeeded[what];
      }
      return done;
    };
    for (int step = 0; step < 60; ++step) {
      Slot& slot = slots[pick(4)];
      const bool live = slot.r && !slot.retired;
      auto next = [&] {
        if (!live) return 0;
        if (!slot.offered) return 1;
        if (!slot.offerPublished) return 2;
        if (!slot.committed) return 3;
        if (!slot.socketTaken) return 4;
        if (!slot.readyPublished) return 5;
        if (!slot.authenticated) return 6;
        return 7;
      };
      const int op = pick(2) == 0 ? next() : pick(10);
      switch (op) {
        case 0: {
          if (live) break;
          SetupT setup = Setup("s" + std::to_string(attempt++));
          setup.Deadline = clock.Now() + std::chrono::seconds(2 + pick(10));
          auto r = provider->Reserve(ctx, setup);
          if (!ok(r.has_value(), true, "reserve")) break;
          slot = Slot{};
          slot.r = *r;
          slot.setup = setup;
          break;
        }
        case 1: {
          if (!slot.r) break;
          auto offer = slot.r->Offer(ctx);
          if (ok(offer.has_value(), live && !slot.offered, "offer")) {
            offer->Close();
            slot.offered = true;
          }
          break;
        }
        case 2:
          if (!slot.r) break;
          if (ok(provider->Publish(ctx, slot.setup, slot.r, false, [] { return Ok(); }).has_value(),
                 live && slot.offered && !slot.offerPublished, "offer publication")) {
            slot.offerPublished = true;
          }
          break;
        case 3: {
          if (!slot.r) break;
          const size_t before = grants.size();
          Status committed = slot.r->Commit(ctx, slot.setup);
          if (ok(committed.has_value(), live && slot.offered && !slot.committed, "commit")) {
            slot.committed = true;
            std::lock_guard lock(mu);
            if (grants.size() == before + 1) slot.connection = grants.back().Native;
          } else if (live) {
            slot.retired = true;
          }
          break;
        }
        case 4: {
          if (!slot.r) break;
          auto socket = provider->TakeSocket(ctx, slot.setup, slot.r);
          // The worker's own close reaches the link through its report reader: a socket taken just
          // before that is in turn.
          if (ok(socket.has_value(), live && slot.committed && !slot.socketTaken, "socket")) {
            slot.socketTaken = true;
            slot.socket = std::move(*socket);
          }
          break;
        }
        case 5:
          if (!slot.r) break;
          if (ok(provider->Publish(ctx, slot.setup, slot.r, true, [] { return Ok(); }).has_value(),
                 live && slot.socketTaken && slot.offerPublished && !slot.readyPublished, "ready publication")) {
            slot.readyPublished = true;
          }
          break;
        case 6: {
          if (!slot.r) break;
          // A committed connection waits for the worker's report: it is sent once, and only for
          // a connection the worker still has.
          const bool waits = live && slot.committed && !slot.authenticated;
          if (waits && slot.closedByWorker) break;
          if (waits) fake->Report(IngressKind::kIngressAuthenticated, slot.connection);
          const bool done = slot.r->Authenticated(ctx, slot.setup).has_value();
          if (live) {
            if (ok(done, waits, "authenticated")) {
              slot.authenticated = true;
            } else {
              slot.retired = true;  // a failed Authenticated retires its reservation
            }
          } else {
            EXPECT_FALSE(done) << "authenticated out of turn";
          }
          break;
        }
        case 7:
          if (!slot.r) break;
          EXPECT_TRUE(slot.r->Retire(Context::Background(clock)).has_value());
          slot.retired = true;
          slot.socket.Reset();
          break;
        case 8:
          if (!live || !slot.committed || slot.closedByWorker) break;
          fake->CloseConnection(slot.connection);
          slot.closedByWorker = true;
          break;
        default: {
          // Time moves by less than a drain's bound at a time, and the tasks it starts (a
          // deadline's retirement, a drain) get a moment to run before it moves again, so that
          // the fake time does not outrun a drain in progress.
          clock.Advance(std::chrono::milliseconds(pick(2500)));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          // A reservation past its deadline unauthenticated is retired by its timer.
          for (Slot& other : slots) {
            if (other.r && !other.authenticated && !(other.setup.Deadline > clock.Now())) other.retired = true;
          }
          break;
        }
      }
    }
    for (Slot& slot : slots) {
      if (slot.r) {
        EXPECT_TRUE(slot.r->Retire(Context::Background(clock)).has_value());
      }
    }
    // Every retirement has returned, so no drain is in progress: the deadlines can all pass.
    clock.Advance(std::chrono::seconds(40));
    EXPECT_TRUE(Eventually([&] { return count(IngressKind::kRetireIngress) == count(IngressKind::kInstallIngress); }))
        << count(IngressKind::kInstallIngress) << " installed, " << count(IngressKind::kRetireIngress) << " retired";
    EXPECT_EQ(reaped, 0u) << "the worker process was killed";
    ASSERT_FALSE(worker->dead());
  }
  for (const char* what : {"reserve", "offer", "offer publication", "commit", "socket", "ready publication",
                           "authenticated"}) {
    EXPECT_GT(succeeded[what], 0) << what << " never reached";
  }
  EXPECT_TRUE(Checks().empty());

  // The generation still serves a whole connection.
  const SetupT setup = Setup("last");
  auto r = provider->Reserve(ctx, setup);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto offer = (*r)->Offer(ctx);
  ASSERT_TRUE(offer.has_value());
  offer->Close();
  ASSERT_TRUE(provider->Publish(ctx, setup, *r, false, [] { return Ok(); }).has_value());
  ASSERT_TRUE((*r)->Commit(ctx, setup).has_value());
  auto socket = provider->TakeSocket(ctx, setup, *r);
  ASSERT_TRUE(socket.has_value());
  ASSERT_TRUE(provider->Publish(ctx, setup, *r, true, [] { return Ok(); }).has_value());
  {
    std::lock_guard lock(mu);
    fake->Report(IngressKind::kIngressAuthenticated, grants.back().Native);
  }
  EXPECT_TRUE((*r)->Authenticated(ctx, setup).has_value());
  EXPECT_TRUE((*r)->Retire(Context::Background(clock)).has_value());
}

}  // namespace
}  // namespace kiv::p2p::streamhost
