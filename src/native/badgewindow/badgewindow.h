// The session badge on X11: a GTK popup (override-redirect) of 360 × 100 at (20, 20) on the
// signed-in user's display, painted from one cairo image, and the check that the console shows
// it as painted.
//
// Everything here runs on the thread that created the window (GTK's thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "platform/topmost/topmost.h"

struct _XDisplay;

namespace kiv::native::badgewindow {

class CoverWatch;

inline constexpr int kLeft = 20;
inline constexpr int kTop = 20;
inline constexpr int kWidth = 360;
inline constexpr int kHeight = 100;
// Between two checks, the badge may go unseen this long in all (other windows over it, unmapped,
// moved off its place, under a large pointer), and this many times (the badge goes back on top
// each time a window comes over it: a window opened or raised over it, a prompt); more fails the
// next check, as a window that keeps coming back over it does.
inline constexpr Duration kMostCover = std::chrono::milliseconds(100);
inline constexpr uint64_t kMostCovers = 10;

// A failed step of the check: its predicate, the expected word and the word seen.
struct Failure {
  std::string predicate;
  std::string expected;
  std::string actual;
};

class BadgeWindow {
 public:
  // Opens display (a local ":N" display) for GTK, creates the popup showing text, maps it and
  // paints it. generation is the paint token the draw handler records. The time windows spend
  // over the badge is counted on clock, whose timers time the screen samples between checks, at
  // waits drawn from sample_seed (a random seed when unset).
  static Result<std::unique_ptr<BadgeWindow>> Create(const std::string& display, std::string text,
                                                     uint64_t generation, Clock& clock = SystemClock(),
                                                     std::optional<uint64_t> sample_seed = std::nullopt);
  ~BadgeWindow();
  BadgeWindow(const BadgeWindow&) = delete;
  BadgeWindow& operator=(const BadgeWindow&) = delete;

  // Called once per button release on the badge, and per WM_DELETE_WINDOW any client sends.
  void OnStop(std::function<void()> stop) { stop_ = std::move(stop); }

  // Replaces the text and repaints.
  void SetText(std::string text);
  // Clears the paint token, then makes the window draw now and waits until the server has
  // the drawing; false when the draw did not run within half a second.
  bool Repaint();
  // Runs the GTK events that are pending, without waiting.
  static void Pump();

  // One pass of the check. attempt counts from 0; a pixel mismatch is "unavailable" on the
  // first three attempts (a repaint may still be on its way) and "yes" on the last. A badge
  // not seen for more than kMostCover in all, or more than kMostCovers times, since the last
  // check that got as far as its raise (or since the badge was first shown) fails it, by what
  // hid it most: windows over it (borders included) with ("topmost", "yes", "no"), the badge
  // unmapped with ("visible", "yes", "no"), moved off its place by another client with
  // ("work-bounds", "inside", "outside"), a large pointer over it with ("cloaked", "no", "yes"),
  // its input shape cut with ("extended-style", "approved-extended", "unexpected"), the screen
  // saver on with ("input-desktop", "default", "other"). So does an interval whose screen
  // samples that failed, their share of it times its length, add up to more than kMostCover:
  // by the saver when it failed most of them, else ("cloaked", "no", "yes"). The saver on at
  // the check fails it too. A window over it right after its raise fails it with ("topmost",
  // "yes", "unavailable").
  std::optional<Failure> CheckOnce(int attempt);

  unsigned long xid() const;
  _XDisplay* xdisplay() const;
  uint64_t painted() const { return painted_; }
  uint64_t generation() const { return generation_; }
  // The image the window paints.
  const platform::topmost::Image& image() const { return image_; }

 private:
  struct Gtk;
  BadgeWindow() = default;
  void Render();
  bool PaintNow();
  static int Draw(void* widget, void* cr, void* self);
  static int Button(void* widget, void* event, void* self);
  static int Delete(void* widget, void* event, void* self);

  std::unique_ptr<Gtk> gtk_;
  std::unique_ptr<CoverWatch> watch_;
  std::string text_;
  uint64_t generation_ = 0;
  uint64_t painted_ = 0;
  platform::topmost::Image image_;
  std::function<void()> stop_;
  unsigned long creator_thread_ = 0;
};

// The rectangle the badge must lie in: the root's _NET_WORKAREA (its first desktop) within the
// RandR monitor that holds rect's centre (or the first monitor), or that monitor alone when
// there is no _NET_WORKAREA. nullopt when there is no monitor.
std::optional<platform::topmost::Rect> WorkArea(_XDisplay* display, const platform::topmost::Rect& rect);

// The process id X-Resource gives for window's client, or nullopt.
std::optional<long> WindowPid(_XDisplay* display, unsigned long window);

}  // namespace kiv::native::badgewindow
