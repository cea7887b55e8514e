#include "p2p/ruri/host.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/pairing/code.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::ruri {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Cancels the run when the test leaves its scope, before the run's future is waited for.
struct CancelOnExit {
  const Canceler& cancel;
  ~CancelOnExit() { cancel(); }
};

const std::map<std::string, std::string> kEndpoints = {{"rdp", "127.0.0.1:3389"}, {"vnc", "127.0.0.1:5900"}};

// Everything serving reports, in order, as "<hook> <text>".
class Log final : public Events {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
    cv_.notify_all();
  }
  void OnApproval(std::string_view t) override { Add("approval " + std::string(t)); }
  void OnError(std::string_view code, std::string_view msg) override {
    Add("error " + std::string(code) + ": " + std::string(msg));
  }
  void OnGate(std::string_view, std::string_view) override {}
  void OnState(std::string_view s) override { Add("state " + std::string(s)); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (real time, bounded) until `line` has been logged n times.
  bool WaitFor(const std::string& line, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(20), [&] { return std::count(lines_.begin(), lines_.end(), line) >= static_cast<long>(n); });
  }
  // The same for lines that begin with `prefix`.
  bool WaitForPrefix(const std::string& prefix, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(20), [&] {
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
               return l.rfind(prefix, 0) == 0;
             })) >= n;
    });
  }
  void Wire(HostConfig& c) {
    c.PreviewObservation = [this](std::string_view kind, std::string_view) { Add("preview " + std::string(kind)); };
    c.StartupObservation = [this](std::string_view stage, const std::optional<Error>& err) {
      Add("startup " + std::string(stage) + (err ? ": " + err->Text() : ""));
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Lets the n-th retry's back-off of at most 1.25 s run out: once the run waits on it (the
// watchdog's and the back-off's timers both armed), the clock moves on in one go, and the dial
// that follows runs on real time with the clock standing still (its own time-out is on the clock).
bool PassFirstBackoff(FakeClock& clock, Log& log, std::size_t n) {
  if (!log.WaitForPrefix("startup signaling-retry", n)) return false;
  if (!clock.WaitForTimers(2)) return false;
  clock.Advance(milliseconds(1250));
  return true;
}

struct Keys {
  crypto::Ed25519KeyPair pair = crypto::Ed25519Generate();
  Bytes pub() const { return Bytes(pair.public_key.begin(), pair.public_key.end()); }
  std::string host() const { return pairing::DeriveHostID(pub()); }
};

HostConfig LegacyConfig(const Keys& k, std::shared_ptr<Log> log) {
  HostConfig c;
  c.OutboundPolicy = *outbound::Policy::New({});
  c.ServingBaseline = ServingBaseline::kLegacyM1C;
  c.SignalURL = "ws://127.0.0.1:1/signal";
  c.HostPriv = std::make_shared<Secret>(k.pair.secret_key.View());
  c.EnabledTargets = *MutableEnabledTargetProvider::New("E", {"rdp", "vnc"}, kEndpoints);
  c.Lease = {"kiv-test", "kid-1", Bytes(32, std::byte{1}), std::nullopt};
  c.DisableAccessDevices = true;
  c.Events = log;
  log->Wire(c);
  return c;
}

class FakePolicy final : public PolicyProvider {
 public:
  PolicyAvailability Observe() override { return {}; }
};

class NullDialer final : public HostV3ChannelDialer {
 public:
  Result<std::shared_ptr<HostV3Channel>> DialHostV3(const Context&, const std::string&) override {
    return Fail(Error::New("not dialled"));
  }
};

// RunHost tears down what the bridge tasks refer to (the session table, its configuration) once
// it has seen none left, so by then no task may still hold its body: the last reference to what
// the body captured would be let go late, on the task's thread.
TEST(BridgeTasks, NoneLeftMeansNoneStillHoldsItsBody) {
  auto workers = std::make_shared<BridgeWorkerCount>();
  auto probe = std::make_shared<int>(0);
  for (int round = 0; round < 2000; ++round) {
    StartBridgeTask(workers, [probe] {});
    workers->WaitZero();
    ASSERT_EQ(probe.use_count(), 1) << "round " << round;
  }
}

TEST(RegisterProof, BytesAreTheLabelThenLengthPrefixedNonceAndHost) {
  const Bytes nonce = {std::byte{0xAA}, std::byte{0xBB}, std::byte{0xCC}};
  Bytes want = ToBytes(std::string("kiv-register-v1"));
  for (int b : {0x03, 0, 0, 0, 0, 0, 0, 0}) want.push_back(std::byte(b));
  want.insert(want.end(), nonce.begin(), nonce.end());
  for (int b : {0x02, 0, 0, 0, 0, 0, 0, 0}) want.push_back(std::byte(b));
  want.push_back(std::byte{'h'});
  want.push_back(std::byte{'1'});
  EXPECT_EQ(RegisterProofBytes(nonce, "h1"), want);
  EXPECT_EQ(RegisterProofBytes({}, "").size(), 15u + 16u);
}

TEST(RunHostChecks, RefusalsBeforeAnythingStarts) {
  Keys k;
  struct Row {
    std::string name;
    std::function<void(HostConfig&)> change;
    std::string want;
  };
  const Row rows[] = {
      {"no baseline", [](HostConfig& c) { c.ServingBaseline = ServingBaseline::kUnspecified; },
       "ruri: serving baseline refused: baseline-unspecified (HostConfig must select a serving baseline)"},
      {"unknown baseline", [](HostConfig& c) { c.ServingBaseline = static_cast<ServingBaseline>(3); },
       "ruri: serving baseline refused: baseline-invalid (HostConfig contains an unknown serving baseline)"},
      {"legacy with a policy provider", [](HostConfig& c) { c.AccessPolicy = std::make_shared<FakePolicy>(); },
       "ruri: serving baseline refused: baseline-dependency-mismatch (legacy-m1c must not carry v3 authorities)"},
      {"legacy with a v3 admission", [](HostConfig& c) { c.V3Admission.hostID = "x"; },
       "ruri: serving baseline refused: baseline-dependency-mismatch (legacy-m1c must not carry v3 authorities)"},
      {"v3 without admission",
       [](HostConfig& c) { c.ServingBaseline = ServingBaseline::kV3; },
       "ruri: serving baseline refused: v3-activation-unavailable (v3 serving lacks resolved activation admission)"},
      {"v3 for another host",
       [](HostConfig& c) {
         c.ServingBaseline = ServingBaseline::kV3;
         c.V3Admission.hostID = pairing::DeriveHostID(Bytes(32, std::byte{9}));
       },
       "ruri: serving baseline refused: v3-activation-unavailable (v3 activation admission belongs to another host)"},
      {"v3 with the unavailable admission source",
       [&k](HostConfig& c) {
         c.ServingBaseline = ServingBaseline::kV3;
         c.V3Admission.hostID = k.host();
         c.AccessPolicy = std::make_shared<FakePolicy>();
         c.SessionAuthorizationSource = std::make_shared<UnavailableSessionAuthorizationAdmissionSource>();
         c.V3Channel = std::make_shared<NullDialer>();
       },
       "ruri: serving baseline refused: v3-composition-incomplete (v3 serving authorities are incomplete)"},
      {"v3 without a dialer",
       [&k](HostConfig& c) {
         c.ServingBaseline = ServingBaseline::kV3;
         c.V3Admission.hostID = k.host();
         c.AccessPolicy = std::make_shared<FakePolicy>();
         c.SessionAuthorizationSource = std::make_shared<SessionAuthorizationAdmissionSource>();
       },
       "ruri: serving baseline refused: v3-composition-incomplete (v3 serving authorities are incomplete)"},
      {"no signal url", [](HostConfig& c) { c.SignalURL.clear(); },
       "ruri: host needs a signal url and a valid host identity key"},
      {"short host key", [](HostConfig& c) { c.HostPriv = std::make_shared<Secret>(Bytes(32, std::byte{1})); },
       "ruri: host needs a signal url and a valid host identity key"},
      {"no targets", [](HostConfig& c) { c.EnabledTargets = nullptr; }, "ruri: No supported desktop service"},
      {"no issuer", [](HostConfig& c) { c.Lease.Issuer.clear(); },
       "ruri: host needs a configured lease trust (issuer, kid, pubkey)"},
      {"short lease key", [](HostConfig& c) { c.Lease.Pub.pop_back(); },
       "ruri: host needs a configured lease trust (issuer, kid, pubkey)"},
      {"dev mode without token", [](HostConfig& c) { c.LegacyDevMode = true; }, "ruri: legacy dev mode requires a token"},
      {"approval policy", [](HostConfig& c) { c.ApprovalPolicy = "On"; }, "ruri: invalid approval policy \"On\""},
      {"dev fault", [](HostConfig& c) { c.DevFault = "gen3"; }, "ruri: invalid dev fault \"gen3\""},
  };
  for (const Row& r : rows) {
    auto log = std::make_shared<Log>();
    HostConfig c = LegacyConfig(k, log);
    r.change(c);
    Status s = RunHost(Context::Background(), c);
    ASSERT_FALSE(s) << r.name;
    EXPECT_EQ(s.error().Text(), r.want) << r.name;
    auto lines = log->Lines();
    bool baseline = r.want.rfind("ruri: serving baseline refused", 0) == 0;
    if (baseline) {
      ASSERT_EQ(lines.size(), 1u) << r.name;
      EXPECT_EQ(lines[0], "error serving-baseline: " + r.want) << r.name;
      EXPECT_EQ(As<ServingBaselineRefusal>(s.error())->Reason.empty(), false) << r.name;
    } else {
      EXPECT_TRUE(lines.empty()) << r.name << ": nothing may have started";
    }
  }
}

// ---- The v3 baseline over a scripted dialer: the back-off on the fake clock

class FakeChannel final : public HostV3Channel {
 public:
  sync::BoundedQueue<sigwire::ExternalV3Inbound> inbound{16};
  std::atomic<bool> closed{false};
  sync::BoundedQueue<sigwire::ExternalV3Inbound>* Inbound() override { return &inbound; }
  Status SendSessionV3(const Context&, std::string_view) override { return Ok(); }
  void Close() override {
    closed = true;
    inbound.Close();
  }
};

class ScriptedDialer final : public HostV3ChannelDialer {
 public:
  explicit ScriptedDialer(FakeClock* clock) : clock_(clock) {}
  // What each dial gives, in order: an error, or a channel.
  std::vector<Result<std::shared_ptr<HostV3Channel>>> script;
  Result<std::shared_ptr<HostV3Channel>> DialHostV3(const Context&, const std::string& host) override {
    std::lock_guard lock(mu_);
    host_ = host;
    times_.push_back(clock_->Now());
    if (times_.size() > script.size()) return Fail(Error::New("no more"));
    return script[times_.size() - 1];
  }
  std::vector<Time> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  FakeClock* clock_;
  std::mutex mu_;
  std::string host_;
  std::vector<Time> times_;
};

HostConfig V3Config(const Keys& k, std::shared_ptr<Log> log, std::shared_ptr<HostV3ChannelDialer> dialer,
                    FakeClock& clock) {
  HostConfig c = LegacyConfig(k, log);
  c.ServingBaseline = ServingBaseline::kV3;
  c.V3Admission.hostID = k.host();
  c.AccessPolicy = std::make_shared<FakePolicy>();
  c.SessionAuthorizationSource = std::make_shared<SessionAuthorizationAdmissionSource>();
  c.V3Channel = std::move(dialer);
  c.Now = [&clock] { return clock.Now(); };
  return c;
}

TEST(RunHostBackoff, WaitsDoubleToThirtyTwoSecondsAndResetOnAnOpenChannel) {
  FakeClock clock(Time::FromUnixNanos(1'800'000'000'123'456'789));
  Keys k;
  auto log = std::make_shared<Log>();
  auto dialer = std::make_shared<ScriptedDialer>(&clock);
  for (int i = 0; i < 7; i++) dialer->script.push_back(Fail(Error::New("service unreachable")));
  auto channel = std::make_shared<FakeChannel>();
  dialer->script.push_back(std::shared_ptr<HostV3Channel>(channel));
  dialer->script.push_back(Fail(Error::New("still unreachable")));
  dialer->script.push_back(Fail(Error::Wrap("supervisor: ", hostactivation::ErrActivationRepairPending())));
  HostConfig c = V3Config(k, log, dialer, clock);

  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto run = std::async(std::launch::async, [&, c2 = ctx] { return RunHost(c2, c); });
  CancelOnExit stop_run{cancel};  // a failed assertion must not leave the run waiting forever

  // Each wait starts at a retry observation; the timer is the jitter of the back-off read at
  // that moment on the clock's wall time, so the next dial must come exactly then (to the step).
  const Duration kStep = milliseconds(20);
  auto advanceUntilDial = [&](std::size_t dials) {
    for (int i = 0; i < 100'000 && dialer->Times().size() < dials; i++) {
      clock.Advance(kStep);
      // Either the back-off timer fired (the dial follows) or both the watchdog's and the
      // back-off's timers are armed again before the next step.
      for (int w = 0; w < 10'000 && dialer->Times().size() < dials && clock.PendingTimers() < 2; w++) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    ASSERT_GE(dialer->Times().size(), dials);
  };
  const std::int64_t nominal[] = {1, 2, 4, 8, 16, 32, 32};
  for (std::size_t i = 0; i < 7; i++) {
    ASSERT_TRUE(log->WaitFor("startup signaling-retry: ruri: dial v3 channel: service unreachable", i + 1));
    ASSERT_TRUE(clock.WaitForTimers(2));
    Time start = clock.Now();
    Duration d = seconds(nominal[i]);
    Duration want = d - d / 4 + Duration(start.UnixNanos() % (d / 2).count());
    advanceUntilDial(i + 2);
    Duration waited = dialer->Times()[i + 1] - start;
    // The loop may read the clock for its jitter while the previous step is still moving it, up
    // to one step before `start`; the jitter then differs by as much (or wraps at d/2).
    Duration off = waited > want ? waited - want : want - waited;
    EXPECT_TRUE(off <= 2 * kStep || off >= d / 2 - 2 * kStep) << "wait " << i << ": " << waited.count();
    EXPECT_GE(waited, d * 3 / 4 - kStep) << "wait " << i;
    EXPECT_LE(waited, d * 5 / 4 + kStep) << "wait " << i;
  }
  // The eighth dial opened a channel: the back-off is reset at once. Its failure is retried
  // after about 1 s.
  ASSERT_TRUE(log->WaitFor("state signaling"));
  ASSERT_TRUE(channel->inbound.TrySend(sigwire::ExternalV3Inbound{"", Error::New("channel lost")}));
  ASSERT_TRUE(log->WaitFor("preview registration-lost", 9));
  ASSERT_TRUE(log->WaitFor("startup signaling-retry: ruri: recv: channel lost"));
  ASSERT_TRUE(clock.WaitForTimers(2));
  Time start = clock.Now();
  advanceUntilDial(9);
  Duration waited = dialer->Times()[8] - start;
  EXPECT_GE(waited, milliseconds(750));
  EXPECT_LE(waited, milliseconds(1250) + kStep);
  EXPECT_TRUE(channel->closed.load());
  // The ninth fails plainly (retried, after 2 s nominal); the tenth with the repair error, wrapped:
  // not retried.
  ASSERT_TRUE(log->WaitFor("startup signaling-retry: ruri: dial v3 channel: still unreachable"));
  ASSERT_TRUE(clock.WaitForTimers(2));
  advanceUntilDial(10);
  ASSERT_EQ(run.wait_for(seconds(20)), std::future_status::ready);
  Status s = run.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), hostactivation::ErrActivationRepairPending()));
  EXPECT_EQ(s.error().Text(), "ruri: dial v3 channel: supervisor: activation-repair-pending");
  auto lines = log->Lines();
  EXPECT_EQ(lines.back(), "startup runtime-end: ruri: dial v3 channel: supervisor: activation-repair-pending");
  // Every retry was told as a degraded state, a lost registration and a retry, in that order.
  std::size_t retries = 0;
  for (std::size_t i = 0; i + 2 < lines.size(); i++) {
    if (lines[i] == "state degraded-signaling") {
      EXPECT_EQ(lines[i + 1], "preview registration-lost") << i;
      EXPECT_EQ(lines[i + 2].rfind("startup signaling-retry: ", 0), 0u) << i;
      retries++;
    }
  }
  EXPECT_EQ(retries, 9u);
}

TEST(RunHostBackoff, NilChannelsAreNotRetriedAndACancelledRunEndsQuietly) {
  FakeClock clock;
  Keys k;
  struct Row {
    std::string name;
    std::function<Result<std::shared_ptr<HostV3Channel>>()> dial;
    std::string want;
  };
  class NoInbound final : public HostV3Channel {
   public:
    std::atomic<bool>* closed;
    sync::BoundedQueue<sigwire::ExternalV3Inbound>* Inbound() override { return nullptr; }
    Status SendSessionV3(const Context&, std::string_view) override { return Ok(); }
    void Close() override { *closed = true; }
  };
  std::atomic<bool> closed{false};
  const Row rows[] = {
      {"nil channel", [] { return Result<std::shared_ptr<HostV3Channel>>(nullptr); },
       "ruri: v3 channel dialer returned a nil channel"},
      {"nil inbound",
       [&] {
         auto ch = std::make_shared<NoInbound>();
         ch->closed = &closed;
         return Result<std::shared_ptr<HostV3Channel>>(ch);
       },
       "ruri: v3 channel dialer returned a nil inbound stream"},
  };
  for (const Row& r : rows) {
    class Dialer final : public HostV3ChannelDialer {
     public:
      std::function<Result<std::shared_ptr<HostV3Channel>>()> f;
      Result<std::shared_ptr<HostV3Channel>> DialHostV3(const Context&, const std::string&) override { return f(); }
    };
    auto d = std::make_shared<Dialer>();
    d->f = r.dial;
    auto log = std::make_shared<Log>();
    HostConfig c = V3Config(k, log, d, clock);
    Status s = RunHost(Context::Background(clock), c);
    ASSERT_FALSE(s) << r.name;
    EXPECT_EQ(s.error().Text(), r.want) << r.name;
    EXPECT_EQ(log->Lines().back(), "startup runtime-end: " + r.want) << r.name;
  }
  EXPECT_TRUE(closed.load()) << "a channel without an inbound queue is closed";

  // A context cancelled before the first connection: no error, nothing served.
  auto log = std::make_shared<Log>();
  auto dialer = std::make_shared<ScriptedDialer>(&clock);
  HostConfig c = V3Config(k, log, dialer, clock);
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  cancel();
  EXPECT_TRUE(RunHost(ctx, c));
  EXPECT_TRUE(dialer->Times().empty());
}

// ---- The legacy registration against an independent peer

// The peer written from the message formats alone: it checks the register proof itself.
class LegacyPeer {
 public:
  explicit LegacyPeer(const std::string& script) {
    char dir[] = "/tmp/kiv-legacy-peer-XXXXXX";
    dir_ = mkdtemp(dir);
    port_file_ = dir_ + "/port";
    std::string cmd = std::string("/usr/bin/python3 ") + KIV_LEGACY_PEER + " " + port_file_ + " " + script + " 2>&1";
    pipe_ = popen(cmd.c_str(), "r");
    reader_ = std::thread([this] {
      char buf[512];
      while (pipe_ != nullptr && std::fgets(buf, sizeof buf, pipe_) != nullptr) {
        std::lock_guard lock(mu_);
        out_.emplace_back(buf);
        if (!out_.back().empty() && out_.back().back() == '\n') out_.back().pop_back();
      }
    });
  }
  ~LegacyPeer() {
    if (pipe_ != nullptr) {
      reader_.join();
      pclose(pipe_);
    }
    std::remove(port_file_.c_str());
    rmdir(dir_.c_str());
  }
  std::string URL() {
    for (int i = 0; i < 1000; i++) {
      std::ifstream f(port_file_);
      std::string port;
      if (f >> port) return "ws://127.0.0.1:" + port + "/signal";
      std::this_thread::sleep_for(milliseconds(10));  // waits for a real process to start
    }
    return {};
  }
  std::vector<std::string> Output() {
    reader_.join();
    pclose(pipe_);
    pipe_ = nullptr;
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::string dir_, port_file_;
  FILE* pipe_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> out_;
};

TEST(RunHostLegacy, RegistersWithAProofThePeerVerifiesAndEndsOnRefusal) {
  LegacyPeer peer("ok,err");
  const std::string url = peer.URL();
  ASSERT_FALSE(url.empty()) << "the peer did not start";
  FakeClock clock;
  Keys k;
  auto log = std::make_shared<Log>();
  HostConfig c = LegacyConfig(k, log);
  c.SignalURL = url;
  c.Now = [&clock] { return clock.Now(); };
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto run = std::async(std::launch::async, [&, c2 = ctx] { return RunHost(c2, c); });
  CancelOnExit stop_run{cancel};  // a failed assertion must not leave the run waiting forever
  // The first registration is accepted, then the peer closes: a retry after about a second.
  ASSERT_TRUE(log->WaitFor("preview registered"));
  ASSERT_TRUE(log->WaitFor("state degraded-signaling"));
  ASSERT_TRUE(PassFirstBackoff(clock, *log, 1));
  ASSERT_EQ(run.wait_for(seconds(20)), std::future_status::ready);
  Status s = run.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ruri: register refused (unpaired hostId or bad proof) — hostId " + k.host());
  auto lines = log->Lines();
  EXPECT_EQ(lines.back(), "startup runtime-end: " + s.error().Text());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "startup serving-register"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "preview cohort-denied"), 1);

  auto out = peer.Output();
  const std::string want_tail = " proof=good host=" + k.host() + " pub=" + encoding::HexEncode(k.pub()) +
                                " version=kiv-link-0.1.0 targets=rdp,vnc";
  ASSERT_EQ(out.size(), 2u) << (out.empty() ? "" : out.back());
  EXPECT_EQ(out[0], "register 0" + want_tail);
  EXPECT_EQ(out[1], "register 1" + want_tail);
}

