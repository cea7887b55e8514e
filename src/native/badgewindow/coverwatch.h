// Watches, between two checks of the badge, how long other windows were stacked over it.
//
// A check that looks only at the moment of its own raise misses a window that comes back over
// the badge right after every raise: the screen then shows the badge a few milliseconds per
// check. The watch keeps the stacking order of the root window's children on a connection and
// thread of its own: seeded once from XQueryTree (under a server grab, so that no change falls
// between the seed and the first event), then replayed from the root's SubstructureNotify events
// (ConfigureNotify with its `above` sibling, CirculateNotify, MapNotify, UnmapNotify,
// CreateNotify, DestroyNotify, ReparentNotify). Every event is stamped on the clock when it is
// read from the connection, before any work of its replay, and the time during which a mapped
// window overlapping the badge's rectangle (borders included, on both sides) was stacked above it
// adds up on those stamps. The sizes of the windows one read brings to the root (a ReparentNotify
// carries none) are asked of the server together, in one round trip, before that read's events
// are replayed.
//
// Kept on top, the badge is raised again by the watch the moment a window comes over it, as a
// topmost window would stay above: a window that opens or is raised over it then covers it for
// a round trip, and only one that keeps coming back adds up cover time and covers.
//
// Windows over it are not all that hides the badge between two checks: the badge itself can be
// unmapped (or taken from the root) and mapped again, its bounding shape cut (SHAPE) and made
// whole again, moved off its place and back, or a pointer image beyond the standard size can lie
// over it, each undone before the next check. The watch counts those spans too, on the same
// stamps, from the badge's own UnmapNotify, MapNotify, ConfigureNotify, ReparentNotify and
// ShapeNotify (a cut shape counts as unmapped; the shape asked once per read of events), and from
// XFixes cursor notifications (the image read once per read of events, on a connection of its
// own when the watch's is answered none). Moving the pointer changes no image: while the current
// image is a large one, the pointer's position is asked every kPointerSample. Only the badge's
// own placement (Placed) is its place.
//
// What is drawn outside the stacking order, on the compositor's overlay window, is not seen
// here; the screen read of the check is what answers for it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace kiv::native::badgewindow {

// The stacking order of one parent's children, bottom to top, and the rule that says whether
// one of them is covered. Knows nothing of the connection: the watch feeds it.
class Stacking {
 public:
  struct Entry {
    unsigned long window = 0;
    int x = 0, y = 0;
    int width = 0, height = 0;
    int border = 0;
    bool mapped = false;
  };

  void Seed(std::vector<Entry> bottom_to_top) { entries_ = std::move(bottom_to_top); }
  // A new child, on top of its siblings, unmapped.
  void Created(const Entry& e);
  void Destroyed(unsigned long window);
  void Mapped(unsigned long window, bool mapped);
  // New geometry, and the sibling it now lies directly above (0: at the bottom).
  void Configured(unsigned long window, int x, int y, int width, int height, int border, unsigned long above);
  void Circulated(unsigned long window, bool to_top);
  // The child left this parent.
  void Left(unsigned long window) { Destroyed(window); }
  // A child reparented to this parent again (it was one already): on top of its siblings, at
  // x, y, unmapped, its size unchanged. False when window is not a child.
  bool Reparented(unsigned long window, int x, int y);

  // True when a mapped window stacked above `window` overlaps it (outer rectangles, borders
  // included). False when `window` is not a child.
  bool Covered(unsigned long window) const;
  // The child's entry, or nullptr when `window` is not a child.
  const Entry* Get(unsigned long window) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry>::iterator Find(unsigned long window);
  std::vector<Entry> entries_;
};

// How often the pointer's position is asked while the cursor image is a large one.
inline constexpr Duration kPointerSample = std::chrono::milliseconds(4);

class CoverWatch {
 public:
  // What a caller may see of the watch's work, on the watch's thread.
  struct Probe {
    // Called before each query of the server for the sizes of windows new to the root (one
    // round trip), with the windows it asks about.
    std::function<void(const std::vector<unsigned long>& windows)> sizes_asked;
  };

  // Opens its own connection to display and starts watching over badge (a child of the root);
  // with keep_on_top, raises the badge whenever a window comes over it.
  static Result<std::unique_ptr<CoverWatch>> Start(const std::string& display, unsigned long badge, Clock& clock,
                                                   bool keep_on_top, Probe probe = {});
  ~CoverWatch();
  CoverWatch(const CoverWatch&) = delete;
  CoverWatch& operator=(const CoverWatch&) = delete;

  // What keeps the badge from being seen: a window over it, the badge not mapped on the root,
  // the badge off the place it put itself at, a large pointer image over it.
  enum Unseen { kCovered, kUnmapped, kMoved, kPointer, kUnseenCauses };

  struct Reading {
    Duration unseen{0};  // time the badge was not seen, for any cause, since the interval began
    bool covered_now = false;  // a window over it at the catch-up
    uint64_t episodes = 0;  // times the badge went from seen to unseen since the interval began
    std::array<Duration, kUnseenCauses> by_cause{};  // each cause's own time (they may overlap)
    // The cause with the most time (kCovered when none has any).
    Unseen Most() const;
  };
  // Waits until every event the server had sent when this was called is replayed, then reads.
  // An error when the watch's thread did not get there within half a second, or the watch's
  // connection is gone.
  Result<Reading> CatchUp();
  // Starts the next interval at the last catch-up: cover after it counts for the next reading.
  void NextInterval();
  // The badge's own placement: from now on its place is x, y, width x height (with the border it
  // had when the watch started). Until the first call, the place it had then.
  void Placed(int x, int y, int width, int height);

 private:
  struct State;
  explicit CoverWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kiv::native::badgewindow
