// Decodes arbitrary bytes as a frame header, and renders the bytes as a pointer image: a
// decoded header must encode back to the same bytes; a rendered shape must fit its area.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "native/streamagent/frame.h"

using namespace kiv::native::streamagent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto header = DecodeFrameHeader(std::span<const uint8_t>(data, size));
  if (header) {
    auto bytes = EncodeFrameHeader(*header);
    if (std::memcmp(bytes.data(), data, size) != 0) std::abort();
  }
  if (size >= 4) {
    uint32_t width = data[0], height = data[1], xhot = data[2], yhot = data[3];
    std::vector<uint32_t> argb((size - 4) / 4);
    if (!argb.empty()) std::memcpy(argb.data(), data + 4, argb.size() * 4);
    auto shape = RenderPointerShape(width, height, xhot, yhot, argb);
    if (shape && shape->size() > kShapeAreaSize) std::abort();
  }
  return 0;
}
