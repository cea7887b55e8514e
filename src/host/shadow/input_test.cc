#include "host/shadow/input.h"

#include <freerdp/input.h>

#include <gtest/gtest.h>

namespace kiv::host::shadow {
namespace {

using Events = std::vector<InputEvent>;

TEST(ShadowInput, RDPEventsBecomeTheCallbacksKindsAndArguments) {
  struct Case {
    const char* what;
    Events got, want;
  };
  const Case cases[] = {
      {"key down", KeyboardInput(KBD_FLAGS_DOWN, 0x1e), {{1, 0x1e, 0, 0}}},
      {"key up", KeyboardInput(KBD_FLAGS_RELEASE, 0x1e), {{1, 0x1e, 1, 0}}},
      {"extended key up", KeyboardInput(KBD_FLAGS_RELEASE | KBD_FLAGS_EXTENDED, 0x48), {{1, 0x48, 3, 0}}},
      {"scan code 0", KeyboardInput(0, 0), {}},
      {"scan code 128", KeyboardInput(0, 128), {}},
      {"unicode down", UnicodeInput(0, 0x20ac), {{2, 0x20ac, 0, 0}}},
      {"unicode up", UnicodeInput(KBD_FLAGS_RELEASE, 0xffff), {{2, 0xffff, 1, 0}}},
      {"unicode 0", UnicodeInput(0, 0), {}},
      {"move", MouseInput(PTR_FLAGS_MOVE, 1919, 1079), {{3, 1919, 1079, 0}}},
      {"left down", MouseInput(PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, 5, 6), {{4, 1, 0, 0}}},
      {"move and right up", MouseInput(PTR_FLAGS_MOVE | PTR_FLAGS_BUTTON2, 5, 6), {{3, 5, 6, 0}, {4, 2, 1, 0}}},
      {"middle down", MouseInput(PTR_FLAGS_BUTTON3 | PTR_FLAGS_DOWN, 0, 0), {{4, 3, 0, 0}}},
      {"wheel up 120", MouseInput(PTR_FLAGS_WHEEL | 0x78, 9, 9), {{5, 0, 120, 0}}},
      {"wheel down 120", MouseInput(PTR_FLAGS_WHEEL | PTR_FLAGS_WHEEL_NEGATIVE | 0x88, 9, 9),
       {{5, 0, static_cast<uint32_t>(-120), 0}}},
      {"horizontal wheel", MouseInput(PTR_FLAGS_HWHEEL | 0x10, 0, 0), {{5, 1, 16, 0}}},
      {"first X down", ExtendedMouseInput(PTR_XFLAGS_BUTTON1 | PTR_XFLAGS_DOWN, 0, 0), {{4, 4, 0, 0}}},
      {"second X up with a move", ExtendedMouseInput(PTR_FLAGS_MOVE | PTR_XFLAGS_BUTTON2, 3, 4), {{3, 3, 4, 0}, {4, 5, 1, 0}}},
      {"no flags", MouseInput(0, 1, 1), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace kiv::host::shadow
