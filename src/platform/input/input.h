// Synthetic keyboard and pointer input on an X display through XTEST.
//   - Keys by scan code (set 1): the X key code is the scan code + 8, the evdev numbering the
//     server's keymap uses; extended (E0-prefixed) codes have their own table.
//   - Keys by UTF-16 code unit: one spare key code (one the keymap leaves without symbols) is
//     given the character's key symbol and pressed; a surrogate pair is one character.
//   - Buttons 1-5 (left, right, middle, first and second X button) are X buttons 1, 3, 2, 8, 9.
//   - Wheel deltas in 120ths of a notch: each whole notch is a click of button 4 or 5
//     (vertical, forward and back) or 6 or 7 (horizontal, left and right); the rest carries
//     over to the next delta of that axis.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error/error.h"

struct _XDisplay;

namespace kiv::platform::input {

// The key code of a scan code, or nothing for a code with no key.
std::optional<unsigned> KeycodeForScan(uint32_t scan, bool extended);

// A position on an axis of extent pixels as 0-65,535 (integer division), and back.
uint32_t ToAbsolute(int position, int extent);
int FromAbsolute(uint32_t absolute, int extent);

class Injector {
 public:
  // Needs the XTEST extension and a spare key code. The display must outlive the injector.
  static Result<Injector> Open(_XDisplay* display);
  Injector(Injector&& other) noexcept;
  Injector& operator=(Injector&&) = delete;
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;
  // Gives the spare key code its empty mapping back.
  ~Injector();

  Status Key(uint32_t scan, bool extended, bool up);
  Status Unicode(uint16_t unit, bool up);
  // To (x, y) of the root window.
  Status MoveTo(int x, int y);
  Status Button(uint32_t button, bool up);
  Status Wheel(bool horizontal, int delta);

  unsigned spare_keycode() const { return spare_; }

 private:
  Injector(_XDisplay* display, unsigned spare) : display_(display), spare_(spare) {}
  _XDisplay* display_ = nullptr;
  unsigned spare_ = 0;
  uint16_t high_surrogate_ = 0;
  int carry_[2] = {0, 0};  // vertical, horizontal
};

}  // namespace kiv::platform::input
