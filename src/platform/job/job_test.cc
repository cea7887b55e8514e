#include "platform/job/job.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "platform/console/console.h"
#include "platform/io/sigpipe_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

// Forks a child that joins the job (when given) and runs `sh -c script`.
pid_t Spawn(Job* job, const char* script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (job != nullptr && job->JoinFromChild() != 0) ::_exit(9);
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(8);
  }
  if (job != nullptr) (void)job->Assign(pid);
  return pid;
}

bool ExitsWithin(const Process& p, int ms) {
  pollfd w{p.pidfd(), POLLIN, 0};
  return ::poll(&w, 1, ms) == 1;
}

// A member sees itself in a job; a process leading a group of its own outside any job's cgroup
// does not.
TEST(JobTest, InJobTellsAMemberFromAProcessOfItsOwnGroup) {
  auto job = Job::Create(true);
  ASSERT_TRUE(job) << job.error().Text();
  const pid_t member = Spawn(&*job, "sleep 30");
  const pid_t alone = ::fork();
  if (alone == 0) {
    ::setsid();
    ::execl("/bin/sh", "sh", "-c", "sleep 30", static_cast<char*>(nullptr));
    ::_exit(8);
  }
  auto m = Process::OpenChild(member);
  auto a = Process::OpenChild(alone);
  ASSERT_TRUE(m && a);
  for (int i = 0; i < 1000; ++i) {  // bound for the second child's setsid
    auto f = a->Facts();
    if (f && f->sid == alone) break;
    ::usleep(1000);
  }
  auto in = InJob(*m);
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  EXPECT_TRUE(*in);
  auto out = InJob(*a);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_FALSE(*out);
  ::kill(alone, SIGKILL);
  ::waitpid(alone, nullptr, 0);
  ASSERT_TRUE(job->Close());
  ::waitpid(member, nullptr, 0);
}

