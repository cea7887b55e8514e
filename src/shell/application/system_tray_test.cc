#include "shell/application/system_tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/application/fake_window_testing.h"

namespace kiv::shell::application {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A platform icon that records its calls and the thread each ran on.
struct IconLog {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  Status position = Fail(Error::New("the notification area gives no icon rectangle"));
  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class FakeIcon final : public systemTrayImpl {
 public:
  explicit FakeIcon(IconLog& log) : log_(log) {}
  void Hide() override { log_.Add("Hide"); }
  void Show() override { log_.Add("Show"); }
  Result<Rect> bounds() override { return Fail(Error::New("no rectangle")); }
  void destroy() override { log_.Add("destroy"); }
  Result<Screen> getScreen() override { return Fail(Error::New("no screen")); }
  void openMenu() override { log_.Add("openMenu"); }
  Status positionWindow(Window&, int offset) override {
    log_.Add("positionWindow " + std::to_string(offset));
    return log_.position;
  }
  void run() override { log_.Add("run"); }
  void setDarkModeIcon(const std::vector<uint8_t>& icon) override { log_.Add("setDarkModeIcon " + std::to_string(icon.size())); }
  void setIcon(const std::vector<uint8_t>& icon) override { log_.Add("setIcon " + std::to_string(icon.size())); }
  void setIconPosition(int position) override { log_.Add("setIconPosition " + std::to_string(position)); }
  void setLabel(const std::string& label) override { log_.Add("setLabel " + label); }
  void setMenu(const std::shared_ptr<Menu>&) override { log_.Add("setMenu"); }
  void setTemplateIcon(const std::vector<uint8_t>&) override { log_.Add("setTemplateIcon"); }
  void setTooltip(const std::string& tooltip) override { log_.Add("setTooltip " + tooltip); }

 private:
  IconLog& log_;
};

struct TrayApp {
  explicit TrayApp(bool start = true)
      : env(nullptr, start, [this](AppDeps& deps) {
          deps.system_tray = [this](SystemTray&) { return std::make_unique<FakeIcon>(log); };
        }) {}
  IconLog log;
  FakeWindowApp env;
  App& app() { return env.app(); }
  std::thread::id UiThread() {
    std::thread::id id;
    env.OnUI([&] { id = std::this_thread::get_id(); });
    return id;
  }
};

TEST(SystemTray, IconsGetIdsInOrderAndOneMadeBeforeTheRunStartsWithIt) {
  TrayApp t(/*start=*/false);
  auto first = t.app().SystemTrays().New();
  auto second = t.app().SystemTrays().New();
  EXPECT_EQ(first->ID(), 1u);
  EXPECT_EQ(second->ID(), 2u);
  EXPECT_THAT(t.log.Calls(), IsEmpty());
  EXPECT_EQ(first->impl(), nullptr);
  t.env.Start();
  ASSERT_TRUE(t.env.WaitFor([&] { return t.log.Calls().size() == 2; }));
  EXPECT_THAT(t.log.Calls(), ElementsAre("run", "run"));
  // Made while running: it starts at once.
  auto third = t.app().SystemTrays().New();
  EXPECT_EQ(third->ID(), 3u);
  EXPECT_THAT(t.log.Calls(), ElementsAre("run", "run", "run"));
  std::thread::id ui = t.UiThread();
  for (auto id : t.log.threads) EXPECT_EQ(id, ui);
}

TEST(SystemTray, SettersStoreBeforeTheStartAndGoToTheIconOnTheUiThreadAfter) {
  TrayApp t;
  auto tray = std::make_shared<SystemTray>(&t.app(), 77);
  auto menu = Menu::NewMenu();
  auto set_all = [&](const std::string& tag) {
    tray->SetLabel("label " + tag);
    tray->SetTooltip("tip " + tag);
    tray->SetIcon(std::vector<uint8_t>(tag.size(), 1));
    tray->SetDarkModeIcon(std::vector<uint8_t>(tag.size() + 1, 2));
    tray->SetMenu(menu);
    tray->SetIconPosition(static_cast<int>(tag.size()));
    tray->SetTemplateIcon({9});
  };
  set_all("before");
  EXPECT_THAT(t.log.Calls(), IsEmpty());
  EXPECT_EQ(tray->Label(), "label before");
  EXPECT_EQ(tray->tooltip(), "tip before");
  EXPECT_EQ(tray->icon(), std::vector<uint8_t>({9}));  // the template icon is the icon
  EXPECT_TRUE(tray->isTemplateIcon());
  EXPECT_EQ(tray->darkModeIcon().size(), 7u);
  EXPECT_EQ(tray->iconPosition(), 6);
  tray->Run();
  set_all("after!");
  // The label, the template icon and the position reach no icon; the rest do, and the stored
  // fields keep what they held at the start.
  EXPECT_THAT(t.log.Calls(), ElementsAre("run", "setTooltip tip after!", "setIcon 6", "setDarkModeIcon 7", "setMenu"));
  EXPECT_EQ(tray->Label(), "label before");
  EXPECT_EQ(tray->tooltip(), "tip before");
  EXPECT_EQ(tray->iconPosition(), 6);
  std::thread::id ui = t.UiThread();
  for (auto id : t.log.threads) EXPECT_EQ(id, ui);
}

TEST(SystemTray, StartingFillsTheClickHandlersFromTheMenuAndTheAttachedWindow) {
  struct Case {
    const char* name;
    bool menu, window, own_right_click;
    std::vector<std::string> after_right_click;
  };
  for (const Case& c : std::vector<Case>{
           {"menu only", true, false, false, {"run", "openMenu"}},
           {"own right-click handler", true, false, true, {"run"}},
           {"nothing", false, false, false, {"run"}},
           {"window", false, true, false, {"run"}},
       }) {
    TrayApp t;
    auto tray = std::make_shared<SystemTray>(&t.app(), 1);
    int own = 0;
    if (c.menu) tray->SetMenu(Menu::NewMenu());
    if (c.own_right_click) tray->OnRightClick([&] { ++own; });
    std::shared_ptr<WebviewWindow> window;
    if (c.window) {
      window = t.app().window_manager().NewWithOptions(WebviewWindowOptions{});
      ASSERT_TRUE(t.env.WaitFor([&] { return t.env.Impl(window->ID()) != nullptr; }));
      window->Hide();
      ASSERT_FALSE(window->IsVisible());
      tray->AttachWindow(window).WindowOffset(12);
    }
    tray->Run();
    t.env.OnUI([&] { tray->RightClicked(); });
    EXPECT_EQ(t.log.Calls(), c.after_right_click) << c.name;
    EXPECT_EQ(own, c.own_right_click ? 1 : 0) << c.name;
    EXPECT_EQ(tray->HasClickHandler(), c.window) << c.name;
    if (c.window) {
      // A click shows the hidden window; the icon cannot place it, which is no failure: it
      // shows where it is. A second click hides it.
      t.env.OnUI([&] { tray->Clicked(); });
      EXPECT_TRUE(window->IsVisible()) << c.name;
      EXPECT_THAT(t.log.Calls(), ElementsAre("run", "positionWindow 12")) << c.name;
      EXPECT_TRUE(tray->attachedWindow().hasBeenShown) << c.name;
      t.env.OnUI([&] { tray->Clicked(); });
      EXPECT_FALSE(window->IsVisible()) << c.name;
    }
  }
}

TEST(SystemTray, PositionWindowRefusesBeforeTheStartAndReturnsTheIconsErrorAfter) {
  TrayApp t;
  auto tray = std::make_shared<SystemTray>(&t.app(), 1);
  auto window = t.app().window_manager().NewWithOptions(WebviewWindowOptions{});
  Status before = tray->PositionWindow(*window, 3);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "system tray not running");
  tray->Run();
  Status after = tray->PositionWindow(*window, 3);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "the notification area gives no icon rectangle");
  t.log.position = Ok();
  EXPECT_TRUE(tray->PositionWindow(*window, 3));
}

