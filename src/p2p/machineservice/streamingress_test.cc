#include "p2p/machineservice/streamingress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/workerrecords.h"

namespace kiv::p2p::machineservice {
namespace {

namespace ms = host::machineservice;
using namespace std::chrono_literals;

constexpr uint64_t kBrokerStart = 111;
constexpr uint64_t kWorkerStart = 222;
constexpr uint32_t kWorkerPid = 4242;

ms::Frame Request() {
  ms::Frame f;
  f.Operation = 1;
  f.Mode = 2;
  f.Epoch[0] = 7;
  f.RequestID[3] = 9;
  f.Revision = 5;
  f.Generation = 6;
  return f;
}

ms::Nonce WorkerID() {
  ms::Nonce n{};
  n[0] = 0xAB;
  return n;
}

ms::Nonce Instance() {
  ms::Nonce n{};
  n[15] = 0x42;
  return n;
}

// What the broker (and the worker behind the ingress pipe) answer, each knob spoiling one step.
struct Script {
  ms::Frame request = Request();
  bool token_ok = true;
  bool serve_control = true;
  bool broker_role = true;
  uint64_t window = 3000;
  size_t record_size = 32;
  bool record_tail = false;
  bool zero_instance = false;
  uint64_t worker_start = kWorkerStart;
  bool ingress_other_broker = false;
  bool ingress_binding_differs = false;
  bool primed_sequence = false;
  uint64_t first_lease = 1500;
};

std::array<std::byte, ms::kFrameSize> Bytes128(const ms::Frame& f) { return f.Encode(); }

class FakeBroker;

class TestPackage final : public StreamIngressPackage {
 public:
  TestPackage(std::string root, FakeClock& clock, Script& script) : root_(std::move(root)), clock_(clock), s_(script) {}
  Clock& clock() override { return clock_; }
  Status VerifyServiceToken() override { return s_.token_ok ? Ok() : ms::Refused(); }
  Result<std::unique_ptr<platform::PipeHandle>> OpenClient(const Context& ctx, std::string_view name) override {
    Result<std::string> path = platform::PipePath(root_, name);
    if (!path) return Fail(path.error());
    return platform::ConnectPipe(*path, ctx);
  }
  Status VerifyPipeSecurity(std::string_view) override { return Ok(); }
  Result<StreamServerProcess> ServicePeer(std::string_view service, uint32_t pid) override {
    StreamServerProcess p;
    p.peer.Instance.PID = pid;
    if (service == kBrokerServiceName) {
      ++broker_lookups;
      p.peer.Instance.Start = kBrokerStart + ((s_.ingress_other_broker && broker_lookups == 2) ? 1 : 0);
      if (s_.broker_role) p.peer.roles.Set(ms::Role::Broker);
      p.running = [this] { return broker_running.load(); };
    } else {
      p.peer.Instance.Start = s_.worker_start;
      p.peer.roles.Set(ms::Role::Worker);
      p.running = [this] { return worker_running.load(); };
    }
    p.close = [this] {
      ++handles_closed;
      return Ok();
    };
    return p;
  }
  Result<ms::Nonce> Random() override {
    ms::Nonce n{};
    n[0] = static_cast<uint8_t>(++nonces);
    n[1] = 1;
    return n;
  }

  std::atomic<bool> broker_running{true};
  std::atomic<bool> worker_running{true};
  std::atomic<int> handles_closed{0};
  std::atomic<int> broker_lookups{0};
  std::atomic<int> nonces{0};

 private:
  std::string root_;
  FakeClock& clock_;
  Script& s_;
};

// The broker's two pipes, served on a thread of the test.
class FakeBroker {
 public:
  FakeBroker(std::string root, Script& s) : root_(std::move(root)), s_(s) {}
  ~FakeBroker() { Stop(); }

