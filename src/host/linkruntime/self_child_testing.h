// This test binary started again as a child, as the host manager starts `machine-pair`: an event
// pipe's write end is the child's descriptor 3 and a command pipe's read end its descriptor 4.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::host::linkruntime::testing {

struct PipedChild {
  pid_t pid = -1;    // not above 0: the child did not start, and both pipes are closed
  int event = -1;    // the event pipe's read end
  int command = -1;  // the command pipe's write end
};

// Starts the child with `env` as its whole environment; the parent's ends of both pipes are the
// caller's to close.
inline PipedChild StartSelfWithPipes(std::vector<std::string> env) {
  PipedChild started;
  int event[2], command[2];
  EXPECT_EQ(::pipe2(event, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(command, O_CLOEXEC), 0);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, event[1], 3);
  posix_spawn_file_actions_adddup2(&actions, command[0], 4);
  pid_t child = -1;
  EXPECT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(event[1]);
  ::close(command[0]);
  if (child <= 0) {
    ::close(event[0]);
    ::close(command[1]);
    return started;
  }
  started.pid = child;
  started.event = event[0];
  started.command = command[1];
  return started;
}

}  // namespace kiv::host::linkruntime::testing
