#include "platform/desktop/xvfb_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kiv::platform::desktop::testing {

namespace {

// Forks and execs argv with DISPLAY and env added, stdout and stderr to out_fd (or /dev/null),
// every other descriptor but keep_fd closed.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& display, const std::vector<std::string>& env,
            int out_fd, int keep_fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
  ::dup2(out_fd >= 0 ? out_fd : null_fd, 2);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep_fd) ::close(fd);
  }
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Xvfb::Xvfb(XvfbOptions options) {
  // Another server starting at the same moment can take the display this one picked, which
  // ends it before it reports; a few attempts ride that out.
  for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
                                     "-nolisten", "tcp", "-noreset"};
    if (!options.auth_file.empty()) {
      argv.push_back("-auth");
      argv.push_back(options.auth_file);
    }
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    pid_t pid = Spawn(argv, "", {}, -1, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
      Wait(pid);
      continue;
    }
    pid_ = pid;
    display_ = ":" + number;
  }
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    Wait(pid_);
  }
}

ToolResult RunTool(const std::vector<std::string>& argv, const std::string& display,
                   const std::vector<std::string>& env) {
  char path[] = "/tmp/kiv-tool.XXXXXX";
  int fd = ::mkstemp(path);
  ToolResult result;
  if (fd < 0) return result;
  ::unlink(path);
  pid_t pid = Spawn(argv, display, env, fd, -1);
  result.status = Wait(pid);
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return result;
}

RunningTool::RunningTool(const std::vector<std::string>& argv, const std::string& display) {
  char path[] = "/tmp/kiv-tool.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return;
  out_path_ = path;
  pid_ = Spawn(argv, display, {}, fd, -1);
  ::close(fd);
}

RunningTool::~RunningTool() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    Wait(pid_);
  }
  if (!out_path_.empty()) ::unlink(out_path_.c_str());
}

std::string RunningTool::Output() const {
  std::ifstream in(out_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Cookie MakeCookie(const std::string& dir) {
  Cookie cookie;
  unsigned char raw[16];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cookie;
  bool read_all = ::read(fd, raw, sizeof raw) == sizeof raw;
  ::close(fd);
  if (!read_all) return cookie;
  static const char* digits = "0123456789abcdef";
  for (unsigned char b : raw) {
    cookie.hex.push_back(digits[b >> 4]);
    cookie.hex.push_back(digits[b & 15]);
  }
  std::string path = dir + "/cookie";
  if (RunTool({"xauth", "-f", path, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie.hex}, "").status == 0) cookie.path = path;
  return cookie;
}

bool AddCookieFor(const Cookie& cookie, const std::string& display) {
  return RunTool({"xauth", "-f", cookie.path, "add", display, "MIT-MAGIC-COOKIE-1", cookie.hex}, "").status == 0;
}

}  // namespace kiv::platform::desktop::testing
