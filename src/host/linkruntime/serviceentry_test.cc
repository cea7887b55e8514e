#include "host/linkruntime/serviceentry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <stdlib.h>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/winerror/winerror.h"
#include "host/linkruntime/runtime.h"
#include "p2p/transport/channel.h"

namespace kiv::host::linkruntime {
namespace {
namespace hm = host::machineservice;
using namespace std::chrono_literals;

TEST(StartupRefusalTest, RefusalLine) {
  hm::ServiceTokenRefusal groups;
  groups.predicate = 6;
  groups.groupRule = "unexpected";
  groups.groupDetails = {{"S-1-5-32-544", 0x7, false}, {"S-1-5-6", 0x0, true}};
  hm::ServiceTokenRefusal session;
  session.predicate = 2;
  struct Case {
    serviceStartupStage stage;
    Error cause;
    std::string want;
  };
  const Case cases[] = {
      {3, hm::ErrAuthorityRefused(),
       "RUZOzar startup refused: stage=service-arguments reason=denied os_code=0 service_exit=270203"},
      {9, DeadlineExceeded(),
       "RUZOzar startup refused: stage=authenticated-broker-ipc reason=timeout os_code=0 service_exit=270209"},
      {7, Canceled(), "RUZOzar startup refused: stage=protected-package reason=cancelled os_code=0 service_exit=270207"},
      {1, platform::WinError("connect dispatcher", 1063),
       "RUZOzar startup refused: stage=scm-dispatcher reason=os-error os_code=1063 service_exit=270201"},
      {4, Error::New("no answer"),
       "RUZOzar startup refused: stage=service-context reason=failed os_code=0 service_exit=270204"},
      {0, Error::New("x"), "RUZOzar startup refused: stage=unknown reason=failed os_code=0 service_exit=270200"},
      {10, Error::New("x"), "RUZOzar startup refused: stage=unknown reason=failed os_code=0 service_exit=270200"},
      {5, groups.AsError(),
       "RUZOzar startup refused: stage=service-token reason=denied os_code=0 service_exit=270205"
       " predicate=runtime-service-groups group_rule=unexpected"
       " groups=[S-1-5-32-544:0x00000007:present,S-1-5-6:0x00000000:missing] groups_truncated=false"},
      {5, session.AsError(),
       "RUZOzar startup refused: stage=service-token reason=denied os_code=0 service_exit=270205"
       " predicate=runtime-session"},
      {8, hm::IPCError("scm-service-pid", platform::WinError("query", 1060)),
       "RUZOzar startup refused: stage=scm-self-identity reason=os-error os_code=1060 service_exit=270208"
       " ipc_check=scm-service-pid ipc_os=1060"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Error err = StartupFailureError(c.stage, c.cause);
    EXPECT_EQ(err.Text(), c.want);
    serviceStartupFailure f = StartupFailureOf(err);
    EXPECT_EQ(f.stage, c.stage);
    EXPECT_TRUE(f.Unwrap().SameAs(c.cause));
    // Written as event 602 with the same line.
    uint32_t id = 0;
    std::string line;
    ASSERT_TRUE(writeServiceStartupFailure(err, [&](uint32_t i, std::string_view l) {
      id = i;
      line = l;
      return Ok();
    }));
    EXPECT_EQ(id, 602u);
    EXPECT_EQ(line, c.want);
  }
  // An error without a stage is reported as stage 0.
  EXPECT_EQ(StartupFailureOf(Error::New("plain")).exitCode(), 270200u);
}

// What the handler reported, and the events it wrote.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<HandlerStatus> statuses;
  std::vector<std::pair<uint32_t, std::string>> events;
  std::vector<std::string> stderr_lines;
  bool event_log_up = true;

  HandlerStatusSink Sink() {
    return [this](const HandlerStatus& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
      cv.notify_all();
    };
  }
  void WaitCheckpoint(uint32_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !statuses.empty() && statuses.back().check_point >= n; }));
  }
  std::vector<std::string> EventsWith(uint32_t id) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [i, l] : events) {
      if (i == id) out.push_back(l);
    }
    return out;
  }
};

