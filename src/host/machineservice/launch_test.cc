#include "host/machineservice/launch.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "host/custody/custody.h"
#include "host/custody/fixture_testing.h"
#include "host/machineservice/identity.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/session_cgroup_testing.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/console/login_testing.h"
#include "platform/io/sigpipe_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machineservice {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr uint32_t kSession = 7;
constexpr uid_t kUser = 54321;

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testing::SessionCgroup> made =
        testing::SessionCgroup::Make(fmt::format("kiv-launch-{}", ::getpid()), kSession);
    if (!made) GTEST_SKIP() << made.error().Text();
    cgroup_ = std::move(*made);
    // An installed package whose badge is the fake service program, opened (pinned and
    // verified) as the broker opens it.
    fixture_ = custody::testing::PackageFixture::Make();
    ASSERT_TRUE(fixture_);
    program_ = ReadAll(KIV_FAKE_SERVICE);
    ASSERT_FALSE(program_.empty());
    dir_ = fixture_->dir;
    AddProgram("KIVHostSession.exe");
    config_.machine = {11, 22, 33};
    console_.emplace(config_);
    console_->SetSession(kSession, {0, 0, "tester", 1}, {kUser, kUser, {kUser}, cgroup_.session_rel});
    auto token = console_->QueryUserToken(kSession);
    ASSERT_TRUE(token);
    target_ = TokenIdentity(*token)->identity;
    tokens_.emplace(config_);
    lc_.console = &*console_;
    lc_.identity = config_;
    lc_.tokens = &*tokens_;
    lc_.platform_root = fixture_->root().path();
  }
  // Makes member a copy of the fake service program, executable, and opens the package anew.
  void AddProgram(const std::string& member) {
    fixture_->AddMember(member, program_);
    ASSERT_EQ(::chmod((dir_ + "/" + member).c_str(), 0755), 0);
    fixture_->Publish();
    package_.reset();
    auto opened = custody::OpenPackage(fixture_->env, "installed.json", false);
    ASSERT_TRUE(opened) << opened.error().Text() << " " << IPCCheckOf(opened.error());
    package_.emplace(std::move(*opened));
  }
  void TearDown() override {
    if (cgroup_.session.empty()) return;
    for (pid_t pid : Members()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int i = 0; i < 15000 && !Members().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cgroup_.Remove();
  }
  std::vector<pid_t> Members() const { return cgroup_.Members(); }
  ConsoleRecheck Recheck(ConsoleFacts facts) {
    return [facts] { return Result<ConsoleFacts>(facts); };
  }
  ConsoleRecheck Usable() { return Recheck({target_, true, true, DesktopClass::Default}); }

  testing::SessionCgroup cgroup_;
  std::unique_ptr<custody::testing::PackageFixture> fixture_;
  std::string program_, dir_;
  std::optional<custody::Package> package_;
  platform::IdentityConfig config_;
  std::optional<platform::ScriptedConsole> console_;
  std::optional<KernelTokenSource> tokens_;
  ConsoleIdentity target_;
  LaunchContext lc_;
  std::vector<std::unique_ptr<SessionProcess>> sessions_;
};

// The hexadecimal mask of one "Sig...:" line of a process's /proc status.
uint64_t SignalMask(pid_t pid, const std::string& key) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " for " << pid;
  return ~uint64_t{0};
}

