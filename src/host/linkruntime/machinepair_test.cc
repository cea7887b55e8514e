#include "host/linkruntime/machinepair.h"

#include <gtest/gtest.h>

#include "host/authority/authority.h"
#include "host/authority/offcause.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::linkruntime {
namespace {
namespace hm = host::machineservice;
using namespace std::chrono_literals;

host::authority::MigrationTicket Ticket(Time deadline) {
  host::authority::MigrationTicket t;
  t.Version = 2;
  t.Action = 1;
  t.Mode = hm::kModeStream;
  t.ID.fill(0x11);
  t.Installation.fill(0x22);
  t.Epoch.fill(0xE1);
  t.Source = hm::ConsoleIdentity{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 2, 77};
  t.SourceProcess = hm::Instance{4242, 99};
  t.PolicyRevision = 7;
  t.Generation = 3;
  t.Deadline = deadline;
  return t;
}

// The command up to the Import pipe: what it refuses before it connects, and under which step.
TEST(MachinePairCommand, RefusalsBeforeTheStream) {
  FakeClock clock;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string scope = "attended-service-stream-v1";
    std::function<void(host::authority::MigrationTicket&, hm::Frame&)> change;
    bool pipe_named = true;
    bool publisher = true;
    std::string step;  // the step the failure is reported under
    int broker_calls = 1;
  };
  const std::vector<Case> cases = {
      {"no argument", {}, "attended-service-stream-v1", nullptr, true, true, "pair-cli-arguments", 0},
      {"two arguments", {"console", "vnc"}, "attended-service-stream-v1", nullptr, true, true, "pair-cli-arguments", 0},
      {"unknown mode", {"rdp"}, "attended-service-stream-v1", nullptr, true, true, "pair-cli-arguments", 0},
      {"console in a native package", {"console"}, "fresh-dev-native-rdp", nullptr, true, true, "pair-cli-package", 0},
      {"ticket of another mode", {"console"}, "attended-service-stream-v1",
       [](auto& t, auto&) { t.Mode = hm::kModeNativeRDP; }, true, true, "pair-cli-ticket"},
      {"deadline 601 s away", {"console"}, "attended-service-stream-v1",
       [&](auto& t, auto&) { t.Deadline = clock.Now() + 601s; }, true, true, "pair-cli-ticket"},
      {"deadline passed", {"console"}, "attended-service-stream-v1",
       [&](auto& t, auto&) { t.Deadline = clock.Now(); }, true, true, "pair-cli-ticket"},
      {"another epoch", {"console"}, "attended-service-stream-v1", [](auto&, auto& f) { f.Epoch.fill(0x44); }, true,
       true, "pair-cli-ticket"},
      {"another revision", {"console"}, "attended-service-stream-v1", [](auto&, auto& f) { f.Revision = 8; }, true,
       true, "pair-cli-ticket"},
      {"version 1", {"console"}, "attended-service-stream-v1", [](auto& t, auto&) { t.Version = 1; }, true, true,
       "pair-cli-ticket"},
      {"no Import pipe in time", {"console"}, "attended-service-stream-v1", nullptr, false, true, "pair-cli-ticket"},
  };
  for (const Case& c : cases) {
    int broker_calls = 0;
    std::vector<std::string> published, failures;
    MachinePairEnv env;
    env.clock = &clock;
    env.import_wait = 0s;
    env.package_scope = [&] { return Result<std::string>(c.scope); };
    env.allow_source_queries = [] { return Ok(); };
    env.control = [&](const Context&, hm::Operation, hm::Mode) -> Result<ControlReply> {
      ++broker_calls;
      host::authority::MigrationTicket t = Ticket(clock.Now() + 60s);
      ControlReply r;
      r.frame.Epoch = t.Epoch;
      r.frame.Revision = 7;
      r.frame.Generation = 3;
      if (c.change) c.change(t, r.frame);
      r.detail.Ticket = json::Codec<host::authority::MigrationTicket>::Encode(t, json::CodecOptions{});
      if (c.pipe_named) r.detail.ImportPipe = "\\\\.\\pipe\\KIVHost.Service.Import.x.y.v1";
      return r;
    };
    env.connect_import = [](const Context&, const std::string&) -> Result<std::unique_ptr<hm::Client>> {
      return Fail(Error::New("connected"));
    };
    env.publish = [&](host::preview::Record r) {
      published.push_back(r.Type + ":" + r.Error);
      return Ok();
    };
    env.read_line = [] { return Result<std::string>(Fail(Error::New("end"))); };
    env.stage = [](std::string_view, const std::optional<Error>&) {};
    env.failure = [&](const Error& e) { failures.push_back(e.Text()); };
    MachinePairOutcome out = cmdMachinePair(Context::Background(clock), c.args, env);
    ASSERT_FALSE(out.result) << c.name;
    EXPECT_EQ(MachinePairExitCode(out.result), kMachinePairFailed) << c.name;
    EXPECT_EQ(broker_calls, c.broker_calls) << c.name;
    ASSERT_EQ(failures.size(), 1u) << c.name;
    EXPECT_NE(failures[0].find(c.step), std::string::npos) << c.name << ": " << failures[0];
    ASSERT_EQ(published.size(), 1u) << c.name;
    EXPECT_EQ(published[0].rfind("error:", 0), 0u) << c.name;
    EXPECT_TRUE(out.error_published) << c.name;
  }
}

TEST(MachinePairCommand, ExitCodes) {
  EXPECT_EQ(MachinePairExitCode(Ok()), 0);
  EXPECT_EQ(MachinePairExitCode(Fail(Error::Wrap("pair-cli-stream: ", host::authority::ErrPairInvitationExpired()))),
            75);
  EXPECT_EQ(MachinePairExitCode(Fail(hm::ErrAuthorityRefused())), 2);
}

}  // namespace
}  // namespace kiv::host::linkruntime