// A latch a fixture check blocks on.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> entered{false};
};

class ServiceEntryTest : public hm::pipetest::BrokerPipeTest {
 protected:
  void SetUp() override {
    BrokerPipeTest::SetUp();
    host.clock = &clock;
    host.write_error_event = [this](uint32_t id, std::string_view line) -> Status {
      std::lock_guard lock(rec.mu);
      if (!rec.event_log_up) return Fail(Error::New("event log unavailable"));
      rec.events.emplace_back(id, std::string(line));
      return Ok();
    };
    host.write_stderr = [this](std::string_view line) {
      std::lock_guard lock(rec.mu);
      rec.stderr_lines.emplace_back(line);
    };
    StartupChecks& c = host.checks;
    c.running_as_service = [] { return Result<bool>(true); };
    c.verify_service_token = [] { return Ok(); };
    c.allow_identity_queries = [] { return Ok(); };
    c.open_package = [this]() -> Result<std::shared_ptr<void>> {
      return std::shared_ptr<void>(new int(7), [this](void* p) {
        delete static_cast<int*>(p);
        package_closed.store(true);
      });
    };
    c.update_service_entry = [](const std::shared_ptr<void>&) { return Ok(); };
    c.scm_self_identity = [](const std::shared_ptr<void>&) { return Ok(); };
    c.connect_broker = [this](const Context& service, const std::shared_ptr<void>&) -> Result<std::shared_ptr<hm::Client>> {
      service_ctx = service;
      Result<std::unique_ptr<hm::Client>> c = hm::Client::NewClientContext(service, env_, hm::pipetest::kRuriName,
                                                                           hm::pipetest::SelfAuth());
      if (!c) return Fail(c.error());
      return std::shared_ptr<hm::Client>(std::move(*c));
    };
  }

  // A broker that sends its hello and answers each request as the scripted reply, reading a
  // poll's body and answering it with `poll_body`.
  void StartBroker() {
    server = Server(hm::pipetest::kRuriName);
    ASSERT_NE(server, nullptr);
    broker = std::thread([this] {
      if (!server->Accept()) return;
      hm::Frame hello = hm::pipetest::HelloFrame();
      if (!server->WriteFrame(hello, 2s)) return;
      uint8_t challenge = 0xC2;
      for (;;) {
        Result<hm::Frame> req = server->ReadFrame(5s);
        if (!req) return;
        if (req->Operation == hm::kOpRuntimePoll) {
          Result<hm::PublicDetail> body = server->ReadPublic();
          if (!body) return;
          received_poll = *req;
          received_body = *body;
        }
        hm::Frame reply = hm::pipetest::ReplyTo(*req, hello, challenge++);
        reply.Flags = 0x1;
        reply.Sequence = 41;
        if (!server->WriteFrame(reply, 2s)) return;
        if (req->Operation == hm::kOpRuntimePoll && !server->WritePublic(poll_body)) return;
      }
    });
  }
  void TearDown() override {
    rt.JoinAbandonedStartup();
    if (server) server->Close();
    if (broker.joinable()) broker.join();
    BrokerPipeTest::TearDown();
  }

  ServiceExit Run(std::vector<std::string> args = {"RUZOzar"}) {
    return Execute(rt, host, args, controls, rec.Sink());
  }

  FakeClock clock;
  machineRuntime rt;
  ServiceHost host;
  ServiceControls controls{4};
  Recorder rec;
  std::atomic<bool> package_closed{false};
  std::optional<Context> service_ctx;
  std::unique_ptr<hm::ServerPipe> server;
  std::thread broker;
  hm::Frame received_poll;
  hm::PublicDetail received_body;
  hm::PublicDetail poll_body;
};