TEST_F(LaunchTest, RunsAsTheConsoleUserInTheJobAndDiesWithIt) {
  // The same holds when the broker runs under a login's uid (from a login's shell).
  platform::ExpectPassesUnderLogin(54329);
  // The broker ignores SIGPIPE; the program it starts begins with the default action.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  auto launched = launchInteractivePackage(lc_, *package_, target_, "KIVHost.Service.Session.1.2.v1", Usable(), false);
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(launched) << launched.error().Text() << " " << IPCCheckOf(launched.error());
  SessionProcess& sp = **launched;
  EXPECT_TRUE(sp.Peer().Has(Role::Helper));
  EXPECT_EQ(sp.Peer().Identity, target_);
  EXPECT_EQ(target_.Session, kSession);

  const platform::Process& p = sp.Process();
  auto facts = p.Facts();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->euid, kUser);
  EXPECT_EQ(facts->ruid, kUser);
  EXPECT_EQ(facts->egid, kUser);
  EXPECT_EQ(facts->groups, std::vector<gid_t>{kUser});
  // In the job's own cgroup, inside the session's.
  EXPECT_EQ(facts->cgroup.rfind(cgroup_.session_rel + "/job-", 0), 0u) << facts->cgroup;
  EXPECT_EQ(platform::SessionOfCgroup(facts->cgroup), kSession);
  EXPECT_FALSE(sp.Job().cgroup().empty());
  EXPECT_EQ(facts->pgid, sp.Job().pgid());
  EXPECT_EQ(*p.ImagePath(), dir_ + "/KIVHostSession.exe");
  const uint64_t pipe_bit = uint64_t{1} << (SIGPIPE - 1);
  EXPECT_EQ(SignalMask(p.pid(), "SigIgn") & pipe_bit, 0u);
  EXPECT_EQ(SignalMask(p.pid(), "SigBlk") & pipe_bit, 0u);
  // A program a service starts has no login: its session is the one whose cgroup holds it.
  auto login = platform::ReadAuditId(p.pid(), "loginuid");
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(*login, platform::kUnsetAuditId);
  // It runs in the package folder the package holds.
  struct stat cwd {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(p.pid()) + "/cwd").c_str(), &cwd), 0);
  EXPECT_EQ(cwd.st_ino, package_->Folder()->opened().inode);
  const std::string pid = std::to_string(p.pid());
  EXPECT_EQ(ReadAll("/proc/" + pid + "/cmdline"),
            dir_ + "/KIVHostSession.exe" + std::string("\0--session-pipe\0KIVHost.Service.Session.1.2.v1\0", 47));
  EXPECT_EQ(ReadAll("/proc/" + pid + "/environ"),
            "KIV_PLATFORM_ROOT=" + fixture_->root().path() + std::string("\0PATH=/usr/bin:/bin\0", 20));
  // The session holds the program and the job's anchor, nothing else.
  std::vector<pid_t> members = Members();
  std::sort(members.begin(), members.end());
  std::vector<pid_t> want = {p.pid(), sp.Job().pgid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(members, want);

  ASSERT_TRUE(sp.Close());
  EXPECT_FALSE(p.Alive());
  EXPECT_TRUE(sp.Close());
  EXPECT_TRUE(Members().empty());
}

TEST_F(LaunchTest, AConsoleThatChangedBeforeTheResumeNeverRunsTheProgram) {
  struct Case {
    const char* name;
    Result<ConsoleFacts> facts;
  } cases[] = {
      {"locked", ConsoleFacts{target_, false, true, DesktopClass::Secure}},
      {"uncertain", ConsoleFacts{}},
      {"another user", ConsoleFacts{{"S-1-5-21-11-22-33-54322", target_.LogonSID, kSession, target_.Logon}, true, true,
                                    DesktopClass::Default}},
      {"observation failed", Fail(IPCError("console-state", ErrAuthorityRefused()))},
  };
  for (const Case& c : cases) {
    auto facts = c.facts;
    auto r = launchInteractivePackage(lc_, *package_, target_, "p", [facts] { return facts; }, false);
    ASSERT_FALSE(r) << c.name;
    std::string want = c.facts ? "session-console-recheck" : "console-state";
    EXPECT_EQ(IPCCheckOf(r.error()), want) << c.name;
    EXPECT_TRUE(Members().empty()) << c.name;
  }
}