TEST(RunHostLegacy, TargetsGoneByTheNextRegistrationEndServing) {
  signal::fixture::Options o;
  o.tls = false;
  signal::fixture::Service service(o);
  FakeClock clock;
  Keys k;
  auto log = std::make_shared<Log>();
  HostConfig c = LegacyConfig(k, log);
  c.SignalURL = service.URL();
  auto targets = *MutableEnabledTargetProvider::New("E", {"rdp"}, kEndpoints);
  c.EnabledTargets = targets;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto run = std::async(std::launch::async, [&, c2 = ctx] { return RunHost(c2, c); });
  CancelOnExit stop_run{cancel};  // a failed assertion must not leave the run waiting forever
  auto first = service.NextSession();
  ASSERT_TRUE(first);
  auto reg = first->Next();
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find("\"type\":\"register\""), std::string::npos);
  ASSERT_TRUE(log->WaitFor("preview registered"));
  ASSERT_TRUE(targets->Replace({}, kEndpoints));
  first->Cut();
  ASSERT_TRUE(log->WaitFor("state degraded-signaling"));
  ASSERT_TRUE(PassFirstBackoff(clock, *log, 1));
  ASSERT_EQ(run.wait_for(seconds(20)), std::future_status::ready);
  Status s = run.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ruri: No supported desktop service");
}

