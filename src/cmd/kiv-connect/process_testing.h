// The programs kiv-connect's window and package tests start: a command line's output, a program
// spawned with an environment of the test's and its output in a file, and its exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/common/child_output_testing.h"
#include "platform/process/spawn_testing.h"

namespace kiv::cmd::kivconnect::testing {

// The whole of a file, "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What `command` (a shell command line) printed on its standard output.
inline std::string Shell(const std::string& command) { return cmd::testing::CommandOutput(command); }

// Starts `argv` (its first the program's path) with `env` as its whole environment and both its
// output streams to `out`, which is emptied first unless `append`; the pid, -1 (and a failure)
// when it did not start.
inline pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& out, bool append) {
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  EXPECT_GE(file, 0) << out;
  if (file < 0) return -1;
  int spawned = 0;
  const pid_t pid =
      platform::testing::SpawnWithEnvironment(std::move(argv), std::move(env), {{file, 1}, {file, 2}}, &spawned);
  ::close(file);
  EXPECT_EQ(spawned, 0);
  return pid;
}

// The exit status of a started program once it ends (128 and the signal's number when a signal
// ended it), at most `limit`; then it is killed and -1 returned.
inline int Exited(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace kiv::cmd::kivconnect::testing
