// Frames as the server takes them from the pixel section the stream agent publishes into
// ("KIVPX002", read-only here). The section's first word is a sequence lock: 0 no frame, odd
// while the agent writes, even and non-zero for a complete frame. A frame is taken only when the
// word reads the same even value before and after the copy, so a copy never mixes two frames;
// a cleared header (word 0) gives nothing.
//
// Header fields the server reads (little-endian): 0 sequence, 4 width (1-4096), 8 height
// (1-2160), 12 stride (width x 4), 88 magic "KIVPX002", 112 pixel bytes (height x stride), 116
// pixel format 1 (B, G, R, A). Pixels start at 144, rows top to bottom without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kiv::host::shadow {

inline constexpr size_t kSectionSize = 35'440'808;
inline constexpr size_t kSectionHeaderSize = 144;
inline constexpr uint32_t kMaxFrameWidth = 4096;
inline constexpr uint32_t kMaxFrameHeight = 2160;

struct Frame {
  uint32_t sequence = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width x height x 4 bytes, B, G, R, A, rows top to bottom
};

enum class FrameRead {
  kCopied,     // out holds one complete publication
  kEmpty,      // no frame is published (the header is cleared)
  kWriting,    // a publication was under way, or began during the copy: try again
  kMalformed,  // a complete publication whose header is not a frame header
};

// The section's sequence word as it reads now.
uint32_t FrameSequence(const std::byte* section);

// Copies the published frame of the mapped section (kSectionSize bytes) into out. On any
// result but kCopied, out's pixels may hold a torn copy and must not be used. after_copy, when
// given, runs between the copy and the second read of the word (a test's hook).
FrameRead ReadFrame(const std::byte* section, Frame& out, const std::function<void()>& after_copy = {});

}  // namespace kiv::host::shadow
