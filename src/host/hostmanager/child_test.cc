#include "host/hostmanager/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "base/sync/signal.h"
#include "platform/console/console.h"
#include "platform/console/login_testing.h"
#include "platform/process/spawn.h"

namespace kiv::host::hostmanager {
namespace {

constexpr std::chrono::seconds kBound(20);  // for a stuck child on a loaded machine

ChildLaunch Shell(const std::string& script) {
  ChildLaunch l;
  l.executable = "/bin/sh";
  l.arguments = {"-c", script};
  l.directory = "/";
  l.environment = childEnvironment();
  return l;
}

ChildLaunch Fixture(const std::string& script_path) {
  ChildLaunch l;
  l.executable = KIV_CONNECTOR_FIXTURE;
  l.arguments = {"run", "--config", script_path};
  l.directory = "/";
  l.environment = childEnvironment();
  return l;
}

Exit Outcome(Child& child) {
  auto bounded = WithTimeout(Context::Background(), kBound);
  Result<Exit> e = child.Done().Wait(bounded.first);
  EXPECT_TRUE(e) << "the child did not end";
  return e ? *e : Exit{9999, std::nullopt};
}

Status StopWithin(Child& child, Duration limit = std::chrono::seconds(3)) {
  auto bounded = WithTimeout(Context::Background(), limit);
  return child.Stop(bounded.first);
}

// A test folder with a script for the connector fixture.
struct Scripted {
  durable::testing::TestDir dir;
  std::string Write(const std::string& text) {
    const std::string path = dir / "script";
    std::ofstream(path) << text;
    return path;
  }
  std::string Path(const char* name) { return dir / name; }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t PidIn(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Ended: gone, or a zombie its new parent has not reaped yet.
bool Gone(pid_t pid) { return !platform::Process::Open(pid).has_value(); }

TEST(ChildEnvironment, DropsGoLdAndDyldNames) {
  const std::vector<std::string> in = {
      "PATH=/usr/bin", "GOPATH=/go",     "gofoo=1",          "Go=1",         "GO=",           "LD_PRELOAD=x.so",
      "ld_library_path=/l", "LD=1",      "LDX=1",            "DYLD_INSERT=1", "dyld_x=1",     "DYLD=1",
      "NAME=GO_VALUE", "EMPTY=",         "G=1",              "LD_=1",
  };
  const std::vector<std::string> want = {"PATH=/usr/bin", "LD=1", "LDX=1", "DYLD=1", "NAME=GO_VALUE", "EMPTY=", "G=1"};
  EXPECT_EQ(FilterChildEnvironment(in), want);
}

// The child's own code comes through Done, without a failure.
TEST(ConnectorChild, ExitsWithItsOwnCode) {
  for (int code : {0, 2, 7, 75}) {
    auto child = createChildWithInput(Shell("exit " + std::to_string(code)));
    ASSERT_TRUE(child) << child.error().Text();
    Exit e = Outcome(**child);
    EXPECT_EQ(e.Code, static_cast<uint32_t>(code));
    EXPECT_FALSE(e.Err.has_value()) << e.Err->Text();
    EXPECT_TRUE(StopWithin(**child));
  }
}

// A stopped child ends with 1, and a second Stop gives the first one's result and does nothing.
TEST(ConnectorChild, StopEndsWithOneAndRunsOnce) {
  auto child = createChildWithInput(Shell("exec sleep 1000"));
  ASSERT_TRUE(child) << child.error().Text();
  const pid_t pid = (*child)->pid();
  EXPECT_FALSE(Gone(pid));
  Status first = StopWithin(**child);
  EXPECT_TRUE(first) << first.error().Text();
  ASSERT_TRUE((*child)->Done().IsSet()) << "Stop returns only once the child was reaped";
  Exit e = (*child)->Done().value();
  EXPECT_EQ(e.Code, 1u);
  EXPECT_FALSE(e.Err.has_value());
  EXPECT_TRUE(Gone(pid));
  // An already-ended context would fail any wait the second call made: it makes none.
  auto ended = WithCancel(Context::Background());
  ended.second();
  Status second = (*child)->Stop(ended.first);
  EXPECT_TRUE(second);
}

// Waits (real time, bounded) until the file exists: a script's mark that it got so far.
bool Appears(const std::string& path) {
  for (int i = 0; i < 20000; ++i) {
    if (std::filesystem::exists(path)) return true;
    ::usleep(1000);
  }
  return false;
}

// Stop asks a running child to end before it terminates the job: a child that takes the request
// (SIGTERM) ends by itself, with no time passing on the stop's clock, and still reads as stopped.
TEST(ConnectorChild, StopAsksTheChildToEndFirst) {
  Scripted s;
  const std::string ready = s.Path("ready"), asked = s.Path("asked");
  auto child = createChildWithInput(
      Shell("trap 'echo asked > " + asked + "; exit 0' TERM; : > " + ready + "; while :; do sleep 0.05; done"));
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(Appears(ready));
  FakeClock clock;
  auto bounded = WithTimeout(Context::Background(clock), std::chrono::seconds(3));
  Status stopped = (*child)->Stop(bounded.first);
  EXPECT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(Slurp(asked), "asked\n") << "the child was never asked to end";
  ASSERT_TRUE((*child)->Done().IsSet());
  EXPECT_EQ((*child)->Done().value().Code, 1u);
  EXPECT_TRUE(Gone((*child)->pid()));
}

// A child that ignores the request is ended with its job once the wait for it is over: 2 s, with
// a second of the stop's deadline kept for the job's end, or half of a deadline shorter than 2 s.
TEST(ConnectorChild, AChildThatIgnoresTheRequestIsEndedAfterTheWait) {
  struct Case {
    Duration deadline;
    Duration wait;
  };
  const Case cases[] = {
      {std::chrono::seconds(3), std::chrono::seconds(2)},
      {std::chrono::seconds(60), std::chrono::seconds(2)},
      {std::chrono::milliseconds(2500), std::chrono::milliseconds(1500)},
      {std::chrono::seconds(1), std::chrono::milliseconds(500)},
  };
  for (const Case& c : cases) {
    const auto name = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline).count()) + " ms";
    Scripted s;
    const std::string ready = s.Path("ready");
    auto child = createChildWithInput(Shell("trap '' TERM; : > " + ready + "; exec sleep 1000"));
    ASSERT_TRUE(child) << child.error().Text();
    ASSERT_TRUE(Appears(ready)) << name;
    const pid_t pid = (*child)->pid();
    FakeClock clock;
    auto bounded = WithTimeout(Context::Background(clock), c.deadline);
    sync::Signal returned;
    Status stopped = Ok();
    std::thread stopping([&] {
      stopped = (*child)->Stop(bounded.first);
      returned.Fire();
    });
    ASSERT_TRUE(clock.WaitForTimerDueIn(c.wait)) << name;
    clock.Advance(c.wait - std::chrono::milliseconds(1));
    ::usleep(100'000);
    EXPECT_FALSE(returned.Fired()) << name << ": the job ended before the wait was over";
    EXPECT_FALSE(Gone(pid)) << name;
    clock.Advance(std::chrono::milliseconds(1));
    auto real = WithTimeout(Context::Background(), kBound);
    EXPECT_TRUE(returned.Wait(real.first)) << name << ": the stop did not end the child after its wait";
    stopping.join();
    EXPECT_TRUE(stopped) << name << ": " << stopped.error().Text();
    EXPECT_EQ((*child)->Done().value().Code, 1u) << name;
    EXPECT_TRUE(Gone(pid)) << name;
  }
}

// The child's standard output and error reach the writers; its input is /dev/null (the line
// read there is empty).
TEST(ConnectorChild, OutputAndErrorReachTheWriters) {
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  ChildLaunch l = Shell("read line; echo \"out:$line\"; echo err >&2");
  l.output = [&](std::string_view b) {
    std::lock_guard lock(mu);
    out.append(b);
    cv.notify_all();
  };
  l.error = [&](std::string_view b) {
    std::lock_guard lock(mu);
    err.append(b);
    cv.notify_all();
  };
  auto child = createChildWithInput(l);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(Outcome(**child).Code, 0u);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return out == "out:\n" && err == "err\n"; })) << out << "|" << err;
  }
  EXPECT_TRUE(StopWithin(**child));
}

