#include "host/linkruntime/localadmission.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/json/record.h"
#include "host/authority/authority.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/refusal.h"
#include "host/linkruntime/runtime.h"
#include "p2p/ruri/refusal.h"

namespace kiv::host::linkruntime {
namespace {
namespace hm = host::machineservice;
using namespace std::chrono_literals;

struct Request {
  hm::Frame frame;
  Bytes digest;
};

class LocalAdmissionTest : public hm::pipetest::BrokerPipeTest {
 protected:
  void Start(hm::Mode mode, std::string target) {
    lease = hm::pipetest::HelloFrame();
    lease.Mode = mode;
    broker_hello = lease;
    auto base = p2p::ruri::MutableEnabledTargetProvider::New("e", {target}, {{target, std::string(LocalEndpoint(mode))}});
    gate = std::make_shared<serviceTargets>(*base, clock);
    auto b = std::make_shared<AdmissionBinding>();
    b->lease = lease;
    b->target = target;
    b->gate = gate;
    b->rt = &rt;
    // The release's 1 s bound on the pipe is a real one; the fake clock drives the grant.
    b->clock = &SystemClock();
    b->preview = [this](std::string_view kind, std::string_view detail) {
      std::lock_guard lock(mu);
      observed.push_back(std::string(kind) + ":" + std::string(detail));
    };
    b->record = [this](uint32_t kind, const StreamNoticeScope& scope) {
      std::lock_guard lock(mu);
      records.emplace_back(kind, scope);
    };
    b->open_admission = [this](const Context& ctx) -> Result<std::unique_ptr<hm::Client>> {
      {
        std::lock_guard lock(mu);
        ++opens;
      }
      return NewRuntimeClientContext(ctx, env_, kAdmissionPipeName, hm::pipetest::SelfAuth());
    };
    binding = b;
    // Four instances, as many as a pipe takes: clients just closed on some leave others free.
    auto pipes = hm::NewServerPipes(env_, kAdmissionPipeName, {"S-1-5-18"}, "S-1-5-18", 4);
    ASSERT_TRUE(pipes) << pipes.error().Text();
    for (auto& p : *pipes) {
      servers.push_back(std::move(p));
      hm::ServerPipe* one = servers.back().get();
      brokers.emplace_back([this, one] { Serve(*one); });
    }
  }

  // One client after another: the hello, then each request answered until the client leaves.
  void Serve(hm::ServerPipe& pipe) {
    hm::ServerPipe* server = &pipe;
    uint8_t challenge = 0xC2;
    while (!stop.load() && !server->Closed()) {
      if (!server->Accept()) continue;
      hm::Frame hello;
      {
        std::lock_guard lock(mu);
        hello = broker_hello;
      }
      if (!server->WriteFrame(hello, 2s)) continue;
      for (;;) {
        Result<hm::Frame> req = server->ReadFrame(5s);
        if (!req) break;
        Request r{*req, {}};
        if (req->Operation == hm::kOpConnectionAdmission && req->Mode == hm::kModeStream) {
          Result<Bytes> d = server->ReadMessage(32, 2s);
          if (!d) break;
          r.digest = *d;
        }
        hm::Frame reply = hm::pipetest::ReplyTo(*req, hello, challenge == 0xFF ? 0xC2 : challenge++);
        if (refuse_op.load() == req->Operation) reply.Flags |= hm::kFlagRefused;
        {
          std::lock_guard lock(mu);
          requests.push_back(r);
        }
        if (!server->WriteFrame(reply, 2s)) break;
        if (req->Operation == hm::kOpStreamDesktopSignal) {
          hm::PublicDetail body;
          body.StreamDesktop = json::ToValue(signal);
          body.StreamSAS = json::Field<hm::SASResult>(hm::SASResult{true, "accepted"});
          if (!server->WritePublic(body)) break;
        }
      }
      server->Disconnect();
    }
  }
  void TearDown() override {
    StopBroker();
    BrokerPipeTest::TearDown();
  }
  void StopBroker() {
    stop.store(true);
    for (auto& s : servers) s->Close();
    for (auto& b : brokers) {
      if (b.joinable()) b.join();
    }
  }
  std::vector<hm::Operation> Ops() {
    std::lock_guard lock(mu);
    std::vector<hm::Operation> out;
    for (const Request& r : requests) out.push_back(r.frame.Operation);
    return out;
  }
  p2p::ruri::LocalAdmissionTarget Target(std::string target, hm::Mode mode) {
    p2p::ruri::LocalAdmissionTarget t;
    for (size_t i = 0; i < 16; ++i) t.connection[i] = static_cast<uint8_t>(i + 1);
    t.target = std::move(target);
    t.endpoint = std::string(LocalEndpoint(mode));
    t.version = "e:1";
    t.sid = "s1";
    return t;
  }
  void MoveBroker() {
    std::lock_guard lock(mu);
    broker_hello.Generation += 1;
  }

