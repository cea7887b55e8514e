#include "platform/input/input.h"

#include <array>
#include <utility>

#include "platform/desktop/desktop.h"
#include "platform/desktop/xlib.h"

namespace kiv::platform::input {

namespace {

using desktop::XErrorTrap;

constexpr unsigned kOffset = 8;  // X key codes are the kernel's key numbers + 8

// Extended scan codes and the kernel key each one is.
constexpr std::array<std::pair<uint32_t, unsigned>, 36> kExtended = {{
    {0x10, 165},  // previous track
    {0x19, 163},  // next track
    {0x1c, 96},   // keypad enter
    {0x1d, 97},   // right control
    {0x20, 113},  // mute
    {0x21, 140},  // calculator
    {0x22, 164},  // play/pause
    {0x24, 166},  // stop
    {0x2e, 114},  // volume down
    {0x30, 115},  // volume up
    {0x32, 172},  // browser home
    {0x35, 98},   // keypad slash
    {0x37, 99},   // print screen
    {0x38, 100},  // right alt
    {0x46, 119},  // break
    {0x47, 102},  // home
    {0x48, 103},  // up
    {0x49, 104},  // page up
    {0x4b, 105},  // left
    {0x4d, 106},  // right
    {0x4f, 107},  // end
    {0x50, 108},  // down
    {0x51, 109},  // page down
    {0x52, 110},  // insert
    {0x53, 111},  // delete
    {0x5b, 125},  // left meta
    {0x5c, 126},  // right meta
    {0x5d, 127},  // menu
    {0x5e, 116},  // power
    {0x5f, 142},  // sleep
    {0x63, 143},  // wake
    {0x65, 217},  // browser search
    {0x66, 156},  // browser favourites
    {0x6a, 159},  // browser forward
    {0x6b, 158},  // browser back
    {0x6c, 155},  // mail
}};

Error InputError(const std::string& what) { return Error::New("input: " + what); }

// The key symbol of a Unicode code point: Latin-1 characters are their own symbols, others
// the Unicode range of key symbols.
KeySym SymbolFor(uint32_t code_point) {
  if ((code_point >= 0x20 && code_point <= 0x7e) || (code_point >= 0xa0 && code_point <= 0xff)) return code_point;
  return 0x01000000 | code_point;
}

}  // namespace

std::optional<unsigned> KeycodeForScan(uint32_t scan, bool extended) {
  if (scan == 0 || scan > 127) return std::nullopt;
  if (!extended) return scan + kOffset;
  for (const auto& [code, key] : kExtended) {
    if (code == scan) return key + kOffset;
  }
  return std::nullopt;
}

uint32_t ToAbsolute(int position, int extent) {
  if (extent <= 1 || position <= 0) return 0;
  if (position >= extent - 1) return 65535;
  return static_cast<uint32_t>(static_cast<int64_t>(position) * 65535 / (extent - 1));
}

int FromAbsolute(uint32_t absolute, int extent) {
  if (extent <= 1) return 0;
  if (absolute > 65535) absolute = 65535;
  // Rounded up, so that FromAbsolute(ToAbsolute(p)) is p again.
  return static_cast<int>((static_cast<int64_t>(absolute) * (extent - 1) + 65534) / 65535);
}

Result<Injector> Injector::Open(_XDisplay* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) return Fail(InputError("no XTEST"));
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  if (map == nullptr) return Fail(InputError("no keyboard mapping"));
  unsigned spare = 0;
  // From the top: the low codes are the keyboard's own keys.
  for (int code = max_code; code >= min_code && spare == 0; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) {
      if (map[(code - min_code) * per + i] != 0) empty = false;
    }
    if (empty) spare = static_cast<unsigned>(code);
  }
  XFree(map);
  if (spare == 0) return Fail(InputError("no spare key code"));
  return Injector(display, spare);
}

Injector::Injector(Injector&& other) noexcept
    : display_(other.display_), spare_(other.spare_), high_surrogate_(other.high_surrogate_) {
  carry_[0] = other.carry_[0];
  carry_[1] = other.carry_[1];
  other.display_ = nullptr;
}

Injector::~Injector() {
  if (display_ == nullptr) return;
  XErrorTrap trap(display_);
  KeySym none[2] = {0, 0};
  XChangeKeyboardMapping(display_, static_cast<int>(spare_), 2, none, 1);
}

Status Injector::Key(uint32_t scan, bool extended, bool up) {
  auto keycode = KeycodeForScan(scan, extended);
  if (!keycode) return Fail(InputError("no key for the scan code"));
  XErrorTrap trap(display_);
  XTestFakeKeyEvent(display_, *keycode, up ? 0 : 1, 0);
  if (int code = trap.Sync(); code != 0) return Fail(InputError("X error " + std::to_string(code)));
  return Ok();
}

Status Injector::Unicode(uint16_t unit, bool up) {
  if (unit == 0) return Fail(InputError("no character"));
  bool high = unit >= 0xd800 && unit <= 0xdbff, low = unit >= 0xdc00 && unit <= 0xdfff;
  XErrorTrap trap(display_);
  if (up) {
    // The release of whatever character the spare key holds; a high surrogate's release is
    // its pair's.
    if (!high) XTestFakeKeyEvent(display_, spare_, 0, 0);
  } else if (high) {
    high_surrogate_ = unit;
    return Ok();
  } else {
    uint32_t code_point = unit;
    if (low) {
      if (high_surrogate_ == 0) return Fail(InputError("low surrogate without its pair"));
      code_point = 0x10000 + ((static_cast<uint32_t>(high_surrogate_) - 0xd800) << 10) + (unit - 0xdc00u);
    }
    high_surrogate_ = 0;
    KeySym syms[2] = {SymbolFor(code_point), SymbolFor(code_point)};
    XChangeKeyboardMapping(display_, static_cast<int>(spare_), 2, syms, 1);
    // The server must have the new mapping before the key goes down.
    XSync(display_, 0);
    XTestFakeKeyEvent(display_, spare_, 1, 0);
  }
  if (int code = trap.Sync(); code != 0) return Fail(InputError("X error " + std::to_string(code)));
  return Ok();
}

Status Injector::MoveTo(int x, int y) {
  XErrorTrap trap(display_);
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, 0);
  if (int code = trap.Sync(); code != 0) return Fail(InputError("X error " + std::to_string(code)));
  return Ok();
}

Status Injector::Button(uint32_t button, bool up) {
  static constexpr unsigned kButtons[] = {0, 1, 3, 2, 8, 9};
  if (button < 1 || button > 5) return Fail(InputError("no such button"));
  XErrorTrap trap(display_);
  XTestFakeButtonEvent(display_, kButtons[button], up ? 0 : 1, 0);
  if (int code = trap.Sync(); code != 0) return Fail(InputError("X error " + std::to_string(code)));
  return Ok();
}

Status Injector::Wheel(bool horizontal, int delta) {
  int& carry = carry_[horizontal ? 1 : 0];
  carry += delta;
  int notches = carry / 120;  // toward zero: the rest keeps its sign
  carry -= notches * 120;
  unsigned button = horizontal ? (notches > 0 ? 7 : 6) : (notches > 0 ? 4 : 5);
  XErrorTrap trap(display_);
  for (int i = 0; i < (notches < 0 ? -notches : notches); ++i) {
    XTestFakeButtonEvent(display_, button, 1, 0);
    XTestFakeButtonEvent(display_, button, 0, 0);
  }
  if (int code = trap.Sync(); code != 0) return Fail(InputError("X error " + std::to_string(code)));
  return Ok();
}

}  // namespace kiv::platform::input
