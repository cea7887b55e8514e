#include "host/linkpipes/streamingress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/workerrecords.h"
#include "host/linkpipes/streamingress_testing.h"

namespace kiv::host::linkpipes {
namespace {

namespace ms = host::machineservice;
using namespace std::chrono_literals;
using namespace ingresstest;

class StreamIngressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    broker_.reset();
    std::filesystem::remove_all(root_);
  }
  Result<std::unique_ptr<StreamIngress>> Open() {
    pkg_ = std::make_shared<TestPackage>(root_, clock_, script_);
    broker_ = std::make_unique<FakeBroker>(root_, script_);
    broker_->Start();
    return OpenStreamIngressClient(Context::Background(clock_), pkg_, script_.request);
  }
  // Waits (10 s of real time) until the ingress holds the lease ending at `end`. A renewal's read
  // of its grant arms its own time-out on the clock while the broker has not answered yet, so two
  // pending timers after a tick do not show that the renewal is done: its new lease does, and
  // the renewal task arms its next wait only after it.
  bool WaitForLease(const StreamIngress& in, MonoTime end) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (in.leaseExpires() != end) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::string root_;
  FakeClock clock_;
  Script script_;
  std::shared_ptr<TestPackage> pkg_;
  std::unique_ptr<FakeBroker> broker_;
};