// The program already runs as the console user while it waits for its resume, so that user can
// end it (and the job's anchor with it, through the session's cgroup) during the console recheck.
// The launch then fails at the resume, and the broker runs on even with SIGPIPE at its default
// action: its resume write to the ended program's pipe raises none.
TEST_F(LaunchTest, AProgramEndedBeforeItsResumeFailsTheLaunchNotTheBroker) {
  platform::testing::DefaultSigpipe sigpipe;
  ASSERT_TRUE(sigpipe.ok());
  size_t ended = 0;
  ConsoleRecheck end_then_recheck = [&]() -> Result<ConsoleFacts> {
    for (pid_t pid : Members()) {
      if (::kill(pid, SIGKILL) != 0) continue;
      // Until it has ended, its descriptors closed with it; the launcher reaps it.
      siginfo_t info{};
      if (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == 0) ++ended;
    }
    return ConsoleFacts{target_, true, true, DesktopClass::Default};
  };
  auto r = launchInteractivePackage(lc_, *package_, target_, "p", end_then_recheck, false);
  EXPECT_EQ(ended, 2u) << "the program and the job's anchor";
  ASSERT_FALSE(r) << "launched a program that had ended";
  EXPECT_EQ(IPCCheckOf(r.error()), "session-resume") << r.error().Text();
  EXPECT_TRUE(platform::IsWinError(r.error(), platform::kErrorBrokenPipe)) << r.error().Text();
  EXPECT_TRUE(Members().empty());
}

