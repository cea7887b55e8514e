#include "native/streamagent/capturestep.h"

namespace kiv::native::streamagent {

namespace {
uint64_t Millis(const Clock& clock) { return static_cast<uint64_t>(clock.Monotonic().Nanos() / 1'000'000); }
}  // namespace

bool CaptureStep::Lost() {
  session_.Close();
  publisher_.Clear();
  session_.ScheduleNextOpening();
  frame_since_open_ = false;
  if (!hooks_.release_all()) release_pending_ = true;
  if (session_.replaced()) table_.Reset();
  return !table_.stopped();
}

bool CaptureStep::Publish(std::span<const uint8_t> in_section) {
  // Whatever ends the step unpublished withdraws what the capture wrote into the section.
  auto withdraw = [this] {
    if (publisher_.begun()) publisher_.Clear();
  };
  if (!session_.proven() || session_.frame_tick_ms() == 0) {
    withdraw();
    return true;
  }
  if (!table_.Publishable()) {
    withdraw();
    return !table_.stopped();
  }
  const Geometry& g = session_.announced();
  const auto& pointer = session_.pointer();
  const std::span<const uint8_t> pixels = in_section.empty() ? session_.Pixels(buffer_) : in_section;
  if (pixels.size() < size_t{g.width} * g.height * 4) {  // as the publisher refuses a short frame
    withdraw();
    return false;
  }
  FrameInput frame{g.width, g.height, pixels.first(size_t{g.width} * g.height * 4), session_.frame_tick_ms(),
                   Millis(clock_), pointer.x, pointer.y, pointer.visible, {}, std::nullopt, !in_section.empty()};
  // The shape is drawn only for a pointer the frame shows.
  if (pointer.visible && pointer.x >= 0 && pointer.y >= 0 && static_cast<uint32_t>(pointer.x) < g.width &&
      static_cast<uint32_t>(pointer.y) < g.height) {
    frame.shape = session_.RenderPointer();
  }
  // What changed in the buffer since the last publication; all of it after a withdrawal
  // (the publisher then copies everything anyway).
  auto dirty = session_.TakeDirty();
  frame.changed = Box{static_cast<uint32_t>(dirty.x), static_cast<uint32_t>(dirty.y), static_cast<uint32_t>(dirty.width),
                      static_cast<uint32_t>(dirty.height)};
  PublishResult result;
  {
    Timed timed(stats_ ? &stats_->publish : nullptr, clock_);
    result = publisher_.Publish(frame, [this] {
      if (!session_.proven()) return Recheck::kUnproven;
      if (!hooks_.desktop_current() || !table_.Publishable()) return Recheck::kGone;
      return Recheck::kStill;
    });
  }
  if (result == PublishResult::kPublished) {
    if (published_++ == 0 && trace_ != nullptr) {
      TraceLine line;
      line.stage = "capture-first-frame";
      line.reason = "published";
      trace_->Trace(line);
    }
    if (stats_ != nullptr) {
      ++stats_->published;
      stats_->AfterPublication();
    }
  }
  return result != PublishResult::kFailed;
}

bool CaptureStep::Run() {
  new_frame_ = false;
  if (!hooks_.desktop_current()) return false;
  if (release_pending_ && !session_.replaced() && hooks_.release_all()) release_pending_ = false;
  session_.TakeCursorNotices();
  if (table_.on_hold() || !session_.OpeningDue()) return true;
  if (!session_.open()) {
    CaptureStatus opened = session_.Open();
    if (opened != CaptureStatus::kFrame) {
      if (session_.replaced()) table_.Reset();
      session_.ScheduleNextOpening();
      return !table_.stopped();
    }
    frame_since_open_ = false;
  }
  // While the section holds the last frame published and another is due, the fast source
  // writes what changed straight into it, under the publication opened for it: nothing is
  // copied again. (The plain source reads whole frames at most every 100 ms, into the buffer.)
  std::span<uint8_t> in_section;
  const Geometry& g = session_.announced();
  if (session_.fast() && session_.proven() && session_.frame_tick_ms() != 0 && g.known() && table_.Publishable()) {
    in_section = publisher_.Begin(g.width, g.height);
  }
  CaptureStatus status;
  {
    if (stats_ != nullptr) {
      stats_->Started();
      ++stats_->calls;
    }
    Timed timed(stats_ ? &stats_->capture : nullptr, clock_);
    status = in_section.empty() ? session_.CaptureFrame(buffer_) : session_.CaptureFrameInto(in_section);
  }
  new_frame_ = status == CaptureStatus::kFrame;
  if (stats_ != nullptr && new_frame_) ++stats_->acquired;
  if (!hooks_.desktop_current()) {
    if (publisher_.begun()) publisher_.Clear();
    session_.Close();
    return false;
  }
  if (status != CaptureStatus::kFrame && status != CaptureStatus::kUnchanged) return Lost();
  if (!session_.proven() && frame_since_open_) {
    if (publisher_.begun()) publisher_.Clear();
    session_.Close();
    session_.ScheduleNextOpening();
    return !table_.stopped();
  }
  if (status == CaptureStatus::kFrame) frame_since_open_ = true;
  return Publish(in_section);
}

}  // namespace kiv::native::streamagent