TEST_F(ServiceEntryTest, EachFailedStageIsRefusedWithItsExitCode) {
  struct Case {
    serviceStartupStage stage;
    std::function<void(StartupChecks&)> fail;
    std::string reason;
  };
  const Case cases[] = {
      {4, [](StartupChecks& c) { c.running_as_service = [] { return Result<bool>(false); }; }, "denied"},
      {4,
       [](StartupChecks& c) {
         c.running_as_service = [] { return Result<bool>(Fail(platform::WinError("query", 1063))); };
       },
       "os-error"},
      {5, [](StartupChecks& c) { c.verify_service_token = [] { return Status(Fail(hm::ErrAuthorityRefused())); }; },
       "denied"},
      {6, [](StartupChecks& c) { c.allow_identity_queries = [] { return Status(Fail(Error::New("acl"))); }; },
       "failed"},
      {7,
       [](StartupChecks& c) {
         c.open_package = [] { return Result<std::shared_ptr<void>>(Fail(Error::New("pin"))); };
       },
       "failed"},
      {7,
       [](StartupChecks& c) {
         c.update_service_entry = [](const std::shared_ptr<void>&) { return Status(Fail(hm::ErrAuthorityRefused())); };
       },
       "denied"},
      {8, [](StartupChecks& c) { c.scm_self_identity = [](const std::shared_ptr<void>&) { return Status(Fail(hm::IPCError("scm-service-pid"))); }; },
       "denied"},
      {9,
       [](StartupChecks& c) {
         c.connect_broker = [](const Context&, const std::shared_ptr<void>&) {
           return Result<std::shared_ptr<hm::Client>>(Fail(platform::WinError("connect", platform::kErrorBrokenPipe)));
         };
       },
       "os-error"},
  };
  const StartupChecks good = host.checks;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stage) + " " + c.reason);
    host.checks = good;
    c.fail(host.checks);
    rec.statuses.clear();
    rec.events.clear();
    package_closed.store(false);
    bool loop_ran = false;
    host.loop = [&](auto&&...) {
      loop_ran = true;
      return ServiceExit{};
    };
    ServiceExit got = Run();
    EXPECT_EQ(got, (ServiceExit{true, 270200 + c.stage}));
    EXPECT_FALSE(loop_ran);
    std::vector<std::string> refused = rec.EventsWith(602);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("stage=" + std::string(StartupStageLabel(c.stage)) + " reason=" + c.reason),
              std::string::npos)
        << refused[0];
    EXPECT_NE(refused[0].find("service_exit=" + std::to_string(270200 + c.stage)), std::string::npos);
    // Start pending with checkpoint 1, then one more per stage reached; never running.
    ASSERT_EQ(rec.statuses.size(), c.stage);
    for (size_t i = 0; i < rec.statuses.size(); ++i) {
      EXPECT_EQ(rec.statuses[i], (HandlerStatus{platform::ServiceState::kStartPending, 0, uint32_t(i + 1), 30000}));
    }
    // The exit diagnostic names the exit code and no error.
    std::vector<std::string> exits = rec.EventsWith(606);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_NE(exits[0].find(std::to_string(270200 + c.stage)), std::string::npos) << exits[0];
    // A package opened before the failure is closed.
    if (c.stage >= 7) {
      EXPECT_EQ(package_closed.load(), !(c.stage == 7 && c.reason == "failed"));
    }
  }
}

TEST_F(ServiceEntryTest, ExtraArgumentsFailStageThree) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> startup_args;
  };
  const Case cases[] = {{{"RUZOzar", "more"}, {}}, {{}, {}}, {{"RUZOzar"}, {"--x"}}};
  for (const Case& c : cases) {
    rec.events.clear();
    rt.startupArgs = c.startup_args;
    EXPECT_EQ(Run(c.args), (ServiceExit{true, 270203}));
    std::vector<std::string> refused = rec.EventsWith(602);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0],
              "RUZOzar startup refused: stage=service-arguments reason=denied os_code=0 service_exit=270203");
  }
}

