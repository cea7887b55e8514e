#include "shell/webview/display_testing.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
// After gtest: Xlib defines names (None, Bool) that gtest uses.
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::shell::webview {

namespace {

// How long Xvfb may take to report its display: far beyond a loaded machine's start-up, short
// beside the test's own limit.
constexpr int kXvfbReportMs = 30'000;
constexpr int kXvfbAttempts = 8;

// The display's processes and lock file, for a deadline ending the program.
struct Started {
  std::mutex mu;
  std::vector<pid_t> pids;
  std::string lock;
};
Started& Running() {
  static Started* started = new Started;
  return *started;
}

pid_t Spawn(const std::vector<std::string>& argv, int keep_fd = -1, int stderr_fd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (stderr_fd >= 0) ::dup2(stderr_fd, 2);
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) ::close(fd);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid > 0) {
    std::lock_guard lock(Running().mu);
    Running().pids.push_back(pid);
  }
  return pid;
}

void End(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  {
    std::lock_guard lock(Running().mu);
    std::erase(Running().pids, pid);
  }
  pid = -1;
}

// The text of a file, at most 4 KiB of it (a log for a failure message).
std::string Head(int fd) {
  std::string text(4096, '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// The pid a display lock file names, or -1.
pid_t LockHolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? static_cast<pid_t>(std::atol(buf)) : -1;
}

bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Takes the display's lock file for `server`, as an X server writes it ("%10d\n"). False when
// a live process other than `server` holds it: a server started on that number by its own
// choice claims it.
bool TakeLock(const std::string& path, pid_t server) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd >= 0) {
      char text[16];
      int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(server));
      bool written = ::write(fd, text, static_cast<size_t>(len)) == len;
      ::close(fd);
      return written;
    }
    if (errno != EEXIST) return false;
    pid_t holder = LockHolder(path);
    if (holder == server) return true;
    if (Alive(holder)) return false;
    ::unlink(path.c_str());  // left by a server that has ended
  }
  return false;
}

}  // namespace

int TestDisplay::StartXvfb(std::string& failed) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failed = "pipe failed";
    return -1;
  }
  char log_path[] = "/tmp/kiv-xvfb-log-XXXXXX";
  int log = ::mkstemp(log_path);
  if (log >= 0) ::unlink(log_path);
  // Xvfb tries display numbers from 0 up and reports the first whose socket it could make; it
  // says on standard error which ones were in use, which matters only when it fails.
  xvfb_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                fds[1], log);
  ::close(fds[1]);
  std::string number;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kXvfbReportMs);
  while (!ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') {
      ended = true;
      break;
    }
    number.push_back(c);
  }
  ::close(fds[0]);
  int display = number.empty() ? -1 : std::atoi(number.c_str());
  if (display < 0) {
    failed = ended ? "Xvfb ended without a display" : "Xvfb reported no display within " + std::to_string(kXvfbReportMs / 1000) + " s";
    if (log >= 0) failed += "; its log:\n" + Head(log);
    End(xvfb_);
  }
  if (log >= 0) ::close(log);
  return display;
}

std::string TestDisplay::Start() {
  std::string failed;
  // Servers that got a number whose lock another server holds: each keeps its socket until
  // the end, so that the next Xvfb passes that number by.
  std::vector<pid_t> passed;
  for (int attempt = 0; attempt < kXvfbAttempts && number_ < 0; ++attempt) {
    int display = StartXvfb(failed);
    if (display < 0) continue;
    std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
    if (!TakeLock(lock, xvfb_)) {
      // Another server took the number's lock and has not made its socket yet.
      failed = "display :" + std::to_string(display) + " is locked by another server";
      passed.push_back(xvfb_);
      xvfb_ = -1;
      continue;
    }
    number_ = display;
    lock_ = lock;
    std::lock_guard held(Running().mu);
    Running().lock = lock;
  }
  for (pid_t& p : passed) End(p);
  if (number_ < 0) return "Xvfb did not start after " + std::to_string(kXvfbAttempts) + " attempts: " + failed;
  std::string display = ":" + std::to_string(number_);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  wm_ = Spawn({"openbox", "--sm-disable"});
  if (!gtk_init_check(nullptr, nullptr)) return "no display at " + display;
  return "";
}

void TestDisplay::StartOrExit() {
  std::string failed = Start();
  if (failed.empty()) return;
  std::fprintf(stderr, "the test display did not start: %s\n", failed.c_str());
  Stop();
  std::exit(1);
}

void TestDisplayEnvironment::SetUp() {
  if (before_) before_();
  display_.StartOrExit();
}

void TestDisplayEnvironment::TearDown() { display_.Stop(); }

void Journal::Add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Journal::Get() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool Journal::Has(const std::string& line) {
  std::lock_guard lock(mu_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

bool Journal::WaitFor(const std::string& line) {
  for (int i = 0; i < 1000 && !Has(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Has(line);
}

void TestDisplay::Stop() {
  End(wm_);
  pid_t server = xvfb_;
  End(xvfb_);
  // Xvfb started with -displayfd leaves the lock to its starter.
  if (!lock_.empty() && LockHolder(lock_) == server) ::unlink(lock_.c_str());
  lock_.clear();
  {
    std::lock_guard lock(Running().mu);
    Running().lock.clear();
  }
  number_ = -1;
}

Deadline::Deadline(std::string what, std::chrono::seconds limit, std::function<std::string()> state) {
  timer_ = SystemClock().AfterFunc(limit, [what = std::move(what), limit, state = std::move(state)] {
    std::string text = what + " did not end within " + std::to_string(limit.count()) + " s: ended here instead of hanging";
    if (state) text += "\n" + state();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    {
      std::lock_guard lock(Running().mu);
      for (pid_t pid : Running().pids) ::kill(pid, SIGKILL);
      if (!Running().lock.empty()) ::unlink(Running().lock.c_str());
    }
    std::_Exit(124);
  });
}

Deadline::~Deadline() { timer_->Stop(); }

void AddDeadlinePerTest(std::chrono::seconds limit) {
  class PerTest : public ::testing::EmptyTestEventListener {
   public:
    explicit PerTest(std::chrono::seconds limit) : limit_(limit) {}
    void OnTestStart(const ::testing::TestInfo& test) override {
      deadline_ = std::make_unique<Deadline>(std::string(test.test_suite_name()) + "." + test.name(), limit_);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { deadline_.reset(); }

   private:
    std::chrono::seconds limit_;
    std::unique_ptr<Deadline> deadline_;
  };
  ::testing::UnitTest::GetInstance()->listeners().Append(new PerTest(limit));
}

OtherClientPointerGrab::OtherClientPointerGrab() {
  ::Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  display_ = display;
  held_ = XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                       GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
  XSync(display, False);
}

OtherClientPointerGrab::~OtherClientPointerGrab() {
  if (display_ == nullptr) return;
  auto* display = static_cast<::Display*>(display_);
  XUngrabPointer(display, CurrentTime);
  XCloseDisplay(display);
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
