#include "host/shadow/input.h"

#include <freerdp/input.h>

namespace kiv::host::shadow {

namespace {

// The move a pointer event carries; the move flag sits at the same place in both event kinds.
void AddMove(std::vector<InputEvent>& out, uint16_t flags, uint16_t x, uint16_t y) {
  if ((flags & PTR_FLAGS_MOVE) != 0) out.push_back({kInputMove, x, y, 0});
}

}  // namespace

std::vector<InputEvent> KeyboardInput(uint16_t flags, uint16_t code) {
  if (code == 0 || code > 127) return {};
  uint32_t state = ((flags & KBD_FLAGS_RELEASE) != 0 ? 1U : 0U) | ((flags & KBD_FLAGS_EXTENDED) != 0 ? 2U : 0U);
  return {{kInputScanKey, code, state, 0}};
}

std::vector<InputEvent> UnicodeInput(uint16_t flags, uint16_t code) {
  if (code == 0) return {};
  return {{kInputUnicodeKey, code, (flags & KBD_FLAGS_RELEASE) != 0 ? 1U : 0U, 0}};
}

std::vector<InputEvent> MouseInput(uint16_t flags, uint16_t x, uint16_t y) {
  std::vector<InputEvent> out;
  if ((flags & (PTR_FLAGS_WHEEL | PTR_FLAGS_HWHEEL)) != 0) {
    // A 9-bit two's complement rotation.
    int32_t delta = flags & WheelRotationMask;
    if ((flags & PTR_FLAGS_WHEEL_NEGATIVE) != 0) delta -= 0x200;
    out.push_back({kInputWheel, (flags & PTR_FLAGS_HWHEEL) != 0 ? 1U : 0U, static_cast<uint32_t>(delta), 0});
    return out;
  }
  AddMove(out, flags, x, y);
  const uint32_t up = (flags & PTR_FLAGS_DOWN) != 0 ? 0U : 1U;
  if ((flags & PTR_FLAGS_BUTTON1) != 0) out.push_back({kInputButton, 1, up, 0});
  if ((flags & PTR_FLAGS_BUTTON2) != 0) out.push_back({kInputButton, 2, up, 0});
  if ((flags & PTR_FLAGS_BUTTON3) != 0) out.push_back({kInputButton, 3, up, 0});
  return out;
}

std::vector<InputEvent> ExtendedMouseInput(uint16_t flags, uint16_t x, uint16_t y) {
  std::vector<InputEvent> out;
  AddMove(out, flags, x, y);
  const uint32_t up = (flags & PTR_XFLAGS_DOWN) != 0 ? 0U : 1U;
  if ((flags & PTR_XFLAGS_BUTTON1) != 0) out.push_back({kInputButton, 4, up, 0});
  if ((flags & PTR_XFLAGS_BUTTON2) != 0) out.push_back({kInputButton, 5, up, 0});
  return out;
}

}  // namespace kiv::host::shadow
