#include "host/linkruntime/servicechecks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "base/context/context.h"
#include "base/sync/queue.h"
#include "platform/console/console_session_testing.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::linkruntime {
namespace {

constexpr uid_t kRuntimeUid = 990;

platform::TokenFacts RuntimeToken(const platform::IdentityConfig& ids) {
  platform::ProcessFacts f;
  f.euid = kRuntimeUid;
  f.egid = kRuntimeUid;
  f.groups = {kRuntimeUid};
  f.cgroup = "/";
  return *platform::TokenFromFacts(ids, f);
}

// A machine root with no installed package, no service record and no pipe, and a process that
// otherwise looks like RUZOzar's: its token, the service manager's variables, a /proc that hides
// nothing.
struct Machine {
  platform::TempRoot root = *platform::TempRoot::Make(true);
  std::map<std::string, std::string> vars = {{"NOTIFY_SOCKET", "/run/kiv/notify"},
                                             {"KIV_SERVICE_CONTROL", "/run/kiv/control"}};
  std::optional<std::string> mountinfo = "22 1 0:21 / /proc rw,nosuid,nodev,noexec shared:12 - proc proc rw\n";
  std::optional<platform::TokenFacts> token;

  ServiceSystemConfig Config() {
    ServiceSystemConfig c;
    c.env.roots = root.roots();
    c.env.ids.service_accounts = {{kRuntimeUid, "RUZOzar"}};
    if (!token) token = RuntimeToken(c.env.ids);
    c.env.process_token = [t = *token]() -> Result<platform::TokenFacts> { return t; };
    c.env.publisher = host::custody::PinnedPublisher(platform::PublisherProfile{});
    c.service_records = root.path() + "/services";
    ::mkdir(c.service_records.c_str(), 0755);
    c.lookup = [v = vars](std::string_view name) -> std::optional<std::string> {
      auto it = v.find(std::string(name));
      if (it == v.end()) return std::nullopt;
      return it->second;
    };
    c.mountinfo = [m = mountinfo] { return m; };
    c.pid = static_cast<uint32_t>(::getpid());
    return c;
  }
};

struct Startup {
  runtimeStartupResult result;
  std::vector<serviceStartupStage> stages;
};

Startup RunStages(const StartupChecks& checks, const std::vector<std::string>& startup_args = {}) {
  sync::BoundedQueue<serviceStartupStage> stages(16);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  Startup out;
  out.result = initialize(ctx, ctx, stages, {"RUZOzar"}, startup_args, checks);
  while (std::optional<serviceStartupStage> s = stages.TryReceive()) out.stages.push_back(*s);
  cancel();
  return out;
}

// The checks of the stages before `stage` stand in as passed, so the real check of `stage` is
// the one that decides.
void PassBefore(serviceStartupStage stage, StartupChecks& c, const std::string& package_dir) {
  if (stage > 4) c.running_as_service = []() -> Result<bool> { return true; };
  if (stage > 5) c.verify_service_token = [] { return Ok(); };
  if (stage > 6) c.allow_identity_queries = [] { return Ok(); };
  if (stage > 7) {
    c.open_package = [package_dir]() -> Result<std::shared_ptr<void>> {
      auto pkg = std::make_shared<OpenedServicePackage>();
      pkg->directory = package_dir;
      return std::shared_ptr<void>(pkg);
    };
    c.update_service_entry = [](const std::shared_ptr<void>&) { return Ok(); };
  }
  if (stage > 8) c.scm_self_identity = [](const std::shared_ptr<void>&) { return Ok(); };
}

TEST(StandardStartupChecks, EachStageRefusesWithItsOwnLine) {
  struct Case {
    const char* name;
    serviceStartupStage stage;
    std::function<void(Machine&)> fixture;
    std::string line;    // the refusal line
    std::string detail;  // the token refusal's part of it
  };
  const Case cases[] = {
      {"no notify socket", 4, [](Machine& m) { m.vars.erase("NOTIFY_SOCKET"); },
       "RUZOzar startup refused: stage=service-context reason=denied os_code=0 service_exit=270204", ""},
      {"empty control channel", 4, [](Machine& m) { m.vars["KIV_SERVICE_CONTROL"] = ""; },
       "RUZOzar startup refused: stage=service-context reason=denied os_code=0 service_exit=270204", ""},
      {"LocalSystem token", 5,
       [](Machine& m) {
         platform::ProcessFacts f;
         f.cgroup = "/";
         m.token = *platform::TokenFromFacts(platform::IdentityConfig{}, f);
       },
       "RUZOzar startup refused: stage=service-token reason=denied os_code=0 service_exit=270205",
       " predicate=runtime-user-sid"},
      {"hidepid=2", 6,
       [](Machine& m) { m.mountinfo = "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw,hidepid=2\n"; },
       "RUZOzar startup refused: stage=identity-query-acl reason=denied os_code=0 service_exit=270206", ""},
      {"no /proc", 6, [](Machine& m) { m.mountinfo = "23 1 8:1 / / rw - ext4 /dev/sda1 rw\n"; },
       "RUZOzar startup refused: stage=identity-query-acl reason=denied os_code=0 service_exit=270206", ""},
      {"mountinfo unreadable", 6, [](Machine& m) { m.mountinfo.reset(); },
       "RUZOzar startup refused: stage=identity-query-acl reason=denied os_code=0 service_exit=270206", ""},
      {"no installed package", 7, [](Machine&) {},
       "RUZOzar startup refused: stage=protected-package reason=os-error os_code=2 service_exit=270207 "
       "ipc_check=pin-open ipc_os=2",
       ""},
      {"no record of RUZOzar", 8, [](Machine&) {},
       "RUZOzar startup refused: stage=scm-self-identity reason=os-error os_code=1060 service_exit=270208 "
       "ipc_check=scm-service-open ipc_os=1060",
       ""},
      {"no Ruri pipe", 9, [](Machine&) {},
       "RUZOzar startup refused: stage=authenticated-broker-ipc reason=os-error os_code=2 service_exit=270209 "
       "ipc_check=pipe-open ipc_os=2",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.fixture(m);
    auto system = std::make_shared<ServiceSystem>(m.Config());
    StartupChecks checks = StandardStartupChecks(std::shared_ptr<const ServiceSystem>(system));
    PassBefore(c.stage, checks, m.root.path() + "/Program Files/KIV/Host");
    Startup s = RunStages(checks);
    ASSERT_TRUE(s.result.err);
    const serviceStartupFailure failure = StartupFailureOf(*s.result.err);
    EXPECT_EQ(failure.stage, c.stage);
    const std::string line = failure.RefusalLine();
    EXPECT_EQ(line, c.line + c.detail);
    // Nothing opened is handed on, and no stage after the failed one was reached.
    EXPECT_FALSE(s.result.client);
    EXPECT_FALSE(s.result.pkg);
    ASSERT_FALSE(s.stages.empty());
    EXPECT_EQ(s.stages.back(), c.stage);
  }
}

TEST(StandardStartupChecks, TheRuntimeTokenPassesAndWritesEvent603) {
  Machine m;
  auto system = std::make_shared<ServiceSystem>(m.Config());
  StartupChecks checks = StandardStartupChecks(std::shared_ptr<const ServiceSystem>(system));
  ASSERT_TRUE(*checks.running_as_service());
  ASSERT_TRUE(checks.verify_service_token());
  ASSERT_TRUE(checks.allow_identity_queries());
  std::ifstream in(platform::EventLog::ForRoots(m.root.roots()).PathOf("RUZOzar"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("\"id\":603"), std::string::npos) << line;
  EXPECT_NE(line.find("RUZOzar service token accepted"), std::string::npos) << line;
}

TEST(StandardStartupChecks, ASystemThatCouldNotBeMadeFailsTheFirstCheckWithItsCause) {
  StartupChecks checks = StandardStartupChecks(
      Result<std::shared_ptr<const ServiceSystem>>(Fail(Error::New("roots: KIV_PLATFORM_ROOT is not absolute"))));
  Startup s = RunStages(checks);
  ASSERT_TRUE(s.result.err);
  EXPECT_EQ(StartupFailureOf(*s.result.err).stage, 4u);
  EXPECT_EQ(StartupFailureOf(*s.result.err).RefusalLine(),
            "RUZOzar startup refused: stage=service-context reason=failed os_code=0 service_exit=270204");
}

// The service's pipe identity asks the login manager's console of the machine root: the logon
// SID of the active console session's user token is that user (an Import pipe for a ticket from
// the console can be made); the logon SID of any other logon is refused.
TEST(ServiceSystemTest, ThePipeIdentityResolvesTheConsoleSessionsLogonSID) {
  ASSERT_EQ(::geteuid(), 0u) << "the test starts the session's leader as another user";
  Machine m;
  const uid_t user = 65534;  // the console user: an account of the machine's that runs nothing here
  const uint32_t session = 1900 + static_cast<uint32_t>(::getpid() % 1000);
  platform::testing::ConsoleSessionStandIn console;
  ASSERT_NO_FATAL_FAILURE(console.Start(m.root.roots(), user, session));
  ServiceSystem system(m.Config());
  auto leader = platform::Process::Open(console.leader());
  ASSERT_TRUE(leader.has_value());
  auto token = platform::ReadProcessToken(system.env().ids, *leader);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  ASSERT_EQ(token->session, session);
  const std::string logon = platform::LogonSIDOf(token->logon);
  ASSERT_EQ(logon.rfind("S-1-5-5-", 0), 0u) << logon;

  auto resolved = system.pipe_identity().Resolve(logon);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Text();
  EXPECT_EQ(*resolved, (std::vector<host::machineservice::PipeIdentity::Principal>{
                           {host::machineservice::PipeIdentity::Principal::Kind::User, user}}));
  EXPECT_FALSE(system.pipe_identity().Resolve(platform::LogonSIDOf(token->logon + 1)).has_value());
  EXPECT_FALSE(system.pipe_identity().Resolve("S-1-5-5-0-999").has_value());
  console.Stop();
}

}  // namespace
}  // namespace kiv::host::linkruntime