// Only the three standard descriptors and the extra ones pass on, at 3, 4, ...: a descriptor of
// this process open across exec does not.
TEST(ConnectorChild, InheritsExactlyTheGivenDescriptors) {
  Scripted s;
  const std::string fds = s.Path("fds");
  const std::string args = s.Path("argv");
  int leak = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leak, 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ChildLaunch l = Fixture(s.Write("fds " + fds + "\nargv " + args + "\n"));
  l.inherit = {p[1], p[0]};
  auto child = createChildWithInput(l);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(Outcome(**child).Code, 0u);
  EXPECT_EQ(Slurp(fds), "0\n1\n2\n3\n4\n");
  EXPECT_EQ(Slurp(args), std::string(KIV_CONNECTOR_FIXTURE) + "\nrun\n--config\n" + s.Path("script") + "\n");
  EXPECT_TRUE(StopWithin(**child));
  ::close(leak);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ConnectorChild, AProgramThatCannotStartIsNoChild) {
  ChildLaunch missing = Shell("exit 0");
  missing.executable = "/nonexistent/kiv-link";
  auto a = createChildWithInput(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text().rfind("open /nonexistent/kiv-link", 0), 0u) << a.error().Text();
  ChildLaunch not_a_program = Shell("exit 0");
  not_a_program.executable = "/etc/hostname";
  auto b = createChildWithInput(not_a_program);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text().rfind("contained child creation (nested Job required): ", 0), 0u) << b.error().Text();
}

