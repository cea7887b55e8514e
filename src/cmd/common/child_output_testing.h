// What a program a test starts prints: a forked child's standard error read to its end before
// its wait status, and a shell command line's standard output.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kiv::cmd::testing {

struct ChildOutput {
  std::string text;
  int status = 0;
};

// Reads `fd` (the read end of the child's pipe) to its end and closes it, then waits for `pid`.
inline ChildOutput ReadUntilExit(int fd, pid_t pid) {
  ChildOutput out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// What `command` (a shell command line) printed on its standard output.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

}  // namespace kiv::cmd::testing
