#include "host/streamtypes/framelayout.h"

#include "host/machineservice/refusal.h"

namespace kiv::host::streamtypes {

using namespace wire;
namespace ms = machineservice;

void EncodeFrameHeader(const FrameHeader& h, std::span<std::byte, kFrameHeaderSize> out) {
  std::byte* p = out.data();
  std::fill(out.begin(), out.end(), std::byte{0});
  Put32(p + 0, h.counter);
  Put32(p + 4, h.width);
  Put32(p + 8, h.height);
  Put32(p + 12, h.stride);
  Put32(p + 16, h.desktop);
  Put64(p + 24, h.console);
  Put64(p + 32, h.desktopEpoch);
  Put64(p + 40, h.revision);
  Put64(p + 48, h.captureStart);
  Put32(p + 56, uint32_t(h.cursorX));
  Put32(p + 60, uint32_t(h.cursorY));
  Put32(p + 64, h.cursorAttached);
  PutArray(p + 72, h.agent);
  PutMagic(p + kFrameSectionMagicOffset, kFrameSectionMagic);
  PutArray(p + 96, h.boot);
  Put32(p + 112, h.pixelBytes);
  Put32(p + 116, h.pixelFormat);
  Put32(p + 120, h.cursorBytes);
  Put32(p + 124, h.cursorFormat);
  Put64(p + 128, h.publicationTick);
}

FrameCounterState CounterState(uint32_t counter) {
  if (counter == 0) return FrameCounterState::kEmpty;
  if (counter % 2 == 1) return FrameCounterState::kWriting;
  return FrameCounterState::kPublished;
}

namespace {

// Whether a cursor block of some 1..128 square shape is `bytes` long.
bool CursorBlockLength(uint32_t bytes) {
  if (bytes < kCursorBlockHeaderSize || bytes > kCursorBlockCapacity) return false;
  for (uint32_t w = 1; w <= kMaxCursorSide; ++w) {
    const uint32_t row = CursorColourStride(w) + CursorMaskStride(w);
    const uint32_t body = bytes - kCursorBlockHeaderSize;
    if (body % row == 0 && body / row >= 1 && body / row <= kMaxCursorSide) return true;
  }
  return false;
}

}  // namespace

Result<FrameHeader> DecodeFrameHeader(ByteView b) {
  if (b.size() != kFrameHeaderSize || !HasMagic(b, kFrameSectionMagicOffset, kFrameSectionMagic)) {
    return Fail(ms::ErrAuthorityRefused());
  }
  const std::byte* p = b.data();
  if (Get32(p + 20) != 0 || Get32(p + 68) != 0 || Get64(p + 136) != 0) return Fail(ms::ErrAuthorityRefused());
  FrameHeader h;
  h.counter = Get32(p + 0);
  h.width = Get32(p + 4);
  h.height = Get32(p + 8);
  h.stride = Get32(p + 12);
  h.desktop = Get32(p + 16);
  h.console = Get64(p + 24);
  h.desktopEpoch = Get64(p + 32);
  h.revision = Get64(p + 40);
  h.captureStart = Get64(p + 48);
  h.cursorX = int32_t(Get32(p + 56));
  h.cursorY = int32_t(Get32(p + 60));
  h.cursorAttached = Get32(p + 64);
  GetArray(p + 72, h.agent);
  GetArray(p + 96, h.boot);
  h.pixelBytes = Get32(p + 112);
  h.pixelFormat = Get32(p + 116);
  h.cursorBytes = Get32(p + 120);
  h.cursorFormat = Get32(p + 124);
  h.publicationTick = Get64(p + 128);
  const bool geometry = h.width >= 1 && h.width <= kMaxFrameWidth && h.height >= 1 && h.height <= kMaxFrameHeight &&
                        h.stride == h.width * 4 && uint64_t(h.pixelBytes) == uint64_t(h.height) * h.stride;
  const bool identity = (h.desktop == kAgentDesktopDefault || h.desktop == kAgentDesktopSecure) && !AllZero(h.agent) &&
                        !AllZero(h.boot) && h.console != 0 && h.desktopEpoch != 0 && h.revision != 0;
  bool cursor = false;
  if (h.cursorAttached == 0) {
    cursor = h.cursorX == 0 && h.cursorY == 0 && h.cursorBytes == 0;
  } else if (h.cursorAttached == 1) {
    cursor = h.cursorX >= 0 && uint32_t(h.cursorX) < h.width && h.cursorY >= 0 && uint32_t(h.cursorY) < h.height &&
             CursorBlockLength(h.cursorBytes);
  }
  if (CounterState(h.counter) != FrameCounterState::kPublished || !geometry || !identity || !cursor ||
      h.captureStart == 0 || h.pixelFormat != kPixelFormatBGRA || h.cursorFormat != kCursorFormat) {
    return Fail(ms::ErrAuthorityRefused());
  }
  return h;
}

Result<CursorShape> DecodeCursorBlock(ByteView b) {
  if (b.size() < kCursorBlockHeaderSize || b.size() > kCursorBlockCapacity) return Fail(ms::ErrAuthorityRefused());
  const std::byte* p = b.data();
  CursorShape s{Get32(p + 0), Get32(p + 4), Get32(p + 8), Get32(p + 12), Get32(p + 16), Get32(p + 20)};
  if (s.width < 1 || s.width > kMaxCursorSide || s.height < 1 || s.height > kMaxCursorSide || s.hotX >= s.width ||
      s.hotY >= s.height || s.colourBytes != CursorColourStride(s.width) * s.height ||
      s.maskBytes != CursorMaskStride(s.width) * s.height ||
      b.size() != kCursorBlockHeaderSize + size_t(s.colourBytes) + s.maskBytes) {
    return Fail(ms::ErrAuthorityRefused());
  }
  return s;
}

void EncodeCursorBlockHead(const CursorShape& s, std::span<std::byte, kCursorBlockHeaderSize> out) {
  std::byte* p = out.data();
  Put32(p + 0, s.width);
  Put32(p + 4, s.height);
  Put32(p + 8, s.hotX);
  Put32(p + 12, s.hotY);
  Put32(p + 16, s.colourBytes);
  Put32(p + 20, s.maskBytes);
}

}  // namespace kiv::host::streamtypes
