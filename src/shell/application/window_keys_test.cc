#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "shell/application/window_posix.h"

namespace kiv::shell::application {
namespace {

TEST(KeyAccelerators, VirtualKeysWithHeldModifiersGiveCanonicalTexts) {
  struct Case {
    uint32_t vk;
    unsigned state;
    const char* text;
  };
  const Case cases[] = {
      {0x44, GDK_CONTROL_MASK | GDK_SHIFT_MASK, "Ctrl+Shift+D"},
      {0x73, GDK_MOD1_MASK, "Alt+F4"},
      {0x1B, 0, "ESCAPE"},
      {0x21, GDK_SUPER_MASK, "Win+PAGE UP"},
      {0x35, GDK_CONTROL_MASK | GDK_LOCK_MASK | GDK_MOD2_MASK, "Ctrl+5"},  // lock keys do not count
      {0xBB, GDK_CONTROL_MASK, "Ctrl+="},
      {0x10, GDK_SHIFT_MASK, ""},  // a modifier alone names no key
  };
  for (const auto& c : cases) EXPECT_EQ(AcceleratorForKey(c.vk, c.state), c.text) << c.vk;
}

}  // namespace
}  // namespace kiv::shell::application
