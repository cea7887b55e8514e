#include "host/linkruntime/servicerun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/json/record.h"
#include "host/authority/offcause.h"
#include "host/custody/fixture_testing.h"
#include "host/machineservice/admission.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/refusal.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkruntime/import.h"
#include "host/linkruntime/profile.h"
#include "host/linkruntime/runtime.h"
#include "host/linkruntime/statefolder_testing.h"
#include "host/linkpipes/streamingress_testing.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/hostaccess_testing.h"
#include "p2p/signal/fixture_testing.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/pipe/pipe.h"
#include "platform/service/control.h"

namespace kiv::host::linkruntime {
namespace {
namespace hm = host::machineservice;
using testing::Slurp;
using testing::WriteProtected;
namespace ingresstest = host::linkpipes::ingresstest;
using namespace std::chrono_literals;

constexpr uint64_t kGeneration = 5;
constexpr uint64_t kLeaseSequence = 9;

// The local VNC profile of the installed package (the build's signalling endpoint), trusting
// the signalling service's lease key.
std::string ServiceProfile(const std::string& lease_key) {
  return R"({"servingBaseline":"legacy-m1c","signalUrl":")" + std::string(ServiceSignalURL()) +
         R"(","environment":"dev","targets":{"vnc":5900,"rdp":3389},"enabledTargets":["rdp"],)"
         R"("lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")" +
         lease_key + "\"}}";
}

