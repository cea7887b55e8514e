#include "host/linkruntime/streamsetup.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "host/machineservice/admission.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/refusal.h"
#include "host/linkruntime/localadmission.h"
#include "p2p/ruri/accessdevice_testing.h"

namespace kiv::host::linkruntime {
namespace {
namespace hm = host::machineservice;
using namespace std::chrono_literals;

TEST(RetirementWords, WorkerAndConnectionLayouts) {
  EXPECT_EQ(WorkerRetirement(4242, 0x1122334455667788ULL), (RetirementWords{0, 4242, 0x1122334455667788ULL}));
  p2p::streamhost::ID16 id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = std::byte(i + 1);
  EXPECT_EQ(ConnectionRetirement(id), (RetirementWords{0x0807060504030201ULL, 0x100F0E0D0C0B0A09ULL, 0}));
}

// One scripted broker on the Admission pipe: its hello, then for each request the frame state of
// the reply (refused or not) the script gives, until the client leaves.
struct Answer {
  hm::Frame state;
  bool refused = false;
};

class RetireTest : public hm::pipetest::BrokerPipeTest {
 protected:
  void SetUp() override {
    BrokerPipeTest::SetUp();
    lease = hm::pipetest::HelloFrame();
    lease.Mode = hm::kModeStream;
  }
  void TearDown() override {
    if (server) server->Close();
    if (broker.joinable()) broker.join();
    BrokerPipeTest::TearDown();
  }
  void StartBroker(hm::Frame hello, std::function<Answer(size_t n)> script) {
    server = Server(kAdmissionPipeName);
    ASSERT_TRUE(server);
    broker = std::thread([this, hello, script] {
      if (!server->Accept()) return;
      if (!server->WriteFrame(hello, 2s)) return;
      uint8_t challenge = 0xC2;
      for (size_t n = 0;; ++n) {
        Result<hm::Frame> req = server->ReadFrame(5s);
        if (!req) break;
        {
          std::lock_guard lock(mu);
          requests.push_back(*req);
          at.push_back(SystemClock().Monotonic());
        }
        Answer a = script(n);
        hm::Frame reply = hm::pipetest::ReplyTo(*req, a.state, challenge++);
        if (a.refused) reply.Flags |= hm::kFlagRefused;
        if (!server->WriteFrame(reply, 2s)) break;
      }
      server->Disconnect();
    });
  }
  std::unique_ptr<hm::Client> Client() {
    auto c = NewRuntimeClientContext(Context::Background(), env_, kAdmissionPipeName, hm::pipetest::SelfAuth());
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? std::move(*c) : nullptr;
  }
  hm::Frame Transition(uint64_t generation_step = 1) {
    hm::Frame f = lease;
    f.Generation += generation_step;
    f.Value = kStreamTransitionValue;
    return f;
  }
  size_t Sent() {
    std::lock_guard lock(mu);
    return requests.size();
  }

