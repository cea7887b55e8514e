// Programs run by the end-to-end tests as processes of their own: their standard output and
// exit status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kiv::host::broker::testing {

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a program, its standard output and exit status; with a uid, under that uid, its gid the
// same number and no supplementary groups (through setpriv). The program is started with
// posix_spawn, which runs no fork handler: this process has threads that allocate while others
// start programs, and a child of fork() runs the fork handlers, whose allocation can wait
// forever on an allocator lock another thread held at the fork.
inline Ran RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, uid_t uid = 0,
                      bool quiet = false) {
  std::vector<std::string> command;
  if (uid != 0) {
    command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
               "--clear-groups", "--"};
  }
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& a : command) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> environment = env;
  for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);  // the first of a name counts
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Ran r;
  if (spawned != 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace kiv::host::broker::testing