// Stop ends what the child started. A grandchild that left the process group by setsid is
// reached only through the job's cgroup; one that stays in the group is reached in both forms.
TEST(ConnectorChild, StopEndsGrandchildren) {
  Result<platform::DelegatedCgroup> cgroup = platform::DelegatedCgroup::Make("hmconn", 0, 0);
  ASSERT_TRUE(cgroup) << "a delegated cgroup is needed: " << cgroup.error().Text();
  struct Case {
    const char* name;
    bool in_cgroup;
    const char* mode;
  };
  const Case cases[] = {
      {"setsid, cgroup", true, "setsid"},
      {"same group, cgroup", true, "plain"},
      {"same group, plain job", false, "plain"},
  };
  for (const Case& c : cases) {
    Scripted s;
    const std::string pidfile = s.Path("grandchild");
    ChildLaunch l = Fixture(s.Write("grandchild " + pidfile + " " + c.mode + "\nhang\n"));
    if (c.in_cgroup) l.cgroup_parent = cgroup->path();
    auto child = createChildWithInput(l);
    ASSERT_TRUE(child) << c.name << ": " << child.error().Text();
    // The fixture writes the pid file before it hangs; its own wait for the file bounds this.
    pid_t grandchild = 0;
    for (int i = 0; i < 20000 && grandchild == 0; ++i) {
      grandchild = PidIn(pidfile);
      if (grandchild == 0) ::usleep(1000);
    }
    ASSERT_GT(grandchild, 0) << c.name;
    auto ids = (*child)->jobProcessIDs();
    ASSERT_TRUE(ids) << ids.error().Text();
    if (c.in_cgroup || std::string(c.mode) == "plain") {
      EXPECT_NE(std::find(ids->begin(), ids->end(), grandchild), ids->end()) << c.name;
    }
    Status stopped = StopWithin(**child);
    EXPECT_TRUE(stopped) << c.name << ": " << stopped.error().Text();
    EXPECT_EQ((*child)->Done().value().Code, 1u) << c.name;
    // The grandchild is no child of this test's: once killed it waits for its new parent's
    // reap, as a zombie, which counts as ended here.
    bool gone = false;
    for (int i = 0; i < 20000 && !(gone = Gone(grandchild)); ++i) ::usleep(1000);
    EXPECT_TRUE(gone) << c.name << ": grandchild " << grandchild << " still runs";
  }
}

// A cgroup folder where no job cgroup can be made (a folder that is not there; a plain folder,
// where the job's folder has no cgroup.procs) leaves the plain job: the child still runs and gives
// its own code.
TEST(ConnectorChild, AFolderWithoutRoomForAJobCgroupLeavesThePlainJob) {
  durable::testing::TestDir not_a_cgroup;
  ASSERT_TRUE(not_a_cgroup.ok());
  for (const std::string& parent : {std::string("/nonexistent-cgroup-folder"), not_a_cgroup.path()}) {
    ChildLaunch l = Shell("exit 7");
    l.cgroup_parent = parent;
    auto child = createChildWithInput(l);
    ASSERT_TRUE(child) << parent << ": " << child.error().Text();
    EXPECT_EQ(Outcome(**child).Code, 7u) << parent;
    EXPECT_TRUE(StopWithin(**child));
  }
}