// The broker's Ruri pipe: it grants the lease (mode 3, phase registering) while `lease` is set,
// else withdraws it, and records every request.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(std::unique_ptr<hm::ServerPipe> server) : server_(std::move(server)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedBroker() {
    server_->Close();
    thread_.join();
  }
  void SetLease(bool on) {
    std::lock_guard lock(mu_);
    lease_ = on;
  }
  // Waits until a request of the operation has come whose flags hold `flags`, after `after`
  // requests; gives its index.
  std::optional<size_t> WaitFor(hm::Operation op, uint32_t flags, size_t after = 0) {
    std::unique_lock lock(mu_);
    std::optional<size_t> found;
    cv_.wait_for(lock, 20s, [&] {
      for (size_t i = after; i < seen_.size(); ++i) {
        if (seen_[i].first == op && (seen_[i].second & flags) == flags) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  // The management ticket its poll replies carry (none: null).
  void SetTicket(json::Value ticket) {
    std::lock_guard lock(mu_);
    ticket_ = std::move(ticket);
  }
  // Each Import pipe name published (operation 14), with the request's mode.
  std::vector<std::pair<std::string, hm::Mode>> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  void Serve() {
    if (!server_->Accept()) return;
    hm::Frame hello = hm::pipetest::HelloFrame(kGeneration);
    hello.Mode = hm::kModeLocalVNC;
    if (!server_->WriteFrame(hello, 2s)) return;
    // Every reply carries a challenge of its own, for as long as the test runs.
    uint64_t challenge = 0;
    for (;;) {
      Result<hm::Frame> req = server_->ReadFrame(30s);
      if (!req) return;
      std::optional<hm::PublicDetail> body;
      if (req->Operation == hm::kOpRuntimePoll || hm::HasPublicBody(req->Operation)) {
        Result<hm::PublicDetail> read = server_->ReadPublic();
        if (!read) return;
        body = std::move(*read);
      }
      hm::Frame reply = hm::pipetest::ReplyTo(*req, hello, 0xC2);
      hm::PublicDetail detail;
      ++challenge;
      std::memcpy(reply.Challenge.data(), &challenge, sizeof challenge);
      {
        std::lock_guard lock(mu_);
        reply.Generation = kGeneration;
        reply.Mode = hm::kModeLocalVNC;
        reply.Flags = lease_ ? 0x1 : 0x0;
        reply.Value = kPhaseRegistering;
        reply.Sequence = req->Operation == hm::kOpRuntimePoll && lease_ ? kLeaseSequence : 0;
        seen_.emplace_back(req->Operation, req->Flags);
        if (req->Operation == hm::kOpImportPipeRegistration && body) {
          published_.emplace_back(body->ImportPipe, req->Mode);
          if (!hm::InFreshScope(static_cast<int>(hm::Endpoint::Ruri), *req)) reply.Flags |= hm::kFlagRefused;
        }
        if (req->Operation == hm::kOpRuntimePoll) {
          detail.Ticket = ticket_;
        }
        cv_.notify_all();
      }
      if (!server_->WriteFrame(reply, 2s)) return;
      if (body && !server_->WritePublic(detail)) return;
    }
  }

  std::unique_ptr<hm::ServerPipe> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool lease_ = true;
  json::Value ticket_;
  std::vector<std::pair<hm::Operation, uint32_t>> seen_;
  std::vector<std::pair<std::string, hm::Mode>> published_;
};

// The broker loop with serving runs, on the system clock: a grant composes a run from the
// installed package's profile and the state folder, and the run is the link's serving loop,
// which registers with the signalling service on loopback.
class ServingBrokerLoopTest : public hm::pipetest::BrokerPipeTest {
 protected:
  void SetUp() override {
    BrokerPipeTest::SetUp();
    p2p::signal::fixture::Options o;
    o.tls = false;
    o.access_receipts = true;
    signal_ = std::make_unique<p2p::signal::fixture::Service>(o);

    fixture_ = host::custody::testing::PackageFixture::Make(std::string(host::custody::kScopeFreshDevNativeRDP));
    ASSERT_TRUE(fixture_);
    const std::string state = fixture_->root().path() + "/" + std::string(kStateFolder);
    ASSERT_TRUE(p2p::keyfile::CreateProtectedDir(state).status);
    rt_.package_dir = fixture_->dir;
    rt_.custody_env = std::make_shared<host::custody::Environment>(fixture_->env);
    rt_.stateDir = state;
    fixture_->WriteFile(fixture_->dir + "/" + std::string(ProfileFile(hm::kModeLocalVNC)), ServiceProfile(encoding::Base64Encode(signal_->LeasePublicKey())));
    // One device paired with the host key.
    ASSERT_TRUE(host_.Init());
    const p2p::registry::HostAccessEvent e = host_.Enroll(p2p::registry::testing::Principal(1), 1);
    ASSERT_TRUE(host_.store.CommitEnrollment(0, "", e, "", {}));
    ASSERT_TRUE(host_.Ack(e));
    const ByteView key = host_.h.key.priv.View();
    ASSERT_TRUE(WriteProtected(state + "/host.key",
                               std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
    ASSERT_TRUE(WriteProtected(state + "/paired.json", Slurp(host_.path)));

    parts_.requests = Context::Background();
    parts_.queue_prepare = [](const hm::Frame&) {};
    broker_ = std::make_unique<ScriptedBroker>(Server(hm::pipetest::kRuriName));
    Result<std::unique_ptr<hm::Client>> c = hm::Client::NewClientContext(
        Context::Background(), env_, hm::pipetest::kRuriName, hm::pipetest::SelfAuth());
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
  }
  void TearDown() override {
    if (loop_.valid()) {
      (void)controls_.TrySend(platform::kServiceControlStop);
      loop_.wait();
    }
    if (client_) client_->Close();
    broker_.reset();
    BrokerPipeTest::TearDown();
  }

  // The parts of this process's runs, the serving loop sent to the signalling service.
  RunStartParts RunParts() {
    RunStartParts p;
    p.service_sid = [this]() -> Result<std::string> { return platform::FileOwnerSID(fixture_->env.ids, ::geteuid()); };
    p.host_name = [] { return Result<std::string>(std::string("desk")); };
    p.run_host = [this](const Context& ctx, p2p::ruri::HostConfig cfg) {
      runs_.fetch_add(1);
      cfg.SignalURL = signal_->URL();
      return p2p::ruri::RunHost(ctx, std::move(cfg));
    };
    p.progress = [this](std::string_view phase, std::string_view awaited, const std::optional<Error>&) {
      std::lock_guard lock(mu_);
      progress_.push_back(std::string(phase) + "/" + std::string(awaited));
    };
    return p;
  }
  void StartLoop(std::function<Result<RunStartParts>(machineRuntime&)> prepare,
                 std::function<Result<ImportParts>(machineRuntime&)> import = nullptr) {
    BrokerLoopFn loop = ServingBrokerLoop(std::move(prepare), parts_, std::move(import));
    loop_ = std::async(std::launch::async, [this, loop = std::move(loop)] {
      return loop(rt_, *client_, controls_, [](const HandlerStatus&) {}, exit_error_);
    });
  }
  // The next connection that registers, as the serving loop makes it (the access-device
  // reconciliation before it has a connection of its own, which this service leaves pending).
  std::shared_ptr<p2p::signal::fixture::Session> Registered() {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      std::shared_ptr<p2p::signal::fixture::Session> session = signal_->NextSession(20s);
      if (!session) return nullptr;
      for (std::optional<std::string> m = session->Next(20s); m; m = session->Next(20s)) {
        if (m->find("\"type\":\"register\"") != std::string::npos) return session;
      }
    }
    return nullptr;
  }
  bool Ended(std::chrono::seconds limit) { return loop_.wait_for(limit) == std::future_status::ready; }

  std::unique_ptr<p2p::signal::fixture::Service> signal_;
  std::unique_ptr<host::custody::testing::PackageFixture> fixture_;
  p2p::ruri::testing::HostFixture host_;
  machineRuntime rt_;
  BrokerLoopParts parts_;
  std::unique_ptr<ScriptedBroker> broker_;
  std::unique_ptr<hm::Client> client_;
  ServiceControls controls_{8};
  std::optional<Error> exit_error_;
  std::future<ServiceExit> loop_;
  std::atomic<int> runs_{0};
  std::mutex mu_;
  std::vector<std::string> progress_;
};

TEST_F(ServingBrokerLoopTest, GrantStartsARunThatRegistersRevokeEndsItAndStopEndsTheNext) {
  StartLoop([this](machineRuntime&) -> Result<RunStartParts> { return RunParts(); });

  // The grant starts the serving run, which registers; its registration reaches the polls.
  std::shared_ptr<p2p::signal::fixture::Session> first = Registered();
  ASSERT_TRUE(first);
  ASSERT_TRUE(broker_->WaitFor(hm::kOpRuntimePoll, kRuntimeRegistered));
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_FALSE(rt_.run.drained());

  // The broker withdraws the lease: the run is fenced, leaves the signalling service and drains,
  // and the drain is acknowledged.
  const size_t before_revoke = broker_->Count();
  broker_->SetLease(false);
  EXPECT_TRUE(first->WaitClosed(20s).closed);
  ASSERT_TRUE(broker_->WaitFor(hm::kOpDrainAck, 0, before_revoke));
  EXPECT_TRUE(rt_.run.drained());
  EXPECT_FALSE(rt_.registered.load());

  // A new grant starts a new run, everything read again; a stop ends it before the loop returns.
  const size_t before_grant = broker_->Count();
  broker_->SetLease(true);
  std::shared_ptr<p2p::signal::fixture::Session> second = Registered();
  ASSERT_TRUE(second);
  ASSERT_TRUE(broker_->WaitFor(hm::kOpRuntimePoll, kRuntimeRegistered, before_grant));
  EXPECT_EQ(runs_.load(), 2);
  ASSERT_TRUE(controls_.TrySend(platform::kServiceControlStop));
  ASSERT_TRUE(Ended(20s));
  EXPECT_EQ(loop_.get(), (ServiceExit{false, 0}));
  EXPECT_FALSE(exit_error_.has_value());
  EXPECT_TRUE(second->WaitClosed(20s).closed);
  EXPECT_TRUE(rt_.run.drained());
  std::lock_guard lock(mu_);
  EXPECT_NE(std::find(progress_.begin(), progress_.end(), "ready/none"), progress_.end());
}

TEST_F(ServingBrokerLoopTest, RunPartsThatCannotBeMadeFailTheGrantAsARefusedStart) {
  StartLoop([](machineRuntime&) -> Result<RunStartParts> { return Fail(Error::New("no package")); });
  ASSERT_TRUE(Ended(20s));
  EXPECT_EQ(loop_.get(), (ServiceExit{true, kServiceExitFatal}));
  ASSERT_TRUE(exit_error_.has_value());
  EXPECT_EQ(hm::IPCCheckOf(*exit_error_), "runtime-start");
  EXPECT_EQ(signal_->Accepted(), 0u);
}

TEST_F(ServingBrokerLoopTest, AFailedCompositionEndsTheServiceUnderItsStepAndServesNothing) {
  // The service account cannot be resolved.
  StartLoop([this](machineRuntime&) -> Result<RunStartParts> {
    RunStartParts p = RunParts();
    p.service_sid = []() -> Result<std::string> { return Fail(Error::New("no such account")); };
    return p;
  });
  ASSERT_TRUE(Ended(20s));
  EXPECT_EQ(loop_.get(), (ServiceExit{true, kServiceExitFatal}));
  ASSERT_TRUE(exit_error_.has_value());
  EXPECT_EQ(hm::IPCCheckOf(*exit_error_), "runtime-start-service-sid");
  EXPECT_EQ(runs_.load(), 0);
  EXPECT_EQ(signal_->Accepted(), 0u);
}

// The delivery's ingress opener reaches the ingress client on the broker's two Stream pipes: the
// request it sends is the bring-up's, and what it hands over names the worker and the generation
// the endpoint binding carries, commits through the client, and fires its loss when closed.
// The loop's Import slot: a pairing ticket in a poll reply gets an Import pipe in the pipe
// namespace, published to the broker in mode 0 and served by its worker; a poll without the
// ticket closes it; the stop awaits the worker.
TEST_F(ServingBrokerLoopTest, PollTicketOpensAnImportPipeThatAPollWithoutItCloses) {
  broker_->SetLease(false);
  host::authority::MigrationTicket t;
  t.Version = 2;
  t.Action = 1;
  t.Mode = 1;
  t.ID.fill(0x31);
  t.Installation.fill(0x22);
  t.Epoch = hm::pipetest::HelloFrame().Epoch;
  t.Source = hm::ConsoleIdentity{"S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-2147483725", 2, 77};
  t.SourceProcess = hm::Instance{4242, 99};
  t.PolicyRevision = hm::pipetest::HelloFrame().Revision;
  t.Generation = kGeneration;
  t.Deadline = SystemClock().Now() + 60s;
  broker_->SetTicket(json::ToValue(t));

  std::mutex mu;
  std::condition_variable cv;
  bool release = false, worker_started = false;
  std::vector<std::string> stages;
  StartLoop([this](machineRuntime&) -> Result<RunStartParts> { return RunParts(); },
            [&](machineRuntime&) -> Result<ImportParts> {
              ImportParts p;
              p.pipes = &env_;
              p.service_sid = [] { return Result<std::string>(std::string("S-1-5-18")); };
              // The worker waits here until the test lets it go: its pipe stays open meanwhile.
              p.newManagementClient = [&](const Context&) -> Result<std::unique_ptr<hm::Client>> {
                std::unique_lock l(mu);
                worker_started = true;
                cv.notify_all();
                cv.wait(l, [&] { return release; });
                return Fail(hm::ErrAuthorityRefused());
              };
              p.stage = [&](std::string_view s, const std::optional<Error>&, const host::authority::MigrationTicket&) {
                std::lock_guard l(mu);
                stages.emplace_back(s);
                cv.notify_all();
              };
              p.failure = [](const Error&) {};
              return p;
            });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return worker_started; })) << "no import worker started";
  }
  const std::vector<std::pair<std::string, hm::Mode>> published = broker_->Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].first.starts_with(kImportPipePrefix)) << published[0].first;
  EXPECT_EQ(published[0].second, hm::kModeNone);
  // The pipe is there for the ticket's source to connect to.
  Result<std::string> path = platform::PipePath(env_.root, published[0].first);
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::exists(*path)) << *path;

  // The ticket is served: later polls take nothing more in.
  ASSERT_TRUE(broker_->WaitFor(hm::kOpRuntimePoll, 0, broker_->Count()));
  ASSERT_TRUE(broker_->WaitFor(hm::kOpRuntimePoll, 0, broker_->Count()));
  EXPECT_EQ(broker_->Published().size(), 1u);

  broker_->SetTicket(json::Value());
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 20s, [&] {
      return std::count(stages.begin(), stages.end(), "poll-ticket-missing") == 1;
    })) << "the poll without the ticket did not close its pipe";
    release = true;
    cv.notify_all();
  }
  (void)controls_.TrySend(platform::kServiceControlStop);
  ASSERT_TRUE(Ended(10s));
  std::lock_guard l(mu);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "management-client-result"), 1) << "the worker was not awaited";
}

