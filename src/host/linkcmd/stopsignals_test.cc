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
// a command blocked in a read does); it reports on `report` when it is ready and, once its
// context ended, the first signal's number. Its standard error is `errors`.
struct Watched {
  pid_t pid = -1;
  int report = -1, errors = -1;

  Watched() {
    int r[2], e[2];
    if (::pipe(r) != 0 || ::pipe(e) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(r[0]);
      ::close(e[0]);
      ::dup2(e[1], STDERR_FILENO);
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
      if (::write(r[1], &ready, 1) != 1) ::_exit(4);
      (void)watch->context.Sleep(std::chrono::hours(1));
      const char got = static_cast<char>(watch->received());
      if (::write(r[1], &got, 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(r[1]);
    ::close(e[1]);
    report = r[0];
    errors = e[0];
  }
  ~Watched() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (report >= 0) ::close(report);
    if (errors >= 0) ::close(errors);
  }

  // Waits (bounded) for its end by the second signal: 128 plus `signo`, and the line it said.
  void EndsBy(int signo) {
    // Bounded: a watch that let the second signal stay blocked would leave the process running.
    pollfd p{errors, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20'000), 1);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 2000 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) ::usleep(10'000);
    if (ended == 0) {
      ADD_FAILURE() << "the second signal did not end the process";
      return;
    }
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signo);
    std::string said(256, '\0');
    said.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(errors, said.data(), said.size()))));
    EXPECT_EQ(said, "prog: stopping at once (second signal)\n");
  }
};

// The first signal ends the context, which the process reports with the signal's number; the
// second from the same sender ends the process, with 128 plus its number.
TEST(StopSignals, TheFirstEndsTheContextAndTheSecondTheProcess) {
  struct Case {
    int first, second;
  };
  for (const Case& c : {Case{SIGINT, SIGINT}, Case{SIGTERM, SIGINT}, Case{SIGINT, SIGTERM}}) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    Watched w;
    ASSERT_GT(w.pid, 0);
    ASSERT_EQ(ReadByte(w.report), 'r');
    ASSERT_EQ(::kill(w.pid, c.first), 0);
    EXPECT_EQ(ReadByte(w.report), c.first);
    EXPECT_EQ(::waitpid(w.pid, nullptr, WNOHANG), 0) << "the first signal ended the process";
    ASSERT_EQ(::kill(w.pid, c.second), 0);
    w.EndsBy(c.second);
  }
}

// A request from another process while the stop is under way (a supervisor that signals the
// whole group, and the parent that asks its child to end) is the same stop: the process goes on
// with its orderly end. The first sender asking again still ends it at once.
TEST(StopSignals, AnotherSendersRequestIsTheStopUnderWay) {
  Watched w;
  ASSERT_GT(w.pid, 0);
  ASSERT_EQ(ReadByte(w.report), 'r');
  ASSERT_EQ(::kill(w.pid, SIGTERM), 0);
  EXPECT_EQ(ReadByte(w.report), SIGTERM);
  // Each from a process of its own.
  for (const int signo : {SIGTERM, SIGINT}) {
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) ::_exit(::kill(w.pid, signo) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::usleep(300'000);
  EXPECT_EQ(::waitpid(w.pid, nullptr, WNOHANG), 0) << "another process's request ended the process";
  pollfd p{w.errors, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the process said it stops at once";
  ASSERT_EQ(::kill(w.pid, SIGINT), 0);
  w.EndsBy(SIGINT);
}

}  // namespace
}  // namespace kiv::host::linkcmd
