#include "platform/desktop/xvfb_testing.h"

// Before Xlib's headers, whose macros would rename its words.
#include "platform/desktop/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "platform/desktop/xlib.h"

namespace kiv::platform::desktop::testing {

namespace {

// Forks and execs argv with DISPLAY and env added, stdout and stderr to out_fd (or /dev/null),
// every other descriptor but keep_fd closed. The child dies with the test process: a fixture
// kept for the whole process (never destroyed) or a test that crashes leaves no server behind.
// The argument and environment arrays are built before the fork: the test process has other
// threads (GTK's, the test's own), and an allocation in the child can wait for ever on a lock
// one of them held at the fork.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& display, const std::vector<std::string>& env,
            int out_fd, int keep_fd) {
  std::vector<std::string> added;
  if (!display.empty()) added.push_back("DISPLAY=" + display);
  added.insert(added.end(), env.begin(), env.end());
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = name_of(*e);
    bool replaced = false;
    for (const auto& a : added) replaced = replaced || name_of(a) == name;
    if (!replaced) envp.push_back(*e);
  }
  for (auto& a : added) envp.push_back(a.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
  ::dup2(out_fd >= 0 ? out_fd : null_fd, 2);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep_fd) ::close(fd);
  }
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

// The child's exit status, or -1 when it cannot be read: a signal's interruption is waited out,
// any other failure (ECHILD where something else in the process reaped the child) ends the wait
// rather than spinning on it.
int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

namespace {

// How long Xvfb may take to report its display: far beyond a loaded machine's start-up, short
// beside a test's own limit.
constexpr int kReportMs = 30'000;
// A server is started on a number whose lock this process took first and on which no server
// answers: one left to choose its own number in a network namespace of a test's own would see no
// other namespace's sockets, and would take over (and on its end remove) the socket file of a
// server elsewhere, whose clients in other namespaces reach it only through that file.
constexpr int kAttempts = 32;
// The display numbers tried, from the first up.
constexpr int kFirstNumber = 1;
constexpr int kLastNumber = 999;

void End(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  Wait(pid);
}

// At most 4 KiB of a file (a log for a failure message).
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

// Whether a server answers on the display's socket: its file (reached from any network
// namespace) or its abstract name (this namespace's).
bool Answers(int display) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  for (bool abstract : {false, true}) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t at = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + at, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size());
    const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(fd);
    if (answered) return true;
  }
  return false;
}

// Rewrites the lock file for `server` in one step (a reader never sees it empty).
bool HandLock(const std::string& path, pid_t server) {
  const std::string temp = path + ".kiv-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd < 0) return false;
  char text[16];
  int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(server));
  bool written = ::write(fd, text, static_cast<size_t>(len)) == len;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int Xvfb::StartOne(const XvfbOptions& options, int attempt, int number, pid_t& pid) {
  int fds[2];
  if (::pipe(fds) != 0) {
    failure_ = "pipe failed";
    return -1;
  }
  char log_path[] = "/tmp/kiv-xvfb-log-XXXXXX";
  int log = ::mkstemp(log_path);
  if (log >= 0) ::unlink(log_path);
  // The server reports its number once it takes connections; its log matters only when it fails.
  std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
  std::vector<std::string> argv;
  if (options.server == XvfbOptions::Server::kXvnc) {
    argv = {"Xvnc", "-displayfd", std::to_string(fds[1]), "-geometry", size, "-depth", "24"};
  } else {
    argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size + "x" + std::to_string(options.depth)};
  }
  // The number's lock is this process's (handed to the server once it runs).
  argv.insert(argv.begin() + 1, ":" + std::to_string(number));
  // No one sits at a test's display: its screen saver never starts by itself (a client can still
  // force it on), which would hide the session badge of a run that lasts.
  argv.insert(argv.end(), {"-nolock", "-nolisten", "tcp", "-noreset", "-s", "0"});
  if (!options.auth_file.empty()) {
    argv.push_back("-auth");
    argv.push_back(options.auth_file);
  }
  for (std::string arg : options.extra) {
    for (size_t at = arg.find("{attempt}"); at != std::string::npos; at = arg.find("{attempt}", at)) {
      arg.replace(at, 9, std::to_string(attempt));
    }
    argv.push_back(std::move(arg));
  }
  pid = Spawn(argv, "", {}, log, fds[1]);
  ::close(fds[1]);
  std::string reported;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReportMs);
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
    reported.push_back(c);
  }
  ::close(fds[0]);
  int display = reported.empty() ? -1 : std::atoi(reported.c_str());
  if (display < 0) {
    failure_ = ended ? "Xvfb ended without a display" : "Xvfb reported no display within " + std::to_string(kReportMs / 1000) + " s";
    if (log >= 0) failure_ += "; its log:\n" + Head(log);
    End(pid);
    pid = -1;
  }
  if (log >= 0) ::close(log);
  return display;
}

