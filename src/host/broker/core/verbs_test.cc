#include "host/broker/core/verbs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "host/authority/policy.h"
#include "host/custody/fixture_testing.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {
namespace {

struct Recorded {
  std::vector<std::string> calls;
  Status cleanup = Ok();
  Result<bool> handover = false;
  Status verb = Ok();
  int service_code = 0;

  VerbHandlers Handlers() {
    VerbHandlers h;
    h.CleanupRemovedStreamState = [this] {
      calls.push_back("cleanup");
      return cleanup;
    };
    h.UnattendedStream = [this](std::string_view action) {
      calls.push_back("unattended " + std::string(action));
      return 0;
    };
    h.RunDesktopObserver = [this](std::string_view s, std::string_view p, std::string_view b) {
      calls.push_back("observer " + std::string(s) + " " + std::string(p) + " " + std::string(b));
    };
    h.RunMaintenanceInSessionZero = [this](std::string_view verb) {
      calls.push_back("session0 " + std::string(verb));
      return handover;
    };
    h.RunMaintenanceVerb = [this](std::string_view verb) {
      calls.push_back("verb " + std::string(verb));
      return verb_result();
    };
    h.ReportHandOverFailure = [this](const Error&) { calls.push_back("event604"); };
    h.RunService = [this] {
      calls.push_back("service");
      return service_code;
    };
    return h;
  }
  Status verb_result() { return verb; }
};

TEST(CommandLineTest, VerbTable) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
    int code;
  };
  const std::vector<Case> cases = {
      {{"cleanup-removed-stream-state"}, {"cleanup"}, 0},
      {{"unattended-stream", "status"}, {"unattended status"}, 0},
      {{"unattended-stream", "Enable"}, {"unattended Enable"}, 0},  // the command judges its action
      {{"desktop-observer", "1", "\\\\.\\pipe\\KIVHost.Service.Desktop.ab", "42"},
       {"observer 1 \\\\.\\pipe\\KIVHost.Service.Desktop.ab 42"},
       2},
      {{"uninstall-state"}, {"session0 uninstall-state", "verb uninstall-state"}, 0},
      {{"repair-installation"}, {"session0 repair-installation", "verb repair-installation"}, 0},
      {{"stop-owned-services"}, {"session0 stop-owned-services", "verb stop-owned-services"}, 0},
      {{"install-stream-state"}, {"session0 install-stream-state", "verb install-stream-state"}, 0},
      {{}, {"service"}, 0},
      // Anything else: nothing runs, nothing is printed.
      {{"desktop-observer", "1", "pipe"}, {}, 2},
      {{"uninstall-state", "extra"}, {}, 2},
      {{"cleanup-removed-stream-state", "x"}, {}, 2},
      {{"unattended-stream"}, {}, 2},
      {{"unattended-stream", "start", "now"}, {}, 2},
      {{"Uninstall-state"}, {}, 2},
      {{"--help"}, {}, 2},
      {{""}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Recorded r;
    std::ostringstream err;
    EXPECT_EQ(RunCommandLine(c.args, r.Handlers(), err), c.code);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(CommandLineTest, OutcomesMapToExitCodes) {
  struct Case {
    const char* name;
    std::function<void(Recorded&)> script;
    std::vector<std::string> args;
    int code;
    std::optional<std::vector<std::string>> calls;  // checked where given
    std::optional<std::string> err;                 // checked where given
  };
  const std::vector<Case> cases = {
      {"cleanup fails", [](Recorded& r) { r.cleanup = Fail(Error::New("stream custody held")); },
       {"cleanup-removed-stream-state"}, 2, std::nullopt, "Removed Stream cleanup: stream custody held\n"},
      {"hand-over fails", [](Recorded& r) { r.handover = Fail(Error::New("session 0 launch failed")); },
       {"repair-installation"}, 2, std::vector<std::string>{"session0 repair-installation", "event604"}, ""},
      {"handed over", [](Recorded& r) { r.handover = true; }, {"stop-owned-services"}, 0,
       std::vector<std::string>{"session0 stop-owned-services"}, std::nullopt},
      {"verb refused", [](Recorded& r) { r.verb = Fail(Error::New("refused")); }, {"install-stream-state"}, 2,
       std::nullopt, ""},
      {"service ends with 2", [](Recorded& r) { r.service_code = 2; }, {}, 2, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    c.script(r);
    std::ostringstream err;
    EXPECT_EQ(RunCommandLine(c.args, r.Handlers(), err), c.code);
    if (c.calls) {
      EXPECT_EQ(r.calls, *c.calls);
    }
    if (c.err) {
      EXPECT_EQ(err.str(), *c.err);
    }
  }
}

// A scripted broker pipe: replies in turn, the last one repeating.
class ScriptedBroker {
 public:
  struct Request {
    std::string pipe;
    machineservice::Operation op;
    machineservice::Mode mode;
    uint64_t value;
    uint32_t flags;
  };
  class Connection final : public BrokerPipeConnection {
   public:
    Connection(ScriptedBroker& b, std::string pipe) : b_(b), pipe_(std::move(pipe)) {}
    Result<machineservice::Frame> Do(machineservice::Operation op, machineservice::Mode mode, uint64_t, uint64_t value,
                                     uint64_t, uint32_t flags) override {
      std::lock_guard lock(b_.mu);
      b_.requests.push_back({pipe_, op, mode, value, flags});
      machineservice::Frame reply = b_.replies.front();
      if (b_.replies.size() > 1) b_.replies.erase(b_.replies.begin());
      return reply;
    }

   private:
    ScriptedBroker& b_;
    std::string pipe_;
  };

  UnattendedStreamDeps Deps(FakeClock& clock, custody::testing::PackageFixture& f) {
    UnattendedStreamDeps d;
    d.clock = &clock;
    d.open_package = [&f]() -> Result<PackagePtr> {
      Result<custody::Package> p = custody::OpenPackage(f.env, "installed.json", true);
      if (!p) return Fail(p.error());
      return std::make_unique<custody::Package>(std::move(*p));
    };
    d.connect = [this](const Context&, std::string_view pipe,
                       const custody::Package&) -> Result<std::unique_ptr<BrokerPipeConnection>> {
      return std::make_unique<Connection>(*this, std::string(pipe));
    };
    return d;
  }
  size_t Requests() {
    std::lock_guard lock(mu);
    return requests.size();
  }

  std::mutex mu;
  std::vector<machineservice::Frame> replies{machineservice::Frame{}};
  std::vector<Request> requests;
};

std::unique_ptr<custody::testing::PackageFixture> StreamPackage(std::string_view scope) {
  auto f = custody::testing::PackageFixture::Make(std::string(scope));
  if (f) f->Publish();
  return f;
}

TEST(UnattendedStreamTest, ActionsChooseThePipeAndTheRequest) {
  auto f = StreamPackage(authority::kScopeUnattendedStream);
  ASSERT_TRUE(f);
  struct Case {
    std::string action;
    std::string pipe;
    uint32_t op, mode;
    uint64_t value;
    uint32_t flags;
    bool consent;
  };
  for (const Case& c : {Case{"status", "\\\\.\\pipe\\KIVHost.Service.Status.v1", 2, 0, 0, 0, false},
                        Case{"enable", "\\\\.\\pipe\\KIVHost.Service.Control.v1", 3, 2, 1, 3, true},
                        Case{"start", "\\\\.\\pipe\\KIVHost.Service.Control.v1", 3, 2, 1, 4, false},
                        Case{"disable", "\\\\.\\pipe\\KIVHost.Service.Control.v1", 3, 2, 1, 5, false}}) {
    SCOPED_TRACE(c.action);
    FakeClock clock;
    ScriptedBroker broker;
    machineservice::Frame reply;
    reply.Operation = c.op;
    reply.Mode = c.mode;
    reply.Epoch[0] = 1;
    reply.Epoch[15] = 255;
    reply.Revision = 9;
    reply.Flags = 0x80000000u;  // a refusal the broker expresses is still printed
    broker.replies = {reply};
    std::ostringstream out, err;
    EXPECT_EQ(runUnattendedStreamCommand(c.action, broker.Deps(clock, *f), out, err), 0);
    ASSERT_EQ(broker.requests.size(), 1u);
    EXPECT_EQ(broker.requests[0].pipe, c.pipe);
    EXPECT_EQ(broker.requests[0].op, c.op);
    EXPECT_EQ(broker.requests[0].mode, c.mode);
    EXPECT_EQ(broker.requests[0].value, c.value);
    EXPECT_EQ(broker.requests[0].flags, c.flags);
    std::string json = FrameJSON(reply) + "\n";
    EXPECT_EQ(out.str(), c.consent ? std::string(kUnattendedStreamConsent) + "\n" + json : json);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(UnattendedStreamTest, ReplyJSONKeepsTheFrameOrder) {
  machineservice::Frame f;
  f.Operation = 2;
  f.Epoch[0] = 7;
  f.Generation = 3;
  f.Flags = 16;
  std::string zeros = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  EXPECT_EQ(FrameJSON(f), "{\"Operation\":2,\"Mode\":0,\"Epoch\":[7," + zeros + "],\"Challenge\":[0," + zeros +
                              "],\"RequestID\":[0," + zeros +
                              "],\"Revision\":0,\"Generation\":3,\"Sequence\":0,\"Value\":0,\"Window\":0,\"Flags\":16}");
}

TEST(UnattendedStreamTest, RefusalsBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::string_view scope;
    std::string action;
    std::string out;
  };
  const std::string consent = std::string(kUnattendedStreamConsent) + "\n";
  for (const Case& c : {Case{"capitalised action", authority::kScopeUnattendedStream, "Enable", ""},
                        Case{"unknown action", authority::kScopeUnattendedStream, "stop", ""},
                        Case{"attended package", authority::kScopeAttendedStream, "enable", consent},
                        Case{"native package", authority::kScopeFreshDevNativeRDP, "status", ""}}) {
    SCOPED_TRACE(c.name);
    auto f = StreamPackage(c.scope);
    ASSERT_TRUE(f);
    FakeClock clock;
    ScriptedBroker broker;
    std::ostringstream out, err;
    EXPECT_EQ(runUnattendedStreamCommand(c.action, broker.Deps(clock, *f), out, err), 2);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), "Unattended Stream action refused: machine sharing authority refused\n");
    EXPECT_TRUE(broker.requests.empty());
  }
}

TEST(UnattendedStreamTest, MissingPackageNamesTheStep) {
  auto f = custody::testing::PackageFixture::Make(std::string(authority::kScopeUnattendedStream));
  ASSERT_TRUE(f);
  std::filesystem::remove(f->install + "/installed.json");
  FakeClock clock;
  ScriptedBroker broker;
  std::ostringstream out, err;
  EXPECT_EQ(runUnattendedStreamCommand("status", broker.Deps(clock, *f), out, err), 2);
  EXPECT_EQ(err.str().rfind("Unattended Stream action refused: installed-package: ", 0), 0u) << err.str();
}

TEST(UnattendedStreamTest, StartRetriesEvery100msUntilTheDeadline) {
  auto f = StreamPackage(authority::kScopeUnattendedStream);
  ASSERT_TRUE(f);
  FakeClock clock;
  ScriptedBroker broker;
  machineservice::Frame busy;
  busy.Flags = kReplyRetry;
  broker.replies = {busy};
  std::ostringstream out, err;
  std::optional<int> code;
  std::jthread command([&] { code = runUnattendedStreamCommand("start", broker.Deps(clock, *f), out, err); });
  // The deadline's timer and one retry sleep.
  for (int i = 0; i < 299; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(2));
    EXPECT_EQ(broker.Requests(), static_cast<size_t>(i + 1));
    clock.Advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(clock.WaitForTimers(2));
  EXPECT_FALSE(code);
  clock.Advance(std::chrono::milliseconds(100));
  command.join();
  EXPECT_EQ(code, 2);
  EXPECT_EQ(broker.Requests(), 300u);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str().rfind("Unattended Stream action refused: unattended Stream retry deadline passed", 0), 0u)
      << err.str();
}

TEST(UnattendedStreamTest, RetryEndsWhenTheBrokerStopsAskingForIt) {
  auto f = StreamPackage(authority::kScopeUnattendedStream);
  ASSERT_TRUE(f);
  FakeClock clock;
  ScriptedBroker broker;
  machineservice::Frame busy;
  busy.Flags = kReplyRetry;
  machineservice::Frame done;
  done.Operation = 3;
  broker.replies = {busy, busy, done};
  std::ostringstream out, err;
  std::optional<int> code;
  std::jthread command([&] { code = runUnattendedStreamCommand("enable", broker.Deps(clock, *f), out, err); });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(2));
    clock.Advance(std::chrono::milliseconds(100));
  }
  command.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(broker.Requests(), 3u);
  EXPECT_EQ(out.str(), std::string(kUnattendedStreamConsent) + "\n" + FrameJSON(done) + "\n");
}

}  // namespace
}  // namespace kiv::host::broker