// Each spoiled step fails the open at its own stage, with the refusal, and leaves the process
// handles closed.
TEST_F(StreamIngressTest, EachStageRefusesWithItsName) {
  struct Case {
    std::string stage;
    std::function<void(Script&)> spoil;
  };
  const std::vector<Case> cases = {
      {"stream-ingress-arguments", [](Script& s) { s.token_ok = false; }},
      {"stream-ingress-request", [](Script& s) { s.request.Challenge[0] = 1; }},
      {"stream-ingress-request", [](Script& s) { s.request.Flags = 1; }},
      {"stream-ingress-request", [](Script& s) { s.request.Epoch = {}; }},
      {"stream-ingress-request", [](Script& s) { s.request.RequestID = {}; }},
      {"stream-ingress-control-open", [](Script& s) { s.serve_control = false; }},
      {"stream-ingress-control-proof", [](Script& s) { s.broker_role = false; }},
      {"stream-ingress-instance-read", [](Script& s) { s.record_size = 33; }},
      {"stream-ingress-instance-binding", [](Script& s) { s.record_size = 31; }},
      {"stream-ingress-instance-binding", [](Script& s) { s.record_tail = true; }},
      {"stream-ingress-instance-binding", [](Script& s) { s.zero_instance = true; }},
      {"stream-ingress-instance-read", [](Script& s) { s.window = 5001; }},
      {"stream-ingress-worker-proof", [](Script& s) { s.worker_start = kWorkerStart + 1; }},
      {"stream-ingress-pipe-proof", [](Script& s) { s.ingress_other_broker = true; }},
      {"stream-ingress-binding-read", [](Script& s) { s.ingress_binding_differs = true; }},
      {"stream-ingress-primed", [](Script& s) { s.primed_sequence = true; }},
      {"stream-ingress-first-refresh", [](Script& s) { s.first_lease = 0; }},
      {"stream-ingress-first-refresh", [](Script& s) { s.first_lease = 5001; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const auto began = std::chrono::steady_clock::now();
    script_ = Script{};
    c.spoil(script_);
    auto in = Open();
    ASSERT_FALSE(in);
    EXPECT_EQ(ms::IPCCheckOf(in.error()), c.stage);
    EXPECT_TRUE(Is(in.error(), ms::ErrAuthorityRefused()));
    broker_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directory(root_);
  }
}

TEST_F(StreamIngressTest, OpensCommitsAndChecks) {
  auto in = Open();
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ((*in)->bootstrap().next, 2u);
  EXPECT_TRUE((*in)->CheckBootstrap());
  EXPECT_FALSE((*in)->Check()) << "not committed yet";
  ASSERT_TRUE((*in)->Commit(Context::Background(clock_)));
  EXPECT_EQ((*in)->bootstrap().next, 0u);
  EXPECT_TRUE((*in)->Check());
  EXPECT_TRUE((*in)->CheckBootstrap());
  pkg_->worker_running.store(false);
  EXPECT_FALSE((*in)->Check()) << "the worker has exited";
  pkg_->worker_running.store(true);
  (*in)->Fence();
  EXPECT_TRUE((*in)->Lost().Fired());
  EXPECT_FALSE((*in)->Check());
  EXPECT_FALSE((*in)->Commit(Context::Background(clock_)));
  EXPECT_TRUE((*in)->CloseConfirmed(Context::Background(clock_)));
  // The broker's and the worker's handles, each closed once; the ingress pipe's proof and the
  // first refresh's two proofs close theirs at once.
  (*in)->Close();
  EXPECT_EQ(pkg_->handles_closed.load(), 2 + 1 + 2);
}

TEST_F(StreamIngressTest, ACommitAfterTheBootstrapDeadlineIsRefused) {
  auto in = Open();
  ASSERT_TRUE(in);
  clock_.Advance(std::chrono::milliseconds(script_.window));
  EXPECT_FALSE((*in)->CheckBootstrap());
  EXPECT_FALSE((*in)->Commit(Context::Background(clock_)));
}

// The lease is renewed every second; a lease shorter than that lapses before the next refresh,
// and the ingress closes at the first 50 ms check from the lease's end.
TEST_F(StreamIngressTest, RefreshEverySecondAndCloseSoonAfterALapse) {
  auto in = Open();
  ASSERT_TRUE(in) << in.error().Text();
  const MonoTime t0 = clock_.Monotonic();
  ASSERT_EQ((*in)->leaseExpires(), t0 + 1500ms);
  ASSERT_TRUE(clock_.WaitForTimers(2));
  for (int t = 50; t <= 1950; t += 50) {
    clock_.Advance(50ms);
    if (t == 1000) {
      ASSERT_TRUE(WaitForLease(**in, t0 + 2500ms)) << "the refresh at 1 s";
    }
    ASSERT_TRUE(clock_.WaitForTimers(2)) << t;
    if (t == 1000) {
      EXPECT_EQ(broker_->refreshes.load(), 2);  // the first refresh and the one at 1 s
      EXPECT_EQ((*in)->leaseExpires(), t0 + 2500ms);
    }
  }
  // The refresh at 2 s is granted 30 ms only.
  broker_->next_lease.store(30);
  clock_.Advance(50ms);
  ASSERT_TRUE(WaitForLease(**in, t0 + 2030ms)) << "the refresh at 2 s";
  ASSERT_TRUE(clock_.WaitForTimers(2));
  EXPECT_EQ(broker_->refreshes.load(), 3);
  EXPECT_EQ((*in)->leaseExpires(), t0 + 2030ms);
  EXPECT_FALSE((*in)->Lost().Fired());
  EXPECT_TRUE((*in)->CheckBootstrap());
  clock_.Advance(50ms);  // 2.05 s: the first check after the lease ended
  auto [wait, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE((*in)->Lost().Wait(wait));
  EXPECT_FALSE((*in)->CheckBootstrap());
  EXPECT_TRUE((*in)->CloseConfirmed(wait));
}

// Fence, Close and the renewal task at once: each pipe closes once, and nothing races.
TEST_F(StreamIngressTest, FenceCloseAndRefreshTogether) {
  auto in = Open();
  ASSERT_TRUE(in) << in.error().Text();
  StreamIngress* raw = in->get();
  std::thread advance([&] {
    for (int i = 0; i < 40 && !raw->Lost().Fired(); ++i) {
      clock_.Advance(250ms);
    }
  });
  std::thread fence([&] { raw->Fence(); });
  std::thread close([&] { raw->Close(); });
  std::thread check([&] {
    for (int i = 0; i < 100; ++i) (void)raw->Check();
  });
  fence.join();
  close.join();
  check.join();
  advance.join();
  EXPECT_TRUE(raw->Lost().Fired());
  auto [wait, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(raw->CloseConfirmed(wait));
}

}  // namespace
}  // namespace kiv::host::linkpipes