  FakeClock clock;
  hm::Frame lease;
  std::unique_ptr<hm::ServerPipe> server;
  std::thread broker;
  std::mutex mu;
  std::vector<hm::Frame> requests;
  std::vector<MonoTime> at;
};

TEST_F(RetireTest, RefusedAtOnceWhenTheFrameLeftTheLease) {
  struct Case {
    const char* name;
    std::function<void(hm::Frame&)> change;
  };
  const Case cases[] = {
      {"other epoch", [](hm::Frame& f) { f.Epoch[0] ^= 1; }},
      {"other revision", [](hm::Frame& f) { f.Revision += 1; }},
      {"transition under another epoch",
       [](hm::Frame& f) {
         f.Epoch[3] ^= 1;
         f.Generation += 1;
         f.Value = kStreamTransitionValue;
       }},
      {"generation one on without phase 10", [](hm::Frame& f) { f.Generation += 1; }},
      {"generation two on in phase 10",
       [](hm::Frame& f) {
         f.Generation += 2;
         f.Value = kStreamTransitionValue;
       }},
      {"an older generation", [](hm::Frame& f) { f.Generation -= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hm::Frame hello = lease;
    c.change(hello);
    StartBroker(hello, [hello](size_t) { return Answer{hello, false}; });
    auto client = Client();
    ASSERT_TRUE(client);
    Status s = retireStreamActor(Context::Background(clock), *client, hm::kOpStreamWorkerRetirement,
                                 WorkerRetirement(7, 9), lease);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), hm::ErrAuthorityRefused()));
    client->Close();
    broker.join();
    EXPECT_EQ(Sent(), 0u);
    server.reset();
  }
}

// Each retirement goes out once under the lease with its words, in the form the broker's
// admission of Admission.v1 accepts from the link runtime.
TEST_F(RetireTest, SentOnceUnderTheLeaseWithItsWords) {
  p2p::streamhost::ID16 id{};
  id[0] = std::byte{0xAB};
  id[15] = std::byte{0xCD};
  struct Case {
    const char* what;
    hm::Operation op;
    RetirementWords words;
    uint64_t sequence, value, window;
  };
  const Case cases[] = {
      {"a connection", hm::kOpStreamConnectionRetirement, ConnectionRetirement(id), 0xAB, 0xCD00000000000000ULL, 0},
      {"a worker", hm::kOpStreamWorkerRetirement, WorkerRetirement(4321, 987654), 0, 4321, 987654},
  };
  hm::AdmissionPeer runtime;
  runtime.roles.Set(hm::Role::Runtime, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    requests.clear();
    StartBroker(lease, [this](size_t) { return Answer{lease, false}; });
    auto client = Client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(retireStreamActor(Context::Background(clock), *client, c.op, c.words, lease));
    client->Close();
    broker.join();
    server.reset();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Operation, c.op);
    EXPECT_EQ(requests[0].Mode, 0u);
    EXPECT_EQ(requests[0].Flags, 0u);
    EXPECT_EQ(requests[0].Sequence, c.sequence);
    EXPECT_EQ(requests[0].Value, c.value);
    EXPECT_EQ(requests[0].Window, c.window);
    Status admitted = hm::Authorize(static_cast<int>(hm::Endpoint::Admission), requests[0], lease, runtime, {});
    EXPECT_TRUE(admitted) << admitted.error().Text();
  }
}

TEST_F(RetireTest, AFailureOtherThanARefusalIsReturned) {
  // The broker answers with a reply bound to nothing: the client closes the pipe.
  server = Server(kAdmissionPipeName);
  ASSERT_TRUE(server);
  broker = std::thread([this] {
    if (!server->Accept()) return;
    if (!server->WriteFrame(lease, 2s)) return;
    if (server->ReadFrame(5s)) server->Disconnect();
  });
  auto client = Client();
  ASSERT_TRUE(client);
  Status s = retireStreamActor(Context::Background(clock), *client, hm::kOpStreamWorkerRetirement,
                               WorkerRetirement(7, 9), lease);
  ASSERT_FALSE(s);
  EXPECT_FALSE(Is(s.error(), hm::ErrAuthorityRefused())) << s.error().Text();
}

// The waits below run on the real clock: the pipe's own I/O limits are timers on the context's
// clock, which a fake one would fire while an exchange is under way.
TEST_F(RetireTest, AcrossTheStreamTransitionRetriedEvery25msUntilAccepted) {
  // The hello already shows the transition; two refusals, then the broker accepts.
  const hm::Frame moving = Transition();
  StartBroker(moving, [moving](size_t n) { return Answer{moving, n < 2}; });
  auto client = Client();
  ASSERT_TRUE(client);
  Status s = retireStreamActor(Context::Background(), *client, hm::kOpStreamWorkerRetirement,
                               WorkerRetirement(7, 9), lease);
  EXPECT_TRUE(s) << s.error().Text();
  client->Close();
  broker.join();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], kRetirementRetry);
  EXPECT_GE(at[2] - at[1], kRetirementRetry);
  for (const hm::Frame& r : requests) {
    EXPECT_EQ(r.Operation, hm::kOpStreamWorkerRetirement);
    EXPECT_EQ(r.Value, 7u);
    EXPECT_EQ(r.Window, 9u);
  }
}