TEST_F(ServiceEntryTest, EventLogUnavailableGoesToStandardError) {
  rec.event_log_up = false;
  host.checks.scm_self_identity = [](const std::shared_ptr<void>&) { return Status(Fail(hm::ErrAuthorityRefused())); };
  EXPECT_EQ(Run(), (ServiceExit{true, 270208}));
  ASSERT_EQ(rec.stderr_lines.size(), 2u);
  EXPECT_EQ(rec.stderr_lines[0],
            "RUZOzar startup refused: stage=scm-self-identity reason=denied os_code=0 service_exit=270208"
            " event_log=unavailable");
  EXPECT_NE(rec.stderr_lines[1].find(" event_log=unavailable"), std::string::npos);
}

TEST_F(ServiceEntryTest, BrokerThatNeverAnswersTimesOutAtTwentyFiveSeconds) {
  Gate gate;
  host.checks.connect_broker = [&gate](const Context& service, const std::shared_ptr<void>&) -> Result<std::shared_ptr<hm::Client>> {
    gate.entered.store(true);
    // Blocks until the service ends, as a connect that never completes.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)service.Wait(lock, cv, [] { return false; });
    return Fail(*service.Err());
  };
  std::future<ServiceExit> got = std::async(std::launch::async, [this] { return Run(); });
  rec.WaitCheckpoint(9);
  clock.Advance(25s - 1ms);
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_EQ(got.get(), (ServiceExit{true, 270209}));
  std::vector<std::string> refused = rec.EventsWith(602);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0],
            "RUZOzar startup refused: stage=authenticated-broker-ipc reason=timeout os_code=0 service_exit=270209");
}

