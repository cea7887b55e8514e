#include "native/streamagent/publish.h"

#include <cstring>

#include "platform/framesection/framesection.h"

namespace kiv::native::streamagent {

namespace {

std::span<std::byte> Bytes(std::span<uint8_t> s) { return {reinterpret_cast<std::byte*>(s.data()), s.size()}; }

// Writes the section's content while readers may be copying it. ThreadSanitizer sees a plain
// copy racing with the readers' (whose result the sequence word then discards), so its builds
// write word by word as relaxed atomics, which is what the plain copy does on the machine.
void WriteShared(uint8_t* to, const uint8_t* from, size_t n) {
#if defined(__SANITIZE_THREAD__)
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, from + i, 4);
    __atomic_store_n(reinterpret_cast<uint32_t*>(to + i), w, __ATOMIC_RELAXED);
  }
  for (; i < n; ++i) __atomic_store_n(to + i, from[i], __ATOMIC_RELAXED);
#else
  std::memcpy(to, from, n);
#endif
}

// Writes n bytes of pixels (n a multiple of 4) with each pixel's fourth byte made opaque: a frame
// captured in place carries what the server left there. The same one pass as a copy.
void WriteOpaque(uint8_t* __restrict to, const uint8_t* __restrict from, size_t n) {
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, from + i, 4);
    w |= 0xff000000u;  // little-endian: the fourth byte
#if defined(__SANITIZE_THREAD__)
    __atomic_store_n(reinterpret_cast<uint32_t*>(to + i), w, __ATOMIC_RELAXED);
#else
    std::memcpy(to + i, &w, 4);
#endif
  }
}

}  // namespace

std::span<uint8_t> FramePublisher::Begin(uint32_t width, uint32_t height) {
  if (begun_ || !holds_ || held_width_ != width || held_height_ != height || section_.size() < kSectionSize) return {};
  auto next = counter_.Advance();
  if (next.wrapped) {
    // Counting starts again at 2 over a blank section: this frame is copied whole, under the
    // number taken here.
    carried_ = next;
    Clear();
    return {};
  }
  platform::SeqlockBegin(Bytes(section_), next.sequence - 1);
  begun_ = true;
  begun_sequence_ = next.sequence;
  return section_.subspan(kPixelsOffset, size_t{width} * height * 4);
}

PublishResult FramePublisher::Publish(const FrameInput& f, const std::function<Recheck()>& recheck) {
  const bool in_section = begun_ && f.in_section && f.pixels.data() == section_.data() + kPixelsOffset &&
                          held_width_ == f.width && held_height_ == f.height;
  if (f.width == 0 || f.height == 0 || f.width > kMaxFrameWidth || f.height > kMaxFrameHeight ||
      f.pixels.size() != size_t{f.width} * f.height * 4 || f.shape.size() > kShapeAreaSize ||
      section_.size() < kSectionSize || f.in_section != in_section || (begun_ && !in_section)) {
    // What Begin opened holds what the capture wrote: no frame stays published.
    if (begun_) Clear();
    return PublishResult::kFailed;
  }
  uint32_t sequence = begun_sequence_;
  if (!in_section) {
    auto next = carried_ ? *carried_ : counter_.Advance();
    carried_.reset();
    if (next.wrapped) Clear();
    platform::SeqlockBegin(Bytes(section_), next.sequence - 1);
    sequence = next.sequence;
  }
  begun_ = false;

  FrameHeader h;
  h.width = f.width;
  h.height = f.height;
  h.stride = f.width * 4;
  h.desktop = bootstrap_.desktop;
  h.console = bootstrap_.console;
  h.desktop_epoch = bootstrap_.desktop_epoch;
  h.revision = bootstrap_.revision;
  h.frame_tick = f.frame_tick;
  h.agent = bootstrap_.agent;
  h.boot = bootstrap_.boot;
  h.pixel_bytes = f.height * h.stride;
  h.publish_tick = f.publish_tick;
  bool inside = f.pointer_visible && f.pointer_x >= 0 && f.pointer_y >= 0 && static_cast<uint32_t>(f.pointer_x) < f.width &&
                static_cast<uint32_t>(f.pointer_y) < f.height;
  // A position without a shape is no pointer to a reader, which takes a header with pointer
  // fields but no pointer present for a broken one: the fields go together or not at all.
  if (inside && !f.shape.empty()) {
    h.pointer_x = f.pointer_x;
    h.pointer_y = f.pointer_y;
    h.pointer_present = 1;
    h.shape_bytes = static_cast<uint32_t>(f.shape.size());
    WriteShared(section_.data() + kShapeOffset, f.shape.data(), f.shape.size());
  }
  auto header = EncodeFrameHeader(h);
  // Everything but the sequence word, which stays odd until the end, and the publish tick,
  // written once the recheck has passed.
  WriteShared(section_.data() + 4, header.data() + 4, 124);
  const auto& c = f.changed;
  if (in_section) {
    // The capture wrote the pixels in place.
  } else if (holds_ && held_width_ == f.width && held_height_ == f.height && c && c->x + c->width <= f.width &&
             c->y + c->height <= f.height) {
    size_t stride = size_t{f.width} * 4;
    for (uint32_t y = c->y; y < c->y + c->height; ++y) {
      size_t at = y * stride + size_t{c->x} * 4;
      WriteOpaque(section_.data() + kPixelsOffset + at, f.pixels.data() + at, size_t{c->width} * 4);
    }
  } else {
    WriteOpaque(section_.data() + kPixelsOffset, f.pixels.data(), f.pixels.size());
  }
  holds_ = true;
  held_width_ = f.width;
  held_height_ = f.height;

  switch (recheck()) {
    case Recheck::kStill: break;
    case Recheck::kUnproven: Clear(); return PublishResult::kWithdrawn;
    case Recheck::kGone: Clear(); return PublishResult::kFailed;
  }
  WriteShared(section_.data() + 128, header.data() + 128, 16);
  platform::SeqlockEnd(Bytes(section_), sequence);
  return PublishResult::kPublished;
}

}  // namespace kiv::native::streamagent
