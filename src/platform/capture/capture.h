// Screen capture of one monitor of an X display, in two sources:
//   - ShmCapture, the fast path: the root window's pixels through a MIT-SHM image, and the
//     DAMAGE extension's notices of each rectangle drawn to tell what changed since the last
//     capture;
//   - ImageCapture, the plain path: XGetImage of the monitor, at most one copy per 100 ms.
// The monitor is a RandR output with its CRTC; the pointer comes from XFIXES.
//
// Frames are written as B, G, R, A bytes, rows without padding (stride = width × 4), at most
// 4,096 × 2,160 pixels. Each call reports one of the capture statuses below; the caller decides
// what a status means for its source (DuplicationGate: the fast path is given up for good after
// its second failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"

struct _XDisplay;
struct _XImage;

namespace kiv::platform::capture {

inline constexpr int kMaxWidth = 4096;
inline constexpr int kMaxHeight = 2160;
inline constexpr size_t kMaxFrameBytes = size_t{kMaxWidth} * kMaxHeight * 4;

enum class CaptureStatus : uint32_t {
  kFrame = 0,          // a frame was captured
  kUnchanged = 1,      // nothing new, or throttled
  kAccessLost = 2,     // the monitor's mode, size or position changed
  kUnsupported = 3,    // the server lacks an extension the source needs
  kAccessDenied = 4,   // the server refused the shared memory
  kDisconnected = 5,   // no monitor there any more
  kUnavailable = 6,    // anything else
};
std::string_view StatusName(CaptureStatus status);

struct MonitorRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const MonitorRect&) const = default;
  bool Empty() const { return width <= 0 || height <= 0; }
  bool WithinLimits() const { return !Empty() && width <= kMaxWidth && height <= kMaxHeight; }
};

// One monitor: its RandR output and CRTC and the output's name; two identities name the same
// monitor when all but the rectangle are equal.
struct MonitorIdentity {
  bool valid = false;
  uint64_t output = 0;
  uint64_t crtc = 0;
  std::string name;  // at most 32 bytes
  MonitorRect rect;
  bool SameMonitor(const MonitorIdentity& o) const {
    return valid == o.valid && output == o.output && crtc == o.crtc && name == o.name;
  }
  bool operator==(const MonitorIdentity&) const = default;
};

// The monitor showing the point (x, y): the first connected output whose CRTC holds it.
Result<MonitorIdentity> MonitorAt(_XDisplay* display, int x, int y);
// The recorded monitor as it is now (same output, its CRTC's current rectangle); fails when
// the output is gone, disconnected or has no CRTC.
Result<MonitorIdentity> ReadMonitor(_XDisplay* display, const MonitorIdentity& recorded);

struct PointerState {
  int x = 0, y = 0;  // relative to the monitor's top-left
  bool visible = false;
};

// The pointer's image: ARGB, rows top to bottom.
struct CursorImage {
  int x = 0, y = 0;  // position on the root window
  int width = 0, height = 0;
  int xhot = 0, yhot = 0;
  std::vector<uint32_t> argb;
};
Result<CursorImage> ReadCursor(_XDisplay* display);

// Tells when the displayed cursor changed (XFIXES cursor notifications on the root window), so
// that its image is read again only then. Changed drains the notifications that came: call it
// at least once per capture, so they never pile up in the connection's queue.
class CursorWatch {
 public:
  CursorWatch() = default;
  ~CursorWatch() { Close(); }
  CursorWatch(const CursorWatch&) = delete;
  CursorWatch& operator=(const CursorWatch&) = delete;

  // False when the server has no XFIXES.
  bool Open(_XDisplay* display);
  // True when a notification came since the last call, and on the first call after Open.
  bool Changed();
  void Close();
  bool open() const { return display_ != nullptr; }

 private:
  _XDisplay* display_ = nullptr;
  int event_base_ = 0;
  bool first_ = true;
};

// What both sources give per call.
struct CaptureResult {
  CaptureStatus status = CaptureStatus::kUnavailable;
  int os_error = 0;  // the X error code where one caused the status
  PointerState pointer;
  MonitorIdentity monitor;  // on kFrame: the monitor as read for this frame
  // On kFrame: the box of out that was written (monitor coordinates); the rest of out still
  // holds the previous frame, which equals the screen there.
  MonitorRect written;
};

// Memory of the caller's that the X server draws captured boxes into itself, so that nothing
// copies them again: a memory file handed to the server (MIT-SHM's AttachFd) while it can still
// be mapped writable, of which only the bytes [offset, offset + width × height × 4) become a
// depth-32 pixmap. The server's segment is detached again under a server grab, before any other
// client's request runs: a segment's id is a name every client of the display can use in its own
// requests, a pixmap keeps the server's mapping for itself, and a pixmap's requests reach nothing
// outside its own width × height pixels. So no client can have the server write the file's other
// bytes. Any client can still draw into the pixmap, as it can into a segment a capture reads from
// before that is copied, or onto the screen itself: pixels, never the bytes around them.
class ServerTarget {
 public:
  ServerTarget() = default;
  ~ServerTarget() { Close(); }
  ServerTarget(const ServerTarget&) = delete;
  ServerTarget& operator=(const ServerTarget&) = delete;

