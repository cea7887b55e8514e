#include "host/broker/streamlaunch/launchfacts.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/custody/deps.h"
#include "host/custody/fixture_testing.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {
namespace {

constexpr uint32_t kRuntimeUid = 7401;
constexpr uint32_t kSession = 5;

// An installed stream package, its owned services, a console whose session 5 is at its scope.
struct Machine {
  explicit Machine(std::string scope = std::string(custody::kScopeAttendedStream)) : console(platform::IdentityConfig{}) {
    f = custody::testing::PackageFixture::Make(std::move(scope));
    if (!f) return;
    f->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
    Result<custody::Package> p = custody::OpenPackage(f->env, "installed.json", false);
    if (!p) return;
    package.emplace(std::move(*p));
    if (!custody::testing::MakeOwnedServices(*f, kRuntimeUid, manager)) manager.reset();
    tokens.emplace(f->env.ids);
    platform::ConsoleSessionInfo info;
    info.user = "alice";
    platform::SessionUser user;
    user.uid = 1000;
    user.cgroup = "/user.slice/session-5.scope";
    console.SetSession(kSession, info, user);
  }
  bool ready() const { return f && package && manager && tokens; }
  StreamLaunchFacts Facts() {
    StreamLaunchFacts facts;
    facts.package = package ? &*package : nullptr;
    facts.services = manager ? &*manager : nullptr;
    facts.tokens = tokens ? &*tokens : nullptr;
    facts.console = &console;
    return facts;
  }
  std::unique_ptr<custody::testing::PackageFixture> f;
  std::optional<custody::Package> package;
  std::optional<platform::FileServiceManager> manager;
  std::optional<machineservice::KernelTokenSource> tokens;
  platform::ScriptedConsole console;
};

bool Refused(const Error& err) { return Is(err, machineservice::ErrAuthorityRefused()); }

TEST(StreamLaunchFacts, BothLaunchesRefuseAMissingFact) {
  const custody::Package unopened;
  struct Case {
    const char* name;
    std::function<void(StreamLaunchFacts&)> change;
  };
  const std::vector<Case> cases = {
      {"no package", [](StreamLaunchFacts& f) { f.package = nullptr; }},
      {"a package never opened", [&](StreamLaunchFacts& f) { f.package = &unopened; }},
      {"no service manager", [](StreamLaunchFacts& f) { f.services = nullptr; }},
      {"no token source", [](StreamLaunchFacts& f) { f.tokens = nullptr; }},
      {"no console", [](StreamLaunchFacts& f) { f.console = nullptr; }},
      {"no clock", [](StreamLaunchFacts& f) { f.clock = nullptr; }},
  };
  Machine m;
  ASSERT_TRUE(m.ready());
  ASSERT_TRUE(StreamAgentEnvironment(m.Facts()).has_value());
  ASSERT_TRUE(SecureNoticeOptions(m.Facts(), [](const Error&) {}).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamLaunchFacts facts = m.Facts();
    c.change(facts);
    Result<StreamAgentLaunchEnvironment> agent = StreamAgentEnvironment(facts);
    ASSERT_FALSE(agent.has_value());
    EXPECT_TRUE(Refused(agent.error())) << agent.error().Text();
    Result<BrokerSecureNotices::Options> notice = SecureNoticeOptions(facts, [](const Error&) {});
    ASSERT_FALSE(notice.has_value());
    EXPECT_TRUE(Refused(notice.error())) << notice.error().Text();
  }
}

TEST(StreamLaunchFacts, AnEnvironmentWithoutTheProcessTokenOrANoticeWithoutItsReportIsRefused) {
  Machine m;
  ASSERT_TRUE(m.ready());
  Result<BrokerSecureNotices::Options> unreported = SecureNoticeOptions(m.Facts(), nullptr);
  ASSERT_FALSE(unreported.has_value());
  EXPECT_TRUE(Refused(unreported.error()));

  m.f->env.process_token = nullptr;
  Result<custody::Package> tokenless = custody::OpenPackage(m.f->env, "installed.json", false);
  ASSERT_TRUE(tokenless.has_value()) << tokenless.error().Text();
  StreamLaunchFacts facts = m.Facts();
  facts.package = &*tokenless;
  EXPECT_FALSE(StreamAgentEnvironment(facts).has_value());
  EXPECT_FALSE(SecureNoticeOptions(facts, [](const Error&) {}).has_value());
}

TEST(StreamLaunchFacts, TheEnvironmentCarriesThePackagesInstalledFactsAndTheMachinesRoots) {
  Machine m;
  ASSERT_TRUE(m.ready());
  Result<StreamAgentLaunchEnvironment> agent = StreamAgentEnvironment(m.Facts());
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  const custody::Installed& installed = m.package->installed();
  EXPECT_EQ(agent->package, &*m.package);
  EXPECT_EQ(agent->release, installed.Release);
  EXPECT_EQ(agent->state_schema, installed.StateSchema);
  EXPECT_EQ(agent->installation, installed.InstallationID);
  EXPECT_EQ(agent->pipe_root, m.f->env.roots.PipeNamespace());
  EXPECT_EQ(agent->platform_root, m.f->env.roots.Root());
  EXPECT_EQ(agent->peer_tokens, &*m.tokens);
  ASSERT_NE(agent->agent_tokens, nullptr);
  Result<std::string> cgroup = agent->session_cgroup(kSession);
  ASSERT_TRUE(cgroup.has_value()) << cgroup.error().Text();
  EXPECT_EQ(*cgroup, "/user.slice/session-5.scope");
  // The service record of KIVHostBroker is not this test process: the broker is not proven.
  EXPECT_FALSE(agent->broker_instance().has_value());

  Result<BrokerSecureNotices::Options> notice = SecureNoticeOptions(m.Facts(), [](const Error&) {});
  ASSERT_TRUE(notice.has_value()) << notice.error().Text();
  EXPECT_TRUE(notice->stream_package);
  EXPECT_EQ(notice->release, installed.Release);
  EXPECT_EQ(notice->platform_root, m.f->env.roots.Root());

  Machine plain{std::string(custody::kScopeFreshDevNativeRDP)};
  ASSERT_TRUE(plain.ready());
  Result<BrokerSecureNotices::Options> unstreamed = SecureNoticeOptions(plain.Facts(), [](const Error&) {});
  ASSERT_TRUE(unstreamed.has_value());
  EXPECT_FALSE(unstreamed->stream_package);
}

TEST(StreamLaunchFacts, AReleaseBeyondThirtyTwoBitsIsHeldAtTheLargestNotCut) {
  EXPECT_EQ(LaunchRelease(20261016), 20261016u);
  EXPECT_EQ(LaunchRelease(0), 0u);
  // Cut to its low bits this release would read 20261015 and fall below the agent's floor.
  EXPECT_EQ(LaunchRelease((uint64_t{1} << 32) + 20261015), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(LaunchRelease(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint32_t>::max());
}

TEST(StreamLaunchFacts, TheSessionCgroupIsOnlyTheSessionsOwnScope) {
  struct Case {
    const char* name;
    uint32_t session;
    std::string cgroup;  // the scripted session 5's cgroup
    bool passes;
  };
  const std::vector<Case> cases = {
      {"the session's scope", kSession, "/user.slice/session-5.scope", true},
      {"session 0", 0, "/user.slice/session-5.scope", false},
      {"the no-session id", std::numeric_limits<uint32_t>::max(), "/user.slice/session-5.scope", false},
      {"a session the console does not have", 6, "/user.slice/session-5.scope", false},
      {"no cgroup", kSession, "", false},
      {"another session's scope", kSession, "/user.slice/session-50.scope", false},
      {"a scope inside no session", kSession, "/user.slice/user-1000.slice", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScriptedConsole console{platform::IdentityConfig{}};
    platform::ConsoleSessionInfo info;
    info.user = "alice";
    platform::SessionUser user;
    user.cgroup = c.cgroup;
    console.SetSession(kSession, info, user);
    Result<std::string> got = StreamSessionCgroup(console, c.session);
    EXPECT_EQ(got.has_value(), c.passes);
    if (got) {
      EXPECT_EQ(*got, c.cgroup);
    }
  }
}

TEST(StreamLaunchFacts, ThePublisherCheckIsOfTheImageThePackageHolds) {
  Machine m;
  ASSERT_TRUE(m.ready());
  Result<StreamAgentLaunchEnvironment> agent = StreamAgentEnvironment(m.Facts());
  ASSERT_TRUE(agent.has_value());
  const std::string dir = m.package->Directory();
  struct Case {
    const char* name;
    std::string path;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"the agent's image", dir + "/" + std::string(kStreamAgentImage), true},
      {"another member", dir + "/KIVHostSecureNotice.exe", true},
      {"a name the package does not list", dir + "/KIVHostUnlisted.exe", false},
      {"the package folder itself", dir + "/", false},
      {"a path outside the package", m.f->root().path() + "/KIVHostStreamAgent.exe", false},
      {"a folder whose name begins with the package's", dir + "x/KIVHostStreamAgent.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = agent->verify_publisher(c.path);
    EXPECT_EQ(s.has_value(), c.passes) << (s ? "" : s.error().Text());
  }
  // The image the package holds lost its signature: the check reads that image, not the list.
  m.f->WriteFile(dir + "/KIVHostStreamAgent.exe.p7s", "no signature");
  m.f->WriteFile(dir + "/KIVHostStreamAgent.exe", "an image nobody signed");
  EXPECT_FALSE(agent->verify_publisher(dir + "/" + std::string(kStreamAgentImage)).has_value());
}

}  // namespace
}  // namespace kiv::host::broker