// The uid the host manager runs as below: an account of the machine's that runs nothing here.
constexpr uid_t kUserUid = 65534;

// As a user runs the host manager: a non-root process in a cgroup delegated to its user gets its
// own cgroup for the connector's job, where Stop ends a grandchild that called setsid; in a
// cgroup its user may not write (root's), the job is the plain one, and such a grandchild is out
// of its reach. Each case runs this test again as that user in that cgroup.
TEST(ConnectorChild, AUsersDelegatedCgroupHoldsTheJobAndEndsASetsidGrandchild) {
  if (const char* want = std::getenv("KIV_TEST_CONNECTOR_CGROUP")) {
    ASSERT_NE(::geteuid(), 0u);
    const std::string parent = ConnectorCgroupParent();
    EXPECT_EQ(parent, std::string(want) == "-" ? "" : want);
    Scripted s;
    ASSERT_TRUE(s.dir.ok());
    const std::string pidfile = s.Path("grandchild");
    ChildLaunch l = Fixture(s.Write("grandchild " + pidfile + " setsid\nhang\n"));
    l.cgroup_parent = parent;
    auto child = createChildWithInput(l);
    ASSERT_TRUE(child) << child.error().Text();
    pid_t grandchild = 0;
    for (int i = 0; i < 20000 && grandchild == 0; ++i) {
      grandchild = PidIn(pidfile);
      if (grandchild == 0) ::usleep(1000);
    }
    ASSERT_GT(grandchild, 0);
    auto ids = (*child)->jobProcessIDs();
    ASSERT_TRUE(ids) << ids.error().Text();
    const bool listed = std::find(ids->begin(), ids->end(), grandchild) != ids->end();
    Status stopped = StopWithin(**child);
    EXPECT_TRUE(stopped) << stopped.error().Text();
    EXPECT_EQ((*child)->Done().value().Code, 1u);
    bool gone = false;
    // Killed, it goes at once; a plain job's stop leaves it running (half a second shows that).
    const int waits = parent.empty() ? 500 : 20000;
    for (int i = 0; i < waits && !(gone = Gone(grandchild)); ++i) ::usleep(1000);
    if (parent.empty()) {
      EXPECT_FALSE(listed) << "the plain job lists a process that left its group";
      EXPECT_FALSE(gone) << "the plain job ended a process that left its group";
      ::kill(grandchild, SIGKILL);
    } else {
      EXPECT_TRUE(listed) << "the job's cgroup does not list the grandchild";
      EXPECT_TRUE(gone) << "grandchild " << grandchild << " still runs";
    }
    return;
  }
  Result<platform::DelegatedCgroup> users = platform::DelegatedCgroup::Make("hmuser", kUserUid, kUserUid);
  ASSERT_TRUE(users) << "a delegated cgroup is needed: " << users.error().Text();
  Result<platform::DelegatedCgroup> roots = platform::DelegatedCgroup::Make("hmroot", 0, 0);
  ASSERT_TRUE(roots) << roots.error().Text();
  struct Case {
    const char* name;
    std::string folder;
    std::string want;
  };
  const Case cases[] = {
      {"the user's delegated cgroup", users->path(), users->path()},
      {"root's cgroup", roots->path(), "-"},
  };
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  for (const Case& c : cases) {
    durable::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(self.valid());
    platform::SpawnSpec spec;
    spec.image_fd = self.get();
    spec.argv = {"as-user", std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    for (const std::string& e : ProcessEnvironment()) spec.env.push_back(e);
    spec.env.push_back("KIV_TEST_CONNECTOR_CGROUP=" + c.want);
    const std::string procs = c.folder + "/cgroup.procs";
    spec.prepare = [&procs](int) -> int32_t {
      if (int e = platform::JoinCgroupFromChild(procs.c_str()); e != 0) {
        errno = e;
        return 1;
      }
      if (int e = platform::BecomeUser(kUserUid, kUserUid); e != 0) {
        errno = e;
        return 1;
      }
      return 0;
    };
    Result<platform::SpawnedChild> run = platform::Spawn(spec);
    ASSERT_TRUE(run) << c.name << ": " << run.error().Text();
    Status started = run->WaitExec(Context::Background(), "the test as the user");
    int status = 0;
    while (::waitpid(run->pid(), &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(started) << c.name << ": " << started.error().Text();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": the run as the user failed (" << status
                                                                << ")";
  }
}

}  // namespace
}  // namespace kiv::host::hostmanager