// The service gives the host's registration to another connection that proves the same key and
// closes the host's: the host reports its registration lost and registers again, which takes it
// back (and ends the other connection).
TEST(RunHostLegacy, ARegistrationTakenOverByItsOwnKeyIsReportedLostAndMadeAgain) {
  signal::fixture::Options o;
  o.tls = false;
  signal::fixture::Service service(o);
  FakeClock clock;
  Keys k;
  auto log = std::make_shared<Log>();
  HostConfig c = LegacyConfig(k, log);
  c.SignalURL = service.URL();
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto run = std::async(std::launch::async, [&, c2 = ctx] { return RunHost(c2, c); });
  CancelOnExit stop_run{cancel};
  auto first = service.NextSession();
  ASSERT_TRUE(first);
  ASSERT_TRUE(log->WaitFor("preview registered"));

  Context real = Context::Background();
  auto other = sigwire::DialChallengeOnly(real, service.URL(), *outbound::Policy::New({}));
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE(other->wire->Send(real, signal::fixture::HostRegistration(k.pair.secret_key, other->nonce)));
  EXPECT_TRUE(first->WaitClosed().closed) << "the host's connection was left holding nothing";
  ASSERT_TRUE(log->WaitFor("preview registration-lost")) << "the host did not learn it had lost its registration";
  ASSERT_TRUE(PassFirstBackoff(clock, *log, 1));
  ASSERT_TRUE(log->WaitFor("preview registered", 2)) << "the host did not register again";
  auto others = service.NextSession();  // the connections in the order they came
  auto taken_back = service.NextSession();
  ASSERT_TRUE(others && taken_back);
  EXPECT_TRUE(others->WaitClosed().closed) << "the host's registration again left the other connection open";
  EXPECT_FALSE(taken_back->WaitClosed(milliseconds(300)).closed);
  cancel();
  ASSERT_EQ(run.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  other->wire->CloseAndWait();
}

}  // namespace
}  // namespace kiv::p2p::ruri

