#include "shell/application/accelerator.h"

#include <gtest/gtest.h>

#include "shell/application/window.h"

namespace kiv::shell::application {
namespace {

TEST(Accelerator, CanonicalTexts) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"shift+cmdorctrl+k", "Ctrl+Shift+K"},
      {"alt+page up", "Alt+PAGE UP"},
      {"CmdOrCtrl+Ctrl+A", "Ctrl+Ctrl+A"},
      {"Ctrl+Plus", "Ctrl++"},
      {"super+option+f35", "Alt+Win+F35"},
      {"Shift+shift+x", "Shift+X"},
      {"escape", "ESCAPE"},
      {"Command+;", "Ctrl+;"},
  };
  for (const auto& c : cases) {
    auto parsed = parseAccelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->String(), c.canonical) << c.text;
  }
}

TEST(Accelerator, RefusalsNameTheFirstBadPartAsWritten) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Ctrl++", "'' is not a valid modifier"},
      {"Hyper+K", "'Hyper' is not a valid modifier"},
      {"Ctrl+F36", "'F36' is not a valid key"},
      {"Ctrl+F0", "'F0' is not a valid key"},
      {"Bogus+F36", "'Bogus' is not a valid modifier"},
      {"Ctrl+ab", "'ab' is not a valid key"},
      {"", "'' is not a valid key"},
      {" shift+k", "' shift' is not a valid modifier"},
  };
  for (const auto& c : cases) {
    auto parsed = parseAccelerator(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Text(), c.error) << c.text;
  }
}

TEST(KeyBindingManager, ProcessRunsTheBindingOfThatExactText) {
  KeyBindingManager manager;
  int runs = 0;
  auto window = WebviewWindow::newWindowWithApp(nullptr, {});
  manager.Add("Ctrl+K", [&](Window& w) { runs += w.ID() == window->ID() ? 1 : 100; });
  Window& no_window = *window;
  EXPECT_TRUE(manager.Process("Ctrl+K", no_window));
  EXPECT_FALSE(manager.Process("ctrl+k", no_window));
  EXPECT_EQ(runs, 1);
  manager.Remove("Ctrl+K");
  EXPECT_FALSE(manager.Process("Ctrl+K", no_window));
  EXPECT_TRUE(manager.GetAll().empty());
}

}  // namespace
}  // namespace kiv::shell::application