  FakeClock clock;
  machineRuntime rt;
  hm::Frame lease;
  std::shared_ptr<serviceTargets> gate;
  std::shared_ptr<const AdmissionBinding> binding;
  std::vector<std::unique_ptr<hm::ServerPipe>> servers;
  std::vector<std::thread> brokers;
  std::atomic<bool> stop{false};
  std::atomic<hm::Operation> refuse_op{0};
  host::authority::StreamDesktopSignal signal;

  std::mutex mu;
  hm::Frame broker_hello;
  std::vector<Request> requests;
  std::vector<std::string> observed;
  std::vector<std::pair<uint32_t, StreamNoticeScope>> records;
  int opens = 0;
};

TEST_F(LocalAdmissionTest, RefusalsBeforeTheBroker) {
  Start(hm::kModeLocalVNC, "vnc");
  p2p::ruri::LocalAdmissionFn admit = LocalAdmissionHook(binding);
  struct Case {
    const char* name;
    std::function<void(p2p::ruri::LocalAdmissionTarget&)> change;
    const Error* want;
    const char* stage;
  };
  const Case cases[] = {
      {"zero connection id", [](auto& t) { t.connection = {}; }, &p2p::ruri::ErrAdmissionRefused(), nullptr},
      {"no session id", [](auto& t) { t.sid.clear(); }, &p2p::ruri::ErrAdmissionRefused(), nullptr},
      {"rdp endpoint in a vnc run", [](auto& t) { t.endpoint = "127.0.0.1:3389"; }, &hm::ErrAuthorityRefused(),
       "stream-stage:admission-selection-refused"},
      {"another target", [](auto& t) { t.target = "rdp"; t.endpoint = "127.0.0.1:3389"; }, &hm::ErrAuthorityRefused(),
       "stream-stage:admission-selection-refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observed.clear();
    p2p::ruri::LocalAdmissionTarget t = Target("vnc", hm::kModeLocalVNC);
    c.change(t);
    Result<std::shared_ptr<p2p::ruri::LocalAdmissionLease>> got = admit(Context::Background(), t);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().Text();
    EXPECT_EQ(observed, c.stage ? std::vector<std::string>{c.stage} : std::vector<std::string>{});
  }
  // A gate that lapsed refuses at selection too.
  clock.Advance(4s);
  Result<std::shared_ptr<p2p::ruri::LocalAdmissionLease>> got = admit(Context::Background(), Target("vnc", hm::kModeLocalVNC));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), hm::ErrAuthorityRefused()));
  EXPECT_EQ(opens, 0);
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(rt.connections.load(), 0u);
}

