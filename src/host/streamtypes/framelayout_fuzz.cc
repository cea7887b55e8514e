// Whatever the agent leaves in the frame section, the header and cursor block decoders never
// crash, and what they accept re-encodes to the bytes read and stays within the section.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/machineservice/refusal.h"
#include "host/streamtypes/framelayout.h"

namespace st = kiv::host::streamtypes;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::ByteView in(reinterpret_cast<const std::byte*>(data), size);
  kiv::Result<st::FrameHeader> h = st::DecodeFrameHeader(in);
  if (h) {
    std::array<std::byte, st::kFrameHeaderSize> again;
    st::EncodeFrameHeader(*h, again);
    Check(std::memcmp(again.data(), data, size) == 0);
    Check(st::kFramePixelsOffset + h->pixelBytes <= st::kCursorBlockOffset);
    Check(h->cursorBytes <= st::kCursorBlockCapacity);
  } else {
    Check(kiv::Is(h.error(), kiv::host::machineservice::ErrAuthorityRefused()));
  }
  kiv::Result<st::CursorShape> c = st::DecodeCursorBlock(in);
  if (c) {
    Check(size == st::kCursorBlockHeaderSize + size_t(c->colourBytes) + c->maskBytes);
    Check(size <= st::kCursorBlockCapacity && c->hotX < c->width && c->hotY < c->height);
    std::array<std::byte, st::kCursorBlockHeaderSize> head;
    st::EncodeCursorBlockHead(*c, head);
    Check(std::memcmp(head.data(), data, head.size()) == 0);
  }
  return 0;
}