TEST_F(RetireTest, OnTheFakeClockTheRetryWaitsExactly25ms) {
  const hm::Frame moving = Transition();
  StartBroker(moving, [moving](size_t n) { return Answer{moving, n < 2}; });
  auto client = Client();
  ASSERT_TRUE(client);
  // Waits (real time, bounded) for n requests and the retry's sleep, still pending 20 ms later.
  auto sleeping_after = [this](size_t n) {
    for (int i = 0; i < 5000 && Sent() < n; ++i) std::this_thread::sleep_for(1ms);
    int steady = 0;
    for (int i = 0; i < 5000 && steady < 20; ++i) {
      steady = clock.PendingTimers() == 1 ? steady + 1 : 0;
      std::this_thread::sleep_for(1ms);
    }
    return Sent() == n && steady == 20;
  };
  std::promise<Status> done;
  std::future<Status> result = done.get_future();
  std::thread retire([&] {
    done.set_value(retireStreamActor(Context::Background(clock), *client, hm::kOpStreamWorkerRetirement,
                                     WorkerRetirement(7, 9), lease));
  });
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(sleeping_after(n)) << n;
    clock.Advance(24ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Sent(), n) << "retried before 25 ms";
    clock.Advance(1ms);
  }
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  retire.join();
  Status s = result.get();
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Sent(), 3u);
  client->Close();
}

TEST_F(RetireTest, ARefusalThatRevealsTheTransitionWaitsForIt) {
  // The hello names the lease; the first reply refuses and shows the next generation in phase 10.
  const hm::Frame moving = Transition();
  StartBroker(lease, [moving](size_t n) { return Answer{moving, n < 1}; });
  auto client = Client();
  ASSERT_TRUE(client);
  Status s = retireStreamActor(Context::Background(), *client, hm::kOpStreamWorkerRetirement,
                               WorkerRetirement(7, 9), lease);
  EXPECT_TRUE(s) << s.error().Text();
  client->Close();
  broker.join();
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(RetireTest, TheWaitEndsRefusedWhenTheFrameMovesAgain) {
  const hm::Frame moving = Transition();
  hm::Frame settled = moving;
  settled.Value = 0;
  StartBroker(moving, [moving, settled](size_t n) { return Answer{n < 1 ? moving : settled, true}; });
  auto client = Client();
  ASSERT_TRUE(client);
  Status s = awaitStreamRetirement(Context::Background(), *client, hm::kOpStreamWorkerRetirement,
                                   WorkerRetirement(7, 9));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), hm::ErrAuthorityRefused()));
  client->Close();
  broker.join();
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(RetireTest, TheWaitEndsWithTheContext) {
  const hm::Frame moving = Transition();
  StartBroker(moving, [moving](size_t) { return Answer{moving, true}; });
  auto client = Client();
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  Status s = awaitStreamRetirement(ctx, *client, hm::kOpStreamWorkerRetirement, WorkerRetirement(7, 9));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), DeadlineExceeded())) << s.error().Text();
  client->Close();
  broker.join();
  // Sent at most at 0, 25, 50 and 75 ms; the pause after the last reaches the deadline.
  EXPECT_GE(requests.size(), 1u);
  EXPECT_LE(requests.size(), 4u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], kRetirementRetry);
}

TEST(StreamStartupObserver, EveryStageToTheEventsAndSignalingRetryToProgress) {
  std::vector<std::string> lines;
  auto events = std::make_shared<serviceRuriEvents>([&](std::string_view l) { lines.emplace_back(l); });
  struct Report {
    host::authority::Phase phase;
    host::authority::Awaited awaited;
    std::optional<Error> err;
  };
  std::vector<Report> reports;
  StartupObserver observe =
      StreamStartupObserver(events, [&](host::authority::Phase p, host::authority::Awaited a,
                                        const std::optional<Error>& e) { reports.push_back({p, a, e}); });
  observe("ingress-open", std::nullopt);
  observe("signaling-retry", hm::ErrAuthorityRefused());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("stage=ingress-open code=none"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("stage=signaling-retry code=denied"), std::string::npos) << lines[1];
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].phase, host::authority::Phase::kRegistering);
  EXPECT_EQ(reports[0].awaited, host::authority::Awaited::kSignalRegistration);
  ASSERT_TRUE(reports[0].err);
  EXPECT_TRUE(Is(*reports[0].err, hm::ErrAuthorityRefused()));
}

// Serving access devices that are a manager (or none).
class FakeDevices final : public p2p::ruri::ServingAccessDevices {
 public:
  explicit FakeDevices(p2p::ruri::AccessDeviceManager* m) : m_(m) {}
  Status attach() override { return Ok(); }
  void detach() override {}
  void repairRevocations(const Context&) override {}
  Status sessionAuthority(const p2p::ruri::hSession&) override { return Ok(); }
  p2p::ruri::SessionReservation reserveSession(const std::string&) override { return {}; }
  bool bindSession(const std::shared_ptr<p2p::ruri::hSession>&) override { return false; }
  p2p::ruri::AccessDeviceManager* manager() override { return m_; }

