#include "host/custody/services.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "host/custody/fixture_testing.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {
namespace {

constexpr uint32_t kRuntimeUid = 4001;

// The installed package of f_ (made by a test's SetUp), opened with the runtime's account known,
// and its owned services made.
class OwnedServicesTest : public ::testing::Test {
 public:
  void OpenWithServices() {
    f_->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
    Result<Package> p = OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(p) << p.error().Text();
    package_.emplace(std::move(*p));
    ASSERT_TRUE(testing::MakeOwnedServices(*f_, kRuntimeUid, manager_));
  }
  std::unique_ptr<testing::PackageFixture> f_;
  std::optional<Package> package_;
  std::optional<platform::FileServiceManager> manager_;
};

class ServicesTest : public OwnedServicesTest {
 public:
  void SetUp() override {
    f_ = testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    OpenWithServices();
  }
};

TEST_F(ServicesTest, StoppedServicesWithTheirIdentityPass) {
  EXPECT_TRUE(RequireOwnedServicesStopped(f_->env, *manager_, *package_));
  std::vector<OwnedService> order = OwnedServices(*package_);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].name, "RUZOzar") << "the runtime stops before the broker";
}

TEST_F(ServicesTest, ARunningOrForeignServiceIsRefused) {
  struct Case {
    const char* name;
    std::function<void(ServicesTest&)> apply;
  } cases[] = {
      {"a running runtime",
       [](ServicesTest& t) {
         platform::ServiceStatus st;
         st.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
         st.pid = 4242;
         ASSERT_TRUE(t.manager_->SetStatus("RUZOzar", st));
       }},
      {"a broker image from elsewhere",
       [](ServicesTest& t) { ASSERT_TRUE(t.manager_->Install({"KIVHostBroker", "/usr/bin/KIVHostBroker.exe", {}, 0, 0})); }},
      {"a runtime under the system account",
       [](ServicesTest& t) { ASSERT_TRUE(t.manager_->Install({"RUZOzar", t.f_->dir + "/kiv-ruri.exe", {"service"}, 0, 0})); }},
      {"a runtime with other arguments",
       [](ServicesTest& t) {
         ASSERT_TRUE(t.manager_->Install({"RUZOzar", t.f_->dir + "/kiv-ruri.exe", {"run"}, kRuntimeUid, kRuntimeUid}));
       }},
      {"a missing service", [](ServicesTest& t) { ASSERT_TRUE(t.manager_->Remove("KIVHostBroker")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.apply(*this);
    EXPECT_FALSE(RequireOwnedServicesStopped(f_->env, *manager_, *package_));
  }
  Environment user = f_->env;
  user.process_token = [] { return Result<platform::TokenFacts>(testing::UserToken()); };
  TearDown();
  SetUp();
  EXPECT_FALSE(RequireOwnedServicesStopped(user, *manager_, *package_)) << "a caller without a maintenance token";
}

TEST_F(ServicesTest, StopSkipsStoppedServicesAndRefusesAnUnprovenProcess) {
  machineservice::KernelTokenSource tokens(f_->env.ids);
  std::vector<std::string> stopped;
  ServiceStop stop = [&](const Context&, const std::string& name) {
    stopped.push_back(name);
    return Ok();
  };
  ASSERT_TRUE(StopOwnedServices(f_->env, *manager_, tokens, stop, *package_));
  EXPECT_TRUE(stopped.empty()) << "nothing runs, nothing is stopped";
  // A status naming a process that is not the service's (this test process) is refused.
  platform::ServiceStatus st;
  st.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
  st.pid = static_cast<uint32_t>(getpid());
  ASSERT_TRUE(manager_->SetStatus("RUZOzar", st));
  EXPECT_FALSE(StopOwnedServices(f_->env, *manager_, tokens, stop, *package_));
  EXPECT_TRUE(stopped.empty());
}

TEST_F(ServicesTest, ConfigureOwnedServicesWritesTheRequiredSettings) {
  ASSERT_TRUE(ConfigureOwnedServices(f_->env, *manager_, *package_));
  auto broker = manager_->QuerySettings("KIVHostBroker");
  auto runtime = manager_->QuerySettings("RUZOzar");
  ASSERT_TRUE(broker && runtime);
  platform::ServiceFailureActions restarts{600, {5000, 30000, 120000}};
  EXPECT_EQ(broker->start_type, platform::kServiceAutoStart);
  EXPECT_EQ(broker->sid_type, platform::kServiceSidTypeUnrestricted);
  EXPECT_EQ(broker->required_privileges,
            (std::vector<std::string>{"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege",
                                      "SeChangeNotifyPrivilege"}));
  EXPECT_EQ(broker->preshutdown_timeout_ms, 10000u);
  EXPECT_TRUE(broker->dependencies.empty()) << "the broker's dependencies stay as installed";
  EXPECT_EQ(broker->failure_actions, restarts);
  EXPECT_FALSE(broker->failure_actions_on_non_crash);
  EXPECT_EQ(broker->security, OwnedServiceSecurity());
  EXPECT_EQ(runtime->start_type, platform::kServiceAutoStart);
  EXPECT_EQ(runtime->dependencies, std::vector<std::string>{"KIVHostBroker"});
  EXPECT_EQ(runtime->required_privileges, std::vector<std::string>{"SeChangeNotifyPrivilege"});
  EXPECT_EQ(runtime->preshutdown_timeout_ms, 0u) << "as installed";
  EXPECT_EQ(runtime->failure_actions, restarts);
  EXPECT_EQ(runtime->security.dacl.size(), 3u);
  EXPECT_TRUE(RequireOwnedServicesStopped(f_->env, *manager_, *package_));
}

TEST_F(ServicesTest, ConfigureOwnedServicesRefusesAForeignRuntimeAndLeavesItUnchanged) {
  struct Case {
    const char* name;
    platform::ServiceConfig config;
    uint32_t type;
  } cases[] = {
      {"no service argument", {"RUZOzar", f_->dir + "/kiv-ruri.exe", {}, kRuntimeUid, kRuntimeUid}, 16},
      {"another account", {"RUZOzar", f_->dir + "/kiv-ruri.exe", {"service"}, 0, 0}, 16},
      {"a shared-process type", {"RUZOzar", f_->dir + "/kiv-ruri.exe", {"service"}, kRuntimeUid, kRuntimeUid}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ServiceSettings before;
    before.service_type = c.type;
    before.start_type = 4;
    ASSERT_TRUE(manager_->Install(c.config, before));
    Status s = ConfigureOwnedServices(f_->env, *manager_, *package_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), machineservice::ErrAuthorityRefused()));
    EXPECT_EQ(*manager_->QuerySettings("RUZOzar"), before);
    EXPECT_EQ(manager_->QueryConfig("RUZOzar")->arguments, c.config.arguments);
  }
  // The type is checked before stopping or proving stopped, too.
  EXPECT_FALSE(RequireOwnedServicesStopped(f_->env, *manager_, *package_));
}

// The broker service's process as the service manager started it: SYSTEM in session zero, with
// the broker's service SID.
class ServiceTokens : public machineservice::TokenSource {
 public:
  explicit ServiceTokens(platform::IdentityConfig ids) : ids_(std::move(ids)) {}
  Result<platform::TokenFacts> ProcessToken(const platform::Process&) const override {
    platform::TokenFacts t;
    t.user_sid = std::string(platform::kSystemSID);
    t.owner_sid = t.user_sid;
    t.session = 0;
    t.logon = platform::kSystemLogon;
    t.elevated = true;
    t.groups = {{platform::LogonSIDOf(t.logon), platform::kGroupLogonId | platform::kGroupEnabled},
                {machineservice::serviceSID(machineservice::kBrokerServiceName),
                 platform::kGroupEnabled | platform::kGroupOwner}};
    return t;
  }
  std::string UserSIDOf(uid_t uid) const override { return platform::UserSID(ids_, uid); }

 private:
  platform::IdentityConfig ids_;
};

// A running broker service must be gone within ten seconds of its stop control.
TEST(OwnedServiceStop, TheProvenProcessMustExitWithinTenSeconds) {
  auto f = testing::PackageFixture::Make();
  ASSERT_TRUE(f);
  f->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
  std::string sleep_bytes;
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    sleep_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  f->AddMember("KIVHostBroker.exe", sleep_bytes);
  const std::string image = f->dir + "/KIVHostBroker.exe";
  ASSERT_EQ(::chmod(image.c_str(), 0755), 0);
  f->Publish();
  Result<Package> package = OpenPackage(f->env, "installed.json", false);
  ASSERT_TRUE(package) << package.error().Text();
  std::optional<platform::FileServiceManager> owned;
  ASSERT_TRUE(testing::MakeOwnedServices(*f, kRuntimeUid, owned));
  platform::FileServiceManager& manager = *owned;
  ServiceTokens tokens(f->env.ids);

  struct Row {
    const char* what;
    bool exits;         // the service ends on its stop control
    bool ended_before;  // it ended by itself first, so the control is refused as not running
  };
  for (const Row& row : {Row{"the service exits on its stop control", true, false},
                         Row{"the service ignores its stop control", false, false},
                         Row{"the service ended by itself before the control", true, true}}) {
    SCOPED_TRACE(row.what);
    const bool exits = row.exits;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char* argv[] = {const_cast<char*>(image.c_str()), const_cast<char*>("600"), nullptr};
      execv(image.c_str(), argv);
      _exit(127);
    }
    Result<platform::Process> process = platform::Process::Open(pid);
    for (int i = 0; i < 500 && !(process && process->ImagePath() && *process->ImagePath() == image); ++i) {
      usleep(2000);
      process = platform::Process::Open(pid);
    }
    ASSERT_TRUE(process);
    platform::ServiceStatus running;
    running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
    running.pid = static_cast<uint32_t>(pid);
    running.start = process->start();
    ASSERT_TRUE(manager.SetStatus("KIVHostBroker", running));

    std::vector<std::string> stopped;
    ServiceStop stop = [&](const Context&, const std::string& name) -> Status {
      stopped.push_back(name);
      if (exits) ::kill(pid, SIGTERM);
      if (row.ended_before) {
        waitpid(pid, nullptr, 0);
        return Fail(platform::WinError("control", platform::kErrorServiceNotActive));
      }
      return Ok();  // the control was sent
    };
    FakeClock clock;
    std::future<Status> run = std::async(std::launch::async, [&] {
      return StopOwnedServices(f->env, manager, tokens, stop, *package, Context::Background(clock));
    });
    if (!exits) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(kOwnedServiceStopLimit - std::chrono::milliseconds(1));
      EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "still waiting";
      clock.Advance(std::chrono::milliseconds(1));
    }
    const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) ::kill(pid, SIGKILL);
    ASSERT_TRUE(ended);
    Status s = run.get();
    EXPECT_EQ(bool(s), exits) << (s ? "" : s.error().Text());
    if (!s) {
      EXPECT_TRUE(Is(s.error(), machineservice::ErrAuthorityRefused()));
    }
    EXPECT_EQ(stopped, std::vector<std::string>{"KIVHostBroker"}) << "the runtime reports no process and is skipped";
    if (!row.ended_before) {  // else reaped already
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

class StreamWorkerTest : public OwnedServicesTest {
 public:
  void SetUp() override {
    f_ = testing::PackageFixture::Make(std::string(kScopeAttendedStream));
    ASSERT_TRUE(f_);
    f_->env.ids.service_accounts[kRuntimeUid + 1] = "KIVHostStreamWorker";
    OpenWithServices();
  }
};

TEST_F(StreamWorkerTest, AWorkerNeverCreatedCountsAsStopped) {
  // The first Stream provisioning proves the services stopped before it creates the worker.
  EXPECT_TRUE(RequireOwnedServicesStopped(f_->env, *manager_, *package_));
  // The broker and the runtime must still exist.
  std::filesystem::remove_all(f_->root().path() + "/services");
  std::filesystem::create_directories(f_->root().path() + "/services");
  ASSERT_TRUE(manager_->Install({"KIVHostBroker", f_->dir + "/KIVHostBroker.exe", {}, 0, 0}));
  EXPECT_FALSE(RequireOwnedServicesStopped(f_->env, *manager_, *package_));
}

TEST_F(StreamWorkerTest, CreatedThenEveryDeviationRefused) {
  Status made = ConfigureStreamWorker(f_->env, *manager_, *package_);
  ASSERT_TRUE(made) << made.error().Text();
  auto config = manager_->QueryConfig("KIVHostStreamWorker");
  auto good = manager_->QuerySettings("KIVHostStreamWorker");
  ASSERT_TRUE(config && good);
  EXPECT_EQ(config->uid, kRuntimeUid + 1);
  EXPECT_TRUE(RequireOwnedServicesStopped(f_->env, *manager_, *package_));
  // Configuring again adopts the service and passes again.
  EXPECT_TRUE(ConfigureStreamWorker(f_->env, *manager_, *package_));

  using Set = platform::ServiceSettings;
  struct Case {
    const char* name;
    std::function<void(Set&)> apply;
  } cases[] = {
      {"a fourth access entry", [](Set& s) { s.security.dacl.push_back({"S-1-5-32-545", 5, 0, 0}); }},
      {"a second dependency", [](Set& s) { s.dependencies.push_back("TermService"); }},
      {"a failure action", [](Set& s) { s.failure_actions.restart_delays_ms = {5000}; }},
      {"a reset period", [](Set& s) { s.failure_actions.reset_seconds = 600; }},
      {"a further privilege", [](Set& s) { s.required_privileges.push_back("SeTcbPrivilege"); }},
      {"failure actions on non-crash failures", [](Set& s) { s.failure_actions_on_non_crash = true; }},
      {"automatic start", [](Set& s) { s.start_type = platform::kServiceAutoStart; }},
      {"no service SID", [](Set& s) { s.sid_type = 0; }},
      {"a user as owner", [](Set& s) { s.security.owner = "S-1-5-21-1-2-3-1000"; }},
      {"an unprotected access list", [](Set& s) { s.security.dacl_protected = false; }},
      {"no access list", [](Set& s) { s.security.dacl_present = false; }},
      {"an inherited entry", [](Set& s) { s.security.dacl[0].flags = 0x10; }},
      {"a deny entry", [](Set& s) { s.security.dacl[0].type = 1; }},
      {"a repeated SID", [](Set& s) { s.security.dacl[1].sid = s.security.dacl[0].sid; }},
      {"users may change", [](Set& s) { s.security.dacl[2].mask = 0xF01FF; }},
      {"a malformed SID", [](Set& s) { s.security.dacl[0].sid = "S-1-5--18"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set bad = *good;
    c.apply(bad);
    EXPECT_FALSE(VerifyStreamWorkerConfiguration(f_->env, *package_, *config, bad));
    ASSERT_TRUE(manager_->Install(*config, bad));
    EXPECT_FALSE(RequireOwnedServicesStopped(f_->env, *manager_, *package_));
    ASSERT_TRUE(manager_->Install(*config, *good));
  }
  // The accepted variants: administrators as owner, full service access instead of generic.
  Set variant = *good;
  variant.security.owner = "S-1-5-32-544";
  variant.security.dacl[0].mask = 0xF01FF;
  EXPECT_TRUE(VerifyStreamWorkerConfiguration(f_->env, *package_, *config, variant));
}

TEST_F(StreamWorkerTest, AnUnsignedWorkerImageIsRefusedBeforeTheServiceIsMade) {
  const int before = f_->publisher->calls;
  ASSERT_TRUE(ConfigureStreamWorker(f_->env, *manager_, *package_));
  EXPECT_GT(f_->publisher->calls, before) << "the image's publisher is checked";
  ASSERT_TRUE(manager_->Remove("KIVHostStreamWorker"));
  std::string image = f_->dir + "/KIVHostStreamWorker.exe";
  ASSERT_EQ(::unlink(image.c_str()), 0);
  { std::ofstream(image) << "MZ unsigned"; }
  EXPECT_FALSE(ConfigureStreamWorker(f_->env, *manager_, *package_));
  EXPECT_FALSE(manager_->QueryConfig("KIVHostStreamWorker")) << "nothing was created";
}

// The image is pinned like a package file before the service is pointed at it: each mutation
// is refused and creates nothing; a Linux program is checked against its detached signature.
// The image is changed in place: a file put in its place is no longer the package's member.
TEST_F(StreamWorkerTest, TheWorkerImageIsPinnedUnderTheCustodyRules) {
  const std::string image = f_->dir + "/KIVHostStreamWorker.exe";
  const std::string program = "\x7f" "ELF the stream worker";
  auto write = [](const std::string& path, const std::string& content, mode_t mode) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  auto elf_with_signature = [&](mode_t sig_mode) {
    write(image, program, 0755);
    write(image + ".p7s", testing::FakeSignatureFor(program), sig_mode);
  };
  struct Case {
    const char* name;
    std::function<void()> mutate;
    bool accepted;
  } cases[] = {
      {"a signed Linux program", [&] { elf_with_signature(0644); }, true},
      {"a Linux program without its signature", [&] { write(image, program, 0755); ::unlink((image + ".p7s").c_str()); },
       false},
      {"a signature Users may change", [&] { elf_with_signature(0646); }, false},
      {"a signature of other bytes",
       [&] {
         elf_with_signature(0644);
         write(image, program + "x", 0755);
       },
       false},
      {"an image Users may change", [&] { ASSERT_EQ(::chmod(image.c_str(), 0757), 0); }, false},
      {"an image owned by a user", [&] { ASSERT_EQ(::chown(image.c_str(), 1234, 0), 0); }, false},
      {"an image with a second link", [&] { ASSERT_EQ(::link(image.c_str(), (f_->dir + "/second").c_str()), 0); }, false},
      {"a symbolic link in its place",
       [&] {
         ASSERT_EQ(::rename(image.c_str(), (f_->dir + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink((f_->dir + "/moved").c_str(), image.c_str()), 0);
       },
       false},
  };
  std::string original;
  {
    std::ifstream in(image, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(image, original, 0755);
    c.mutate();
    Status s = ConfigureStreamWorker(f_->env, *manager_, *package_);
    EXPECT_EQ(bool(s), c.accepted) << (s ? "" : s.error().Text());
    if (!c.accepted) {
      EXPECT_TRUE(Is(s.error(), machineservice::ErrAuthorityRefused()));
      EXPECT_FALSE(manager_->QueryConfig("KIVHostStreamWorker")) << "nothing was created";
    }
    ::unlink((f_->dir + "/second").c_str());
    if (::access((f_->dir + "/moved").c_str(), F_OK) == 0) {
      ASSERT_EQ(::unlink(image.c_str()), 0);
      ASSERT_EQ(::rename((f_->dir + "/moved").c_str(), image.c_str()), 0);
    }
    ::unlink((image + ".p7s").c_str());
    (void)manager_->Remove("KIVHostStreamWorker");
  }
}

TEST_F(StreamWorkerTest, AWorkerWithAnotherIdentityIsNeverRepointed) {
  platform::ServiceConfig foreign{"KIVHostStreamWorker", "/usr/bin/other", {}, kRuntimeUid + 1, kRuntimeUid + 1};
  ASSERT_TRUE(manager_->Install(foreign));
  EXPECT_FALSE(ConfigureStreamWorker(f_->env, *manager_, *package_));
  EXPECT_EQ(manager_->QueryConfig("KIVHostStreamWorker")->image, "/usr/bin/other");
  EXPECT_EQ(*manager_->QuerySettings("KIVHostStreamWorker"), platform::ServiceSettings{});

  Environment user = f_->env;
  user.process_token = [] { return Result<platform::TokenFacts>(testing::UserToken()); };
  ASSERT_TRUE(manager_->Remove("KIVHostStreamWorker"));
  EXPECT_FALSE(ConfigureStreamWorker(user, *manager_, *package_)) << "a caller without a maintenance token";
  EXPECT_FALSE(manager_->QueryConfig("KIVHostStreamWorker")) << "nothing was created";
}

}  // namespace
}  // namespace kiv::host::custody
