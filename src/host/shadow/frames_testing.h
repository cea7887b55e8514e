// A pixel section and a writer that publishes frames into it as the stream agent does: the
// sequence word goes odd, the "KIVPX002" header and the pixels are written, the word goes even;
// clearing stores 1, zeroes the rest and stores 0.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "host/streamtypes/framelayout.h"
#include "platform/framesection/framesection.h"

namespace kiv::host::shadow::testing {

// B, G, R and A of the pixel at (x, y) of frame `salt`: every channel depends on both
// coordinates, so a shifted, flipped or channel-swapped copy does not match.
inline uint32_t PatternPixel(uint32_t x, uint32_t y, uint32_t salt) {
  const uint32_t b = (x * 3 + y + salt) & 0xff, g = (y * 5 + x / 2 + salt * 7) & 0xff, r = (x ^ y ^ (salt * 29)) & 0xff;
  return b | (g << 8) | (r << 16) | 0xff000000U;
}

inline std::vector<uint8_t> Pattern(uint32_t width, uint32_t height, uint32_t salt) {
  std::vector<uint8_t> out(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t v = PatternPixel(x, y, salt);
      std::memcpy(out.data() + (size_t{y} * width + x) * 4, &v, 4);
    }
  }
  return out;
}

class SectionWriter {
 public:
  SectionWriter() {
    auto section = platform::FrameSection::Create(streamtypes::kFrameSectionSize);
    if (!section) return;
    auto mapping = section->MapWritable();
    if (!mapping || !section->SealForReaders()) return;
    auto reader = section->ReadOnlyDescriptor();
    if (!reader) return;
    section_.emplace_back(std::move(*section));
    mapping_ = std::move(*mapping);
    reader_ = std::move(*reader);
  }
  bool valid() const { return mapping_.valid() && reader_.valid(); }
  // The read-only descriptor a reader maps.
  int reader() const { return reader_.get(); }
  std::span<std::byte> bytes() const { return mapping_.bytes(); }

  // Publishes a frame under the even `sequence`; between() runs while the word is odd. The rows
  // are written bottom row first when asked (the agent writes whichever rows changed, in any
  // order).
  void Publish(uint32_t sequence, uint32_t width, uint32_t height, std::span<const uint8_t> pixels,
               const std::function<void()>& between = {}, bool bottom_up = false) {
    platform::SeqlockBegin(bytes(), sequence - 1);
    streamtypes::FrameHeader h;
    h.counter = sequence - 1;
    h.width = width;
    h.height = height;
    h.stride = width * 4;
    h.desktop = 1;
    h.console = 1;
    h.desktopEpoch = 1;
    h.revision = 1;
    h.captureStart = 1;
    h.agent.fill(1);
    h.boot.fill(2);
    h.pixelBytes = height * width * 4;
    h.pixelFormat = 1;
    h.cursorFormat = 1;
    h.publicationTick = 1;
    std::byte header[streamtypes::kFrameHeaderSize];
    streamtypes::EncodeFrameHeader(h, std::span<std::byte, streamtypes::kFrameHeaderSize>(header));
    Write(4, header + 4, sizeof(header) - 4);
    const size_t stride = size_t{width} * 4;
    for (uint32_t i = 0; i < height; ++i) {
      const size_t row = (bottom_up ? height - 1 - i : i) * stride;
      Write(streamtypes::kFramePixelsOffset + row, reinterpret_cast<const std::byte*>(pixels.data()) + row, stride);
    }
    if (between) between();
    platform::SeqlockEnd(bytes(), sequence);
  }
  // Writes raw bytes at `at` while the word stays as it is (a header made wrong on purpose).
  void Poke(size_t at, const void* data, size_t n) { Write(at, static_cast<const std::byte*>(data), n); }
  void Clear() {
    platform::SeqlockBegin(bytes(), 1);
    std::vector<std::byte> zero(streamtypes::kFrameSectionSize - 4);
    Write(4, zero.data(), zero.size());
    platform::SeqlockEnd(bytes(), 0);
  }

 private:
  // Writes while readers may copy; ThreadSanitizer builds write word by word as relaxed atomics,
  // as the agent does.
  void Write(size_t at, const std::byte* from, size_t n) {
    std::byte* to = bytes().data() + at;
#if defined(__SANITIZE_THREAD__)
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      uint32_t w;
      std::memcpy(&w, from + i, 4);
      __atomic_store_n(reinterpret_cast<uint32_t*>(to + i), w, __ATOMIC_RELAXED);
    }
    for (; i < n; ++i) __atomic_store_n(reinterpret_cast<uint8_t*>(to + i), static_cast<uint8_t>(from[i]), __ATOMIC_RELAXED);
#else
    std::memcpy(to, from, n);
#endif
  }
  std::vector<platform::FrameSection> section_;
  platform::SectionMapping mapping_;
  durable::UniqueFd reader_;
};

}  // namespace kiv::host::shadow::testing
