#include "clients/rfbproxy/xvnc_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv::clients::rfbproxy::testing {
namespace {

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// A display number with neither a lock file nor a socket.
int FreeDisplay() {
  std::random_device rd;
  std::uniform_int_distribution<int> pick(300, 899);
  for (int i = 0; i < 200; i++) {
    int d = pick(rd);
    if (!Exists("/tmp/.X" + std::to_string(d) + "-lock") && !Exists("/tmp/.X11-unix/X" + std::to_string(d))) return d;
  }
  return 0;
}

}  // namespace

Xvnc::Xvnc(XvncConfig config) {
  char tmpl[] = "/tmp/kiv-xvnc-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  std::string password_file;
  if (!config.password.empty()) {
    password_file = dir_ + "/passwd";
    std::string input = dir_ + "/passwd.in";
    std::ofstream(input, std::ios::binary) << config.password << "\n";
    if (std::system(("vncpasswd -f < " + input + " > " + password_file).c_str()) != 0) {
      ADD_FAILURE() << "vncpasswd could not write the password file";
      return;
    }
    ::unlink(input.c_str());
  }
  for (int attempt = 0; attempt < 5 && !process_; attempt++) {
    display_ = FreeDisplay();
    port_ = p2p::outbound::testing::FreePort("127.0.0.1");
    std::vector<std::string> argv = {"Xvnc", ":" + std::to_string(display_), "-rfbport", std::to_string(port_),
                                     "-interface", "127.0.0.1", "-geometry",
                                     std::to_string(config.width) + "x" + std::to_string(config.height), "-depth",
                                     "24", "-SecurityTypes", config.security_types, "-nolisten", "tcp",
                                     "-AlwaysShared"};
    if (!password_file.empty()) argv.insert(argv.end(), {"-PasswordFile", password_file});
    if (!config.cert_path.empty()) argv.insert(argv.end(), {"-X509Cert", config.cert_path, "-X509Key", config.key_path});
    auto process = std::make_unique<p2p::outbound::testing::Process>(argv);
    if (process->started() && process->WaitForOutput("Listening for VNC connections", 30'000) &&
        process->WaitForOutput("created VNC server", 30'000)) {
      process_ = std::move(process);
    }
  }
  if (!process_) ADD_FAILURE() << "Xvnc did not start";
}

Xvnc::~Xvnc() {
  process_.reset();
  std::system(("rm -rf " + dir_).c_str());
}

X11vnc::X11vnc(int width, int height, const std::string& rfb_version, const std::string& password) {
  std::string tried;  // what each failed attempt printed
  for (int attempt = 0; attempt < 5 && !vnc_; attempt++) {
    auto xvfb = std::make_unique<platform::desktop::testing::Xvfb>(platform::desktop::testing::XvfbOptions{.width = width, .height = height});
    if (!xvfb->ok()) {
      ADD_FAILURE() << xvfb->failure();
      return;
    }
    display_ = xvfb->number();
    port_ = p2p::outbound::testing::FreePort("127.0.0.1");
    // Quiet: its log goes to a pipe that is read only while waiting for PORT=. No shared memory:
    // x11vnc removes its segments only when it exits cleanly, and it is killed (below), so each
    // run would leave segments behind until the system's limit (4,096) refuses every new one.
    std::vector<std::string> argv = {"x11vnc", "-q", "-display", xvfb->display(), "-rfbport",
                                     std::to_string(port_), "-localhost", "-nopw", "-forever", "-shared",
                                     "-noxdamage", "-noshm", "-wait", "5", "-defer", "5"};
    if (!rfb_version.empty()) argv.insert(argv.end(), {"-rfbversion", rfb_version});
    if (!password.empty()) {
      argv.erase(std::find(argv.begin(), argv.end(), "-nopw"));
      argv.insert(argv.end(), {"-passwd", password});
    }
    auto vnc = std::make_unique<p2p::outbound::testing::Process>(argv);
    if (vnc->started() && vnc->WaitForOutput("PORT=" + std::to_string(port_), 30'000)) {
      xvfb_ = std::move(xvfb);
      vnc_ = std::move(vnc);
    } else {
      tried += "attempt " + std::to_string(attempt) + " on :" + std::to_string(display_) + ": " + vnc->Output() + "\n";
    }
  }
  if (!vnc_) ADD_FAILURE() << "x11vnc on Xvfb did not start\n" << tried;
}

X11vnc::~X11vnc() {
  // x11vnc can deadlock in its own SIGTERM handler: end it at once.
  if (vnc_ && vnc_->pid() > 0) ::kill(vnc_->pid(), SIGKILL);
  vnc_.reset();
  xvfb_.reset();
}

ViewerProbe::ViewerProbe(const std::string& path, uint16_t port, const std::string& encodings) {
  // A probe that has ended must fail the write of a command, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/kiv-probe-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::string port_text = std::to_string(port);
  char* argv[] = {const_cast<char*>(path.c_str()), port_text.data(), const_cast<char*>(encodings.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) {
    ADD_FAILURE() << "the viewer probe could not be started";
    return;
  }
  pid_ = pid;
}

ViewerProbe::~ViewerProbe() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  std::system(("rm -rf " + dir_).c_str());
}

bool ViewerProbe::WaitFor(const std::string& text, int count, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  auto seen = [&] {
    int n = 0;
    for (std::size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) n++;
    return n >= count;
  };
  while (!seen()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

ViewerProbe::Frame ViewerProbe::Snap() {
  std::string path = dir_ + "/snap" + std::to_string(++snaps_);
  return Fetch("snap " + path + "\n", "snapped", snaps_, path);
}

ViewerProbe::Frame ViewerProbe::Dump() {
  std::string path = dir_ + "/dump" + std::to_string(++dumps_);
  return Fetch("dump " + path + "\n", "dumped", dumps_, path);
}

bool ViewerProbe::Key(uint32_t keysym, bool down) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "key %x %d\n", keysym, down ? 1 : 0);
  return ::write(in_, line, static_cast<std::size_t>(n)) == n;
}

ViewerProbe::Frame ViewerProbe::Fetch(const std::string& command, const std::string& done, int count,
                                      const std::string& path) {
  if (::write(in_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return {};
  if (!WaitFor(done, count)) return {};
  Frame frame;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  uint32_t size[2] = {};
  if (std::fread(size, sizeof size, 1, f) == 1) {
    frame.width = size[0];
    frame.height = size[1];
    frame.rgbx.resize(std::size_t{size[0]} * size[1] * 4);
    if (std::fread(frame.rgbx.data(), 1, frame.rgbx.size(), f) != frame.rgbx.size()) frame = {};
  }
  std::fclose(f);
  return frame;
}

XScreen::XScreen(const std::string& display) { display_ = XOpenDisplay(display.c_str()); }

XScreen::~XScreen() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void XScreen::PaintRandom(unsigned seed, int x, int y, int w, int h) {
  auto* d = static_cast<Display*>(display_);
  int screen = DefaultScreen(d);
  std::mt19937 rng(seed);
  auto* data = static_cast<char*>(std::malloc(std::size_t(w) * h * 4));
  for (std::size_t i = 0; i < std::size_t(w) * h * 4; i++) data[i] = static_cast<char>(rng() & 0xff);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, data, w, h, 32, 0);
  GC gc = XCreateGC(d, RootWindow(d, screen), 0, nullptr);
  XPutImage(d, RootWindow(d, screen), gc, image, 0, 0, x, y, w, h);
  XFreeGC(d, gc);
  XDestroyImage(image);  // frees data
  XSync(d, False);
}

void XScreen::ShowWindow(int x, int y, int w, int h, unsigned long rgb) {
  auto* d = static_cast<Display*>(display_);
  int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = rgb;
  window_ = XCreateWindow(d, RootWindow(d, screen), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, window_);
  XSync(d, False);
}

void XScreen::MoveWindow(int x, int y) {
  auto* d = static_cast<Display*>(display_);
  XMoveWindow(d, window_, x, y);
  XSync(d, False);
}

ViewerProbe::Frame XScreen::Read() {
  auto* d = static_cast<Display*>(display_);
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  XWindowAttributes attributes{};
  XGetWindowAttributes(d, root, &attributes);
  XImage* image = XGetImage(d, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  ViewerProbe::Frame frame;
  if (!image) return frame;
  frame.width = attributes.width;
  frame.height = attributes.height;
  frame.rgbx.resize(std::size_t(frame.width) * frame.height * 4);
  for (int y = 0; y < attributes.height; y++) {
    for (int x = 0; x < attributes.width; x++) {
      unsigned long p = XGetPixel(image, x, y);
      uint8_t* out = &frame.rgbx[(std::size_t(y) * frame.width + x) * 4];
      out[0] = (p >> 16) & 0xff;
      out[1] = (p >> 8) & 0xff;
      out[2] = p & 0xff;
      out[3] = 0;
    }
  }
  XDestroyImage(image);
  return frame;
}

std::string DecodePNG(const Bytes& png) {
  char tmpl[] = "/tmp/kiv-png-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string in = dir + "/frame.png", out = dir + "/frame.rgba";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  // The system's interpreter, where python3-pil is installed.
  const std::string cmd = "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                          "assert im.format == \"PNG\" and im.mode == \"RGBA\", im.mode; "
                          "open(sys.argv[2], \"wb\").write(im.tobytes())' " + in + " " + out;
  std::string decoded;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(out, std::ios::binary);
    decoded.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::system(("rm -rf " + dir).c_str());
  return decoded;
}

void XScreen::Record(int w, int h) {
  auto* d = static_cast<Display*>(display_);
  int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x204060;
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
  recorder_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(d, recorder_);
  XSync(d, False);
  XSetInputFocus(d, recorder_, RevertToParent, CurrentTime);
  XSync(d, False);
}

std::vector<std::string> XScreen::Events(std::size_t count, int limit_ms) {
  auto* d = static_cast<Display*>(display_);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (events_.size() < count && std::chrono::steady_clock::now() < end) {
    if (XPending(d) == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    take();
  }
  return events_;
}

std::vector<std::string> XScreen::Seen() {
  auto* d = static_cast<Display*>(display_);
  XSync(d, False);
  while (XPending(d) != 0) take();
  return events_;
}

void XScreen::take() {
  XEvent event;
  XNextEvent(static_cast<Display*>(display_), &event);
  // The server maps keysyms it has no key for onto spare keycodes as they come: follow its
  // mapping in event order so that each key event is read with the mapping it was sent under.
  if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  if (event.type == KeyPress || event.type == KeyRelease) {
    KeySym keysym = XLookupKeysym(&event.xkey, 0);
    // Unicode keysyms by their number: Xlib's name for them is an allocation it never frees.
    char unicode[16];
    std::snprintf(unicode, sizeof unicode, "U%04lX", keysym & 0xFFFFFF);
    const char* name = keysym >= 0x1000000 ? unicode : XKeysymToString(keysym);
    events_.push_back(std::string(event.type == KeyPress ? "key+ " : "key- ") + (name ? name : "?"));
  } else if (event.type == ButtonPress || event.type == ButtonRelease) {
    events_.push_back(std::string(event.type == ButtonPress ? "button+ " : "button- ") +
                      std::to_string(event.xbutton.button));
  }
}

}  // namespace kiv::clients::rfbproxy::testing