 private:
  p2p::ruri::AccessDeviceManager* m_;
};

struct SetupFixture : ::testing::Test, p2p::ruri::testing::ManagerFixture {
  std::vector<std::string> seen;
  StartupObserver Observer() {
    return [this](std::string_view stage, const std::optional<Error>& err) {
      seen.push_back(std::string(stage) + (err ? ":error" : ""));
    };
  }
  std::shared_ptr<StreamServingParts> Parts() {
    auto p = std::make_shared<StreamServingParts>();
    auto base = p2p::ruri::MutableEnabledTargetProvider::New("e", {"stream"}, {{"stream", "127.0.0.1:3391"}});
    p->gate = std::make_shared<serviceTargets>(*base, clock);
    p->lease = hm::pipetest::HelloFrame();
    p->lease.Mode = hm::kModeStream;
    return p;
  }
};

TEST_F(SetupFixture, AFailedReconciliationIsObservedAndOpensNothing) {
  std::shared_ptr<p2p::ruri::AccessDeviceManager> manager = Attached();
  ASSERT_TRUE(manager);
  FakeDevices devices(manager.get());
  auto setup = StreamAccessDeviceSetup(
      Parts(), [](const Context&, p2p::ruri::ServingAccessDevices&) -> Status { return Fail(Error::New("store gone")); },
      Observer(), [](const Context&) { return Ok(); }, manager);
  Status s = setup(Context::Background(clock), devices);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "store gone");
  EXPECT_EQ(seen, (std::vector<std::string>{"retained-reconciliation", "retained-reconciliation:error"}));
  EXPECT_EQ(manager->StreamCredentials(), nullptr);
}

TEST_F(SetupFixture, AFailedDeliveryFailsTheSetupAndInstallsNothing) {
  std::shared_ptr<p2p::ruri::AccessDeviceManager> manager = Attached();
  ASSERT_TRUE(manager);
  FakeDevices devices(manager.get());
  int reconciled = 0;
  // No package to bring a provider up from: the delivery cannot open.
  auto setup = StreamAccessDeviceSetup(
      Parts(), [&](const Context&, p2p::ruri::ServingAccessDevices&) -> Status { return ++reconciled, Ok(); }, Observer(),
      [](const Context&) { return Ok(); }, manager);
  EXPECT_FALSE(setup(Context::Background(clock), devices));
  EXPECT_EQ(reconciled, 1);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "retained-reconciliation");
  EXPECT_EQ(seen[1], "retained-ready");
  EXPECT_EQ(manager->StreamCredentials(), nullptr);
}

TEST(ComposeStream, OnlyModeTwoGetsTheStreamPieces) {
  for (hm::Mode mode : {hm::kModeNativeRDP, hm::kModeStream, hm::kModeLocalVNC}) {
    SCOPED_TRACE(mode);
    p2p::ruri::HostConfig cfg;
    int installed = 0;
    cfg.AccessDeviceSetup = [&](const Context&, p2p::ruri::ServingAccessDevices&) -> Status {
      ++installed;
      return Fail(Error::New("installed setup"));
    };
    std::vector<std::string> lines;
    ComposeStreamEvents(cfg, mode, [&](std::string_view l) { lines.emplace_back(l); }, nullptr);
    ComposeStreamHooks(cfg, mode, std::make_shared<StreamServingParts>(), [](const Context&) { return Ok(); });
    const bool stream = mode == hm::kModeStream;
    EXPECT_EQ(cfg.Events != nullptr, stream);
    EXPECT_EQ(static_cast<bool>(cfg.StartupObservation), stream);
    EXPECT_EQ(static_cast<bool>(cfg.StreamSecretPolicyReady), stream);
    // The setup either is the installed one or wraps it, observed through the run's events.
    FakeDevices devices(nullptr);
    Status s = cfg.AccessDeviceSetup(Context::Background(), devices);
    EXPECT_FALSE(s);
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(lines.size(), stream ? 2u : 0u);
  }
}

}  // namespace
}  // namespace kiv::host::linkruntime