  void Start() {
    if (s_.serve_control) control_ = Make(kStreamEndpointPipe);
    ingress_ = Make(StreamIngressPipeName(Instance()));
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_.store(true);
    if (control_) (void)control_->Close();
    if (ingress_) (void)ingress_->Close();
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> refreshes{0};
  std::atomic<int> fences{0};
  std::atomic<uint64_t> next_lease{0};  // when set, the lease length of later grants
  std::atomic<bool> committed{false};

 private:
  std::unique_ptr<platform::PipeInstance> Make(std::string_view name) {
    platform::PipeServerOptions o;
    o.path = *platform::PipePath(root_, name);
    o.access = platform::PipeAccess{0, 0, {0}, {}};
    auto inst = platform::PipeInstance::Create(o);
    EXPECT_TRUE(inst.has_value());
    return inst ? std::move(*inst) : nullptr;
  }
  Result<ms::Frame> Read(platform::PipeHandle& p) {
    std::array<std::byte, ms::kFrameSize> buf{};
    auto m = p.Read(buf, Context::Background(), 10s);
    if (!m) return Fail(m.error());
    return ms::Decode(ByteView(buf.data(), m->size));
  }
  bool Write(platform::PipeHandle& p, ByteView b) { return p.Write(b, Context::Background(), 2s).has_value(); }
  bool Write(platform::PipeHandle& p, const ms::Frame& f) {
    auto b = Bytes128(f);
    return Write(p, ByteView(b.data(), b.size()));
  }

  void Run() {
    if (!control_ || !control_->Accept(Context::Background(), 10s)) return;
    auto req = Read(*control_);
    if (!req) return;
    ms::Frame binding = *req;
    binding.Flags = 4;
    binding.Challenge = WorkerID();
    binding.Sequence = kWorkerPid;
    binding.Value = kWorkerStart;
    binding.Window = s_.window;
    if (!Write(*control_, binding)) return;
    std::vector<std::byte> record(s_.record_size, std::byte{0});
    std::memcpy(record.data(), "KIVSE001", std::min<size_t>(8, record.size()));
    if (!s_.zero_instance && record.size() >= 24) {
      const ms::Nonce inst = Instance();
      std::memcpy(record.data() + 8, inst.data(), 16);
    }
    if (s_.record_tail && record.size() >= 32) record[31] = std::byte{1};
    if (!Write(*control_, ByteView(record.data(), record.size()))) return;
    if (!ingress_->Accept(Context::Background(), 10s)) return;
    if (!Read(*ingress_)) return;
    ms::Frame again = binding;
    if (s_.ingress_binding_differs) again.Revision += 1;
    if (!Write(*ingress_, again)) return;
    if (!Read(*ingress_)) return;  // the bound ack
    ms::Frame primed = binding;
    primed.Flags = 1;
    primed.Sequence = s_.primed_sequence ? 1 : 0;
    primed.Value = primed.Window = 0;
    if (!Write(*ingress_, primed)) return;
    // The worker answers the commit on its own task; the broker serves refreshes and fences.
    std::thread worker([this, binding] {
      auto commit = Read(*ingress_);
      if (!commit || commit->Flags != 2) return;
      ms::Frame done = binding;
      done.Flags = 3;
      done.Sequence = done.Value = done.Window = 0;
      committed.store(Write(*ingress_, done));
    });
    uint64_t lease = s_.first_lease;
    while (!stop_.load()) {
      auto f = Read(*control_);
      if (!f) break;
      if (f->Flags == 9) {
        ++fences;
        continue;
      }
      if (f->Flags != 6) break;
      ++refreshes;
      ms::Frame grant = binding;
      grant.RequestID = f->RequestID;
      grant.Window = next_lease.load() != 0 ? next_lease.load() : lease;
      if (!Write(*control_, grant)) break;
    }
    ingress_->CancelPending();
    worker.join();
  }

  std::string root_;
  Script& s_;
  std::unique_ptr<platform::PipeInstance> control_;
  std::unique_ptr<platform::PipeInstance> ingress_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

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
}  // namespace kiv::p2p::machineservice
