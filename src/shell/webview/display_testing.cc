#include "shell/webview/display_testing.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace kiv::shell::webview {

namespace {

pid_t Spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) ::close(fd);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::string TestDisplay::StartXvfb() {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  xvfb_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                fds[1]);
  ::close(fds[1]);
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) {
    ::waitpid(xvfb_, nullptr, 0);
    xvfb_ = -1;
  }
  return number;
}

std::string TestDisplay::Start() {
  // Another X server starting at the same moment can take the display Xvfb picked, which ends
  // it before it reports; a few attempts ride that out.
  std::string number;
  for (int attempt = 0; attempt < 5 && number.empty(); ++attempt) number = StartXvfb();
  if (number.empty()) return "Xvfb did not start";
  std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  wm_ = Spawn({"openbox", "--sm-disable"});
  if (!gtk_init_check(nullptr, nullptr)) return "no display at " + display;
  return "";
}

void TestDisplay::Stop() {
  for (pid_t* p : {&wm_, &xvfb_}) {
    if (*p > 0) {
      ::kill(*p, SIGTERM);
      ::waitpid(*p, nullptr, 0);
      *p = -1;
    }
  }
}

bool RunMainLoopUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace kiv::shell::webview