Xvfb::Xvfb(XvfbOptions options) {
  int number = kFirstNumber;
  for (int attempt = 0; attempt < kAttempts && pid_ < 0; ++attempt) {
    std::string lock;
    for (; number <= kLastNumber; ++number) {
      lock = "/tmp/.X" + std::to_string(number) + "-lock";
      if (Answers(number) || !TakeLock(lock, ::getpid())) continue;
      // A server that started meanwhile without the lock answers now.
      if (!Answers(number)) break;
      ::unlink(lock.c_str());
    }
    if (number > kLastNumber) {
      failure_ = "no free display number up to :" + std::to_string(kLastNumber);
      break;
    }
    pid_t pid = -1;
    const int display = StartOne(options, attempt, number, pid);
    if (display != number || !HandLock(lock, pid)) {
      if (display >= 0) {
        failure_ = "the server on :" + std::to_string(number) + " reported :" + std::to_string(display);
        End(pid);
      }
      ::unlink(lock.c_str());
      ++number;
      continue;
    }
    pid_ = pid;
    number_ = display;
    attempt_ = attempt;
    display_ = ":" + std::to_string(display);
    lock_ = lock;
  }
  if (pid_ < 0) failure_ = "Xvfb did not start after " + std::to_string(kAttempts) + " attempts: " + failure_;
}

Xvfb::~Xvfb() {
  End(pid_);
  // Xvfb started with -displayfd leaves the lock to its starter.
  if (!lock_.empty() && LockHolder(lock_) == pid_) ::unlink(lock_.c_str());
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

Screenshot ReadScreenWithXwd(const std::string& display) {
  Screenshot shot;
  auto r = RunTool({"xwd", "-root", "-silent"}, display);
  if (r.status != 0 || r.out.size() < 100) return shot;
  const auto* b = reinterpret_cast<const unsigned char*>(r.out.data());
  auto field = [b](size_t i) -> uint32_t {
    const unsigned char* p = b + 4 * i;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  uint32_t header_size = field(0), width = field(4), height = field(5), byte_order = field(7);
  uint32_t bits_per_pixel = field(11), bytes_per_line = field(12), visual_class = field(13);
  uint32_t ncolors = field(19);
  // TrueColor, or DirectColor (the raw pixel values either way: 0x00RRGGBB on 24-bit servers,
  // 5-6-5 bits on 16-bit ones).
  if ((visual_class != 4 && visual_class != 5) ||
      (bits_per_pixel != 32 && bits_per_pixel != 24 && bits_per_pixel != 16)) {
    return shot;
  }
  size_t start = size_t{header_size} + size_t{ncolors} * 12;
  if (r.out.size() < start + size_t{bytes_per_line} * height) return shot;
  uint32_t masks[3] = {field(14), field(15), field(16)};
  shot.width = static_cast<int>(width);
  shot.height = static_cast<int>(height);
  shot.pixels.resize(size_t{width} * height);
  size_t bytes = bits_per_pixel / 8;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = b + start + size_t{y} * bytes_per_line + x * bytes;
      uint32_t pixel = 0;
      for (size_t k = 0; k < bytes; ++k) {
        size_t shift = byte_order == 0 ? 8 * k : 8 * (bytes - 1 - k);
        pixel |= uint32_t{p[k]} << shift;
      }
      uint32_t rgb = 0;
      for (uint32_t mask : masks) {
        uint32_t m = mask, v = pixel & mask;
        while (m != 0 && (m & 1) == 0) {
          m >>= 1;
          v >>= 1;
        }
        rgb = (rgb << 8) | (m == 0 ? 0 : v * 255 / m);
      }
      shot.pixels[size_t{y} * width + x] = rgb;
    }
  }
  shot.ok = true;
  return shot;
}