TEST(SystemTray, ShowMenuNeedsAStoredMenuAndDestroyRemovesTheIconOnce) {
  TrayApp t;
  auto tray = t.app().SystemTrays().New();
  tray->ShowMenu();
  tray->SetMenu(Menu::NewMenu());  // after the start: shown on right click, not stored
  tray->ShowMenu();
  tray->Show();
  tray->Hide();
  EXPECT_EQ(t.app().SystemTrays().Get(tray->ID()), tray);
  tray->Destroy();
  EXPECT_EQ(t.app().SystemTrays().Get(tray->ID()), nullptr);
  EXPECT_THAT(t.log.Calls(), ElementsAre("run", "setMenu", "Show", "Hide", "destroy"));
}

TEST(SystemTray, TooltipsAreCutToWholeCharactersIn127Units) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string text;
    std::optional<std::string> shown;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(200, 'a'), std::string(127, 'a')},
           {std::string(126, 'a') + emoji, std::string(126, 'a')},
           {std::string(125, 'a') + emoji + "b", std::string(125, 'a') + emoji},
           {std::string(127, 'x'), std::string(127, 'x')},
           {e_acute + e_acute, e_acute + e_acute},
           {"", ""},
           {std::string("a\0b", 3), std::nullopt},
       }) {
    EXPECT_EQ(TrayTooltipText(c.text), c.shown) << c.text.size();
  }
}

}  // namespace
}  // namespace kiv::shell::application