TEST_F(LocalAdmissionTest, AdmitsAndReleasesThroughTheBroker) {
  Start(hm::kModeLocalVNC, "vnc");
  Result<std::shared_ptr<p2p::ruri::LocalAdmissionLease>> lease_got =
      LocalAdmissionHook(binding)(Context::Background(), Target("vnc", hm::kModeLocalVNC));
  ASSERT_TRUE(lease_got) << lease_got.error().Text();
  EXPECT_EQ(rt.connections.load(), 1u);
  ASSERT_EQ(Ops(), std::vector<hm::Operation>{hm::kOpConnectionAdmission});
  {
    std::lock_guard lock(mu);
    const hm::Frame& f = requests[0].frame;
    EXPECT_EQ(f.Mode, hm::kModeLocalVNC);
    EXPECT_EQ(f.Sequence, 0x0807060504030201u);
    EXPECT_EQ(f.Value, 0x100F0E0D0C0B0A09u);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, kNoticeOpened);
    EXPECT_TRUE(records[0].second.zero());
  }
  (*lease_got)->Release();
  (*lease_got)->Release();  // once only
  EXPECT_EQ(rt.connections.load(), 0u);
  EXPECT_EQ(Ops(), (std::vector<hm::Operation>{hm::kOpConnectionAdmission, hm::kOpReleaseConnection}));
  std::lock_guard lock(mu);
  EXPECT_EQ(requests[1].frame.Sequence, requests[0].frame.Sequence);
  EXPECT_EQ(requests[1].frame.Mode, hm::kModeLocalVNC);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].first, kNoticeEnded);
}

TEST_F(LocalAdmissionTest, BrokerInANewGenerationRefusesAdmissionAndRelease) {
  Start(hm::kModeNativeRDP, "rdp");
  p2p::ruri::LocalAdmissionFn admit = LocalAdmissionHook(binding);
  Result<std::shared_ptr<p2p::ruri::LocalAdmissionLease>> first = admit(Context::Background(), Target("rdp", 1));
  ASSERT_TRUE(first) << first.error().Text();
  MoveBroker();
  Result<std::shared_ptr<p2p::ruri::LocalAdmissionLease>> second = admit(Context::Background(), Target("rdp", 1));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), hm::ErrAuthorityRefused()));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(observed, std::vector<std::string>{"stream-stage:admission-tuple-refused"});
  }
  (*first)->Release();
  EXPECT_EQ(Ops(), std::vector<hm::Operation>{hm::kOpConnectionAdmission});  // no release sent
  std::lock_guard lock(mu);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].first, kNoticeAbnormal);
  EXPECT_EQ(rt.connections.load(), 0u);
}