namespace kiv::p2p::ruri {
namespace {

std::string Type(const std::string& json) {
  auto env = signal::Peek(json);
  return env ? env->Type + " " + env->SID : "?";
}

// A negotiation stand-in: it records what it was handed, and admits every legacy open as a
// session on the connection it came on.
class RecordingNegotiation final : public SessionNegotiation {
 public:
  void Handle(const Context&, const NegotiationScope&, const sigwire::Msg& msg,
              const std::shared_ptr<SessionWire>& wire, SessionTable& table) override {
    std::lock_guard lock(mu_);
    seen_.push_back(msg.Env.Type + " " + msg.Env.SID);
    if (msg.Env.Type == "session-open") {
      auto hs = std::make_shared<hSession>();
      hs->sid = msg.Env.SID;
      hs->family = kFamilyLegacy;
      hs->setupDeadline = Time::Max();
      hs->principal = principal;
      hs->setWire(wire);
      (void)hs->armOwnRenew(Time(), [this] { return Result<std::string>(first_renewal); });
      std::lock_guard tl(table.mu);
      table.sessions[hs->sid] = hs;
      sessions_[hs->sid] = hs;
    }
    cv_.notify_all();
  }
  void answerOffer(const Context&, const NegotiationScope&, const std::shared_ptr<hSession>& hs,
                   const std::string& offer, const std::shared_ptr<SessionWire>&, SessionTable&) override {
    std::lock_guard lock(mu_);
    seen_.push_back("answer " + hs->sid + " " + Type(offer));
    cv_.notify_all();
  }
  // The principal and first renewal id each admitted session gets.
  std::string principal = "p";
  std::string first_renewal = "r1";
  bool WaitSeen(const std::string& entry) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(20), [&] { return std::find(seen_.begin(), seen_.end(), entry) != seen_.end(); });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::shared_ptr<hSession> Session(const std::string& sid) {
    std::lock_guard lock(mu_);
    return sessions_.at(sid);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::map<std::string, std::shared_ptr<hSession>> sessions_;
};

TEST(RunHostConnection, SortsEveryInboundKindAndResumesSessionsAfterAReconnect) {
  signal::fixture::Options o;
  o.tls = false;
  signal::fixture::Service service(o);
  FakeClock clock;
  Keys k;
  auto log = std::make_shared<Log>();
  HostConfig c = LegacyConfig(k, log);
  c.SignalURL = service.URL();
  auto negotiation = std::make_shared<RecordingNegotiation>();
  c.negotiation = negotiation;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto run = std::async(std::launch::async, [&, c2 = ctx] { return RunHost(c2, c); });
  CancelOnExit stop_run{cancel};  // a failed assertion must not leave the run waiting forever
  auto first = service.NextSession();
  ASSERT_TRUE(first);
  ASSERT_EQ(Type(*first->Next()), "register ");
  ASSERT_TRUE(log->WaitFor("preview registered"));

  for (const char* m : {
           R"({"v":1,"type":"session-open","sid":"A"})",
           R"({"v":1,"type":"session-open","sid":"A"})",          // exists: dropped
           R"({"v":1,"type":"offer","sid":"A"})",
           R"({"v":1,"type":"offer","sid":"B"})",                 // no session: dropped
           R"({"v":3,"type":"session-open-v3","sid":"C","leaseJws":"x"})",  // other family: refused
           R"({"v":3,"type":"offer-v3","sid":"A"})",              // other family: dropped
           R"({"v":1,"type":"connect-err","sid":"A"})",
           R"({"v":1,"type":"answer","sid":"A"})",                // not a host's message
           R"({"v":1,"type":"access-device-management-start"})",  // for the devices, which are off
           R"({"v":1,"type":"session-open","sid":"Z"})",
           R"({"v":1,"type":"session-terminate","sid":"A"})",
           R"({"v":1,"type":"session-terminate","scope":"host","host":"someone-else"})",
           R"({"v":1,"type":"session-open","sid":"Y"})",
       }) {
    first->Send(m);
  }
  ASSERT_TRUE(negotiation->WaitSeen("session-open Y"));
  EXPECT_EQ(negotiation->Seen(), (std::vector<std::string>{"session-open A", "session-open Z", "session-open Y"}));
  // The refusal and the revocation, as the service saw them.
  std::vector<std::string> told;
  for (int i = 0; i < 3; i++) {
    auto m = first->Next();
    ASSERT_TRUE(m) << i;
    told.push_back(*m);
  }
  EXPECT_EQ(told[0], R"({"v":1,"type":"report","sid":"C","side":"b","outcome":"failed","payload":{"failureClass":"update-required"}})");
  EXPECT_EQ(told[1], R"({"v":1,"type":"bye","sid":"C","reason":"update-required"})");
  EXPECT_EQ(told[2], R"({"v":1,"type":"report","sid":"A","side":"b","outcome":"failed","payload":{"failureClass":"revoked"}})");
  ASSERT_TRUE(log->WaitFor("error revoked: session terminated by an authenticated server revoke"));
  EXPECT_EQ(negotiation->Session("A")->diagnosticTerminal, "revoked");

  // The connection is cut: the sessions stay, and after the next registration each legacy
  // session is resumed on the new connection, which it uses from then on.
  auto z = negotiation->Session("Z");
  auto old_wire = z->getWire();
  first->Cut();
  ASSERT_TRUE(log->WaitFor("state degraded-signaling"));
  std::shared_ptr<signal::fixture::Session> second;
  auto next = std::async(std::launch::async, [&] { return service.NextSession(); });
  ASSERT_TRUE(PassFirstBackoff(clock, *log, 1));
  second = next.get();
  ASSERT_TRUE(second);
  ASSERT_EQ(Type(*second->Next()), "register ");
  std::vector<std::string> resumed = {Type(*second->Next()), Type(*second->Next())};
  std::sort(resumed.begin(), resumed.end());
  EXPECT_EQ(resumed, (std::vector<std::string>{"resume Y", "resume Z"}));
  ASSERT_TRUE(log->WaitFor("preview registered", 2));
  // The new connection is set once its resume was sent, just after the service read it.
  for (int i = 0; i < 2000 && z->getWire() == old_wire; i++) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_NE(z->getWire(), old_wire);
  EXPECT_FALSE(z->accessRetired);

  // A revocation of everything ends both, told on the connection they now use.
  second->Send(R"({"v":1,"type":"session-terminate","scope":"all"})");
  std::vector<std::string> ends = {Type(*second->Next()), Type(*second->Next())};
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"report Y", "report Z"}));
  cancel();
  ASSERT_EQ(run.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get()) << "a cancelled run ends without an error";
  EXPECT_TRUE(z->accessRetired);
}

}  // namespace
}  // namespace kiv::p2p::ruri