std::string UndrawnText(const std::vector<uint32_t>& pixels) {
  if (pixels.empty()) return "no pixels";
  std::map<uint32_t, size_t> counts;
  for (uint32_t p : pixels) ++counts[p];
  const auto most = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const auto lightness = [](uint32_t p) { return int(((p >> 16) & 0xff) * 3 + ((p >> 8) & 0xff) * 6 + (p & 0xff)) / 10; };
  const int background = lightness(most->first);
  size_t text = 0;
  for (const auto& [colour, count] : counts) {
    if (std::abs(lightness(colour) - background) >= 96) text += count;
  }
  const size_t all = pixels.size();
  if (counts.size() >= 3 && most->second * 100 < all * 95 && text * 1000 >= all * 2) return "";
  char said[128];
  std::snprintf(said, sizeof said, "%zu colour%s, #%06x in %zu %%, %zu text pixels of %zu", counts.size(),
                counts.size() == 1 ? "" : "s", most->first, most->second * 100 / all, text, all);
  return said;
}

unsigned long MapTestWindow(_XDisplay* d, int x, int y, int w, int h, uint32_t rgb, long events) {
  XSetWindowAttributes a{};
  a.override_redirect = 1;
  a.background_pixel = rgb;
  a.event_mask = events;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, nullptr, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, win);
  XSync(d, 0);
  return win;
}

