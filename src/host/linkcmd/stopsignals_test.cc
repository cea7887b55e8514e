#include "host/linkcmd/stopsignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace kiv::host::linkcmd {
namespace {

// Reads one byte within 20 s; -1 without one.
int ReadByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20'000) != 1) return -1;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
}

// A process that takes its stop signals through the watch and then never heeds its context (as
// a command blocked in a read does): the first signal ends the context, which the process
// reports with the signal's number; the second ends the process, with 128 plus its number.
TEST(StopSignals, TheFirstEndsTheContextAndTheSecondTheProcess) {
  struct Case {
    int first, second;
  };
  for (const Case& c : {Case{SIGINT, SIGINT}, Case{SIGTERM, SIGINT}, Case{SIGINT, SIGTERM}}) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    int report[2], errors[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(errors), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      ::close(errors[0]);
      ::dup2(errors[1], STDERR_FILENO);
      // As a job a script starts in the background: its interrupt ignored on entry.
      ::signal(SIGINT, SIG_IGN);
      sigset_t signals;
      sigemptyset(&signals);
      sigaddset(&signals, SIGINT);
      sigaddset(&signals, SIGTERM);
      ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
      Result<StopSignals> watch = WatchStopSignals(signals, "prog");
      if (!watch) ::_exit(3);
      const char ready = 'r';
      if (::write(report[1], &ready, 1) != 1) ::_exit(4);
      (void)watch->context.Sleep(std::chrono::hours(1));
      const char got = static_cast<char>(watch->received());
      if (::write(report[1], &got, 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(report[1]);
    ::close(errors[1]);
    ASSERT_EQ(ReadByte(report[0]), 'r');
    ASSERT_EQ(::kill(child, c.first), 0);
    EXPECT_EQ(ReadByte(report[0]), c.first);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the first signal ended the process";
    ASSERT_EQ(::kill(child, c.second), 0);
    // Bounded: a watch that let the second signal stay blocked would leave the process running.
    pollfd p{errors[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20'000), 1);
    pid_t ended = 0;
    for (int i = 0; i < 2000 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i) ::usleep(10'000);
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the second signal did not end the process";
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 128 + c.second);
    }
    std::string said(256, '\0');
    said.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(errors[0], said.data(), said.size()))));
    EXPECT_EQ(said, "prog: stopping at once (second signal)\n");
    ::close(report[0]);
    ::close(errors[0]);
  }
}

}  // namespace
}  // namespace kiv::host::linkcmd
