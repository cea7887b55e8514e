#include "native/streamagent/frame.h"

#include <atomic>
#include <cstring>

#include "native/wire.h"

namespace kiv::native::streamagent {

namespace {
constexpr char kMagic[8] = {'K', 'I', 'V', 'P', 'X', '0', '0', '2'};
constexpr uint32_t kMaxCounter = 2'147'483'646;

size_t EvenRow(size_t bytes) { return (bytes + 1) & ~size_t{1}; }
}  // namespace

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& h) {
  std::array<uint8_t, kFrameHeaderSize> out{};
  std::span<uint8_t> b(out);
  StoreLe<uint32_t>(b, 0, h.sequence);
  StoreLe<uint32_t>(b, 4, h.width);
  StoreLe<uint32_t>(b, 8, h.height);
  StoreLe<uint32_t>(b, 12, h.stride);
  StoreLe<uint32_t>(b, 16, h.desktop);
  StoreLe<uint64_t>(b, 24, h.console);
  StoreLe<uint64_t>(b, 32, h.desktop_epoch);
  StoreLe<uint64_t>(b, 40, h.revision);
  StoreLe<uint64_t>(b, 48, h.frame_tick);
  StoreLe<uint32_t>(b, 56, static_cast<uint32_t>(h.pointer_x));
  StoreLe<uint32_t>(b, 60, static_cast<uint32_t>(h.pointer_y));
  StoreLe<uint32_t>(b, 64, h.pointer_present);
  StoreBytes(b, 72, h.agent);
  std::memcpy(out.data() + 88, kMagic, sizeof kMagic);
  StoreBytes(b, 96, h.boot);
  StoreLe<uint32_t>(b, 112, h.pixel_bytes);
  StoreLe<uint32_t>(b, 116, 1);
  StoreLe<uint32_t>(b, 120, h.shape_bytes);
  StoreLe<uint32_t>(b, 124, 1);
  StoreLe<uint64_t>(b, 128, h.publish_tick);
  return out;
}

std::optional<FrameHeader> DecodeFrameHeader(std::span<const uint8_t> b) {
  if (b.size() != kFrameHeaderSize || std::memcmp(b.data() + 88, kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (LoadLe<uint32_t>(b, 20) != 0 || LoadLe<uint32_t>(b, 68) != 0 || LoadLe<uint64_t>(b, 136) != 0 ||
      LoadLe<uint32_t>(b, 116) != 1 || LoadLe<uint32_t>(b, 124) != 1) {
    return std::nullopt;
  }
  FrameHeader h;
  h.sequence = LoadLe<uint32_t>(b, 0);
  h.width = LoadLe<uint32_t>(b, 4);
  h.height = LoadLe<uint32_t>(b, 8);
  h.stride = LoadLe<uint32_t>(b, 12);
  h.desktop = LoadLe<uint32_t>(b, 16);
  h.console = LoadLe<uint64_t>(b, 24);
  h.desktop_epoch = LoadLe<uint64_t>(b, 32);
  h.revision = LoadLe<uint64_t>(b, 40);
  h.frame_tick = LoadLe<uint64_t>(b, 48);
  h.pointer_x = static_cast<int32_t>(LoadLe<uint32_t>(b, 56));
  h.pointer_y = static_cast<int32_t>(LoadLe<uint32_t>(b, 60));
  h.pointer_present = LoadLe<uint32_t>(b, 64);
  LoadBytes(b, 72, h.agent);
  LoadBytes(b, 96, h.boot);
  h.pixel_bytes = LoadLe<uint32_t>(b, 112);
  h.shape_bytes = LoadLe<uint32_t>(b, 120);
  h.publish_tick = LoadLe<uint64_t>(b, 128);
  if (h.width > kMaxFrameWidth || h.height > kMaxFrameHeight || h.stride != h.width * 4 ||
      h.pixel_bytes != h.height * h.stride || h.shape_bytes > kShapeAreaSize) {
    return std::nullopt;
  }
  return h;
}

std::optional<std::vector<uint8_t>> RenderPointerShape(uint32_t width, uint32_t height, uint32_t xhot, uint32_t yhot,
                                                       std::span<const uint32_t> argb) {
  if (width < 1 || width > 128 || height < 1 || height > 128 || xhot >= width || yhot >= height) return std::nullopt;
  if (argb.size() != size_t{width} * height) return std::nullopt;
  size_t colour_row = EvenRow(size_t{width} * 3), mask_row = EvenRow((size_t{width} + 7) / 8);
  size_t colour_bytes = colour_row * height, mask_bytes = mask_row * height;
  size_t total = 24 + colour_bytes + mask_bytes;
  if (total > kShapeAreaSize) return std::nullopt;
  std::vector<uint8_t> out(total, 0);
  std::span<uint8_t> b(out);
  StoreLe<uint32_t>(b, 0, width);
  StoreLe<uint32_t>(b, 4, height);
  StoreLe<uint32_t>(b, 8, xhot);
  StoreLe<uint32_t>(b, 12, yhot);
  StoreLe<uint32_t>(b, 16, static_cast<uint32_t>(colour_bytes));
  StoreLe<uint32_t>(b, 20, static_cast<uint32_t>(mask_bytes));
  for (uint32_t y = 0; y < height; ++y) {
    uint32_t from_row = height - 1 - y;  // bottom-up
    uint8_t* colour = out.data() + 24 + y * colour_row;
    uint8_t* mask = out.data() + 24 + colour_bytes + y * mask_row;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t pixel = argb[size_t{from_row} * width + x];
      if ((pixel >> 24) == 0) {
        mask[x / 8] = static_cast<uint8_t>(mask[x / 8] | (0x80 >> (x % 8)));
        continue;
      }
      colour[3 * x] = static_cast<uint8_t>(pixel);
      colour[3 * x + 1] = static_cast<uint8_t>(pixel >> 8);
      colour[3 * x + 2] = static_cast<uint8_t>(pixel >> 16);
    }
  }
  return out;
}

FrameCounter::Next FrameCounter::Advance() {
  if (counter_ >= kMaxCounter) {
    counter_ = 1;
    return {2, true};
  }
  ++counter_;
  return {counter_ * 2, false};
}

void ClearFrameHeader(std::span<uint8_t> section) {
  auto* word = reinterpret_cast<std::atomic<uint32_t>*>(section.data());
  word->store(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memset(section.data() + 4, 0, section.size() - 4);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  word->store(0, std::memory_order_seq_cst);
}

}  // namespace kiv::native::streamagent