bool SwitchMode(_XDisplay* d, int w, int h) {
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  if (res == nullptr || res->noutput < 1 || res->ncrtc < 1) return false;
  RROutput output = res->outputs[0];
  RRCrtc crtc = res->crtcs[0];
  int status = 0;
  if (w == 0) {
    status = XRRSetCrtcConfig(d, res, crtc, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
  } else {
    std::string name = "kiv" + std::to_string(w) + "x" + std::to_string(h);
    XRRModeInfo m{};
    m.width = static_cast<unsigned>(w);
    m.height = static_cast<unsigned>(h);
    m.dotClock = 60ul * static_cast<unsigned long>(w + 10) * static_cast<unsigned long>(h + 10);
    m.hSyncStart = static_cast<unsigned>(w + 2);
    m.hSyncEnd = static_cast<unsigned>(w + 4);
    m.hTotal = static_cast<unsigned>(w + 10);
    m.vSyncStart = static_cast<unsigned>(h + 2);
    m.vSyncEnd = static_cast<unsigned>(h + 4);
    m.vTotal = static_cast<unsigned>(h + 10);
    m.name = name.data();
    m.nameLength = static_cast<unsigned>(name.size());
    RRMode mode = XRRCreateMode(d, root, &m);
    XRRAddOutputMode(d, output, mode);
    status = XRRSetCrtcConfig(d, res, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
  }
  XRRFreeScreenResources(res);
  XSync(d, 0);
  return status == 0;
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

namespace {

// A cursor of w × h pixels, all drawn in white, hot spot at its top-left.
Cursor SolidCursor(Display* d, int w, int h) {
  const Window root = DefaultRootWindow(d);
  const auto uw = static_cast<unsigned>(w), uh = static_cast<unsigned>(h);
  Pixmap source = XCreatePixmap(d, root, uw, uh, 1);
  Pixmap mask = XCreatePixmap(d, root, uw, uh, 1);
  GC gc = XCreateGC(d, source, 0, nullptr);
  XSetForeground(d, gc, 1);
  XFillRectangle(d, source, gc, 0, 0, uw, uh);
  XFillRectangle(d, mask, gc, 0, 0, uw, uh);
  XColor fg{}, bg{};
  fg.red = fg.green = fg.blue = 0xffff;
  const Cursor cursor = XCreatePixmapCursor(d, source, mask, &fg, &bg, 0, 0);
  XFreeGC(d, gc);
  XFreePixmap(d, source);
  XFreePixmap(d, mask);
  return cursor;
}

}  // namespace

BigPointer::BigPointer(Display* d, int w, int h, int x, int y) : d_(d) {
  const Window root = DefaultRootWindow(d);
  cursor_ = SolidCursor(d, w, h);
  grabbed_ = XGrabPointer(d, root, False, 0, GrabModeAsync, GrabModeAsync, 0L, cursor_, CurrentTime) == GrabSuccess;
  XWarpPointer(d, 0L, root, 0, 0, 0, 0, x, y);
  XSync(d, False);
}

BigPointer::~BigPointer() {
  XUngrabPointer(d_, CurrentTime);
  XFreeCursor(d_, cursor_);
  XSync(d_, False);
}

RepaintTimedHider::RepaintTimedHider(const std::string& display, unsigned long window, Mode mode, int pointer_w,
                                     int pointer_h)
    : window_(window), mode_(mode) {
  auto c = ConnectLocal(display);
  if (!c) return;
  d_ = c->Release();
  XErrorTrap trap(d_);  // here, on the thread and at the end: the window may go first
  int damage_error = 0;
  XWindowAttributes a{};
  if (XDamageQueryExtension(d_, &damage_event_, &damage_error) == 0 || XGetWindowAttributes(d_, window, &a) == 0) return;
  x_ = a.x;
  y_ = a.y;
  width_ = a.width;
  height_ = a.height;
  XDamageCreate(d_, window, XDamageReportRawRectangles);
  if (mode == kPointer) cursor_ = SolidCursor(d_, pointer_w, pointer_h);
  if (mode == kChild) {
    child_ = XCreateSimpleWindow(d_, window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), 0,
                                 BlackPixel(d_, DefaultScreen(d_)), BlackPixel(d_, DefaultScreen(d_)));
  }
  XSync(d_, False);
  ok_ = true;
  thread_ = std::thread([this] { Run(); });
}

RepaintTimedHider::~RepaintTimedHider() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (d_ == nullptr) return;
  {
    XErrorTrap trap(d_);
    if (grabbed_) XUngrabPointer(d_, CurrentTime);
    if (cursor_ != 0) XFreeCursor(d_, cursor_);
    if (child_ != 0) XDestroyWindow(d_, child_);
  }
  XCloseDisplay(d_);
}

const char* RepaintTimedHider::Name(Mode mode) {
  switch (mode) {
    case kMove:
      return "moved";
    case kUnmap:
      return "unmapped";
    case kPointer:
      return "pointer";
    case kChild:
      return "child";
    case kRedirect:
      return "redirected";
    case kDraw:
      return "drawn_over";
    case kClip:
      return "clip_shape";
    case kSaver:
      return "saver";
  }
  return "?";
}

bool RepaintTimedHider::WaitGivenBack(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return given_back_.load() >= n; });
}

