// The frame section: one shared memory section of exactly 35,440,808 bytes into which the stream
// agent publishes captured frames, read by the stream worker through a read-only mapping.
//
// Layout:
//   0           144 header "KIVPX002" (below)
//   144         height x stride pixels, rows top to bottom, 4 bytes B, G, R, A; room for
//               4096 x 2160
//   35,389,584  cursor block, up to 51,224 bytes
//
// Header, little-endian:
//   0   4 publication counter        72  16 agent of the agent's base record
//   4   4 width 1..4096              88   8 magic "KIVPX002"
//   8   4 height 1..2160             96  16 boot of the base record
//   12  4 stride, width x 4          112  4 pixel bytes, height x stride
//   16  4 desktop of the base record 116  4 pixel format, 1 (B, G, R, A)
//   20  4 0                          120  4 cursor block bytes, 0 when no shape
//   24  8 console of the base record 124  4 cursor format, 1
//   32  8 desktopEpoch               128  8 publication tick (milliseconds)
//   40  8 revision                   136  8 0
//   48  8 capture start tick, never 0 in a published frame
//   56  4 cursor x, signed           60   4 cursor y, signed
//   64  4 1 when a cursor shape is attached, else 0; 68 4 0
// The cursor fields are set only when the cursor lies inside the frame and its shape could be
// read; otherwise x, y, the flag and the cursor byte count are 0.
//
// The counter is a sequence lock: the agent stores an odd value, writes the header, pixels and
// cursor block, then the publication tick, then the next even value (2, 4, 6 ..., starting again
// at 2). Blanking stores 1, zeroes bytes 4 to the end, then stores 0. A reader takes a frame only
// when the counter is even and non-zero, and unchanged across its copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "host/streamtypes/agentrecord.h"

namespace kiv::host::streamtypes {

inline constexpr size_t kFrameHeaderSize = 144;
inline constexpr size_t kFramePixelsOffset = kFrameHeaderSize;
inline constexpr size_t kFramePixelCapacity = size_t(kMaxFrameWidth) * kMaxFrameHeight * 4;
inline constexpr size_t kCursorBlockOffset = kFramePixelsOffset + kFramePixelCapacity;
inline constexpr size_t kCursorBlockHeaderSize = 24;
inline constexpr uint32_t kMaxCursorSide = 128;
inline constexpr size_t kCursorBlockCapacity = 51'224;  // a 128 x 128 cursor: 24 + (384 + 16) x 128
inline constexpr size_t kFrameSectionSize = kCursorBlockOffset + kCursorBlockCapacity;
static_assert(kCursorBlockOffset == 35'389'584);
static_assert(kFrameSectionSize == 35'440'808);
inline constexpr std::string_view kFrameSectionMagic = "KIVPX002";
inline constexpr size_t kFrameSectionMagicOffset = 88;
inline constexpr uint32_t kPixelFormatBGRA = 1;
inline constexpr uint32_t kCursorFormat = 1;
// The counter's largest published value before it starts again at 2.
inline constexpr uint32_t kFrameCounterWrap = 0x7FFFFFFE;

struct FrameHeader {
  uint32_t counter = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint32_t desktop = 0;
  uint64_t console = 0;
  uint64_t desktopEpoch = 0;
  uint64_t revision = 0;
  uint64_t captureStart = 0;  // tick when the current capture source was opened
  int32_t cursorX = 0;
  int32_t cursorY = 0;
  uint32_t cursorAttached = 0;
  std::array<uint8_t, 16> agent{};
  std::array<uint8_t, 16> boot{};
  uint32_t pixelBytes = 0;
  uint32_t pixelFormat = 0;
  uint32_t cursorBytes = 0;
  uint32_t cursorFormat = 0;
  uint64_t publicationTick = 0;
  bool operator==(const FrameHeader&) const = default;
};

// Writes the 144-byte header; the reserved words are zero. Never fails.
void EncodeFrameHeader(const FrameHeader& header, std::span<std::byte, kFrameHeaderSize> out);

enum class FrameCounterState { kEmpty, kWriting, kPublished };
// 0 no frame, odd a frame being written, even and non-zero a complete frame.
FrameCounterState CounterState(uint32_t counter);

// A published frame's header: exactly 144 bytes with the magic; an even non-zero counter; width
// 1..4096, height 1..2160, stride width x 4, pixel bytes height x stride, both formats 1;
// desktop 1 or 2; agent, boot, console, desktopEpoch, revision and the capture start non-zero;
// the reserved words zero; the cursor flag 0 with x, y and the cursor bytes 0, or 1 with the
// cursor inside the frame and a cursor byte count that a cursor block of 1..128 a side can
// have. Anything else is "machine sharing authority refused".
Result<FrameHeader> DecodeFrameHeader(ByteView header);

// The cursor block, little-endian: width 1..128, height 1..128, hot spot x below the width,
// hot spot y below the height, colour bytes (colour stride x height), mask bytes (mask stride x
// height), then the colour image (3 bytes a pixel B, G, R, rows bottom to top) and the mask (1
// bit a pixel, most significant first, rows bottom to top).
struct CursorShape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hotX = 0;
  uint32_t hotY = 0;
  uint32_t colourBytes = 0;
  uint32_t maskBytes = 0;
  bool operator==(const CursorShape&) const = default;
};
// (width x 3 + 1) rounded down to even.
constexpr uint32_t CursorColourStride(uint32_t width) { return (width * 3 + 1) & ~1u; }
// (ceil(width / 8) + 1) rounded down to even.
constexpr uint32_t CursorMaskStride(uint32_t width) { return ((width + 7) / 8 + 1) & ~1u; }
static_assert(kCursorBlockHeaderSize + (CursorColourStride(128) + CursorMaskStride(128)) * 128 == kCursorBlockCapacity);

// The block exactly as long as the header's cursor byte count says (`block`), its fields as
// above and 24 + colour bytes + mask bytes equal to that length; else the refusal.
Result<CursorShape> DecodeCursorBlock(ByteView block);
// Writes the block's 24-byte head. Never fails.
void EncodeCursorBlockHead(const CursorShape& shape, std::span<std::byte, kCursorBlockHeaderSize> out);

}  // namespace kiv::host::streamtypes
