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
// Nor do events come for every way: any client can draw into the badge's window, redirect it off
// the screen (Composite) or have the server blank the screen as a saver that leaves the pixels
// alone. Between two checks the watch therefore also reads the screen over the badge, at instants
// no one is told of (about every kSampleEvery, memoryless, from a seeded source, on timers of the
// watch's clock, with no repaint before them): the root's pixels over the badge's place must be
// one of the badge's last two frames (a compositor may still show the one before a text change),
// and the screen saver (MIT-SCREEN-SAVER) must be off. The share of the interval's timed samples
// that failed, times the interval, is the time the samples say the badge went unseen; each
// sample's round trip beyond kSampleLag (a client holding the server answers every other one
// late, after the hiding is undone) and the time no sample covered (kSampleGap) add to it. Time
// the sampler itself could not run is left out of both: the watch's thread ready to run with no
// processor free (a loaded machine), and a sample's timer that ran late on its clock. Neither
// says anything of the screen, and no other client can hold a read with it. The events that
// do come for these ways are taken in as well, so that most are counted on their stamps rather
// than sampled: the badge's own children (SubstructureNotify on the badge: a window mapped over
// its inside covers it), its clip shape (cut: unseen as a cut bounding shape) and input shape
// (cut: the stop action taken away), the saver's notify, and damage to the badge's window
// outside the badge's own paint, which makes the next sample immediate (damage alone is no
// fault: the server paints the background on every expose).
//
// What is drawn outside what X holds for the screen (a compositor that draws something else at
// the badge's place on the real output while the root's pixels stay right) is seen neither here
// nor by the check's screen read.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "platform/topmost/topmost.h"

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
  // True when a mapped child overlaps (0, 0, width, height): the parent's inside, for children
  // of a window.
  bool AnyMappedOver(int width, int height) const;
  // The child's entry, or nullptr when `window` is not a child.
  const Entry* Get(unsigned long window) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry>::iterator Find(unsigned long window);
  std::vector<Entry> entries_;
};

// How often the pointer's position is asked while the cursor image is a large one.
inline constexpr Duration kPointerSample = std::chrono::milliseconds(4);

// The screen is read over the badge about this often between checks: each wait is drawn from an
// exponential distribution of this mean (memoryless: the instants of past reads say nothing of
// the next one's), no shorter than kSampleLeast and no longer than kSampleMost.
inline constexpr Duration kSampleEvery = std::chrono::milliseconds(50);
inline constexpr Duration kSampleLeast = std::chrono::milliseconds(3);
inline constexpr Duration kSampleMost = std::chrono::milliseconds(150);
// A sample's round trip (its requests sent to its reply read, on the watch's clock) longer than
// this counts its excess as unseen, whatever the pixels then show: a reply held back (a client
// holding the server) reads the screen after the hiding is undone. The time the watch's thread
// spent meanwhile ready to run without a processor is not part of the round trip.
inline constexpr Duration kSampleLag = std::chrono::milliseconds(20);
// A sample taken later than this after its timer fired (the watch's thread kept from it), or an
// interval's end that long after the timer fired with its sample not yet taken, counts the
// excess as unseen: no sample covered that time. It is counted from the timer's firing, not from
// the instant it was due (a late timer is the clock's delay), and less the time the watch's
// thread spent ready to run without a processor since.
inline constexpr Duration kSampleGap = std::chrono::milliseconds(100);
// The most of the watch thread's wait for a processor left out of one sample's round trip, or
// out of one span no sample covered: any local account can load the machine and read when the
// watch's thread waits, so no wait, however long, excuses more than this at a time.
inline constexpr Duration kWaitExcused = std::chrono::milliseconds(150);

// The time a thread of this process has spent so far ready to run with no processor free (the
// second field of /proc/self/task/<tid>/schedstat). An error when it cannot be read: no
// descriptor free, no such thread, a kernel that keeps no such count.
Result<Duration> ThreadWaited(pid_t tid);

