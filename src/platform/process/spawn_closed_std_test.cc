// A starter whose standard descriptors are closed (a daemon that closed them, a program started
// with them closed): the report pipe may then take descriptor 0, 1 or 2, and the child's own
// standard streams must not take its place.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/spawn.h"

namespace kiv::platform {
namespace {

// Runs, in a forked child with descriptors 0, 1 and 2 closed, a start of a program that does
// not exist; returns what the start reported: 'F' failed (as it must), 'S' succeeded.
char StartMissingProgramWithStdClosed(bool null_input, bool discard_output) {
  int result[2];
  EXPECT_EQ(::pipe2(result, O_CLOEXEC), 0);
  // Keep the result pipe well away from 0..2.
  int keep = ::fcntl(result[1], F_DUPFD_CLOEXEC, 10);
  ::close(result[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    ::close(0);
    ::close(1);
    ::close(2);
    SpawnSpec spec;
    spec.image_path = "/nonexistent/kiv-no-such-program";
    spec.argv = {"kiv-no-such-program"};
    spec.null_input = null_input;
    spec.discard_output = discard_output;
    char verdict = 'E';
    Result<SpawnedChild> child = Spawn(spec);
    if (!child) {
      verdict = 'F';
    } else {
      Status started = child->WaitExec(Context::Background(), "missing");
      verdict = started ? 'S' : 'F';
      ::waitpid(child->pid(), nullptr, 0);
    }
    (void)!::write(keep, &verdict, 1);
    ::_exit(0);
  }
  ::close(keep);
  char verdict = '?';
  EXPECT_EQ(::read(result[0], &verdict, 1), 1);
  ::close(result[0]);
  ::waitpid(pid, nullptr, 0);
  return verdict;
}

TEST(SpawnClosedStd, AMissingProgramFailsTheStartWhateverTheStarterClosed) {
  struct Case {
    bool null_input, discard_output;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "null_input " << c.null_input << " discard_output " << c.discard_output);
    EXPECT_EQ(StartMissingProgramWithStdClosed(c.null_input, c.discard_output), 'F');
  }
}

// A start whose program did execute is not reported as failed because the starter has no
// descriptor left when it waits for the report: the wait needs none of its own.
// Not in the AddressSanitizer build: UBSan's vptr check there needs a pipe of its own to read
// memory, so the starter would die of the exhaustion first; the tsan build runs it.
#if !defined(__SANITIZE_ADDRESS__)
TEST(SpawnClosedStd, AStartThatExecutedIsNotFailedForWantOfADescriptor) {
  int result[2];
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    rlimit few{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &few);
    SpawnSpec warm;
    warm.image_path = "/bin/true";
    warm.argv = {"true"};
    if (Result<SpawnedChild> first = Spawn(warm)) {
      (void)first->WaitExec(Context::Background(), "true");
      ::waitpid(first->pid(), nullptr, 0);
    }
    SpawnSpec spec;
    spec.image_path = "/bin/sleep";
    spec.argv = {"sleep", "1"};
    char verdict = 'E';
    Result<SpawnedChild> child = Spawn(spec);
    if (child) {
      // Every descriptor left is taken (by other work of the process, say).
      while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
      }
      Status started = child->WaitExec(Context::Background(), "sleep");
      verdict = started ? 'S' : 'F';
      ::waitpid(child->pid(), nullptr, 0);
    }
    (void)!::write(result[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  char verdict = '?';
  EXPECT_EQ(::read(result[0], &verdict, 1), 1);
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(verdict, 'S') << "the program ran, yet its start was reported as failed (starter status " << status
                          << ")";
}
#endif

}  // namespace
}  // namespace kiv::platform
