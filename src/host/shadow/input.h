// RDP input events as the worker's input callback takes them: an event kind and three 32-bit
// arguments. Kinds: 1 key by scan code (scan code; bit 0 up, bit 1 extended), 2 key by UTF-16
// unit (code unit; 0 down, 1 up), 3 pointer move (x; y), 4 button (1 left, 2 right, 3 middle, 4
// and 5 the X buttons; 0 down, 1 up), 5 wheel (0 vertical, 1 horizontal; signed delta).
#pragma once

#include <cstdint>
#include <vector>

namespace kiv::host::shadow {

struct InputEvent {
  uint32_t kind = 0, p1 = 0, p2 = 0, p3 = 0;
  bool operator==(const InputEvent&) const = default;
};

inline constexpr uint32_t kInputScanKey = 1;
inline constexpr uint32_t kInputUnicodeKey = 2;
inline constexpr uint32_t kInputMove = 3;
inline constexpr uint32_t kInputButton = 4;
inline constexpr uint32_t kInputWheel = 5;

// A slow-path or fast-path keyboard event; none for a scan code outside 1-127.
std::vector<InputEvent> KeyboardInput(uint16_t flags, uint16_t code);
// A Unicode keyboard event; none for code unit 0.
std::vector<InputEvent> UnicodeInput(uint16_t flags, uint16_t code);
// A pointer event: a wheel turn, or a move (when flagged) followed by each flagged button.
std::vector<InputEvent> MouseInput(uint16_t flags, uint16_t x, uint16_t y);
// An extended pointer event: a move (when flagged, as the pointer event's) and the X buttons.
std::vector<InputEvent> ExtendedMouseInput(uint16_t flags, uint16_t x, uint16_t y);

}  // namespace kiv::host::shadow