TEST_F(LaunchTest, IdentityMismatchesAreRefusedBeforeAnythingRuns) {
  platform::TokenFacts user_token = *console_->QueryUserToken(kSession);
  platform::TokenFacts elevated = user_token;
  elevated.elevation_type = 2;
  elevated.elevated = true;
  platform::TokenFacts elevated_linked = elevated;
  platform::TokenFacts limited = user_token;
  limited.elevation_type = 3;
  elevated_linked.linked = {limited};
  platform::TokenFacts elevated_bad_twin = elevated;
  elevated_bad_twin.linked = {elevated};

  struct Case {
    const char* name;
    std::optional<platform::TokenFacts> token;
    ConsoleIdentity target;
    std::string root;
    bool host_manager;
    const char* check;  // nullptr: launches
  } cases[] = {
      {"another logon", std::nullopt, {target_.SID, "S-1-5-5-0-8", kSession, 8}, fixture_->root().path(), false,
       "session-token-identity"},
      {"full token without a limited twin", elevated, target_, fixture_->root().path(), false, "session-linked-token"},
      {"full token with a full twin", elevated_bad_twin, target_, fixture_->root().path(), false, "session-linked-token"},
      {"elevated administrator gets the limited twin", elevated_linked, target_, fixture_->root().path(), false, nullptr},
      {"root with a percent sign", std::nullopt, target_, fixture_->root().path() + "%x", false, "session-environment"},
      {"relative root", std::nullopt, target_, "tmp/x", false, "session-environment"},
      {"host manager image that is no program", std::nullopt, target_, fixture_->root().path(), true,
       "session-selection"},
      {"invalid target", std::nullopt, ConsoleIdentity{}, fixture_->root().path(), false, "session-selection"},
  };
  for (const Case& c : cases) {
    console_->SetToken(c.token);
    LaunchContext lc = lc_;
    lc.platform_root = c.root;
    auto r = launchInteractivePackage(lc, *package_, c.target, "p", Recheck({c.target, true, true, DesktopClass::Default}),
                                      c.host_manager);
    if (c.check == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text() << " " << IPCCheckOf(r.error());
      EXPECT_TRUE((*r)->Close()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(IPCCheckOf(r.error()), c.check) << c.name;
    }
    EXPECT_TRUE(Members().empty()) << c.name;
  }

  // The session's account maps to another identity than its token claims.
  console_->SetToken(user_token);
  console_->SetSession(kSession, {0, 0, "tester", 1}, {kUser + 1, kUser + 1, {kUser + 1}, cgroup_.session_rel});
  auto r = launchInteractivePackage(lc_, *package_, target_, "p", Usable(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCCheckOf(r.error()), "session-filtered-token");
  EXPECT_TRUE(Members().empty());
}

TEST_F(LaunchTest, TheHostManagerOutlivesItsHandles) {
  AddProgram("KIVHostPreview.exe");
  lc_.proof_debug = true;
  ASSERT_TRUE(LaunchUpdateManager(lc_, *package_, target_, Usable()));
  std::vector<pid_t> members = Members();
  ASSERT_EQ(members.size(), 1u);
  auto p = platform::Process::Open(members[0]);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->ImagePath(), dir_ + "/KIVHostPreview.exe");
  EXPECT_EQ(ReadAll("/proc/" + std::to_string(p->pid()) + "/environ").rfind("KIV_HOST_PROOF_DEBUG=1", 0), 0u);
  EXPECT_TRUE(p->Alive());
  // When it ends it is reaped, not left as a zombie of this process.
  ASSERT_TRUE(p->Signal(SIGKILL));
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = ::access(("/proc/" + std::to_string(p->pid())).c_str(), F_OK) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(gone);
}

// Where each open descriptor of a process leads (its /proc fd links), by number.
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    fs::path target = fs::read_symlink(e.path(), link_ec);
    if (!link_ec) out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

// A program started into the console session runs as the console's user and holds nothing of
// the broker's: its standard streams are /dev/null, and no other descriptor of the broker's,
// not even one the broker left inheritable, is open in it. So for each program the broker
// starts there.
TEST_F(LaunchTest, TheProgramInheritsNoDescriptorOfTheBrokers) {
  AddProgram("KIVHostPreview.exe");
  int inheritable[2];
  ASSERT_EQ(::pipe(inheritable), 0);  // no close-on-exec
  const std::string leaked = Descriptors(::getpid()).at(inheritable[0]);
  struct Case {
    const char* name;
    std::function<Result<pid_t>()> launch;
  } cases[] = {
      {"the session program",
       [&]() -> Result<pid_t> {
         auto launched =
             launchInteractivePackage(lc_, *package_, target_, "KIVHost.Service.Session.1.2.v1", Usable(), false);
         if (!launched) return Fail(launched.error());
         sessions_.push_back(std::move(*launched));
         return sessions_.back()->Process().pid();
       }},
      {"the update manager",
       [&]() -> Result<pid_t> {
         if (Status s = LaunchUpdateManager(lc_, *package_, target_, Usable()); !s) return Fail(s.error());
         std::vector<pid_t> members = Members();
         if (members.size() != 1) return Fail(Error::New("not one program in the session"));
         return members[0];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<pid_t> pid = c.launch();
    ASSERT_TRUE(pid) << pid.error().Text() << " " << IPCCheckOf(pid.error());
    const std::map<int, std::string> child = Descriptors(*pid);
    for (int fd : {0, 1, 2}) {
      ASSERT_EQ(child.count(fd), 1u) << fd;
      EXPECT_EQ(child.at(fd), "/dev/null") << fd;
    }
    for (const auto& [fd, target] : child) {
      EXPECT_NE(target, leaked) << "descriptor " << fd << " is the broker's inheritable pipe";
    }
    for (std::unique_ptr<SessionProcess>& sp : sessions_) EXPECT_TRUE(sp->Close());
    sessions_.clear();
    for (pid_t member : Members()) ::kill(member, SIGKILL);
    for (int i = 0; i < 15000 && !Members().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(inheritable[0]);
  ::close(inheritable[1]);
}

// The opened package as a launcher sees it, with one member struck from its manifest: the file
// is still on disk in the package's folder, and still held.
class WithoutMember final : public LaunchPackage {
 public:
  WithoutMember(const custody::Package& package, std::string member)
      : package_(package), member_(std::move(member)) {}
  Status RequireMember(std::string_view m) const override {
    return m == member_ ? Status(Fail(BoundaryRefusal())) : package_.RequireMember(m);
  }
  const platform::PinnedHandle* Member(std::string_view m) const override { return package_.Member(m); }
  const std::string& Directory() const override { return package_.Directory(); }
  const platform::PinnedHandle* Folder() const override { return package_.Folder(); }

 private:
  const custody::Package& package_;
  std::string member_;
};

// Only a member of the opened package runs, and only as the file the package verified: a
// program in the package's folder that the manifest does not list, that no open package holds,
// or that took the member's name after the package was opened, never runs.
TEST_F(LaunchTest, OnlyTheVerifiedMemberRuns) {
  auto expect_refused = [&](const LaunchPackage& package, const char* name) {
    auto r = launchInteractivePackage(lc_, package, target_, "p", Usable(), false);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(IPCCheckOf(r.error()), "session-selection") << name;
    EXPECT_TRUE(Is(r.error(), ErrAuthorityRefused())) << name;
    EXPECT_TRUE(Members().empty()) << name;
  };
  expect_refused(WithoutMember(*package_, "KIVHostSession.exe"), "the manifest lacks the image");

  auto closed = custody::OpenPackage(fixture_->env, "installed.json", false);
  ASSERT_TRUE(closed);
  closed->Close();
  expect_refused(*closed, "a closed package");

  // Another program takes the badge's name after the package was opened.
  const std::string image = dir_ + "/KIVHostSession.exe";
  fixture_->WriteFile(image + ".new", program_, 0755);
  ASSERT_EQ(::rename((image + ".new").c_str(), image.c_str()), 0);
  expect_refused(*package_, "an image swapped on disk after opening");
}

// What runs is the file the package holds, even when its name is taken over while the program
// waits, suspended, for its console recheck.
TEST_F(LaunchTest, AnImageSwappedBeforeTheResumeIsNotWhatRuns) {
  const platform::PinnedHandle* held = package_->Member("KIVHostSession.exe");
  ASSERT_NE(held, nullptr);
  const ino_t verified = held->opened().inode;
  const std::string image = dir_ + "/KIVHostSession.exe";
  ino_t swapped = 0;
  ConsoleRecheck swap_then_recheck = [&]() -> Result<ConsoleFacts> {
    fixture_->WriteFile(image + ".new", program_, 0755);
    struct stat st {};
    if (::stat((image + ".new").c_str(), &st) != 0 || ::rename((image + ".new").c_str(), image.c_str()) != 0) {
      return Fail(ErrAuthorityRefused());
    }
    swapped = st.st_ino;
    return ConsoleFacts{target_, true, true, DesktopClass::Default};
  };
  auto launched = launchInteractivePackage(lc_, *package_, target_, "p", swap_then_recheck, false);
  ASSERT_TRUE(launched) << launched.error().Text() << " " << IPCCheckOf(launched.error());
  ASSERT_NE(swapped, 0u);
  struct stat running {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string((*launched)->Process().pid()) + "/exe").c_str(), &running), 0);
  EXPECT_EQ(running.st_ino, verified);
  EXPECT_NE(running.st_ino, swapped);
  EXPECT_TRUE((*launched)->Close());
}

// A folder that took the package folder's name after the package was opened is not where the
// program runs: the launch is refused, even though the image's name still leads to the file the
// package holds (a second link to it in the new folder).
TEST_F(LaunchTest, AFolderThatTookThePackageFoldersNameIsRefused) {
  const std::string pinned = dir_ + ".pinned";
  ASSERT_EQ(::rename(dir_.c_str(), pinned.c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::link((pinned + "/KIVHostSession.exe").c_str(), (dir_ + "/KIVHostSession.exe").c_str()), 0);
  ASSERT_NE(package_->Member("KIVHostSession.exe"), nullptr) << "the image's name still leads to the held file";
  auto r = launchInteractivePackage(lc_, *package_, target_, "p", Usable(), false);
  ASSERT_FALSE(r) << "launched in " << dir_;
  EXPECT_EQ(IPCCheckOf(r.error()), "session-selection");
  EXPECT_TRUE(Is(r.error(), ErrAuthorityRefused()));
  EXPECT_TRUE(Members().empty());
}

TEST(LaunchPiecesTest, EnvironmentAndTrace) {
  auto env = SessionEnvironment("/r", true);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::vector<std::string>{"KIV_HOST_PROOF_DEBUG=1", "KIV_PLATFORM_ROOT=/r", "PATH=/usr/bin:/bin"}));
  env = SessionEnvironment("/r", false);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->size(), 2u);
  for (std::string_view bad : {std::string_view(""), std::string_view("r"), std::string_view("/a%b"),
                               std::string_view("/a\nb"), std::string_view("/a\rb"), std::string_view("/a\0b", 4)}) {
    EXPECT_FALSE(SessionEnvironment(bad, false)) << bad;
  }

  PrivilegeTrace& t = PrivilegeTrace::Process();
  t.Step("session-resume");
  EXPECT_EQ(t.Current(), (std::pair<std::string, std::string>{"none", "unknown"}));
  Status st = withLaunchPrivilegesObserved(
      kLaunchPrivileges,
      [&]() -> Status {
        EXPECT_EQ(t.Current(), (std::pair<std::string, std::string>{"session-launch", "privilege-open"}));
        t.Step("session-resume");
        EXPECT_EQ(t.Current().second, "session-resume");
        t.Step("not-a-check");
        EXPECT_EQ(t.Current().second, "unknown");
        return Ok();
      },
      nullptr);
  EXPECT_TRUE(st);
  EXPECT_EQ(t.Current().first, "none");
  EXPECT_EQ(PrivilegeOwnerName({"SeTcbPrivilege"}), "console-query");
  EXPECT_EQ(PrivilegeOwnerName({"SeTcbPrivilege", "SeDebugPrivilege"}), "unknown");
  EXPECT_EQ(privilegeWaitFields("", "x"), "");
  EXPECT_EQ(privilegeWaitFields("session-launch", "session-resume"), " wait_owner=session-launch wait_step=session-resume");
  EXPECT_EQ(privilegeWaitFields("someone", "nonsense"), " wait_owner=unknown wait_step=unknown");
}

// The broker's own privileges: lowered at start, raised only on the thread and only for the
// scope. Runs in a child so the test process keeps its own capabilities.
int PrivilegeScopes() {
  // The broker is a service: it has no login, also when the test runs under one.
  if (platform::WriteLoginUid(static_cast<uid_t>(platform::kUnsetAuditId)) != 0) return 23;
  auto caps = platform::GetThreadCapabilities();
  if (!caps) return 20;
  const uint64_t ptrace = uint64_t{1} << *platform::CapabilityOfPrivilege("SeDebugPrivilege");
  caps->effective &= ~ptrace;  // the service's configuration grants no debug privilege
  caps->permitted &= ~ptrace;
  if (!platform::SetThreadCapabilities(*caps)) return 21;
  platform::IdentityConfig config;
  KernelTokenSource tokens(config);
  auto own = [&]() -> Result<platform::TokenFacts> {
    auto self = platform::Process::Self();
    if (!self) return Fail(self.error());
    return tokens.ProcessToken(*self);
  };
  if (VerifyServiceToken(*own(), true, nullptr)) return 1;  // launch privileges still enabled
  if (!DisableBrokerLaunchPrivileges()) return 2;
  if (auto st = VerifyServiceToken(*own(), true, nullptr); !st) return 3;
  auto leave = enterScopedBrokerPrivileges(kLaunchPrivileges);
  if (!leave) return 4;
  const uint64_t tcb = uint64_t{1} << *platform::CapabilityOfPrivilege("SeTcbPrivilege");
  if ((platform::GetThreadCapabilities()->effective & tcb) == 0) return 5;
  if (VerifyServiceToken(*own(), true, nullptr)) return 6;  // this thread is the process's leader
  auto again = enterScopedBrokerPrivileges(kLaunchPrivileges);
  if (again || IPCCheckOf(again.error()) != "privilege-open") return 7;
  (*leave)();
  if ((platform::GetThreadCapabilities()->effective & tcb) != 0) return 8;
  auto debug = enterScopedBrokerPrivileges({"SeDebugPrivilege"});
  if (debug || IPCCheckOf(debug.error()) != "privilege-enable") return 9;
  auto bogus = enterScopedBrokerPrivileges({"SeBogusPrivilege"});
  if (bogus || IPCCheckOf(bogus.error()) != "privilege-lookup") return 10;
  auto all = platform::GetThreadCapabilities();
  all->effective = all->permitted;
  if (!platform::SetThreadCapabilities(*all) || ::setresuid(54321, 54321, 54321) != 0) return 22;
  auto user = enterConsolePrivileges();
  if (user || IPCCheckOf(user.error()) != "privilege-open") return 11;
  return 0;
}

TEST(LaunchPiecesTest, PrivilegesAreScopedToTheThread) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(PrivilegeScopes());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kiv::host::machineservice
