#include "shell/application/updater_host.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "shell/application/fake_window_testing.h"
#include "shell/application/window.h"

namespace kiv::shell::application {
namespace {

// What a listener heard: the data as a number, or "none".
struct Heard {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::any&)> Listener(std::string who) {
    return [this, who](const std::any& data) {
      std::lock_guard lock(mu);
      lines.push_back(who + " " + (data.has_value() ? std::to_string(std::any_cast<int>(data)) : "none"));
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(UpdaterHost, ItsWindowsGetTheEventShimAndItsEventsGoBothWays) {
  FakeWindowApp env;
  updaterHost& host = env.app().Updater();
  Heard heard;
  auto stop = host.OnEvent("update", heard.Listener("first"));
  EXPECT_FALSE(host.Emit("update", {std::any(7)})) << "no hook cancels it";
  ASSERT_TRUE(env.WaitFor([&] { return heard.Get().size() == 1; }));
  // A hook that cancels: the updater is told, and its listeners hear nothing.
  auto unhook = env.app().CustomEvents().RegisterHook("update", [](const std::shared_ptr<CustomEvent>& e) { e->Cancel(); });
  EXPECT_TRUE(host.Emit("update", {std::any(8)}));
  unhook();

  updaterWindowHandle handle = host.OpenWindow("Update", 420, 300, true, true, true, "<!doctype html><p>update</p>");
  const std::shared_ptr<WebviewWindow>& window = handle.win();
  ASSERT_TRUE(window);
  WebviewWindowOptions o = window->options();
  EXPECT_EQ(o.Title, "Update");
  EXPECT_EQ(o.Width, 420);
  EXPECT_EQ(o.Height, 300);
  EXPECT_TRUE(o.Frameless && o.AlwaysOnTop && o.DisableResize && o.AllowSimpleEventEmit);
  EXPECT_NE(o.HTML.find("<script data-dravo-inline-event-shim>"), std::string::npos) << o.HTML;
  EXPECT_NE(o.HTML.find("<p>update</p>"), std::string::npos);
  ASSERT_TRUE(env.WaitFor([&] { return env.Impl(window->ID()) != nullptr; }));
  FakeWindowImpl* impl = env.Impl(window->ID());
  EXPECT_TRUE(env.WaitFor([&] { return !impl->CallsOf("show").empty(); }));

  // The page's bare event name reaches the updater, with no data.
  window->HandleMessage("dravo:event:emit:update");
  EXPECT_TRUE(env.WaitFor([&] { return heard.Get().size() == 2; }));
  handle.SetSize(500, 400);
  EXPECT_TRUE(env.WaitFor([&] { return !impl->CallsOf("setSize 500x400").empty(); }));

  // Stopped: a later event reaches the listener registered after, not the stopped one.
  stop();
  auto stop_second = host.OnEvent("update", heard.Listener("second"));
  host.Emit("update", {std::any(9)});
  EXPECT_TRUE(env.WaitFor([&] { return heard.Get().size() == 3; }));
  stop_second();
  EXPECT_EQ(heard.Get(), (std::vector<std::string>{"first 7", "first none", "second 9"}));

  // An existing window as the updater's, and the handle's close.
  updaterWindowHandle same = AsUpdaterWindow(window);
  EXPECT_EQ(same.win(), window);
  same.Close();
  EXPECT_TRUE(env.WaitFor([&] { return window->isDestroyed(); }));
}

}  // namespace
}  // namespace kiv::shell::application