TEST_F(LocalAdmissionTest, ReleaseKinds) {
  Start(hm::kModeNativeRDP, "rdp");
  p2p::ruri::LocalAdmissionFn admit = LocalAdmissionHook(binding);
  // The session's context ended first: the release is still sent, recorded as kind 4.
  auto [session, end] = WithCancel(Context::Background());
  Result<std::shared_ptr<p2p::ruri::LocalAdmissionLease>> ended = admit(session, Target("rdp", 1));
  ASSERT_TRUE(ended) << ended.error().Text();
  end();
  (*ended)->Release();
  EXPECT_EQ(Ops(), (std::vector<hm::Operation>{hm::kOpConnectionAdmission, hm::kOpReleaseConnection}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(records.back().first, kNoticeAbnormal);
  }
  // The broker cannot be reached: kind 3, the count still goes down.
  Result<std::shared_ptr<p2p::ruri::LocalAdmissionLease>> live = admit(Context::Background(), Target("rdp", 1));
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(rt.connections.load(), 1u);
  StopBroker();
  (*live)->Release();
  EXPECT_EQ(rt.connections.load(), 0u);
  std::lock_guard lock(mu);
  EXPECT_EQ(records.back().first, kNoticeEnded);
}

TEST_F(LocalAdmissionTest, StreamAdmissionCarriesTheEnrolmentDigest) {
  Start(hm::kModeStream, "stream");
  p2p::ruri::LocalAdmissionFn admit = LocalAdmissionHook(binding);
  // Without device and enrolment the digest is all zero, which the exchange refuses.
  Result<std::shared_ptr<p2p::ruri::LocalAdmissionLease>> refused = admit(Context::Background(), Target("stream", 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(rt.connections.load(), 0u);
  EXPECT_TRUE(Ops().empty());

  p2p::ruri::LocalAdmissionTarget t = Target("stream", 2);
  t.device = "dev-1";
  t.enrollment = "enr-1";
  Result<std::shared_ptr<p2p::ruri::LocalAdmissionLease>> got = admit(Context::Background(), t);
  ASSERT_TRUE(got) << got.error().Text();
  std::lock_guard lock(mu);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].frame.Mode, hm::kModeStream);
  const auto digest = t.EnrollmentBinding();
  ASSERT_EQ(requests[0].digest.size(), 32u);
  EXPECT_EQ(std::memcmp(requests[0].digest.data(), digest.data(), 32), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second.Enrollment, digest);
  EXPECT_EQ(records[0].second.Epoch, lease.Epoch);
  EXPECT_EQ(records[0].second.Connection, t.connection);
}

TEST_F(LocalAdmissionTest, StreamControl) {
  Start(hm::kModeStream, "stream");
  signal.Epoch = std::string(32, 'a');
  signal.ValidForMS = 1500;
  signal.State = "interactive";
  signal.Attendance = "attended";
  signal.Generation = 9;
  signal.Consent = {true, 2, 5};
  signal.SAS = {"full", true, 77, 900};
  StreamControlFn control = StreamControlHook(binding);

  StreamControlReply not_stream = control(Context::Background(), Target("rdp", 1), false);
  EXPECT_TRUE(not_stream.err && Is(*not_stream.err, hm::ErrAuthorityRefused()));
  EXPECT_EQ(not_stream.frame, p2p::ruri::StreamControlFrame{});

  StreamControlReply desktop = control(Context::Background(), Target("stream", 2), false);
  ASSERT_FALSE(desktop.err.has_value()) << desktop.err->Text();
  EXPECT_EQ(desktop.frame.Epoch, signal.Epoch);
  EXPECT_EQ(desktop.frame.ValidForMS, 1500u);
  EXPECT_EQ(desktop.frame.State, "interactive");
  EXPECT_EQ(desktop.frame.Attendance, "attended");
  EXPECT_EQ(desktop.frame.Generation, 9u);
  EXPECT_EQ(desktop.frame.Consent, (p2p::ruri::StreamConsent{true, 2, 5}));
  EXPECT_EQ(desktop.frame.SAS, (p2p::ruri::StreamSASCapability{"full", true, 77, 900}));
  EXPECT_FALSE(desktop.frame.Accepted);

  StreamControlReply sas = control(Context::Background(), Target("stream", 2), true);
  ASSERT_FALSE(sas.err.has_value());
  EXPECT_TRUE(sas.frame.Accepted);
  EXPECT_EQ(sas.frame.Outcome, "accepted");
  EXPECT_TRUE(sas.frame.Epoch.empty());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(requests.back().frame.Flags, 1u);
  }

  // A refused answer still hands back what the frame holds.
  refuse_op.store(hm::kOpStreamDesktopSignal);
  StreamControlReply refused = control(Context::Background(), Target("stream", 2), false);
  EXPECT_TRUE(refused.err.has_value());
  EXPECT_EQ(refused.frame.Generation, 9u);

  // A broker in another lease: refused, nothing sent.
  refuse_op.store(0);
  const size_t sent = Ops().size();
  MoveBroker();
  StreamControlReply moved = control(Context::Background(), Target("stream", 2), false);
  EXPECT_TRUE(moved.err && Is(*moved.err, hm::ErrAuthorityRefused()));
  EXPECT_EQ(Ops().size(), sent);
}

}  // namespace
}  // namespace kiv::host::linkruntime