TEST_F(ServiceEntryTest, StopDuringStageSevenIsCleanAndTheTaskClosesWhatItOpened) {
  Gate gate;
  std::promise<void> task_done;
  host.checks.open_package = [this, &gate]() -> Result<std::shared_ptr<void>> {
    gate.entered.store(true);
    gate.opened.wait();
    return std::shared_ptr<void>(new int(1), [this](void* p) {
      delete static_cast<int*>(p);
      package_closed.store(true);
    });
  };
  host.checks.scm_self_identity = [&task_done](const std::shared_ptr<void>&) {
    task_done.set_value();
    return Ok();
  };
  std::future<ServiceExit> got = std::async(std::launch::async, [this] { return Run(); });
  rec.WaitCheckpoint(7);
  ASSERT_TRUE(controls.TrySend(platform::kServiceControlStop));
  EXPECT_EQ(got.get(), (ServiceExit{false, 0}));
  EXPECT_TRUE(rec.EventsWith(602).empty());
  EXPECT_EQ(rec.EventsWith(606).size(), 1u);
  // The abandoned task goes on to its next stage check only if the context had not ended; it
  // closes the package it opened either way.
  gate.open.set_value();
  for (int i = 0; i < 1000 && !package_closed.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(package_closed.load());
  EXPECT_EQ(task_done.get_future().wait_for(0s), std::future_status::timeout);
}

TEST_F(ServiceEntryTest, InterrogateRepeatsTheLastStartPendingReport) {
  Gate gate;
  host.checks.verify_service_token = [&gate] {
    gate.opened.wait();
    return Status(Fail(hm::ErrAuthorityRefused()));
  };
  std::future<ServiceExit> got = std::async(std::launch::async, [this] { return Run(); });
  rec.WaitCheckpoint(5);
  ASSERT_TRUE(controls.TrySend(platform::kServiceControlInterrogate));
  ASSERT_TRUE(controls.TrySend(99u));  // ignored
  {
    std::unique_lock lock(rec.mu);
    ASSERT_TRUE(rec.cv.wait_for(lock, 10s, [&] { return rec.statuses.size() == 6; }));
    EXPECT_EQ(rec.statuses[5], rec.statuses[4]);
    EXPECT_EQ(rec.statuses[5].check_point, 5u);
  }
  gate.open.set_value();
  EXPECT_EQ(got.get(), (ServiceExit{true, 270205}));
}

TEST_F(ServiceEntryTest, StartedServiceRunsTheLoopOnAClientThatOutlivesStartUp) {
  StartBroker();
  poll_body.NoticeSeen = 4;
  poll_body.PairCount = 1;
  PollReply seen;
  std::optional<Context> loop_service;
  host.loop = [&](machineRuntime& r, hm::Client& client, ServiceControls&, const HandlerStatusSink&,
                  std::optional<Error>&) {
    EXPECT_NE(r.pkg, nullptr);
    hm::NoticeSummary summary;
    seen = Poll(Context::Background(clock), client, 0x7, 9, 3, 2, 5, summary);
    loop_service = service_ctx;
    return ServiceExit{true, 3};
  };
  EXPECT_EQ(Run(), (ServiceExit{true, 3}));
  ASSERT_FALSE(seen.err.has_value()) << seen.err->Text();
  EXPECT_EQ(seen.reply.Sequence, 41u);
  EXPECT_EQ(seen.detail.NoticeSeen, 4u);
  EXPECT_EQ(received_poll.Flags, 0x7u);
  EXPECT_EQ(received_poll.Value, 9u);
  EXPECT_EQ(received_poll.Sequence, 3u);
  EXPECT_EQ(received_poll.Window, 2u);
  EXPECT_EQ(received_body.PairCount, 5u);
  // The loop ran after the running report, on the service's context, which ended with the handler.
  ASSERT_GE(rec.statuses.size(), 10u);
  EXPECT_EQ(rec.statuses[8].check_point, 9u);
  EXPECT_EQ(rec.statuses.back(), (HandlerStatus{platform::ServiceState::kRunning, 0x5, 0, 0}));
  ASSERT_TRUE(loop_service.has_value());
  EXPECT_TRUE(loop_service->Done());
  EXPECT_TRUE(package_closed.load());
  EXPECT_EQ(rt.pkg, nullptr);
  EXPECT_TRUE(rec.EventsWith(602).empty());
  ASSERT_EQ(rec.EventsWith(606).size(), 1u);
}

TEST_F(ServiceEntryTest, OutsideTheServiceManagerTheCommandFailsAtTheDispatcher) {
  bool ran = false;
  host.loop = [&](auto&&...) {
    ran = true;
    return ServiceExit{};
  };
  ::unsetenv("KIV_SERVICE_CONTROL");  // not started by a supervisor
  Status got = runServiceSubcommand(rt, {"extra"}, host, PlatformServiceDispatch("", ""));
  ASSERT_FALSE(got);
  EXPECT_FALSE(ran);
  EXPECT_EQ(rt.startupArgs, std::vector<std::string>{"extra"});
  const std::string want =
      "RUZOzar startup refused: stage=scm-dispatcher reason=os-error os_code=1063 service_exit=270201";
  EXPECT_EQ(got.error().Text(), want);
  EXPECT_EQ(StartupFailureOf(got.error()).exitCode(), 270201u);
  EXPECT_EQ(rec.EventsWith(602), std::vector<std::string>{want});
}

TEST_F(ServiceEntryTest, TheDispatcherRunsTheHandlerWithTheManagersArguments) {
  std::vector<std::string> seen;
  ServiceDispatch scripted = [&](std::string_view name, const ServiceHandler& handler) -> Result<ServiceExit> {
    EXPECT_EQ(name, "RUZOzar");
    return handler({std::string(name)}, controls, rec.Sink());
  };
  host.checks.verify_service_token = [] { return Status(Fail(hm::ErrAuthorityRefused())); };
  // A dispatcher that ran the handler succeeds, whatever the handler's stop status.
  EXPECT_TRUE(runServiceSubcommand(rt, {}, host, scripted));
  ASSERT_EQ(rec.EventsWith(602).size(), 1u);
  EXPECT_NE(rec.EventsWith(602)[0].find("stage=service-token"), std::string::npos);
}

TEST_F(ServiceEntryTest, PollWithoutReplyFrameLeavesTheBodyUnread) {
  // A broker that takes the poll and its body, then leaves without a reply.
  server = Server(hm::pipetest::kRuriName);
  ASSERT_NE(server, nullptr);
  broker = std::thread([this] {
    if (!server->Accept()) return;
    (void)server->WriteFrame(hm::pipetest::HelloFrame(), 2s);
    (void)server->ReadFrame(5s);
    (void)server->ReadPublic();
    server->Disconnect();
  });
  Result<std::unique_ptr<hm::Client>> client =
      hm::Client::NewClientContext(Context::Background(), env_, hm::pipetest::kRuriName, hm::pipetest::SelfAuth());
  ASSERT_TRUE(client) << client.error().Text();
  PollReply got = Poll(Context::Background(), **client, 0, 0, 0, 0, 0, {});
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(hm::IPCCheckOf(*got.err), "poll-response-frame-read");
  EXPECT_TRUE(hm::IsZero(got.reply.Epoch));
  EXPECT_EQ(got.detail, hm::PublicDetail{});
}

TEST(ServiceRuriEventsTest, ObservationsAreBoundedAndNeverCarryTheMessage) {
  std::vector<std::string> lines;
  serviceRuriEvents events([&](std::string_view l) { lines.emplace_back(l); });
  events.OnError("STREAM_NLA_FAILED", "secret detail");
  events.OnError("made-up", "secret detail");
  events.Startup("ingress-open", std::nullopt);
  events.Startup("other-stage", Canceled());
  events.Startup("ingress-ready", DeadlineExceeded());
  events.Startup("serving-register", hm::IPCError("sync-response-binding"));
  events.Startup("runtime-end", p2p::transport::ErrEndOfStream());
  events.Startup("runtime-end", platform::WinError("write", platform::kErrorBrokenPipe));
  events.Startup("runtime-end", Error::New("lease"));
  events.Startup("runtime-end", Error::New("something else"));
  const std::vector<std::string> want = {
      "KIVHost Stream Ruri observation: kind=refused code=STREAM_NLA_FAILED",
      "KIVHost Stream Ruri observation: kind=refused code=unknown",
      "KIVHost Stream Ruri observation: kind=startup stage=ingress-open code=none ipc_check=unknown ipc_os=0",
      "KIVHost Stream Ruri observation: kind=startup stage=unknown code=canceled ipc_check=unknown ipc_os=0",
      "KIVHost Stream Ruri observation: kind=startup stage=ingress-ready code=timeout ipc_check=unknown ipc_os=0",
      "KIVHost Stream Ruri observation: kind=startup stage=serving-register code=denied "
      "ipc_check=sync-response-binding ipc_os=0",
      "KIVHost Stream Ruri observation: kind=startup stage=runtime-end code=peer-closed ipc_check=unknown ipc_os=0",
      "KIVHost Stream Ruri observation: kind=startup stage=runtime-end code=network ipc_check=unknown ipc_os=109",
      "KIVHost Stream Ruri observation: kind=startup stage=runtime-end code=lease ipc_check=unknown ipc_os=0",
      "KIVHost Stream Ruri observation: kind=startup stage=runtime-end code=unknown ipc_check=unknown ipc_os=0",
  };
  EXPECT_EQ(lines, want);
  for (int i = static_cast<int>(lines.size()); i < 64; ++i) events.OnError("ice", "m");
  EXPECT_EQ(lines.size(), 64u);
  events.OnError("ice", "m");
  events.Startup("runtime-end", std::nullopt);
  EXPECT_EQ(lines.size(), 64u);
  EXPECT_EQ(events.count(), 66u);
}

}  // namespace
}  // namespace kiv::host::linkruntime
