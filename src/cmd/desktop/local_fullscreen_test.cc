#include "cmd/desktop/local_fullscreen.h"

#include <gtest/gtest.h>

namespace kiv::cmd::desktop {
namespace {

TEST(LocalFullscreenTest, ARegistrationReplacesTheHandlesEntryAndItsUnregisterRemovesIt) {
  LocalFullscreenRegistry registry;
  int a = 0;
  int b = 0;
  int first = 0;
  const int other = 0;
  std::function<void()> unregister_first = registry.RegisterLocalFullscreen(&a, [&first] { ++first; });
  std::function<void()> unregister_other = registry.RegisterLocalFullscreen(&b, [] {});
  EXPECT_EQ(registry.Size(), 2u);
  ASSERT_TRUE(registry.Toggle(&a));
  EXPECT_EQ(first, 1);

  int second = 0;
  std::function<void()> unregister_second = registry.RegisterLocalFullscreen(&a, [&second] { ++second; });
  EXPECT_EQ(registry.Size(), 2u) << "the handle keeps one entry";
  ASSERT_TRUE(registry.Toggle(&a));
  EXPECT_EQ(first, 1) << "the earlier toggle was replaced";
  EXPECT_EQ(second, 1);

  unregister_second();
  EXPECT_FALSE(registry.Registered(&a));
  EXPECT_FALSE(registry.Toggle(&a));
  EXPECT_TRUE(registry.Registered(&b)) << "another window's entry stays";
  EXPECT_FALSE(registry.Registered(&other));
  unregister_other();
  EXPECT_EQ(registry.Size(), 0u);
  unregister_first();  // the handle's entry is already gone
  EXPECT_EQ(registry.Size(), 0u);
}

}  // namespace
}  // namespace kiv::cmd::desktop
