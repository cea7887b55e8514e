#include "host/streamtypes/framepublish.h"

#include <cstring>

#include "host/machineservice/refusal.h"
#include "host/streamtypes/recordbytes.h"

namespace kiv::host::streamtypes {

void PublishFrame(std::span<std::byte> section, const FrameHeader& header, ByteView pixels, ByteView cursor_block,
                  uint32_t even) {
  platform::SeqlockBegin(section, even - 1);
  FrameHeader h = header;
  h.counter = even - 1;
  const uint64_t tick = h.publicationTick;
  h.publicationTick = 0;
  EncodeFrameHeader(h, section.subspan<0, kFrameHeaderSize>());
  const size_t n = std::min<size_t>(std::min<size_t>(pixels.size(), header.pixelBytes), kFramePixelCapacity);
  std::memcpy(section.data() + kFramePixelsOffset, pixels.data(), n);
  if (header.cursorAttached != 0 && !cursor_block.empty()) {
    std::memcpy(section.data() + kCursorBlockOffset, cursor_block.data(),
                std::min(cursor_block.size(), kCursorBlockCapacity));
  }
  wire::Put64(section.data() + 128, tick);
  platform::SeqlockEnd(section, even);
}

uint32_t NextFrameCounter(uint32_t even) { return even >= kFrameCounterWrap ? 2 : even + 2; }

void BlankSection(std::span<std::byte> section) {
  platform::SeqlockBegin(section, 1);
  std::memset(section.data() + 4, 0, section.size() - 4);
  platform::SeqlockEnd(section, 0);
}

Result<FrameCopy> ReadFrame(std::span<const std::byte> section, Bytes& pixels) {
  // Everything below reads within the header, the pixel capacity and the counter: the span must
  // hold the whole section, whatever its header says.
  if (section.size() < kFrameSectionSize) {
    pixels.clear();
    return Fail(machineservice::ErrAuthorityRefused());
  }
  std::array<std::byte, kFrameHeaderSize> header{};
  uint32_t counter = 0;
  FrameCopy out;
  out.state = platform::SeqlockRead(
      section,
      [&] {
        std::memcpy(header.data(), section.data(), header.size());
        size_t n = wire::Get32(header.data() + 112);
        if (n > kFramePixelCapacity) n = 0;  // a frame no header rule allows: nothing to copy
        pixels.resize(n);
        std::memcpy(pixels.data(), section.data() + kFramePixelsOffset, n);
      },
      &counter);
  if (out.state != platform::SeqlockReadResult::kCopied) {
    pixels.clear();
    return out;
  }
  wire::Put32(header.data(), counter);
  auto decoded = DecodeFrameHeader(header);
  if (!decoded) {
    pixels.clear();
    return Fail(decoded.error());
  }
  out.header = *decoded;
  return out;
}

}  // namespace kiv::host::streamtypes
