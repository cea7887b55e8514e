#include "platform/sessionzero/sessionzero.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kiv::platform
