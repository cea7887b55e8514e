// The agent's input sink on an X display: XTEST through the platform injector, the virtual
// screen being the root window.
#pragma once

#include "native/streamagent/inject.h"
#include "platform/input/input.h"

namespace kiv::native::streamagent {

class XInputSink final : public InputSink {
 public:
  XInputSink(platform::input::Injector& injector, int width, int height)
      : injector_(injector), width_(width), height_(height) {}
  bool Key(uint32_t scan, bool extended, bool up) override { return injector_.Key(scan, extended, up).has_value(); }
  bool Unicode(uint16_t unit, bool up) override { return injector_.Unicode(unit, up).has_value(); }
  bool Move(uint32_t dx, uint32_t dy) override {
    return injector_.MoveTo(platform::input::FromAbsolute(dx, width_), platform::input::FromAbsolute(dy, height_))
        .has_value();
  }
  bool Button(uint32_t button, bool up) override { return injector_.Button(button, up).has_value(); }
  bool Wheel(bool horizontal, int32_t delta) override { return injector_.Wheel(horizontal, delta).has_value(); }

 private:
  platform::input::Injector& injector_;
  int width_, height_;
};

}  // namespace kiv::native::streamagent
