// The agent's capture of the input desktop's monitor: the fast source (shared-memory image
// with damage) unless the desktop is the secure one, the bootstrap asks for image capture
// only, or the fast source has failed twice; else the plain image source. It records the
// monitor of the first good frame and announces that frame's geometry; later frames must keep
// both, and the opening schedule spaces the attempts to open a source again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock/clock.h"
#include "native/streamagent/stats.h"
#include "native/streamagent/trace.h"
#include "platform/capture/capture.h"

struct _XDisplay;

namespace kiv::native::streamagent {

using platform::capture::CaptureStatus;
using platform::capture::MonitorIdentity;

struct Geometry {
  uint32_t width = 0, height = 0;
  bool known() const { return width != 0 && height != 0; }
};

class CaptureSession {
 public:
  CaptureSession(_XDisplay* display, const Clock& clock, bool image_only);

  // Each opening and capture call is traced ("capture-dxgi-open", "capture-dxgi-read" for the
  // fast source, "capture-gdi-open", "capture-gdi-read" for the plain one, with the status's
  // name), and the fast source's calls feed the capture statistics. Either may be null.
  void SetDiagnostics(InputTrace* trace, CaptureStats* stats) {
    trace_ = trace;
    stats_ = stats;
  }

  // Opens a source for the recorded monitor (or the one at (0, 0) before any): kFrame when
  // open. A failed fast source counts; the second failure turns it off and the plain source is
  // tried at once.
  CaptureStatus Open();
  // Captures one frame into buffer (at least the monitor's width × height × 4 bytes), or, with
  // the fast source, in place in its shared segment, where the server writes a whole frame
  // itself: Pixels says where the frame is. On kFrame the frame was checked against the recorded monitor and the announced geometry:
  // another monitor sets replaced() and gives kUnavailable; another size or origin makes capture
  // unproven and gives kUnavailable. Other statuses clear nothing here: the caller closes.
  CaptureStatus CaptureFrame(std::span<uint8_t> buffer);
  // The same into target itself, never in place in the segment: a target that holds the last
  // frame taken into it gets only what changed since (its pixels all opaque). With the fast
  // source a change of target is seen: the new one gets a whole frame even when nothing changed.
  CaptureStatus CaptureFrameInto(std::span<uint8_t> target);
  // Has the X server draw what CaptureFrameInto captures into the section's pixels itself, so
  // that nothing copies them: fd is the section (still open to writable mappings, so before the
  // broker seals it), offset where its pixels start, pixels this process's mapping of them. Made
  // once, at the announced geometry, for the session's life (across openings of the source);
  // false where the fast source is not open or the server cannot, and the boxes are then copied.
  bool DrawIntoSection(int fd, uint32_t offset, std::span<uint8_t> pixels);
  bool draws_into_section() const { return target_.open(); }
  const platform::capture::ServerTarget& target_for_test() const { return target_; }
  // The pixels the fast source asked the server for so far (for benches).
  uint64_t pixels_read() const { return fast_.pixels_read(); }
  // Where the last frame CaptureFrame took into `buffer` is: the fast source's segment, or
  // buffer itself. Its pixels' fourth byte is undefined (publication makes it opaque).
  std::span<const uint8_t> Pixels(std::span<const uint8_t> buffer) const;
  void Close();

  bool open() const { return fast_.open() || image_.open(); }
  bool fast() const { return fast_.open(); }
  bool proven() const { return proven_; }
  bool replaced() const { return replaced_; }
  const Geometry& announced() const { return announced_; }
  const MonitorIdentity& monitor() const { return recorded_; }
  const platform::capture::PointerState& pointer() const { return pointer_; }
  uint64_t frame_tick_ms() const { return frame_tick_ms_; }
  // When the last good frame was captured (none before the first); closing keeps it.
  const std::optional<MonoTime>& last_new_frame() const { return last_new_frame_; }
  // The pointer's shape as the frame header's shape area holds it, read now from the server's
  // cursor image (XFIXES) into the pointer buffer; empty when no source is open or the cursor
  // cannot be read or drawn in the area (larger than 128 pixels, a hotspot outside it).
  std::span<const uint8_t> RenderPointer();
  // Takes the cursor's change notifications and the fast source's damage notices that came
  // (each capture does too): the serving loop calls it on every step, so none pile up while
  // nothing is captured (a hold).
  void TakeCursorNotices();
  // The box of the capture buffer written since the last call (monitor coordinates), and
  // starts a new one.
  platform::capture::MonitorRect TakeDirty();

  // The opening schedule: after a failure the next opening comes 10, 50 and 100 ms later for
  // the first three attempts, then every 250 ms; a captured frame resets it.
  void ScheduleNextOpening();
  bool OpeningDue() const;
  void ResetSchedule() { attempts_ = 0; due_ = clock_.Monotonic(); }

 private:
  CaptureStatus Capture(std::span<uint8_t> buffer, bool in_place);
  platform::capture::CaptureResult CaptureFast(std::span<std::byte> out, bool in_place, bool* direct);
  // The checks of a frame the source gave against the recorded monitor and announced geometry.
  CaptureStatus Checked(const platform::capture::CaptureResult& result);
  void Traced(std::string_view stage, CaptureStatus status, int os_error);
  _XDisplay* display_;
  InputTrace* trace_ = nullptr;
  CaptureStats* stats_ = nullptr;
  const Clock& clock_;
  bool image_only_;
  platform::capture::ServerTarget target_;  // outlives the fast source's use of it
  platform::capture::ShmCapture fast_;
  const std::byte* last_target_ = nullptr;  // where the fast source's last frame went
  platform::capture::ImageCapture image_;
  platform::capture::DuplicationGate gate_;
  // While a source is open: the cursor's image is read again only after it changed.
  platform::capture::CursorWatch cursor_;
  bool shape_read_ = false;  // pointer_shape_ is the displayed cursor's (empty: not drawable)
  MonitorIdentity recorded_;
  MonitorIdentity opened_;
  Geometry announced_;
  bool proven_ = false;
  bool replaced_ = false;
  platform::capture::PointerState pointer_;
  uint64_t frame_tick_ms_ = 0;
  std::optional<MonoTime> last_new_frame_;
  std::vector<uint8_t> pointer_shape_;  // the pointer buffer: the last shape drawn, or empty
  platform::capture::MonitorRect dirty_;
  int attempts_ = 0;
  MonoTime due_;
};

}  // namespace kiv::native::streamagent