void RepaintTimedHider::Hide() {
  const Window root = DefaultRootWindow(d_);
  switch (mode_) {
    case kMove:
      XMoveWindow(d_, window_, -1000, -1000);
      break;
    case kUnmap:
      XUnmapWindow(d_, window_);
      break;
    case kPointer:
      if (!grabbed_) {
        grabbed_ = XGrabPointer(d_, root, False, 0, GrabModeAsync, GrabModeAsync, 0L, cursor_, CurrentTime) ==
                   GrabSuccess;
      }
      XWarpPointer(d_, 0L, root, 0, 0, 0, 0, x_ + 10, y_ + 10);
      break;
    case kChild:
      XMapRaised(d_, child_);
      break;
    case kRedirect:
      XCompositeRedirectWindow(d_, window_, CompositeRedirectManual);
      break;
    case kDraw: {
      GC gc = XCreateGC(d_, window_, 0, nullptr);
      XSetForeground(d_, gc, BlackPixel(d_, DefaultScreen(d_)));
      XFillRectangle(d_, window_, gc, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
      XFreeGC(d_, gc);
      break;
    }
    case kClip:
      XShapeCombineRectangles(d_, window_, ShapeClip, 0, 0, nullptr, 0, ShapeSet, Unsorted);
      break;
    case kSaver:
      XForceScreenSaver(d_, ScreenSaverActive);
      break;
  }
  XSync(d_, False);
}

void RepaintTimedHider::GiveBack() {
  const Window root = DefaultRootWindow(d_);
  switch (mode_) {
    case kMove:
      XMoveWindow(d_, window_, x_, y_);
      break;
    case kUnmap:
      XMapWindow(d_, window_);
      break;
    case kPointer:
      XWarpPointer(d_, 0L, root, 0, 0, 0, 0, DisplayWidth(d_, DefaultScreen(d_)) - 1,
                   DisplayHeight(d_, DefaultScreen(d_)) - 1);
      break;
    case kChild:
      XUnmapWindow(d_, child_);
      break;
    case kRedirect:
      XCompositeUnredirectWindow(d_, window_, CompositeRedirectManual);
      break;
    case kDraw:
      XClearArea(d_, window_, 0, 0, 0, 0, True);
      break;
    case kClip:
      XShapeCombineMask(d_, window_, ShapeClip, 0, 0, 0L, ShapeSet);
      break;
    case kSaver:
      XForceScreenSaver(d_, ScreenSaverReset);
      break;
  }
  XSync(d_, False);
}

void RepaintTimedHider::Run() {
  using Clock = std::chrono::steady_clock;
  const auto quiet = std::chrono::milliseconds(kQuietMs), hold = std::chrono::milliseconds(kHoldMs);
  const auto settle = std::chrono::milliseconds(kSettleMs);
  XErrorTrap trap(d_);
  bool hidden = false, repainted = false, settling = false;
  Clock::time_point last_repaint, hidden_at, settled;
  while (!stop_) {
    const auto now = Clock::now();
    // The milliseconds until `when`, rounded up.
    auto until = [&](Clock::time_point when) {
      return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
    };
    int timeout = 20;
    if (hidden) {
      timeout = until(hidden_at + hold);
    } else if (settling) {
      timeout = until(settled);
    } else if (repainted) {
      timeout = until(last_repaint + quiet);
    }
    pollfd p{ConnectionNumber(d_), POLLIN, 0};
    if (XPending(d_) == 0) (void)::poll(&p, 1, std::clamp(timeout, 0, 20));
    while (XPending(d_) > 0) {
      XEvent ev{};
      XNextEvent(d_, &ev);
      if (ev.type != damage_event_ + XDamageNotify || hidden || settling) continue;
      repainted = true;
      last_repaint = Clock::now();
    }
    if (!hidden && repainted && Clock::now() >= last_repaint + quiet) {
      Hide();
      hidden = true;
      repainted = false;
      hidden_at = Clock::now();
    } else if (hidden && Clock::now() >= hidden_at + hold) {
      GiveBack();
      hidden = false;
      settling = true;
      settled = Clock::now() + settle;
    } else if (settling && Clock::now() >= settled) {
      // Counted once settled: a check that follows is taken for one.
      settling = false;
      std::lock_guard lock(mu_);
      ++given_back_;
      cv_.notify_all();
    }
  }
  if (hidden) GiveBack();
}

}  // namespace kiv::platform::desktop::testing
