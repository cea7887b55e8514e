#include "platform/sessionzero/sessionzero.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console/login_testing.h"
#include "platform/io/sigpipe_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

int OpenProgram(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

TEST(SessionZero, ReturnsTheChildsOutcome) {
  int cwd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct Case {
    const char* program;
    std::vector<std::string> argv;
    int code;
  } cases[] = {{"/bin/true", {"true"}, 0},
               {"/bin/false", {"false"}, 1},
               {"/bin/sh", {"sh", "-c", "test \"$PWD\" = / && test \"$ONLY\" = set && exit 7"}, 7}};
  for (const Case& c : cases) {
    int fd = OpenProgram(c.program);
    ASSERT_GE(fd, 0);
    Result<SessionZeroChild> child = StartInSessionZero({fd, cwd, c.argv, {"ONLY=set", "PWD=/"}, ""});
    ASSERT_TRUE(child) << child.error().Text();
    Result<bool> in = child->job.Contains(child->process);
    EXPECT_TRUE(in && *in) << "the child runs inside the kill job";
    Result<int> code = WaitSessionZero(Context::Background(), *child);
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(*code, c.code) << c.program;
    close(fd);
  }
  close(cwd);
}

// The child holds nothing of its starter's: not even a descriptor the starter left inheritable.
TEST(SessionZero, TheChildInheritsNoDescriptorOfTheStarters) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  int cwd = open(root->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = OpenProgram("/bin/sh");
  ASSERT_GE(fd, 0);
  int inheritable[2];
  ASSERT_EQ(pipe(inheritable), 0);  // no close-on-exec
  char link[64];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(inheritable[0])).c_str(), link, sizeof link - 1);
  ASSERT_GT(n, 0);
  const std::string leaked(link, static_cast<size_t>(n));
  Result<SessionZeroChild> child = StartInSessionZero(
      {fd, cwd, {"sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\" || :; done > held"}, {}, ""});
  close(inheritable[0]);
  close(inheritable[1]);
  ASSERT_TRUE(child) << child.error().Text();
  Result<int> code = WaitSessionZero(Context::Background(), *child);
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0);
  std::ifstream in(root->path() + "/held");
  std::vector<std::string> held;
  for (std::string line; std::getline(in, line);) held.push_back(line);
  EXPECT_GE(held.size(), 3u) << "the child's descriptors were read";
  for (const std::string& target : held) EXPECT_NE(target, leaked) << "the starter's inheritable pipe is open in the child";
  std::remove((root->path() + "/held").c_str());
  close(fd);
  close(cwd);
}

TEST(SessionZero, AChildThatIsNotResumedNeverRuns) {
  int cwd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = OpenProgram("/bin/true");
  Result<SessionZeroChild> child = StartInSessionZero({fd, cwd, {"true"}, {}, ""});
  ASSERT_TRUE(child);
  child->gate.Reset();  // let go without resuming
  Result<int> code = WaitSessionZero(Context::Background(), *child);
  ASSERT_FALSE(code) << "nothing to resume";
  int status = 0;
  ASSERT_EQ(waitpid(child->process.pid(), &status, 0), child->process.pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 126) << "the held child exits without running";
  close(fd);
  close(cwd);
}

// A held child that ended before its resume fails the wait; the launcher's resume finds no reader
// and runs on, even with SIGPIPE at its default action.
TEST(SessionZero, AChildThatEndedWhileHeldFailsTheWaitAndNotTheLauncher) {
  testing::DefaultSigpipe sigpipe;
  ASSERT_TRUE(sigpipe.ok());
  int cwd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = OpenProgram("/bin/true");
  Result<SessionZeroChild> child = StartInSessionZero({fd, cwd, {"true"}, {}, ""});
  ASSERT_TRUE(child) << child.error().Text();
  const pid_t pid = child->process.pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Until it has ended, its end of the gate closed with it; the wait reaps it.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  Result<int> code = WaitSessionZero(Context::Background(), *child);
  ASSERT_FALSE(code) << "an ended child has no outcome";
  EXPECT_TRUE(IsWinError(code.error(), kErrorBrokenPipe)) << code.error().Text();
  EXPECT_NE(waitpid(pid, nullptr, WNOHANG), pid) << "the wait reaped the child";
  close(fd);
  close(cwd);
}

TEST(SessionZero, AnEndedContextKillsTheJob) {
  int cwd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = OpenProgram("/bin/sleep");
  ASSERT_GE(fd, 0);
  Result<SessionZeroChild> child = StartInSessionZero({fd, cwd, {"sleep", "600"}, {}, ""});
  ASSERT_TRUE(child);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<int> code = WaitSessionZero(ctx, *child);
  EXPECT_FALSE(code);
  EXPECT_FALSE(child->process.Alive());
  close(fd);
  close(cwd);
}

// The child starts as a program expects to, whatever its launcher's state: SIGPIPE at its default
// action although the launcher ignores it, and outside the launcher's login (a process with a
// login uid is in its login's session, wherever its cgroup), also when the launcher runs under
// a login's uid.
TEST(SessionZero, TheChildStartsWithSIGPIPEAtItsDefaultAndNoLogin) {
  ExpectPassesUnderLogin(54329);
  if (RunningUnderTestLogin()) {
    Result<uint32_t> own = ReadAuditId(getpid(), "loginuid");
    ASSERT_TRUE(own && *own == 54329u);
  }
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  int cwd = open(root->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = OpenProgram("/bin/sh");
  ASSERT_GE(fd, 0);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
  Result<SessionZeroChild> child =
      StartInSessionZero({fd, cwd, {"sh", "-c", "grep ^SigIgn: /proc/$$/status > state; cat /proc/$$/loginuid >> state"},
                          {}, ""});
  sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  Result<int> code = WaitSessionZero(Context::Background(), *child);
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0);
  std::ifstream in(root->path() + "/state");
  std::string ignored, login;
  std::getline(in, ignored);
  std::getline(in, login);
  ASSERT_EQ(ignored.rfind("SigIgn:", 0), 0u) << ignored;
  EXPECT_EQ(std::stoull(ignored.substr(7), nullptr, 16) & (uint64_t{1} << (SIGPIPE - 1)), 0u) << ignored;
  EXPECT_EQ(login, std::to_string(kUnsetAuditId));
  std::remove((root->path() + "/state").c_str());
  close(fd);
  close(cwd);
}

// A program the child cannot execute is reported as a failed start, not as a program that ran
// and exited.
TEST(SessionZero, AProgramThatCannotExecuteIsAFailedStart) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string plain = root->path() + "/plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  int cwd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = OpenProgram(plain.c_str());
  ASSERT_GE(fd, 0);
  Result<SessionZeroChild> child = StartInSessionZero({fd, cwd, {"plain"}, {}, ""});
  ASSERT_TRUE(child) << child.error().Text();
  const pid_t pid = child->process.pid();
  Result<int> code = WaitSessionZero(Context::Background(), *child);
  ASSERT_FALSE(code) << "exit code " << *code;
  EXPECT_EQ(code.error().Text().rfind("session zero: exec", 0), 0u) << code.error().Text();
  const WinErrorCode* why = As<WinErrorCode>(code.error());
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->errno_value, EACCES);
  EXPECT_FALSE(child->process.Alive());
  EXPECT_LT(waitpid(pid, nullptr, WNOHANG), 0) << "the child is reaped";
  std::remove(plain.c_str());
  close(fd);
  close(cwd);
}

}  // namespace
}  // namespace kiv::platform