class IngressOpenerTest : public hm::pipetest::BrokerPipeTest {
 protected:
  p2p::streamhost::LeaseFrame Lease() const {
    p2p::streamhost::LeaseFrame lease;
    const hm::Frame request = ingresstest::Request();
    std::memcpy(lease.Epoch.data(), request.Epoch.data(), lease.Epoch.size());
    lease.Revision = request.Revision;
    lease.Generation = request.Generation;
    lease.Mode = hm::kModeStream;
    return lease;
  }
  p2p::streamhost::ID16 Boot() const {
    const hm::Frame request = ingresstest::Request();
    p2p::streamhost::ID16 boot{};
    std::memcpy(boot.data(), request.RequestID.data(), boot.size());
    return boot;
  }
  Result<p2p::streamhost::StreamIngressOpen> Open() {
    auto pkg = std::make_shared<ingresstest::TestPackage>(root_, clock_, script_);
    broker_ = std::make_unique<ingresstest::FakeBroker>(root_, script_);
    broker_->Start();
    return IngressOpener(pkg)(Context::Background(clock_), Lease(), Boot());
  }
  void TearDown() override {
    broker_.reset();
    BrokerPipeTest::TearDown();
  }

  FakeClock clock_;
  ingresstest::Script script_;
  std::unique_ptr<ingresstest::FakeBroker> broker_;
};

