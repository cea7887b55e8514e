#include "platform/process/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

// In a child of its own (the test process keeps its signal state): with SIGPIPE at its default a
// write to a pipe nobody reads ends the process; after BeginProgram the same write fails with
// EPIPE and the program goes on.
TEST(BeginProgram, AWriteNobodyReadsIsAnErrorNotTheEndOfTheProgram) {
  for (bool begun : {false, true}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      if (begun && !BeginProgram()) ::_exit(3);
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) ::_exit(4);
      ::close(fds[0]);
      char c = 'x';
      ssize_t n = ::write(fds[1], &c, 1);
      ::_exit(n < 0 && errno == EPIPE ? 0 : 5);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (begun) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    }
  }
}

}  // namespace
}  // namespace kiv::platform
