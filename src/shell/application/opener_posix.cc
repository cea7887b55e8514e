#include "shell/application/opener_posix.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kiv::shell::application {

Opener::Opener(TaskStarter start, std::string program) : start_(std::move(start)), program_(std::move(program)) {}

Status Opener::Open(const std::string& target) const {
  if (!target.empty() && target.front() == '-') return Fail(Error::New("refusing to open a text that begins with '-'"));
  if (program_.empty() || program_.front() != '/') return Fail(Error::New("the opener is not an absolute path"));
  std::string program = program_;
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return Fail(Error::New("starting " + program_ + ": " + std::strerror(rc)));
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  if (start_) {
    start_(reap);
  } else {
    reap();
  }
  return Ok();
}

}  // namespace kiv::shell::application
