// The pixel section the agent publishes into, and its frame header "KIVPX002".
//
// Section (35,440,808 bytes): the 144-byte header at 0, pixels (B, G, R, A, rows without
// padding, at most 4,096 × 2,160) at 144, the pointer shape area (51,224 bytes) at
// 35,389,584. Header, little-endian:
//
//   0  4 sequence: 0 no frame, odd while written, even when complete
//   4  4 width          8  4 height       12  4 stride (width × 4)   16  4 desktop
//  20  4 zero          24  8 console      32  8 desktopEpoch         40  8 revision
//  48  8 tick of the last new frame       56  4 pointer x (i32)      60  4 pointer y (i32)
//  64  4 pointer shape present            68  4 zero                 72 16 agent id
//  88  8 magic "KIVPX002"                 96 16 boot id
// 112  4 pixel bytes  116  4 one          120  4 pointer shape bytes 124  4 one
// 128  8 publish tick                     136  8 zero
//
// Pointer shape: a 24-byte header of six u32 (width, height, hotspot x, hotspot y, colour
// bytes, mask bytes), then 24-bit B, G, R colour rows and 1-bit mask rows (most significant
// bit first), both bottom-up and each row padded to an even byte count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "native/streamagent/record.h"

namespace kiv::native::streamagent {

inline constexpr size_t kSectionSize = 35'440'808;
inline constexpr size_t kFrameHeaderSize = 144;
inline constexpr size_t kPixelsOffset = 144;
inline constexpr size_t kShapeOffset = 35'389'584;
inline constexpr size_t kShapeAreaSize = 51'224;
inline constexpr size_t kCaptureBufferSize = 35'440'664;
inline constexpr uint32_t kMaxFrameWidth = 4096;
inline constexpr uint32_t kMaxFrameHeight = 2160;

struct FrameHeader {
  uint32_t sequence = 0;
  uint32_t width = 0, height = 0, stride = 0, desktop = 0;
  uint64_t console = 0, desktop_epoch = 0, revision = 0, frame_tick = 0;
  int32_t pointer_x = 0, pointer_y = 0;
  uint32_t pointer_present = 0;
  Id16 agent{}, boot{};
  uint32_t pixel_bytes = 0, shape_bytes = 0;
  uint64_t publish_tick = 0;
  bool operator==(const FrameHeader&) const = default;
};

// The header's 144 bytes: magic and the two ones filled in, zero words zero.
std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& header);
// Nothing unless the bytes are 144 with the magic, the ones and zeros in place, a stride of
// width × 4 and pixel bytes of height × stride within the limits (for a non-zero sequence).
std::optional<FrameHeader> DecodeFrameHeader(std::span<const uint8_t> bytes);

// The pointer shape's bytes, header first, from an ARGB image (rows top to bottom, as the
// server gives it): a pixel with alpha 0 is a mask pixel (the screen shows through) and has
// colour 0. Nothing when the size is outside 1-128, the hotspot outside the shape, or the
// bytes would not fit the shape area.
std::optional<std::vector<uint8_t>> RenderPointerShape(uint32_t width, uint32_t height, uint32_t xhot, uint32_t yhot,
                                                       std::span<const uint32_t> argb);

// The publication counter: sequences 2, 4, 6, ...; past 2,147,483,646 publications the counter
// restarts at 1, and the caller must clear the header first (wrapped).
class FrameCounter {
 public:
  struct Next {
    uint32_t sequence;
    bool wrapped;
  };
  Next Advance();
  // For tests: the counter as after n publications.
  void SetForTest(uint32_t n) { counter_ = n; }

 private:
  uint32_t counter_ = 0;
};

// Withdraws a frame: word 0 to 1, every byte after it to zero, word 0 to 0.
void ClearFrameHeader(std::span<uint8_t> section);

}  // namespace kiv::native::streamagent