// A thread's wait for a processor as readings of the kernel's count show it grow: each good
// reading adds what the count grew since the good one right before it. A failed reading adds
// nothing, and neither does the first good one after it (it only starts again from there), so a
// failure is never taken for a wait of the thread's whole life. Safe to use from any thread.
class WaitCount {
 public:
  // The count so far, with the reading taken in.
  Duration Add(const Result<Duration>& reading);

 private:
  std::mutex mu_;
  std::optional<Duration> last_;  // guarded by mu_: the reading before, when it was good
  Duration count_{0};             // guarded by mu_
};

class CoverWatch {
 public:
  // What a caller may see of the watch's work, on the watch's thread.
  struct Probe {
    // Called before each query of the server for the sizes of windows new to the root (one
    // round trip), with the windows it asks about.
    std::function<void(const std::vector<unsigned long>& windows)> sizes_asked;
    // Called with each wait drawn until the next sample, as its timer is armed.
    std::function<void(Duration wait)> sample_armed;
  };
  // Where the waits between samples are drawn from: seed, or a random seed when unset.
  struct Sampling {
    std::optional<uint64_t> seed;
    // The time the watch's thread has spent so far ready to run with no processor free, on the
    // watch's clock; asked on the watch's thread and, when a sample's timer fires, on the
    // clock's. Unset: the kernel's count for the thread (on the real clock), taken in through a
    // WaitCount, so that a reading that fails adds nothing.
    std::function<Duration()> waited;
  };

  // Opens its own connection to display and starts watching over badge (a child of the root);
  // with keep_on_top, raises the badge whenever a window comes over it. Samples are taken once
  // the badge's frames are given (Frames).
  static Result<std::unique_ptr<CoverWatch>> Start(const std::string& display, unsigned long badge, Clock& clock,
                                                   bool keep_on_top, Probe probe = {}, Sampling sampling = {});
  ~CoverWatch();
  CoverWatch(const CoverWatch&) = delete;
  CoverWatch& operator=(const CoverWatch&) = delete;

  // What keeps the badge from being seen: a window over it (or a child of its own over its
  // inside), the badge not mapped on the root (or its bounding or clip shape cut), the badge off
  // the place it put itself at, a large pointer image over it, its input shape cut (its stop
  // action taken away), the screen saver on.
  enum Unseen { kCovered, kUnmapped, kMoved, kPointer, kInput, kSaver, kUnseenCauses };

  struct Reading {
    Duration unseen{0};  // time the badge was not seen, for any cause, since the interval began
    bool covered_now = false;  // a window over it at the catch-up
    uint64_t episodes = 0;  // times the badge went from seen to unseen since the interval began
    std::array<Duration, kUnseenCauses> by_cause{};  // each cause's own time (they may overlap)
    Duration interval{0};  // the interval's length, on the watch's clock
    uint64_t samples = 0;  // screen reads in the interval
    uint64_t failed = 0;   // of them, the ones that did not show the badge, or found the saver on
    uint64_t saver = 0;    // of the failed, the ones that found the saver on
    // Of the samples (and of the failed), the ones damage asked for at once: taken right after
    // any client drew into the badge (a hiding undone, too), they are no fair draw of the
    // interval and stay out of its share.
    uint64_t prompted = 0, prompted_failed = 0;
    Duration late{0};       // the samples' round trips beyond kSampleLag each, added up
    Duration uncovered{0};  // time past a sample's due instant plus kSampleGap with no sample
    // The cause with the most time (kCovered when none has any).
    Unseen Most() const;
    // The time the samples say the badge went unseen: the failed share of the timed samples
    // times the interval, plus the time late and uncovered (at most the interval).
    Duration Sampled() const;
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
  // The badge's newest frame, as it draws it at its place; the one given before stays a frame
  // the screen may show.
  void Frame(const platform::topmost::Image& image);
  // The badge is painting itself (true) or done (false): damage meanwhile is its own.
  void OwnPaint(bool painting);

 private:
  struct State;
  explicit CoverWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kiv::native::badgewindow
