#include "platform/job/job.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

TEST(JobTest, OwnersDeathKillsTheMembers) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t owner = ::fork();
  if (owner == 0) {
    ::close(out[0]);
    auto job = Job::Create(true);
    if (!job) ::_exit(2);
    pid_t member = Spawn(&*job, "exec sleep 1000");
    if (::write(out[1], &member, sizeof member) != sizeof member) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  ::close(out[1]);
  pid_t member = 0;
  ASSERT_EQ(::read(out[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  ::close(out[0]);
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

}  // namespace
}  // namespace kiv::platform
