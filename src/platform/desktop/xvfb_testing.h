// Test support: an Xvfb (or Xvnc) server of the test's own on a free display (-displayfd, the display's
// lock file then taken for it), and the X command-line tools the tests use as independent readers and actors (xhost, xwd, xdotool, xev,
// xrandr). A server that does not start fails the test; nothing is skipped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace kiv::platform::desktop::testing {

struct XvfbOptions {
  // The server program: Xvfb, or TigerVNC's Xvnc (whose RandR takes the outputs a VNC client's
  // desktop layout asks for, so that a display can have several monitors); its own arguments
  // (-rfbport, -SecurityTypes, ...) go in extra.
  enum class Server { kXvfb, kXvnc } server = Server::kXvfb;
  int width = 640;
  int height = 480;
  int depth = 24;  // bits per pixel of the screen's visual (Xvfb only; Xvnc's is 24)
  // Authority file that turns the server's access control on (xauth-made cookie); empty
  // leaves access open to local clients.
  std::string auth_file;
  // More server arguments ("-extension", "MIT-SHM", ...). "{attempt}" in one is replaced by the
  // start's attempt number, for a path a server removes when it ends (Xvnc's -rfbunixpath): a
  // server passed by is ended after the next has started, and must not take that one's path.
  std::vector<std::string> extra;
};

// Xvfb picks the first free display number itself and reports it; the number's lock file is
// then taken for it (as an X server writes it), so that a server started on a number of its own
// choosing, which looks at lock files, leaves this one alone. A number whose lock another live
// server holds is passed by: that Xvfb keeps its socket until the start is done, so that the next
// one skips the number too. Ending the server gives the lock file back.
class Xvfb {
 public:
  explicit Xvfb(XvfbOptions options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return pid_ > 0; }
  // ":N".
  const std::string& display() const { return display_; }
  int number() const { return number_; }
  // The attempt that started the running server ("{attempt}" in the options' extra arguments).
  int attempt() const { return attempt_; }
  pid_t pid() const { return pid_; }
  // The lock file taken for the display ("" before a start).
  const std::string& lock() const { return lock_; }
  // What went wrong when the server did not start (the last attempt's reason and log).
  const std::string& failure() const { return failure_; }

 private:
  // Starts one Xvfb; its display number, or -1 with failure_ set.
  int StartOne(const XvfbOptions& options, int attempt, int number, pid_t& pid);

  pid_t pid_ = -1;
  int number_ = -1;
  int attempt_ = -1;
  std::string display_;
  std::string lock_;
  std::string failure_;
};

struct ToolResult {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;  // standard output and error
};

// Runs argv[0] (found on PATH) with DISPLAY set to display and the given extra environment
// ("NAME=value"), waits for it and returns its exit code and output.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& display,
                   const std::vector<std::string>& env = {});

// A tool left running (xev), with its output collected into a file; ended on destruction.
class RunningTool {
 public:
  RunningTool(const std::vector<std::string>& argv, const std::string& display);
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;
  bool ok() const { return pid_ > 0; }
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  std::string out_path_;
};

// The root window's pixels as xwd reads them, 0x00RRGGBB, rows top to bottom: a reader of the
// screen independent of the project's X code. ok is false when xwd failed or its file was not
// a 24- or 32-bit TrueColor image.
struct Screenshot {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};
Screenshot ReadScreenWithXwd(const std::string& display);

// Empty when pixels (0xRRGGBB) look as a box of text drawn does: at least three colours, none
// covering 95 % of them, and text (0.2 % of them far from the background's lightness: dark
// glyphs on a light box, or light ones on a dark box). Else what they look like ("1 colour,
// #000000 in 100 %, 0 text pixels of 26910"): a window left undrawn shows one colour.
std::string UndrawnText(const std::vector<uint32_t>& pixels);

// Maps and raises an override-redirect window of colour rgb (0xRRGGBB on the test servers'
// 24-bit visual) selecting events, and waits until the server has it: another client's
// window for the tests to cover, click or draw with.
unsigned long MapTestWindow(_XDisplay* display, int x, int y, int w, int h, uint32_t rgb, long events = 0);

