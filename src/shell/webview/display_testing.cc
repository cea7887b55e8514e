#include "shell/webview/display_testing.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
// After gtest: Xlib defines names (None, Bool) that gtest uses.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// The toolkit, the web engine, their fonts and their bus keep caches for the life of the process,
// which the leak checker of the debug build would report at the end of every real-window test; a
// leak whose allocation passes through none of them (this project's own code) is still reported.
extern "C" const char* __lsan_default_suppressions() { return kiv::shell::webview::WindowLeakSuppressions(); }

namespace kiv::shell::webview {

const char* WindowLeakSuppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libdbus-1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libatk\nleak:libX11.so\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\nleak:libsoup-3\n"
         "leak:libharfbuzz\nleak:libgdk_pixbuf\nleak:libayatana\nleak:libdbusmenu\n";
}

namespace {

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

pid_t Spawn(const std::vector<std::string>& argv) {
  // Built before the fork: an allocation in the child of a process with other threads can wait
  // for ever on a lock one of them held.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // It ends with the test program, however that ends: left running, it would hold the
    // program's output open and a crashed test would look like one that hangs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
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

}  // namespace

namespace {

// Waits on real time, at most 20 s, until a window manager has announced itself on the root
// window (_NET_SUPPORTING_WM_CHECK naming a window that names itself back). A window mapped
// before that is framed later, and a test that places a window inside another's frame would
// read a frame still being made.
bool WindowManagerRunning(const std::string& display) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  auto named = [&](::Window on) -> ::Window {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window found = None;
    if (XGetWindowProperty(x, on, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data != nullptr) {
      found = *reinterpret_cast<::Window*>(data);
    }
    if (data != nullptr) XFree(data);
    return found;
  };
  // A property naming a window that is gone raises BadWindow: counted as not yet.
  XSetErrorHandler(+[](::Display*, XErrorEvent*) { return 0; });
  bool up = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!up && std::chrono::steady_clock::now() < deadline) {
    ::Window wm = named(DefaultRootWindow(x));
    up = wm != None && named(wm) == wm;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XSetErrorHandler(nullptr);
  XCloseDisplay(x);
  return up;
}

}  // namespace

std::string TestDisplay::Start() {
  xvfb_ = std::make_unique<platform::desktop::testing::Xvfb>(platform::desktop::testing::XvfbOptions{.width = 1920, .height = 1080});
  if (!xvfb_->ok()) {
    std::string failed = xvfb_->failure();
    xvfb_.reset();
    return failed;
  }
  number_ = xvfb_->number();
  {
    std::lock_guard held(Running().mu);
    Running().pids.push_back(xvfb_->pid());
    Running().lock = xvfb_->lock();
  }
  const std::string& display = xvfb_->display();
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  wm_ = Spawn({"openbox", "--sm-disable"});
  if (!WindowManagerRunning(display)) return "no window manager came up at " + display;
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

std::function<void(const Error&)> Journal::Errors() {
  return [this](const Error& e) { Add("error " + e.Text()); };
}

std::function<void(const Error&)> Journal::ErrorsButStartupSteps() {
  return [this](const Error& e) {
    if (e.Text().rfind("webview startup: ", 0) != 0) Add("error " + e.Text());
  };
}

TestDisplay::~TestDisplay() { Stop(); }

void TestDisplay::Stop() {
  End(wm_);
  if (xvfb_) {
    {
      std::lock_guard lock(Running().mu);
      std::erase(Running().pids, xvfb_->pid());
      Running().lock.clear();
    }
    xvfb_.reset();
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
