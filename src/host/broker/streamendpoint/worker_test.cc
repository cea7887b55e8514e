#include "host/broker/streamendpoint/worker.h"

#include <deque>
#include <thread>

#include "host/broker/streamendpoint/endpoint_testing.h"

namespace kiv::host::broker::endpointtest {

using namespace std::chrono_literals;
using machineservice::ErrAuthorityRefused;

namespace {

using S = streamWorkerServiceState;

// Advances a fake clock by 25 ms whenever something waits on it, until stopped.
struct autoAdvance {
  FakeClock& clock;
  std::atomic<bool> stop{false};
  std::thread t;
  explicit autoAdvance(FakeClock& c) : clock(c), t([this] {
    while (!stop) {
      if (clock.WaitForTimers(1, std::chrono::milliseconds(5))) clock.Advance(25ms);
    }
  }) {}
  ~autoAdvance() {
    stop = true;
    t.join();
  }
};

TEST(StartFreshStreamWorker, RetiresWhatRunsFromBeforeAndRefusesWhatThisBrokerDidNotCause) {
  struct Case {
    const char* name;
    std::vector<streamWorkerQuery> answers;  // the last repeats
    bool ok;
    std::vector<uint32_t> retired;
    int starts;
  };
  const Case cases[] = {
      {"stopped: started at once", {{S::stopped, 0}}, true, {}, 1},
      {"stopped with a process id", {{S::stopped, 9}}, false, {}, 0},
      {"running from before: retired, then started once stopped",
       {{S::running, 7}, {S::stopping, 7}, {S::stopping, 0}, {S::stopped, 0}}, true, {7}, 1},
      {"start pending without a process: waited for", {{S::starting, 0}, {S::starting, 0}, {S::starting, 5}, {S::stopped, 0}},
       true, {5}, 1},
      {"running without a process id", {{S::running, 0}}, false, {}, 0},
      {"stopping though nothing was retired", {{S::stopping, 7}}, false, {}, 0},
      {"another process after the retire", {{S::running, 7}, {S::running, 8}}, false, {7}, 0},
      {"another process stopping after the retire", {{S::running, 7}, {S::stopping, 8}}, false, {7}, 0},
      {"the retired one still running: waited for", {{S::running, 7}, {S::running, 7}, {S::stopped, 0}}, true, {7}, 1},
      {"an unknown state", {{S::unknown, 0}}, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    autoAdvance advance(clock);
    size_t next = 0;
    std::vector<uint32_t> retired;
    int starts = 0;
    Status got = startFreshStreamWorker(
        Context::Background(clock),
        [&]() -> Result<streamWorkerQuery> { return c.answers[std::min(next++, c.answers.size() - 1)]; },
        [&](uint32_t pid) -> Status {
          retired.push_back(pid);
          return Ok();
        },
        [&]() -> Status {
          ++starts;
          return Ok();
        });
    EXPECT_EQ(bool(got), c.ok);
    EXPECT_EQ(retired, c.retired);
    EXPECT_EQ(starts, c.starts);
  }
}

TEST(StartFreshStreamWorker, AFailedQueryOrRetireOrADoneContextEndsIt) {
  const Error broken = Error::New("query failed");
  EXPECT_TRUE(Is(startFreshStreamWorker(
                     Context::Background(), [&]() -> Result<streamWorkerQuery> { return Fail(broken); },
                     [](uint32_t) { return Ok(); }, [] { return Ok(); })
                     .error(),
                 broken));
  const Error no = Error::New("retire failed");
  EXPECT_TRUE(Is(startFreshStreamWorker(
                     Context::Background(), []() -> Result<streamWorkerQuery> { return streamWorkerQuery{S::running, 4}; },
                     [&](uint32_t) -> Status { return Fail(no); }, [] { return Ok(); })
                     .error(),
                 no));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int starts = 0;
  EXPECT_FALSE(startFreshStreamWorker(
      ctx, []() -> Result<streamWorkerQuery> { return streamWorkerQuery{S::stopped, 0}; },
      [](uint32_t) { return Ok(); },
      [&] {
        ++starts;
        return Ok();
      }));
  EXPECT_EQ(starts, 0);
}

// A real process in a job, pinned as the service's process.
class StreamWorkerControl : public endpointFixture {};

TEST_F(StreamWorkerControl, HardKillStopAndCheckThroughThePin) {
  StartWorker({"wait"});
  ASSERT_TRUE(worker_->Check().has_value());
  EXPECT_FALSE(worker_->exited());
  EXPECT_FALSE(worker_->CleanExited().settled);
  ASSERT_TRUE(worker_->HardKill().has_value());
  EXPECT_EQ(worker_proc_.Wait(), -1);
  EXPECT_TRUE(worker_->exited());
  EXPECT_FALSE(worker_->Check().has_value());  // no longer running
  // The kill reads as exit code 71 with the service stopped: settled, not clean.
  streamWorkerExit exit = worker_->CleanExited();
  EXPECT_TRUE(exit.settled);
  EXPECT_FALSE(exit.clean);
  ASSERT_TRUE(worker_->Stop(Context::Background()).has_value());
  ASSERT_TRUE(worker_->Stop(Context::Background()).has_value());  // twice
  EXPECT_TRUE(worker_->HardKill().has_value());                  // of a stopped worker
  EXPECT_FALSE(worker_->Check().has_value());
  EXPECT_EQ(system_.stages, (std::vector<std::string>{"worker-exit", "worker-job-empty"}));
}

TEST_F(StreamWorkerControl, ACleanExitIsSettledOnlyOnceTheServiceStopped) {
  StartWorkerProgram({"exit", "0"});
  EXPECT_EQ(worker_proc_.Wait(), 0);
  streamWorkerExit exit = worker_->CleanExited();
  EXPECT_TRUE(exit.settled);
  EXPECT_TRUE(exit.clean);
}

TEST_F(StreamWorkerControl, APinWhoseSecondProofDiffersIsRefused) {
  auto job = platform::Job::Create(true);
  ASSERT_TRUE(job.has_value());
  auto held = std::make_unique<platform::Job>(std::move(*job));
  worker_proc_ = Spawn(KIV_STREAM_FAKE_PEER, {"worker", root_, "wait"}, held.get());
  worker_proc_.reaper = [this] { return system_.Ended(); };
  {
    std::lock_guard l(system_.mu);
    system_.pid = worker_proc_.pid;
    system_.job.emplace(std::move(*held));
  }
  // The service manager names the process with another identity on the second proof, as it
  // would a successor.
  class changing final : public streamWorkerSystem {
   public:
    explicit changing(fakeWorkerSystem& inner) : inner_(inner) {}
    Status VerifyServiceToken() override { return Ok(); }
    Status VerifyPackage() override { return Ok(); }
    std::string PackageDirectory() override { return inner_.PackageDirectory(); }
    Result<platform::ServiceStatus> QueryStatus() override { return inner_.QueryStatus(); }
    Status StartService() override { return Ok(); }
    void ControlStop() override {}
    Result<machineservice::ProcessPeerResult> ServicePeer(uint32_t pid, uint32_t access) override {
      auto r = inner_.ServicePeer(pid, access);
      if (r && ++calls_ > 1) r->peer.Identity = kStranger;
      return r;
    }
    Result<platform::Job> JobFor(const platform::Process& p) override { return inner_.JobFor(p); }
    Result<uint32_t> ExitCode(const platform::Process& p) override { return inner_.ExitCode(p); }
    void TraceStage(std::string_view) override {}

   private:
    fakeWorkerSystem& inner_;
    int calls_ = 0;
  } system(system_);
  EXPECT_FALSE(PinStreamWorker(system, uint32_t(worker_proc_.pid)).has_value());
  // The job closed with the failed pin and took the process with it.
  EXPECT_EQ(worker_proc_.Wait(), -1);
}

// A process pinned just as the 30 s start limit expires (here the service manager's proof takes
// the rest of the limit) is killed through its job and returned together with the refusal.
TEST_F(StreamWorkerControl, AWorkerPinnedAsTheStartLimitExpiresIsKilledAndReturnedWithTheRefusal) {
  auto job = platform::Job::Create(true);
  ASSERT_TRUE(job.has_value());
  auto held = std::make_unique<platform::Job>(std::move(*job));
  worker_proc_ = Spawn(KIV_STREAM_FAKE_PEER, {"worker", root_, "wait"}, held.get());
  ASSERT_GT(worker_proc_.pid, 0);
  worker_proc_.reaper = [this] { return system_.Ended(); };
  {
    std::lock_guard l(system_.mu);
    system_.pid = worker_proc_.pid;
    system_.job.emplace(std::move(*held));
  }
  FakeClock clock;
  class slowProof final : public streamWorkerSystem {
   public:
    slowProof(fakeWorkerSystem& inner, FakeClock& clock) : inner_(inner), clock_(clock) {}
    Status VerifyServiceToken() override { return Ok(); }
    Status VerifyPackage() override { return Ok(); }
    std::string PackageDirectory() override { return inner_.PackageDirectory(); }
    Result<platform::ServiceStatus> QueryStatus() override {
      if (!started_) return platform::ServiceStatus{};  // stopped
      return inner_.QueryStatus();
    }
    Status StartService() override {
      started_ = true;
      return Ok();
    }
    void ControlStop() override { ++stops; }
    Result<machineservice::ProcessPeerResult> ServicePeer(uint32_t pid, uint32_t access) override {
      if (++calls_ == 1) clock_.Advance(30s);
      return inner_.ServicePeer(pid, access);
    }
    Result<platform::Job> JobFor(const platform::Process& p) override { return inner_.JobFor(p); }
    Result<uint32_t> ExitCode(const platform::Process& p) override { return inner_.ExitCode(p); }
    void TraceStage(std::string_view) override {}
    int stops = 0;

   private:
    fakeWorkerSystem& inner_;
    FakeClock& clock_;
    bool started_ = false;
    int calls_ = 0;
  } system(system_, clock);
  streamWorkerStart got = StartStreamWorker(Context::Background(clock), system);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(Is(*got.err, ErrAuthorityRefused()));
  EXPECT_FALSE(Is(*got.err, ErrStreamWorkerLaunchUncertain()));
  ASSERT_NE(got.worker, nullptr);  // for the caller to dispose of
  EXPECT_EQ(got.worker->Instance().PID, uint32_t(worker_proc_.pid));
  EXPECT_EQ(worker_proc_.Wait(), -1);  // killed through its job
  EXPECT_EQ(system.stops, 0);
  EXPECT_TRUE(got.worker->Stop(Context::Background()).has_value());
}

// The start's own wait: 25 ms polls up to 30 s, then a stop request and the uncertain outcome.
class scriptedStart final : public streamWorkerSystem {
 public:
  std::deque<platform::ServiceStatus> answers;  // the last repeats
  int stops = 0;
  int starts = 0;
  Status VerifyServiceToken() override { return Ok(); }
  Status VerifyPackage() override { return Ok(); }
  std::string PackageDirectory() override { return "/pkg"; }
  Result<platform::ServiceStatus> QueryStatus() override {
    platform::ServiceStatus s = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return s;
  }
  Status StartService() override {
    ++starts;
    return Ok();
  }
  void ControlStop() override { ++stops; }
  Result<machineservice::ProcessPeerResult> ServicePeer(uint32_t, uint32_t) override {
    return Fail(machineservice::IPCError("scm-service-pid"));
  }
  Result<platform::Job> JobFor(const platform::Process&) override { return Fail(ErrAuthorityRefused()); }
  Result<uint32_t> ExitCode(const platform::Process&) override { return Fail(ErrAuthorityRefused()); }
  void TraceStage(std::string_view) override {}
};

platform::ServiceStatus Status(platform::ServiceState s, uint32_t pid = 0) {
  platform::ServiceStatus st;
  st.state = static_cast<uint32_t>(s);
  st.pid = pid;
  return st;
}

TEST(StartStreamWorker, AStartWithoutAPinnableProcessIsUncertainAndAskedToStop) {
  struct Case {
    const char* name;
    std::deque<platform::ServiceStatus> answers;
  };
  using platform::ServiceState;
  const Case cases[] = {
      {"start pending for 30 s", {Status(ServiceState::kStopped), Status(ServiceState::kStartPending)}},
      {"running without a process id", {Status(ServiceState::kStopped), Status(ServiceState::kRunning)}},
      {"stopped again at once", {Status(ServiceState::kStopped)}},
      {"a process that cannot be pinned", {Status(ServiceState::kStopped), Status(ServiceState::kRunning, 99)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    autoAdvance advance(clock);
    scriptedStart system;
    system.answers = c.answers;
    const MonoTime begun = clock.Monotonic();
    streamWorkerStart got = StartStreamWorker(Context::Background(clock), system);
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(Is(*got.err, ErrStreamWorkerLaunchUncertain()));
    EXPECT_TRUE(Is(*got.err, ErrAuthorityRefused()));
    EXPECT_EQ(got.worker, nullptr);
    EXPECT_EQ(system.starts, 1);
    EXPECT_EQ(system.stops, 1);
    EXPECT_LE(clock.Monotonic() - begun, 30s + 50ms);
  }
}

}  // namespace
}  // namespace kiv::host::broker::endpointtest
