#include "native/streamagent/capture.h"

#include <algorithm>

#include "native/streamagent/frame.h"

namespace kiv::native::streamagent {

namespace capture = platform::capture;

CaptureSession::CaptureSession(_XDisplay* display, const Clock& clock, bool image_only)
    : display_(display), clock_(clock), image_only_(image_only), image_(clock), due_(clock.Monotonic()) {}

namespace {
constexpr std::string_view kFastOpen = "capture-dxgi-open", kFastRead = "capture-dxgi-read";
constexpr std::string_view kPlainOpen = "capture-gdi-open", kPlainRead = "capture-gdi-read";
}  // namespace

void CaptureSession::Traced(std::string_view stage, CaptureStatus status, int os_error) {
  if (trace_ == nullptr) return;
  TraceLine line;
  line.stage = stage;
  line.reason = capture::StatusName(status);
  line.os_error = static_cast<uint32_t>(os_error);
  trace_->Trace(line);
}

CaptureStatus CaptureSession::Open() {
  Close();
  const std::string_view stage = !image_only_ && gate_.allowed() ? kFastOpen : kPlainOpen;
  auto monitor = recorded_.valid ? capture::ReadMonitor(display_, recorded_) : capture::MonitorAt(display_, 0, 0);
  if (!monitor) {
    Traced(stage, CaptureStatus::kDisconnected, 0);
    return CaptureStatus::kDisconnected;
  }
  if (recorded_.valid && !monitor->SameMonitor(recorded_)) {
    replaced_ = true;
    Traced(stage, CaptureStatus::kUnavailable, 0);
    return CaptureStatus::kUnavailable;
  }
  if (!image_only_ && gate_.allowed()) {
    auto opened = fast_.Open(display_, *monitor);
    Traced(kFastOpen, opened.status, opened.os_error);
    if (opened.status == CaptureStatus::kFrame) {
      opened_ = *monitor;
      // The segment the server writes into is the machine's memory.
      if (stats_ != nullptr) stats_->system_memory = 1;
      return CaptureStatus::kFrame;
    }
    gate_.Record(opened.status);
    if (gate_.allowed()) return opened.status;
  }
  auto opened = image_.Open(display_, *monitor);
  Traced(kPlainOpen, opened.status, opened.os_error);
  if (opened.status == CaptureStatus::kFrame) opened_ = *monitor;
  return opened.status;
}

CaptureStatus CaptureSession::CaptureFrame(std::span<uint8_t> buffer) { return Capture(buffer, true); }

CaptureStatus CaptureSession::CaptureFrameInto(std::span<uint8_t> target) { return Capture(target, false); }

CaptureStatus CaptureSession::Capture(std::span<uint8_t> buffer, bool in_place) {
  std::span<std::byte> out(reinterpret_cast<std::byte*>(buffer.data()), buffer.size());
  const bool fast = fast_.open();
  CaptureStats* stats = fast ? stats_ : nullptr;
  capture::CaptureResult result;
  bool direct = false;
  if (fast) {
    Timed acquire(stats ? &stats->acquire : nullptr, clock_);
    result = CaptureFast(out, in_place, &direct);
  } else if (image_.open()) {
    result = image_.Capture(out);
  } else {
    return CaptureStatus::kUnavailable;
  }
  Traced(fast ? kFastRead : kPlainRead, result.status, result.os_error);
  {
    Timed metadata(stats ? &stats->metadata : nullptr, clock_);
    TakeCursorNotices();
  }
  CaptureStatus status;
  {
    Timed query(stats ? &stats->query : nullptr, clock_);
    status = Checked(result);
  }
  if (stats != nullptr) {
    ++stats->calls;
    if (status == CaptureStatus::kFrame) {
      stats->bytes += uint64_t(std::max(result.written.width, 0)) * uint64_t(std::max(result.written.height, 0)) * 4;
      if (direct) ++stats->direct;
    }
    stats->AfterCall();
  }
  return status;
}

capture::CaptureResult CaptureSession::CaptureFast(std::span<std::byte> out, bool in_place, bool* direct) {
  // In place where the segment allows it: a whole frame is then copied once, at publication.
  std::span<std::byte> segment = in_place ? fast_.frame() : std::span<std::byte>();
  std::span<std::byte> target = segment.empty() ? out : segment;
  capture::CaptureResult result = fast_.Capture(target);
  if (result.status == CaptureStatus::kUnchanged && last_target_ != nullptr && target.data() != last_target_) {
    // Nothing changed, but the frame lies where the last one was taken, not in this target
    // (which got what changed only until then): the source is opened again, and its first
    // frame is a whole one.
    auto reopened = fast_.Open(display_, opened_);
    if (reopened.status == CaptureStatus::kFrame) {
      // A segment of its own now: the target in place is its frame.
      segment = in_place ? fast_.frame() : std::span<std::byte>();
      target = segment.empty() ? out : segment;
      result = fast_.Capture(target);
    } else {
      result = reopened;
    }
  }
  if (result.status == CaptureStatus::kFrame || result.status == CaptureStatus::kUnchanged) {
    last_target_ = target.data();
  }
  gate_.Record(result.status);
  // Written where it is published: in the segment itself, or by the server into the section.
  *direct = !segment.empty() || (target_.open() && target.data() == target_.pixels().data());
  return result;
}

CaptureStatus CaptureSession::Checked(const capture::CaptureResult& result) {
  // The fast source reads the pointer on every call: a pointer that moved over an unchanged
  // screen is published where it is now.
  if (result.status == CaptureStatus::kUnchanged && fast_.open() && proven_) pointer_ = result.pointer;
  if (result.status != CaptureStatus::kFrame) return result.status;
  // The source read the monitor again for this frame.
  const MonitorIdentity* now = &result.monitor;
  if (!now->valid) return CaptureStatus::kDisconnected;
  if (recorded_.valid && !now->SameMonitor(recorded_)) {
    replaced_ = true;
    return CaptureStatus::kUnavailable;
  }
  const auto& r = opened_.rect;
  if (!r.WithinLimits() || now->rect != r) return CaptureStatus::kUnavailable;
  if (announced_.known()) {
    if (static_cast<uint32_t>(r.width) != announced_.width || static_cast<uint32_t>(r.height) != announced_.height ||
        (recorded_.valid && (r.x != recorded_.rect.x || r.y != recorded_.rect.y))) {
      proven_ = false;
      return CaptureStatus::kUnavailable;
    }
  } else {
    recorded_ = opened_;
    announced_ = Geometry{static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
  }
  pointer_ = result.pointer;
  if (!result.written.Empty()) {
    if (dirty_.Empty()) {
      dirty_ = result.written;
    } else {
      int x0 = std::min(dirty_.x, result.written.x), y0 = std::min(dirty_.y, result.written.y);
      int x1 = std::max(dirty_.x + dirty_.width, result.written.x + result.written.width);
      int y1 = std::max(dirty_.y + dirty_.height, result.written.y + result.written.height);
      dirty_ = capture::MonitorRect{x0, y0, x1 - x0, y1 - y0};
    }
  }
  proven_ = true;
  last_new_frame_ = clock_.Monotonic();
  frame_tick_ms_ = static_cast<uint64_t>(last_new_frame_->Nanos() / 1'000'000);
  ResetSchedule();
  return CaptureStatus::kFrame;
}

bool CaptureSession::DrawIntoSection(int fd, uint32_t offset, std::span<uint8_t> pixels) {
  if (target_.open()) return true;
  if (!fast_.open() || !announced_.known()) return false;
  auto attached = target_.Attach(display_, fd, offset, static_cast<int>(announced_.width),
                                 static_cast<int>(announced_.height),
                                 {reinterpret_cast<std::byte*>(pixels.data()), pixels.size()});
  if (!attached) return false;
  fast_.SetTarget(&target_);
  return true;
}

std::span<const uint8_t> CaptureSession::Pixels(std::span<const uint8_t> buffer) const {
  std::span<std::byte> in_place = fast_.frame();
  if (in_place.empty()) return buffer;
  return {reinterpret_cast<const uint8_t*>(in_place.data()), in_place.size()};
}

capture::MonitorRect CaptureSession::TakeDirty() {
  capture::MonitorRect d = dirty_;
  dirty_ = {};
  return d;
}

std::span<const uint8_t> CaptureSession::RenderPointer() {
  if (!open()) {
    pointer_shape_.clear();
    shape_read_ = false;
    return {};
  }
  if (!cursor_.open()) (void)cursor_.Open(display_);
  // Without the watch the image is read every time.
  if (cursor_.Changed() || !cursor_.open()) shape_read_ = false;
  if (shape_read_) return pointer_shape_;
  pointer_shape_.clear();
  shape_read_ = true;
  auto cursor = capture::ReadCursor(display_);
  if (!cursor || cursor->width < 0 || cursor->height < 0 || cursor->xhot < 0 || cursor->yhot < 0) return {};
  auto shape = RenderPointerShape(static_cast<uint32_t>(cursor->width), static_cast<uint32_t>(cursor->height),
                                  static_cast<uint32_t>(cursor->xhot), static_cast<uint32_t>(cursor->yhot), cursor->argb);
  if (!shape) return {};
  pointer_shape_ = std::move(*shape);
  return pointer_shape_;
}

void CaptureSession::TakeCursorNotices() {
  if (cursor_.open() && cursor_.Changed()) shape_read_ = false;
  fast_.TakeDamage();
}

void CaptureSession::Close() {
  fast_.Close();
  last_target_ = nullptr;
  image_.Close();
  proven_ = false;
  frame_tick_ms_ = 0;
  cursor_.Close();
  pointer_shape_.clear();
  shape_read_ = false;
}

void CaptureSession::ScheduleNextOpening() {
  static constexpr int kFirst[] = {10, 50, 100};
  int ms = attempts_ < 3 ? kFirst[attempts_] : 250;
  ++attempts_;
  due_ = clock_.Monotonic() + std::chrono::milliseconds(ms);
}

bool CaptureSession::OpeningDue() const { return clock_.Monotonic() >= due_; }

}  // namespace kiv::native::streamagent