TEST_F(IngressOpenerTest, OpensTheIngressOfTheLeaseAndHandsOverTheBindingsGeneration) {
  Result<p2p::streamhost::StreamIngressOpen> opened = Open();
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_TRUE(opened->channel);
  EXPECT_EQ(opened->peer_pid, ingresstest::kWorkerPid);
  EXPECT_EQ(opened->peer_instance, ingresstest::kWorkerStart);
  p2p::streamhost::ID16 worker{};
  const hm::Nonce worker_id = ingresstest::WorkerID();
  std::memcpy(worker.data(), worker_id.data(), worker.size());
  EXPECT_EQ(opened->WorkerID, worker);
  EXPECT_EQ(opened->PolicyRevision, Lease().Revision);
  EXPECT_EQ(opened->DesktopEpoch, Lease().Generation);
  EXPECT_TRUE(opened->channel->Health(false));

  // The commit is the client's: the worker behind the ingress pipe answers it.
  ASSERT_TRUE(opened->commit);
  ASSERT_TRUE(opened->commit(Context::Background(clock_)));
  for (int i = 0; i < 10000 && !broker_->committed.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(broker_->committed.load());
  EXPECT_TRUE(opened->channel->Health(true));

  ASSERT_TRUE(opened->lost);
  EXPECT_FALSE(opened->lost->Fired());
  opened->channel->Close();
  EXPECT_TRUE(opened->lost->Fired());
  EXPECT_FALSE(opened->channel->Health(true));
  // A commit after the channel is gone is refused, not a use of a closed client.
  p2p::streamhost::StreamIngressOpen kept = std::move(*opened);
  kept.channel.reset();
  EXPECT_FALSE(kept.commit(Context::Background(clock_)));
}

TEST_F(IngressOpenerTest, ARefusedOpenGivesTheClientsStage) {
  script_.serve_control = false;
  Result<p2p::streamhost::StreamIngressOpen> opened = Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(hm::IPCCheckOf(opened.error()), "stream-ingress-control-open");
  EXPECT_TRUE(Is(opened.error(), hm::ErrAuthorityRefused()));
}

// Each phase and awaited step a serving run reports reaches the OFF report with its texts; a
// text that names no step is dropped.
TEST(ServicePhasesTest, EachStepARunReportsReachesTheReport) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<host::authority::OFFCause> got;
  ServicePhases phases(clock, [&](const host::authority::OFFCause& cause) {
    std::lock_guard lock(mu);
    got.push_back(cause);
    cv.notify_all();
  });
  phases.Observe("registering", "no-such-step", std::nullopt);
  const std::vector<std::pair<std::string, std::string>> reported = {
      {"registering", "runtime-start"}, {"ready", "none"}, {"registering", "signal-registration"}};
  for (size_t i = 0; i < reported.size(); ++i) {
    const std::pair<std::string, std::string>& step = reported[i];
    SCOPED_TRACE(step.first + " " + step.second);
    // The watch drops what it is told while its last report is still being written, so the step
    // is told again until it is reported (a repeat after that is no change, and dropped).
    std::unique_lock lock(mu);
    for (int tries = 0; tries < 1000 && got.size() <= i; ++tries) {
      lock.unlock();
      phases.Observe(step.first, step.second, std::nullopt);
      lock.lock();
      cv.wait_for(lock, 10ms, [&] { return got.size() > i; });
    }
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].Path, "phase-progress");
    EXPECT_EQ(got[i].Phase, step.first);
    EXPECT_EQ(got[i].Awaited, step.second);
  }
}

}  // namespace
}  // namespace kiv::host::linkruntime
