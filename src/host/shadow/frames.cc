#include "host/shadow/frames.h"

#include <atomic>
#include <cstring>

namespace kiv::host::shadow {

namespace {

constexpr size_t kMagicOffset = 88;
constexpr char kMagic[8] = {'K', 'I', 'V', 'P', 'X', '0', '0', '2'};
constexpr uint32_t kPixelFormatBGRA = 1;

const uint32_t* Word0(const std::byte* section) { return reinterpret_cast<const uint32_t*>(section); }

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Copies bytes the agent may be writing at the same time; the sequence word tells afterwards
// whether the copy counts. ThreadSanitizer would take the plain copy for a race with the
// writer's (whose result the word then discards), so its builds read word by word as relaxed
// atomics, which is what the plain copy does on the machine.
void CopyShared(uint8_t* to, const std::byte* from, size_t n) {
#if defined(__SANITIZE_THREAD__)
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t w = __atomic_load_n(reinterpret_cast<const uint32_t*>(from + i), __ATOMIC_RELAXED);
    std::memcpy(to + i, &w, 4);
  }
  for (; i < n; ++i) to[i] = __atomic_load_n(reinterpret_cast<const uint8_t*>(from + i), __ATOMIC_RELAXED);
#else
  std::memcpy(to, from, n);
#endif
}

// The second read of the word, ordered after every read of the copy.
uint32_t WordAfterCopy(const std::byte* section) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model fences.
  return __atomic_load_n(Word0(section), __ATOMIC_SEQ_CST);
#else
  std::atomic_thread_fence(std::memory_order_acquire);
  return __atomic_load_n(Word0(section), __ATOMIC_RELAXED);
#endif
}

}  // namespace

uint32_t FrameSequence(const std::byte* section) { return __atomic_load_n(Word0(section), __ATOMIC_ACQUIRE); }

FrameRead ReadFrame(const std::byte* section, Frame& out, const std::function<void()>& after_copy) {
  const uint32_t before = FrameSequence(section);
  if (before == 0) return FrameRead::kEmpty;
  if ((before & 1U) != 0) return FrameRead::kWriting;
  uint8_t header[kSectionHeaderSize];
  CopyShared(header, section, sizeof(header));
  const uint32_t width = U32(header + 4), height = U32(header + 8), stride = U32(header + 12);
  const bool sized = width >= 1 && width <= kMaxFrameWidth && height >= 1 && height <= kMaxFrameHeight &&
                     stride == width * 4 && U32(header + 112) == stride * height;
  const bool valid = sized && std::memcmp(header + kMagicOffset, kMagic, sizeof(kMagic)) == 0 &&
                     U32(header + 116) == kPixelFormatBGRA;
  if (valid) {
    out.pixels.resize(size_t{stride} * height);
    CopyShared(out.pixels.data(), section + kSectionHeaderSize, out.pixels.size());
  }
  if (after_copy) after_copy();
  if (WordAfterCopy(section) != before) return FrameRead::kWriting;
  if (!valid) return FrameRead::kMalformed;
  out.sequence = before;
  out.width = width;
  out.height = height;
  return FrameRead::kCopied;
}

}  // namespace kiv::host::shadow