namespace kiv::p2p::ruri {
namespace {

TEST(SessionWireV3Decode, StrictReading) {
  ASSERT_TRUE(contract::InitializeContracts());
  const std::string sid = "0123456789abcdef0123456789abcdef";
  const std::string open = R"({"v":3,"type":"session-open-v3","sid":")" + sid + R"(","leaseJws":"eyJhbGciOiJFZERTQSJ9.e30.c2ln"})";
  const std::string cand = R"({"v":3,"type":"candidate-v3","sid":")" + sid + R"(","candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})";
  auto o = decodeSessionWireV3(open);
  ASSERT_TRUE(o) << o.error().Text();
  ASSERT_TRUE(std::holds_alternative<ruzozarwirev3::SessionOpenV3>(*o));
  EXPECT_EQ(std::get<ruzozarwirev3::SessionOpenV3>(*o).SID, sid);
  auto cd = decodeSessionWireV3(cand);
  ASSERT_TRUE(cd) << cd.error().Text();
  EXPECT_EQ(std::get<ruzozarwirev3::CandidateV3>(*cd).Candidate, "candidate:1 1 udp 1 127.0.0.1 9 typ host");
  struct Row {
    std::string name, raw;
  };
  const Row refused[] = {
      {"extra member", cand.substr(0, cand.size() - 1) + R"(,"x":1})"},
      {"trailing value", cand + "{}"},
      {"v 1", R"({"v":1,"type":"candidate-v3","sid":")" + sid + R"(","candidate":"c"})"},
      {"short sid", R"({"v":3,"type":"candidate-v3","sid":"abc","candidate":"c"})"},
      {"empty candidate", R"({"v":3,"type":"candidate-v3","sid":")" + sid + R"(","candidate":""})"},
      {"another v3 type", R"({"v":3,"type":"lease-renew-v3","sid":")" + sid + R"("})"},
      {"not json", "{"},
  };
  for (const Row& r : refused) {
    auto got = decodeSessionWireV3(r.raw);
    ASSERT_FALSE(got) << r.name;
    EXPECT_TRUE(Is(got.error(), ErrAdmissionRefused())) << r.name;
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri

namespace kiv::p2p::ruri {
namespace {

// A seeded random run of the serving loop against the signalling service: opens (fresh and
// repeated), offers for live and unknown sessions, revocations of every scope, frames of the other
// family, junk, registrations and cut connections. A model of the live sessions says what
// negotiation must be handed and what the service must be told; the run must match it exactly.
TEST(RunHostRandom, ServingLoopSequencesMatchTheModel) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  signal::fixture::Options o;
  o.tls = false;
  signal::fixture::Service service(o);
  FakeClock clock;
  Keys k;
  auto log = std::make_shared<Log>();
  HostConfig c = LegacyConfig(k, log);
  c.SignalURL = service.URL();
  auto negotiation = std::make_shared<RecordingNegotiation>();
  c.negotiation = negotiation;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto run = std::async(std::launch::async, [&, c2 = ctx] { return RunHost(c2, c); });
  CancelOnExit stop_run{cancel};  // a failed assertion must not leave the run waiting forever
  auto conn = service.NextSession();
  ASSERT_TRUE(conn);
  ASSERT_EQ(Type(*conn->Next()), "register ");

  std::set<std::string> live;
  std::vector<std::string> want_seen;   // what negotiation must be handed, in order
  std::multiset<std::string> want_told;  // what the service must be told (type and sid)
  int fresh = 0, marker = 0, cuts = 0;
  auto pickLive = [&]() -> std::string {
    if (live.empty()) return "none";
    auto it = live.begin();
    std::advance(it, rng() % live.size());
    return *it;
  };
  // Sends a marker open and waits for it, then reads exactly what the service must have been told.
  auto settle = [&] {
    std::string m = "M" + std::to_string(marker++);
    conn->Send(R"({"v":1,"type":"session-open","sid":")" + m + R"("})");
    want_seen.push_back("session-open " + m);
    live.insert(m);
    ASSERT_TRUE(negotiation->WaitSeen("session-open " + m)) << "seed " << seed;
    std::multiset<std::string> told;
    for (std::size_t i = 0; i < want_told.size(); i++) {
      auto msg = conn->Next();
      ASSERT_TRUE(msg) << "seed " << seed << ": told " << told.size() << " of " << want_told.size();
      told.insert(Type(*msg));
    }
    EXPECT_EQ(told, want_told) << "seed " << seed;
    want_told.clear();
  };
  for (int step = 0; step < 120; step++) {
    switch (rng() % 9) {
      case 0: {
        std::string sid = "F" + std::to_string(fresh++);
        conn->Send(R"({"v":1,"type":"session-open","sid":")" + sid + R"("})");
        want_seen.push_back("session-open " + sid);
        live.insert(sid);
        break;
      }
      case 1:
        if (!live.empty()) conn->Send(R"({"v":1,"type":"session-open","sid":")" + pickLive() + R"("})");
        break;
      case 2: {
        bool known = rng() % 2 == 0 && !live.empty();
        std::string sid = known ? pickLive() : "U" + std::to_string(rng() % 100);
        // Never answered: no session's renewal is correlated in this run.
        conn->Send(R"({"v":1,"type":"offer","sid":")" + sid + R"("})");
        break;
      }
      case 3: {
        std::string sid = rng() % 3 == 0 ? "U1" : pickLive();
        conn->Send(R"({"v":1,"type":"session-terminate","sid":")" + sid + R"("})");
        if (live.erase(sid) == 1) want_told.insert("report " + sid);
        break;
      }
      case 4: {
        static const char* scopes[] = {"all", "host", "other", "sid"};
        std::string scope = scopes[rng() % 4];
        bool mine = rng() % 2 == 0;
        std::string host = mine ? k.host() : "someone-else";
        conn->Send(R"({"v":1,"type":"session-terminate","scope":")" + scope + R"(","host":")" + host + R"("})");
        if (scope == "all" || (scope == "host" && mine)) {
          for (const std::string& s : live) want_told.insert("report " + s);
          live.clear();
        }
        break;
      }
      case 5: {
        std::string sid = "V" + std::to_string(rng() % 100);
        if (rng() % 2 == 0) {
          conn->Send(R"({"v":3,"type":"session-open-v3","sid":")" + sid + R"(","leaseJws":"x"})");
          want_told.insert("report " + sid);
          want_told.insert("bye " + sid);
        } else {
          conn->Send(R"({"v":3,"type":"offer-v3","sid":")" + (live.empty() ? sid : pickLive()) + R"("})");
        }
        break;
      }
      case 6: {
        static const char* junk[] = {"not json", R"({"v":1,"type":"connect-err"})", R"({"v":2,"type":"offer","sid":"F0"})",
                                     R"({"v":1,"type":"answer","sid":"F0"})", R"({"type":"offer","sid":"F0"})"};
        conn->Send(junk[rng() % 5]);
        break;
      }
      case 7:
        conn->Send(R"({"v":1,"type":"register-ok"})");
        for (const std::string& s : live) want_told.insert("resume " + s);
        break;
      case 8: {
        if (cuts >= 3) break;
        settle();
        cuts++;
        conn->Cut();
        ASSERT_TRUE(log->WaitFor("state degraded-signaling", cuts)) << "seed " << seed;
        auto next = std::async(std::launch::async, [&] { return service.NextSession(); });
        ASSERT_TRUE(PassFirstBackoff(clock, *log, cuts)) << "seed " << seed;
        conn = next.get();
        ASSERT_TRUE(conn) << "seed " << seed;
        ASSERT_EQ(Type(*conn->Next()), "register ");
        for (const std::string& s : live) want_told.insert("resume " + s);
        break;
      }
    }
  }
  settle();
  EXPECT_EQ(negotiation->Seen(), want_seen) << "seed " << seed;
  // Nothing beyond the model was told (a short real-time look: the host answers at once).
  auto extra = conn->Next(milliseconds(100));
  EXPECT_FALSE(extra) << "seed " << seed << ": " << *extra;
  cancel();
  ASSERT_EQ(run.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  // Every admitted session is stopped by the end of the run.
  for (const std::string& entry : want_seen) {
    if (entry.rfind("session-open ", 0) != 0) continue;
    EXPECT_TRUE(negotiation->Session(entry.substr(13))->accessRetired) << entry << " seed " << seed;
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri

namespace kiv::p2p::ruri {
namespace {

class Retirement final : public HostStreamCredentials {
 public:
  explicit Retirement(std::optional<std::string> err) : err_(std::move(err)) {}
  std::atomic<int> calls{0};
  std::atomic<bool> live_context{false};
  Status Retire(const Context& ctx) override {
    calls++;
    live_context = !ctx.Done() && ctx.Deadline().has_value();
    if (err_) return Fail(Error::New(*err_));
    return Ok();
  }

 private:
  std::optional<std::string> err_;
};

class FailingDialer final : public HostV3ChannelDialer {
 public:
  Result<std::shared_ptr<HostV3Channel>> DialHostV3(const Context&, const std::string&) override {
    return Fail(hostactivation::ErrActivationRepairPending());
  }
};

TEST(RunHostEnd, StreamRetirementGivesItsCodeAfterTheResult) {
  struct Row {
    std::string name;
    std::optional<std::string> retire_err;
    bool cancelled;  // else serving ends with the repair error
    std::string want;  // empty: no error
  };
  const std::string repair = "ruri: dial v3 channel: activation-repair-pending";
  const Row rows[] = {
      {"retired after a cancelled run", std::nullopt, true, ""},
      {"unknown error after a cancelled run", "disk on fire", true, "STREAM_NOT_READY"},
      {"a code is kept", "STREAM_CERT_MISMATCH", true, "STREAM_CERT_MISMATCH"},
      {"a code after a failure", "STREAM_NLA_FAILED", false, repair + "\nSTREAM_NLA_FAILED"},
      {"a failure alone", std::nullopt, false, repair},
  };
  for (const Row& r : rows) {
    FakeClock clock;
    Keys k;
    auto log = std::make_shared<Log>();
    std::shared_ptr<HostV3ChannelDialer> dialer = std::make_shared<FailingDialer>();
    if (r.cancelled) dialer = std::make_shared<NullDialer>();
    HostConfig c = V3Config(k, log, dialer, clock);
    auto credentials = std::make_shared<Retirement>(r.retire_err);
    c.StreamCredentials = credentials;
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    if (r.cancelled) cancel();
    Status s = RunHost(ctx, c);
    EXPECT_EQ(credentials->calls.load(), 1) << r.name;
    EXPECT_TRUE(credentials->live_context.load()) << r.name << ": a fresh, bounded context";
    if (r.want.empty()) {
      EXPECT_TRUE(s) << r.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << r.name;
      EXPECT_EQ(s.error().Text(), r.want) << r.name;
    }
  }
}

// What serving does with the access-device manager, in order.
class RecordingDevices final : public ServingAccessDevices {
 public:
  explicit RecordingDevices(Log* log) : log_(log) {}
  Status attach() override {
    log_->Add("devices attach");
    return Ok();
  }
  void detach() override { log_->Add("devices detach"); }
  void repairRevocations(const Context& ctx) override {
    log_->Add("devices repair start");
    (void)ctx.Sleep(std::chrono::hours(1000));
    log_->Add("devices repair end");
  }
  Status sessionAuthority(const hSession&) override { return Ok(); }
  SessionReservation reserveSession(const std::string&) override { return {true, [] {}}; }
  bool bindSession(const std::shared_ptr<hSession>&) override { return true; }

 private:
  Log* log_;
};

TEST(RunHostEnd, AccessDevicesAreAttachedForTheRunAndDetachedOnEveryWayOut) {
  for (bool setup_fails : {false, true}) {
    FakeClock clock;
    Keys k;
    auto log = std::make_shared<Log>();
    HostConfig c = V3Config(k, log, std::make_shared<FailingDialer>(), clock);
    c.AccessDevices = std::make_shared<RecordingDevices>(log.get());
    c.AccessDeviceSetup = [&, setup_fails](const Context&, ServingAccessDevices&) -> Status {
      log->Add("setup");
      if (setup_fails) return Fail(Error::New("setup refused"));
      return Ok();
    };
    c.AccessDeviceReady = [&](const Context&, ServingAccessDevices&) {
      ASSERT_TRUE(log->WaitFor("devices repair start"));
      log->Add("ready");
    };
    Status s = RunHost(Context::Background(clock), c);
    ASSERT_FALSE(s);
    auto lines = log->Lines();
    std::vector<std::string> devices;
    for (auto& l : lines) {
      if (l.rfind("devices", 0) == 0 || l == "setup" || l == "ready") devices.push_back(l);
    }
    if (setup_fails) {
      EXPECT_EQ(s.error().Text(), "setup refused");
      EXPECT_EQ(devices, (std::vector<std::string>{"devices attach", "setup", "devices detach"}));
    } else {
      // The run's context is cancelled first, so the repair task may end before or after the
      // detach; the run returns only once it has ended.
      ASSERT_EQ(devices.size(), 6u);
      EXPECT_EQ(std::vector<std::string>(devices.begin(), devices.begin() + 4),
                (std::vector<std::string>{"devices attach", "setup", "devices repair start", "ready"}));
      std::vector<std::string> tail(devices.begin() + 4, devices.end());
      std::sort(tail.begin(), tail.end());
      EXPECT_EQ(tail, (std::vector<std::string>{"devices detach", "devices repair end"}));
    }
  }
}

TEST(RunHostEnd, V3WithAPairedAccessFileNeedsAManager) {
  FakeClock clock;
  Keys k;
  auto log = std::make_shared<Log>();
  HostConfig c = V3Config(k, log, std::make_shared<FailingDialer>(), clock);
  c.Paired.access = pairedFileV2{};
  Status s = RunHost(Context::Background(clock), c);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAdmissionRefused()));
  EXPECT_TRUE(log->Lines().empty());
}

TEST(ResolvePaired, AnUnreadableStoreAdmitsNobodyOnceAccessIsExpected) {
  Keys k;
  auto log = std::make_shared<Log>();
  PairedEntry entry;
  entry.Principal = "p";
  entry.DevicePub = Bytes(32, std::byte{4});
  pairedFileV2 mine;
  mine.V = 2;
  mine.ConnectorPub = k.pub();
  pairedFileV2 other = mine;
  other.ConnectorPub = Bytes(32, std::byte{5});
  char dir[] = "/tmp/kiv-paired-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string unreadable = dir;  // a folder: it cannot be read as the store file
  struct Row {
    std::string name;
    std::function<void(HostConfig&)> arrange;
    std::size_t entries;
    bool access;
  };
  const Row rows[] = {
      {"configured v1 entries", [&](HostConfig& c) { c.Paired.entries = {entry}; }, 1, false},
      {"configured v2 file of this host", [&](HostConfig& c) { c.Paired.access = mine; }, 0, true},
      {"configured v2 file of another host", [&](HostConfig& c) { c.Paired.access = other; }, 0, false},
      {"unreadable file falls back to v1 entries",
       [&](HostConfig& c) {
         c.Paired.entries = {entry};
         c.PairedPath = unreadable;
       },
       1, false},
      {"unreadable file after a v2 file was seen",
       [&](HostConfig& c) {
         c.Paired.entries = {entry};
         c.PairedPath = unreadable;
         c.pairedAccessObserved = std::make_shared<std::atomic<bool>>(true);
       },
       0, false},
      {"unreadable file with a manager",
       [&](HostConfig& c) {
         c.Paired.entries = {entry};
         c.PairedPath = unreadable;
         c.AccessDevices = std::make_shared<RecordingDevices>(log.get());
       },
       0, false},
      {"unreadable file with a configured v2 file",
       [&](HostConfig& c) {
         c.Paired.access = mine;
         c.PairedPath = unreadable;
       },
       0, false},
      {"absent file reads as an empty store",
       [&](HostConfig& c) {
         c.Paired.entries = {entry};
         c.PairedPath = unreadable + "/absent.json";
       },
       0, false},
  };
  for (const Row& r : rows) {
    HostConfig c = LegacyConfig(k, log);
    r.arrange(c);
    auto got = c.resolvePaired();
    EXPECT_EQ(got.entries.size(), r.entries) << r.name;
    EXPECT_EQ(got.access.has_value(), r.access) << r.name;
  }
  rmdir(dir);
}

}  // namespace
}  // namespace kiv::p2p::ruri

namespace kiv::p2p::ruri {
namespace {

// Leases bound to the session, correlated with its own renewal, and the offer answered when the
// last of the two has come, whichever order they come in; a lease that does not bind ends the
// session with "lease".
TEST(RunHostLease, TheOfferIsAnsweredOnceTheFirstRenewalIsCorrelated) {
  signal::fixture::Options o;
  o.tls = false;
  signal::fixture::Service service(o);
  FakeClock clock;
  Keys k;
  auto log = std::make_shared<Log>();
  HostConfig c = LegacyConfig(k, log);
  c.SignalURL = service.URL();
  c.Lease = {"kiv-test-signalling", signal::fixture::Service::kLeaseKID, service.LeasePublicKey(), std::nullopt};
  c.Now = [&clock] { return clock.Now(); };
  auto negotiation = std::make_shared<RecordingNegotiation>();
  negotiation->principal = "principal-1";
  c.negotiation = negotiation;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto run = std::async(std::launch::async, [&, c2 = ctx] { return RunHost(c2, c); });
  CancelOnExit stop_run{cancel};  // a failed assertion must not leave the run waiting forever
  auto conn = service.NextSession();
  ASSERT_TRUE(conn);
  ASSERT_EQ(Type(*conn->Next()), "register ");

  const std::int64_t now = clock.Now().UnixSeconds();
  const std::string A(32, 'a'), B(32, 'b'), Z(32, 'f');
  auto open = [](const std::string& sid) { return R"({"v":1,"type":"session-open","sid":")" + sid + R"("})"; };
  auto offer = [](const std::string& sid, const std::string& sdp) {
    return R"({"v":1,"type":"offer","sid":")" + sid + R"(","sdp":")" + sdp + R"("})";
  };
  auto lease = [&](const std::string& sid, std::int64_t epoch, const std::string& req) {
    signal::fixture::LeaseClaims claims;
    claims.iss = "kiv-test-signalling";
    claims.sid = sid;
    claims.host_id = k.host();
    claims.principal = "principal-1";
    claims.epoch = epoch;
    claims.iat = claims.nbf = now;
    claims.exp = now + 120;
    return R"({"v":1,"type":"lease","sid":")" + sid + R"(","jws":")" + service.SignLease(claims) +
           R"(","reqId":")" + req + R"("})";
  };
  // Offer first: kept until the correlated lease.
  conn->Send(open(A));
  conn->Send(offer(A, "v=0"));
  conn->Send(lease(A, 1, "unknown"));  // binds, correlates nothing
  conn->Send(R"({"v":1,"type":"session-open","sid":"M1"})");
  ASSERT_TRUE(negotiation->WaitSeen("session-open M1"));
  EXPECT_EQ(negotiation->Seen(), (std::vector<std::string>{"session-open " + A, "session-open M1"}));
  EXPECT_TRUE(negotiation->Session(A)->getLease().ok) << "an uncorrelated lease is stored";
  conn->Send(lease(A, 2, "r1"));
  ASSERT_TRUE(negotiation->WaitSeen("answer " + A + " offer " + A));
  auto a = negotiation->Session(A);
  {
    std::lock_guard lock(a->mu);
    EXPECT_TRUE(a->readyForAnswer);
    EXPECT_TRUE(a->answerStarted);
    EXPECT_EQ(a->peerSDP, "v=0");
    EXPECT_EQ(a->deadline, Time() + seconds(120) - seconds(1)) << "sent at the zero time, so T + (E - I) - 1 s";
  }
  // A second offer is not answered again.
  conn->Send(offer(A, "v=1"));

  // Lease first: the offer is answered as it arrives.
  conn->Send(open(B));
  conn->Send(lease(B, 1, "r1"));
  conn->Send(offer(B, "v=0"));
  ASSERT_TRUE(negotiation->WaitSeen("answer " + B + " offer " + B));

  // A replayed epoch does not bind: the session ends with a report and a bye "lease".
  conn->Send(lease(B, 1, "r1"));
  auto report = conn->Next();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, R"({"v":1,"type":"report","sid":")" + B + R"(","side":"b","outcome":"failed","payload":{"failureClass":"lease"}})");
  auto bye = conn->Next();
  ASSERT_TRUE(bye);
  EXPECT_EQ(*bye, R"({"v":1,"type":"bye","sid":")" + B + R"(","reason":"lease"})");
  // So does a lease signed for another session, sent under this one's id.
  std::string foreign = lease(Z, 3, "r1");
  foreign.replace(foreign.find(Z), Z.size(), A);
  conn->Send(foreign);
  auto report_a = conn->Next();
  ASSERT_TRUE(report_a);
  EXPECT_EQ(Type(*report_a), "report " + A);
  conn->Send(R"({"v":1,"type":"session-open","sid":"M2"})");
  ASSERT_TRUE(negotiation->WaitSeen("session-open M2"));
  auto seen = negotiation->Seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "answer " + A + " offer " + A), 1) << "only the first offer counts";
  cancel();
  ASSERT_EQ(run.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

}  // namespace
}  // namespace kiv::p2p::ruri

namespace kiv::p2p::ruri {
namespace {

TEST(RunHostLegacy, DevelopmentModeSaysHelloWithItsTokenBeforeRegistering) {
  signal::fixture::Options o;
  o.tls = false;
  signal::fixture::Service service(o);
  FakeClock clock;
  Keys k;
  auto log = std::make_shared<Log>();
  HostConfig c = LegacyConfig(k, log);
  c.SignalURL = service.URL();
  c.LegacyDevMode = true;
  c.Token = SecretText("dev-token-1");
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto run = std::async(std::launch::async, [&, c2 = ctx] { return RunHost(c2, c); });
  CancelOnExit stop_run{cancel};
  auto conn = service.NextSession();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Token(), "dev-token-1");
  auto hello = conn->Next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(Type(*hello), "hello ");
  auto reg = conn->Next();
  ASSERT_TRUE(reg);
  EXPECT_EQ(Type(*reg), "register ");
  ASSERT_TRUE(log->WaitFor("preview registered"));
  cancel();
  ASSERT_EQ(run.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

}  // namespace
}  // namespace kiv::p2p::ruri