TEST(JobTest, CloseKillsMembersAndTheirChildrenOnly) {
  auto job = Job::Create(true);
  ASSERT_TRUE(job) << job.error().Text();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t member = ::fork();
  if (member == 0) {
    if (job->JoinFromChild() != 0) ::_exit(9);
    ::dup2(out[1], 1);
    ::execl("/bin/sh", "sh", "-c", "sleep 1000 & echo $!; wait", static_cast<char*>(nullptr));
    ::_exit(8);
  }
  ::close(out[1]);
  char buf[32] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  ASSERT_GT(n, 0);
  pid_t grandchild = static_cast<pid_t>(std::atoi(buf));
  pid_t outsider = Spawn(nullptr, "exec sleep 1000");

  auto m = Process::Open(member);
  auto g = Process::Open(grandchild);
  auto o = Process::Open(outsider);
  ASSERT_TRUE(m && g && o);
  EXPECT_TRUE(*job->Contains(*m));
  EXPECT_TRUE(*job->Contains(*g));
  EXPECT_FALSE(*job->Contains(*o));

  ASSERT_TRUE(job->Close());
  EXPECT_TRUE(ExitsWithin(*m, 10'000));
  EXPECT_TRUE(ExitsWithin(*g, 10'000));
  EXPECT_FALSE(ExitsWithin(*o, 100));
  EXPECT_TRUE(job->Close());  // again: nothing to do
  EXPECT_FALSE(job->Contains(*o));
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);
  ::waitpid(member, nullptr, 0);
}

TEST(JobTest, WithoutKillOnCloseMembersRunOn) {
  auto job = Job::Create(true);
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->SetKillOnClose(false));
  pid_t member = Spawn(&*job, "exec sleep 1000");
  auto m = Process::Open(member);
  ASSERT_TRUE(m);
  ASSERT_TRUE(job->Close());
  EXPECT_FALSE(ExitsWithin(*m, 200));
  ::kill(member, SIGKILL);
  ::waitpid(member, nullptr, 0);
}

TEST(JobTest, TerminateKillsMembersAndRefusesNewOnes) {
  auto job = Job::Create(true);
  ASSERT_TRUE(job);
  pid_t member = Spawn(&*job, "exec sleep 1000");
  auto m = Process::Open(member);
  ASSERT_TRUE(m);
  ASSERT_TRUE(job->Terminate());
  EXPECT_TRUE(ExitsWithin(*m, 10'000));
  int status = 0;
  ::waitpid(member, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  pid_t late = Spawn(&*job, "exit 0");
  ::waitpid(late, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 9);  // could not join
  EXPECT_TRUE(job->Close());
}

// A forked owner process that makes a job (in a cgroup under `cgroup_parent`, when given), spawns
// one member running `script` and then waits to be killed. The member's pid is 0 when the owner
// could not report it.
struct JobOwner {
  pid_t owner = -1;
  pid_t member = 0;
};
JobOwner StartJobOwner(const std::string& cgroup_parent, const char* script) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t owner = ::fork();
  if (owner == 0) {
    ::close(out[0]);
    auto job = Job::Create(true, cgroup_parent);
    if (!job) ::_exit(2);
    pid_t member = Spawn(&*job, script);
    if (::write(out[1], &member, sizeof member) != sizeof member) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  ::close(out[1]);
  pid_t member = 0;
  if (::read(out[0], &member, sizeof member) != static_cast<ssize_t>(sizeof member)) member = 0;
  ::close(out[0]);
  return {owner, member};
}

TEST(JobTest, OwnersDeathKillsTheMembers) {
  auto [owner, member] = StartJobOwner("", "exec sleep 1000");
  ASSERT_GT(owner, 0);
  ASSERT_NE(member, 0);
  auto m = Process::Open(member);
  ASSERT_TRUE(m);
  EXPECT_FALSE(ExitsWithin(*m, 100));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(ExitsWithin(*m, 10'000));
}

TEST(JobTest, TwoJobsDoNotKeepEachOthersAnchorsAlive) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t owner = ::fork();
  if (owner == 0) {
    ::close(out[0]);
    auto first = Job::Create(true);
    auto second = Job::Create(true);
    if (!first || !second) ::_exit(2);
    pid_t members[2] = {Spawn(&*first, "exec sleep 1000"), Spawn(&*second, "exec sleep 1000")};
    if (::write(out[1], members, sizeof members) != sizeof members) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  ::close(out[1]);
  pid_t members[2] = {};
  ASSERT_EQ(::read(out[0], members, sizeof members), static_cast<ssize_t>(sizeof members));
  ::close(out[0]);
  auto a = Process::Open(members[0]);
  auto b = Process::Open(members[1]);
  ASSERT_TRUE(a && b);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(ExitsWithin(*a, 10'000));
  EXPECT_TRUE(ExitsWithin(*b, 10'000));
}

// The anchor can end before its owner (a kill of a delegated cgroup above the job's reaches it):
// the owner's commands to it then fail, and never end the owner with a SIGPIPE.
TEST(JobTest, AnEndedAnchorFailsCommandsWithoutEndingTheOwner) {
  testing::DefaultSigpipe sigpipe;
  ASSERT_TRUE(sigpipe.ok());
  auto job = Job::Create(false);
  ASSERT_TRUE(job) << job.error().Text();
  const pid_t anchor = job->pgid();
  ASSERT_EQ(::kill(anchor, SIGKILL), 0);
  // Until it has ended, its end of the pipe closed with it; Close reaps it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, anchor, &info, WEXITED | WNOWAIT), 0);
  Status set = job->SetKillOnClose(true);
  ASSERT_FALSE(set);
  EXPECT_TRUE(IsWinError(set.error(), kErrorBrokenPipe)) << set.error().Text();
  EXPECT_FALSE(job->kill_on_close());
  // Without kill on close, Close lets the anchor go: the release finds no reader.
  EXPECT_TRUE(job->Close());
  EXPECT_EQ(job->pgid(), 0);
  EXPECT_NE(::waitpid(anchor, nullptr, WNOHANG), anchor) << "Close reaped the anchor";
}

// A delegated cgroup folder for the test, removed afterwards; empty when none can be made.
class CgroupDir {
 public:
  CgroupDir() {
    auto mount = UnifiedCgroupMount();
    if (!mount) return;
    std::string dir = *mount + "/kiv-job-test-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0755) == 0) path_ = dir;
  }
  ~CgroupDir() {
    if (path_.empty()) return;
    // Job folders a dead owner left behind empty out as their killed members finish exiting.
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
        if (entry.is_directory()) ::rmdir(entry.path().c_str());
      }
      if (::rmdir(path_.c_str()) == 0 || errno != EBUSY) return;
      ::usleep(1000);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(JobTest, ACgroupJobAlsoKillsMembersThatLeftTheGroup) {
  CgroupDir parent;
  if (parent.path().empty()) GTEST_SKIP() << "no writable cgroup v2 folder";
  auto job = Job::Create(true, parent.path());
  ASSERT_TRUE(job) << job.error().Text();
  const std::string dir = job->cgroup();
  ASSERT_FALSE(dir.empty());
  pid_t escaped = Spawn(&*job, "exec setsid sleep 1000");
  pid_t stays = Spawn(&*job, "exec sleep 1000");
  auto e = Process::Open(escaped);
  auto s = Process::Open(stays);
  ASSERT_TRUE(e && s);
  // Wait until the escaped member has its own session (so it left the group).
  for (int i = 0; i < 15000 && e->Facts() && e->Facts()->pgid == job->pgid(); ++i) ::usleep(2000);
  ASSERT_NE(e->Facts()->pgid, job->pgid());
  EXPECT_TRUE(*job->Contains(*e));
  EXPECT_TRUE(*job->Contains(*s));
  ASSERT_TRUE(job->Close());
  EXPECT_TRUE(ExitsWithin(*e, 10'000));
  EXPECT_TRUE(ExitsWithin(*s, 10'000));
  ::waitpid(escaped, nullptr, 0);
  ::waitpid(stays, nullptr, 0);
  EXPECT_NE(::access(dir.c_str(), F_OK), 0);  // the job's cgroup is gone
}

TEST(JobTest, OwnersDeathKillsThroughTheCgroup) {
  CgroupDir parent;
  if (parent.path().empty()) GTEST_SKIP() << "no writable cgroup v2 folder";
  auto [owner, member] = StartJobOwner(parent.path(), "exec setsid sleep 1000");
  ASSERT_GT(owner, 0);
  ASSERT_NE(member, 0);
  auto m = Process::Open(member);
  ASSERT_TRUE(m);
  for (int i = 0; i < 15000 && m->Facts() && m->Facts()->sid != member; ++i) ::usleep(2000);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(ExitsWithin(*m, 10'000));
  // The dead owner could not remove its job's cgroup folder; CgroupDir does.
}

// A job counts its live members, never its anchor: an ended member (reaped or not) no longer
// counts, also one that left the process group of a cgroup job.
TEST(JobTest, ActiveProcessesCountsLiveMembersOnly) {
  CgroupDir parent;
  if (parent.path().empty()) GTEST_SKIP() << "no writable cgroup v2 folder";
  for (const std::string& cgroup_parent : {std::string(), parent.path()}) {
    SCOPED_TRACE(cgroup_parent.empty() ? "process group" : "cgroup");
    auto job = Job::Create(true, cgroup_parent);
    ASSERT_TRUE(job) << job.error().Text();
    EXPECT_EQ(*job->ActiveProcesses(), 0u) << "the anchor is no member";
    pid_t first = Spawn(&*job, "exec sleep 1000");
    pid_t second = Spawn(&*job, cgroup_parent.empty() ? "exec sleep 1000" : "exec setsid sleep 1000");
    pid_t outsider = Spawn(nullptr, "exec sleep 1000");
    auto f = Process::Open(first);
    ASSERT_TRUE(f);
    EXPECT_EQ(*job->ActiveProcesses(), 2u);
    auto ids = job->ProcessIDs();
    ASSERT_TRUE(ids) << ids.error().Text();
    std::sort(ids->begin(), ids->end());
    std::vector<pid_t> members = {first, second};
    std::sort(members.begin(), members.end());
    EXPECT_EQ(*ids, members) << "the members alone: neither the anchor nor the outsider";
    ::kill(first, SIGKILL);
    ASSERT_TRUE(f->WaitExit(Context::Background()));
    EXPECT_EQ(*job->ActiveProcesses(), 1u) << "an ended member awaiting its reap does not count";
    EXPECT_EQ(*job->ProcessIDs(), std::vector<pid_t>{second});
    ::waitpid(first, nullptr, 0);
    EXPECT_EQ(*job->ActiveProcesses(), 1u);
    ASSERT_TRUE(job->Terminate());
    auto s = Process::OpenChild(second);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->WaitExit(Context::Background()));
    EXPECT_EQ(*job->ActiveProcesses(), 0u);
    ::waitpid(second, nullptr, 0);
    ::kill(outsider, SIGKILL);
    ::waitpid(outsider, nullptr, 0);
    EXPECT_TRUE(job->Close());
    EXPECT_FALSE(job->ActiveProcesses());
  }
}

// A kill of the job reads as the job's kill exit code; a member's own exit and any other
// signal read as themselves.
TEST(JobTest, KillExitCodeIsRecordedBesideTheJob) {
  auto job = Job::Create(true);
  ASSERT_TRUE(job) << job.error().Text();
  job->SetKillExitCode(71);
  EXPECT_EQ(job->kill_exit_code(), 71);
  pid_t self_exit = Spawn(&*job, "exit 5");
  pid_t termed = Spawn(&*job, "kill -TERM $$; sleep 1000");
  int status = 0;
  ASSERT_EQ(::waitpid(self_exit, &status, 0), self_exit);
  EXPECT_EQ(job->ExitCodeOf(status), 5);
  ASSERT_EQ(::waitpid(termed, &status, 0), termed);
  EXPECT_EQ(job->ExitCodeOf(status), 128 + SIGTERM);
  pid_t killed = Spawn(&*job, "exec sleep 1000");
  ASSERT_TRUE(job->Terminate());
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  EXPECT_EQ(job->ExitCodeOf(status), 71);
  EXPECT_TRUE(job->Close());
  // Before any kill of the job's, a SIGKILL from elsewhere is no kill of the job.
  auto other = Job::Create(true);
  ASSERT_TRUE(other);
  other->SetKillExitCode(1);
  pid_t outside = Spawn(&*other, "exec sleep 1000");
  ::kill(outside, SIGKILL);
  ASSERT_EQ(::waitpid(outside, &status, 0), outside);
  EXPECT_EQ(other->ExitCodeOf(status), 128 + SIGKILL);
}

TEST(JobTest, OnlyTheOneProcessLimitExists) {
  auto job = Job::Create(true);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->active_process_limit(), 0u);
  EXPECT_FALSE(job->LimitActiveProcesses(2));
  EXPECT_FALSE(job->LimitActiveProcesses(0));
  ASSERT_TRUE(job->LimitActiveProcesses(1));
  EXPECT_EQ(job->active_process_limit(), 1u);
  Job moved(std::move(*job));
  EXPECT_EQ(moved.active_process_limit(), 1u);
}

}  // namespace
// The folder a process's job cgroups go in: its own cgroup, when it may make folders in it and
// move processes from it; otherwise none (the plain job). The mount is a test folder standing for
// the unified hierarchy; as root, who may write any folder, what is missing decides. The case of a
// user without the rights is the host manager's connector test's (run as uid 65534).
TEST(JobCgroupParent, IsTheProcesssOwnCgroupWhereItMayMakeJobs) {
  kiv::durable::testing::TestDir mount;
  ASSERT_TRUE(mount.ok());
  std::filesystem::create_directories(mount / "user.slice/app.scope");
  std::ofstream(mount / "user.slice/app.scope/cgroup.procs");
  std::ofstream(mount / "cgroup.procs");
  std::filesystem::create_directories(mount / "nocontrol.scope");
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"own cgroup", "/user.slice/app.scope", mount / "user.slice/app.scope"},
      {"the hierarchy's root", "/", mount.path()},
      {"a folder without its control files", "/nocontrol.scope", ""},
      {"a folder that is not there", "/gone.scope", ""},
      {"a path climbing out", "/user.slice/../../etc", ""},
      {"a path climbing out at its end", "/user.slice/app.scope/..", ""},
      {"a relative path", "user.slice/app.scope", ""},
      {"no path", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(JobCgroupParentOf(mount.path(), c.text), c.want) << c.name;
  EXPECT_EQ(JobCgroupParentOf("", "/user.slice/app.scope"), "") << "no unified hierarchy";
}

}  // namespace kiv::platform