// Switches the server's one RandR output to a w × h mode made for the purpose (display, the
// caller's connection, keeps the mode alive), or turns the output off when w is 0.
bool SwitchMode(_XDisplay* display, int w, int h);

// An authority file (xauth) holding one random MIT-MAGIC-COOKIE-1: the server loads every
// cookie of the file at start, a client finds it by display number, so the same cookie is
// added for the display once the server has picked one.
struct Cookie {
  std::string path;  // "" when xauth failed
  std::string hex;
};
Cookie MakeCookie(const std::string& dir);
bool AddCookieFor(const Cookie& cookie, const std::string& display);

// Another client's pointer of w × h pixels, all drawn, hot spot at its top-left, held by a
// pointer grab (so it shows over every window) and warped to (x, y) on the display d; released
// on destruction.
class BigPointer {
 public:
  BigPointer(_XDisplay* d, int w, int h, int x, int y);
  ~BigPointer();
  BigPointer(const BigPointer&) = delete;
  BigPointer& operator=(const BigPointer&) = delete;
  bool ok() const { return grabbed_; }

 private:
  _XDisplay* d_;
  unsigned long cursor_ = 0;  // the X cursor id
  bool grabbed_ = false;
};

// Another client, on a connection and thread of its own, that hides a window between the checks
// that repaint it, timed by those repaints (DAMAGE on the window): once kQuietMs have gone by with
// no repaint after one, it hides the window for kHoldMs, then gives it back as it was and, after
// kSettleMs (a repaint then is the one the give-back brought, an expose, not a check's), waits
// for the next repaint. Each mode hides it in one way: moved off the screen and back to where it
// was, unmapped and mapped again, or with a pointer of the given size (all drawn, hot spot at its
// top-left, held by a pointer grab from the first hiding on) warped over it, and warped to the
// screen's bottom-right corner to give it back, the image unchanged; or, none of which the
// window's own events tell its client: an opaque black child of the window's size mapped inside
// it and unmapped, the window redirected off the screen (Composite, manual: nothing draws it)
// and back, a black rectangle over all of it drawn into it and the window cleared (with an expose,
// so that its client draws it again), an empty clip shape set (the inside drawn as border) and
// taken off, the screen saver forced on and reset.
class RepaintTimedHider {
 public:
  enum Mode { kMove, kUnmap, kPointer, kChild, kRedirect, kDraw, kClip, kSaver };
  static constexpr int kQuietMs = 80, kHoldMs = 250, kSettleMs = 100;
  RepaintTimedHider(const std::string& display, unsigned long window, Mode mode, int pointer_w = 400,
                    int pointer_h = 140);
  ~RepaintTimedHider();
  RepaintTimedHider(const RepaintTimedHider&) = delete;
  RepaintTimedHider& operator=(const RepaintTimedHider&) = delete;
  bool ok() const { return ok_; }
  // "moved", "unmapped", "pointer", ...: a test's name for the mode.
  static const char* Name(Mode mode);
  // Every mode, for a test run once with each (::testing::ValuesIn), named by ParamName.
  static constexpr Mode kModes[] = {kMove, kUnmap, kPointer, kChild, kRedirect, kDraw, kClip, kSaver};
  struct ParamName {
    template <class Info>
    std::string operator()(const Info& info) const {
      return Name(info.param);
    }
  };
  // Waits until the window has been hidden and given back n times in all, each time settled
  // (false after 10 s).
  bool WaitGivenBack(int n);
  int given_back() const { return given_back_.load(); }

 private:
  void Run();
  void Hide();
  void GiveBack();

  _XDisplay* d_ = nullptr;
  unsigned long window_;
  Mode mode_;
  bool ok_ = false;
  int x_ = 0, y_ = 0;  // where the window was
  int width_ = 0, height_ = 0;  // the window's size
  unsigned long cursor_ = 0;
  bool grabbed_ = false;
  unsigned long child_ = 0;  // kChild's window
  int damage_event_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> given_back_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace kiv::platform::desktop::testing
