// kiv-connect as scripts/run-host-manager's test starts it: an X client that hands its first start
// to a copy of itself in the package and exits (as the bootstrap hands the start to the protected
// copy), and as that copy holds a folder until it stops, as the host manager's tray holds its icon
// folder (/tmp/kiv-tray-<pid>-XXXXXX, named as the tray names it). SIGTERM or SIGINT stops the
// copy: it keeps talking to its display for half a second (the manager takes its window and tray
// down over that connection; KIV_STANDIN_STOP_ROUNDS round trips 10 ms apart, 50 unless set) and
// then removes the folder. A display that ends under it ends the process as Xlib does by default
// (exit 1), the folder left.
//
// It reads KIV_PLATFORM_ROOT and HOME (the package is
// <root><home>/.local/share/KIV/HostPreview/bin/<token>/KIVHostPreview.exe), KIV_STANDIN_TOKEN
// (a file holding the package token) and KIV_STANDIN_PIDS (a file each copy adds its process id
// to).
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Copies this program into the package and starts the copy in a session of its own; 0 once the
// copy runs its program.
int HandOff(const std::string& self, const std::string& root) {
  std::string token;
  std::ifstream(Env("KIV_STANDIN_TOKEN")) >> token;
  if (token.empty()) return 2;
  const std::string bin = root + Env("HOME") + "/.local/share/KIV/HostPreview/bin/" + token;
  std::error_code ec;
  std::filesystem::create_directories(bin, ec);
  const std::string copy = bin + "/KIVHostPreview.exe";
  std::filesystem::copy_file(self, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(copy.c_str(), 0700) != 0) return 2;
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return 2;
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::close(started[0]);
    ::setsid();
    char* argv[] = {const_cast<char*>(copy.c_str()), nullptr};
    ::execv(copy.c_str(), argv);
    char failed = 1;
    (void)!::write(started[1], &failed, 1);
    ::_exit(127);
  }
  ::close(started[1]);
  char failed = 0;
  const ssize_t n = ::read(started[0], &failed, 1);
  ::close(started[0]);
  return n == 0 ? 0 : 2;
}

int Serve() {
  std::ofstream(Env("KIV_STANDIN_PIDS"), std::ios::app) << ::getpid() << "\n";
  std::string folder = "/tmp/kiv-tray-" + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    ::rmdir(folder.c_str());
    return 3;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) return 2;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    if (fds[1].revents != 0) break;
    // A connection that ended makes this call end the process.
    if (fds[0].revents != 0) {
      XEvent event;
      while (XPending(display) > 0) XNextEvent(display, &event);
    }
  }
  // The stop: round trips to the display, then the folder goes.
  const std::string rounds_set = Env("KIV_STANDIN_STOP_ROUNDS");
  const int rounds = rounds_set.empty() ? 50 : std::atoi(rounds_set.c_str());
  for (int i = 0; i < rounds; ++i) {
    XSync(display, False);
    ::poll(nullptr, 0, 10);
  }
  ::rmdir(folder.c_str());
  XCloseDisplay(display);
  return 0;
}

}  // namespace

int main() {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const std::string root = std::filesystem::weakly_canonical(Env("KIV_PLATFORM_ROOT"), ec).string();
  if (self.empty() || root.empty()) return 2;
  if (self.rfind(root + "/", 0) != 0) return HandOff(self, root);
  return Serve();
}