  // fd: the memory file (read-write, not yet sealed against writable mappings); pixels: this
  // process's mapping of its bytes from offset on (at least width × height × 4). Fails, leaving
  // nothing attached, where the server cannot do it (no MIT-SHM 1.2 with shared pixmaps, no
  // RENDER with a 32-bit ARGB format, a connection that cannot pass descriptors).
  Status Attach(_XDisplay* display, int fd, uint32_t offset, int width, int height, std::span<std::byte> pixels);
  void Close();
  bool open() const { return picture_ != 0; }
  // Asks the server to draw the screen's box at (x, y) of the root window into the target at
  // box's place, opaque; no reply comes. Gives the request's sequence number (its error, if any,
  // comes before any later request's reply).
  uint32_t Draw(int x, int y, const MonitorRect& box) const;
  std::span<std::byte> pixels() const { return pixels_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // For tests: the detached segment's id, and the pixmap's.
  uint32_t segment_for_test() const { return segment_; }
  uint32_t pixmap_for_test() const { return pixmap_; }
  uint32_t picture_for_test() const { return picture_; }
  uint32_t root_picture_for_test() const { return root_picture_; }

 private:
  friend class ShmCapture;
  _XDisplay* display_ = nullptr;
  std::span<std::byte> pixels_;
  int width_ = 0, height_ = 0;
  uint32_t segment_ = 0, pixmap_ = 0, picture_ = 0;
  // The root window as a picture that includes its children (the screen as shown).
  uint32_t root_picture_ = 0;
};

class ShmCapture {
 public:
  ShmCapture();
  ~ShmCapture();
  ShmCapture(const ShmCapture&) = delete;
  ShmCapture& operator=(const ShmCapture&) = delete;

  // kFrame when open (the first Capture then takes the whole monitor).
  CaptureResult Open(_XDisplay* display, const MonitorIdentity& monitor);
  // Writes the monitor's pixels into out (at least width × height × 4 bytes) when anything on
  // it changed since the last capture, else kUnchanged. Given the same buffer as the last frame,
  // only the damaged boxes are copied into it (the rest already holds those pixels). Given frame(),
  // a whole frame is the server's own write into the segment, copied nowhere.
  CaptureResult Capture(std::span<std::byte> out);
  // Captures into target's pixels are the server's own drawing there (opaque), copied nowhere;
  // null: none. The target outlives the source's openings; it is used while its size is the
  // monitor's. A drawing the server refuses (another client freed a picture of the target)
  // closes the target: that capture fails, and later ones copy into the pixels.
  void SetTarget(ServerTarget* target) { target_ = target; }
  // Takes the damage notices that came into the boxes the next frame reads. Each capture does;
  // call it while nothing is captured too, so that they never pile up in the connection's queue.
  void TakeDamage();
  void Close();
  bool open() const { return image_ != nullptr; }
  // While open: the segment's frame area, width × height × 4 bytes, for Capture to capture in
  // place. Its pixels are B, G, R and a fourth byte the visual leaves undefined (a box copied
  // into it has it opaque). Empty when closed.
  std::span<std::byte> frame() const;
  const MonitorIdentity& monitor() const { return monitor_; }
  // The pixels asked of the server so far, over every opening (for benches).
  uint64_t pixels_read() const { return pixels_read_; }

 private:
  // Asks the server for the boxes of the segment's boxes list (their bounding box returned),
  // into the segment; TakeBoxes waits for them and copies them into out, false when one failed
  // (code: the X error's).
  MonitorRect AskForBoxes(std::span<std::byte> out, bool whole);
  bool TakeBoxes(std::span<std::byte> out, int* code);
  // out is the target's pixels, at the monitor's size.
  bool Drawn(std::span<const std::byte> out) const;
  _XDisplay* display_ = nullptr;
  ServerTarget* target_ = nullptr;
  uint64_t pixels_read_ = 0;
  MonitorIdentity monitor_;
  _XImage* image_ = nullptr;
  // The segment's description, which the image keeps pointing at while it lives.
  struct Segment;
  std::unique_ptr<Segment> segment_;
  bool attached_ = false;
  unsigned long damage_ = 0;
  int damage_event_ = 0;
  // What was drawn on the monitor since the last frame (monitor coordinates), disjoint enough
  // boxes.
  std::vector<MonitorRect> damaged_;
  bool have_frame_ = false;
  const std::byte* last_out_ = nullptr;  // the buffer holding the last frame
  int randr_event_ = 0;
  bool have_monitor_ = false;
  MonitorIdentity current_;  // the monitor as last read
};

class ImageCapture {
 public:
  explicit ImageCapture(const Clock& clock) : clock_(clock) {}
  ImageCapture(const ImageCapture&) = delete;
  ImageCapture& operator=(const ImageCapture&) = delete;

  CaptureResult Open(_XDisplay* display, const MonitorIdentity& monitor);
  // Copies the monitor into out, at most once per 100 ms (kUnchanged before that).
  CaptureResult Capture(std::span<std::byte> out);
  void Close();
  bool open() const { return display_ != nullptr; }
  const MonitorIdentity& monitor() const { return monitor_; }

 private:
  const Clock& clock_;
  _XDisplay* display_ = nullptr;
  MonitorIdentity monitor_;
  bool copied_ = false;
  MonoTime last_copy_;
};

// The fast path's failures: each status 2-6 counts, a frame resets the count, and the second
// counted failure turns the fast path off for the rest of the process.
class DuplicationGate {
 public:
  bool allowed() const { return !disabled_; }
  int failures() const { return failures_; }
  void Record(CaptureStatus status);

 private:
  int failures_ = 0;
  bool disabled_ = false;
};

}  // namespace kiv::platform::capture
