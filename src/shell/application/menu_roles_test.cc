#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "shell/application/fake_window_testing.h"
#include "shell/application/menu.h"

namespace kiv::shell::application {
namespace {

std::vector<std::string> Labels(const Menu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items()) out.push_back(item->IsSeparator() ? "-" : item->Label());
  return out;
}

// Before the process has an application: labels that name the program have no name in them,
// and unknown roles make nothing, quietly.
TEST(MenuRoles, WithoutAnApplication) {
  ASSERT_EQ(App::Get(), nullptr);
  EXPECT_EQ(NewAboutMenuItem()->Label(), "About");
  EXPECT_EQ(NewHideMenuItem()->Label(), "Hide ");
  EXPECT_EQ(NewRole(50), nullptr);
  EXPECT_EQ(NewRole(0), nullptr);
  EXPECT_EQ(NewRole(1), nullptr);
  // A window action with no application to find a window in does nothing.
  NewUndoMenuItem()->handleClick([](std::function<void()> task) { task(); });
}

// A box the about item shows, as the platform would be asked to.
class RecordedBox final : public messageDialogImpl {
 public:
  explicit RecordedBox(std::vector<std::string>& shown, std::mutex& mu) : shown_(shown), mu_(mu) {}
  int64_t show(const MessageDialogOptions& options, uint32_t) override {
    std::lock_guard lock(mu_);
    shown_.push_back(options.Title + "/" + options.Message);
    return 1;
  }

 private:
  std::vector<std::string>& shown_;
  std::mutex& mu_;
};

TEST(MenuRoles, TheRolesOfTheProcesssApplication) {
  std::mutex boxes_mu;
  std::vector<std::string> boxes;
  FakeWindowApp env(
      [](Options& o) {
        o.Name = "Roles";
        o.Description = "made for the roles";
      },
      true, [&](AppDeps& deps) { deps.message_dialog = [&] { return std::make_unique<RecordedBox>(boxes, boxes_mu); }; },
      /*published=*/true);
  ASSERT_EQ(App::Get(), &env.app());

  struct Case {
    Role role;
    std::string label, accelerator;
  } cases[] = {
      {7, "Hide Roles", "Ctrl+H"},          {8, "Hide Others", "Alt+Ctrl+H"},  {9, "Show All", ""},
      {12, "About Roles", ""},              {13, "Undo", "Ctrl+Z"},            {14, "Redo", "Ctrl+Shift+Z"},
      {18, "Paste and Match Style", "Alt+Ctrl+Shift+V"}, {20, "Delete", "BACKSPACE"}, {22, "Quit", "Ctrl+Q"},
      {29, "Zoom In", "Ctrl++"},            {31, "Toggle Full Screen", "F11"}, {33, "Zoom", ""},
      {36, "Open...", "Ctrl+O"},            {49, "Help", "Ctrl+?"},
  };
  for (const Case& c : cases) {
    auto item = NewRole(c.role);
    ASSERT_NE(item, nullptr) << c.role;
    EXPECT_EQ(item->Label(), c.label) << c.role;
    EXPECT_EQ(item->GetAccelerator(), c.accelerator) << c.role;
    EXPECT_EQ(item->role(), c.role);
    EXPECT_EQ(getMenuItemByID(item->id()), item) << c.role;
  }
  // Made directly, only three constructors set their role.
  EXPECT_EQ(NewHideMenuItem()->role(), 7u);
  EXPECT_EQ(NewHideOthersMenuItem()->role(), 8u);
  EXPECT_EQ(NewOpenMenuItem()->role(), 36u);
  EXPECT_EQ(NewUndoMenuItem()->role(), 0u);

  // Unknown roles: reported, nothing added.
  auto menu = Menu::NewMenu();
  menu->AddRole(16).AddRole(50).AddRole(1);
  EXPECT_THAT(Labels(*menu), ::testing::ElementsAre("Copy"));
  EXPECT_THAT(env.Errors(), ::testing::ElementsAre("no support for role: 50"));

  // An accelerator that does not parse is reported and leaves the one the item had.
  auto copy = NewCopyMenuItem();
  copy->SetAccelerator("CmdOrCtrl+Nope");
  EXPECT_EQ(copy->GetAccelerator(), "Ctrl+C");
  ASSERT_EQ(env.Errors().size(), 2u);
  EXPECT_THAT(env.Errors()[1], ::testing::StartsWith("invalid accelerator: "));
  EXPECT_EQ(copy->Clone()->GetAccelerator(), "Ctrl+C");

  // The default application menu and its submenus.
  auto app_menu = DefaultApplicationMenu();
  EXPECT_THAT(Labels(*app_menu), ::testing::ElementsAre("File", "Edit", "View", "Window", "Help"));
  std::vector<std::vector<std::string>> submenus;
  for (const auto& item : app_menu->items()) {
    ASSERT_TRUE(item->IsSubmenu());
    EXPECT_EQ(item->GetSubmenu()->label(), "");
    submenus.push_back(Labels(*item->GetSubmenu()));
  }
  EXPECT_THAT(submenus[0], ::testing::ElementsAre("Quit"));
  EXPECT_THAT(submenus[1], ::testing::ElementsAre("Undo", "Redo", "-", "Cut", "Copy", "Paste", "Delete", "-", "Select All"));
  EXPECT_THAT(submenus[2], ::testing::ElementsAre("Reload", "Force Reload", "Open Developer Tools", "-", "Actual Size", "Zoom In",
                                                  "Zoom Out", "-", "Toggle Full Screen"));
  EXPECT_THAT(submenus[3], ::testing::ElementsAre("Minimize", "Zoom", "Close"));
  EXPECT_THAT(submenus[4], ::testing::ElementsAre("Learn More"));
  EXPECT_EQ(app_menu->FindByRole(2)->Label(), "Edit");
  EXPECT_EQ(app_menu->FindByLabel("Select All")->role(), 19u);
  EXPECT_THAT(Labels(*NewRole(21)->GetSubmenu()), ::testing::ElementsAre("Start Speaking", "Stop Speaking"));
  EXPECT_TRUE(NewRole(5)->GetSubmenu()->items().empty());

  // Clicks act on the current window, and on none without one.
  WebviewWindowOptions o;
  o.Name = "w";
  auto w = env.app().window_manager().NewWithOptions(o);
  ASSERT_TRUE(env.WaitFor([&] { return env.Impl(w->ID()) != nullptr; }));
  FakeWindowImpl* impl = env.Impl(w->ID());
  auto run_here = [](std::function<void()> task) { task(); };
  app_menu->FindByLabel("Undo")->handleClick(run_here);
  EXPECT_THAT(impl->Calls(), ::testing::Not(::testing::Contains("undo"))) << "no window is current";
  env.SetCurrentWindow(w->ID());
  impl->ClearCalls();
  for (const char* label : {"Undo", "Zoom In", "Toggle Full Screen", "Learn More"}) app_menu->FindByLabel(label)->handleClick(run_here);
  auto calls = impl->Calls();
  EXPECT_THAT(calls, ::testing::IsSupersetOf({"undo", "zoomIn", "fullscreen", "setURL https://dravo.dev"}));
  NewRole(12)->handleClick(run_here);
  {
    std::lock_guard lock(boxes_mu);
    EXPECT_THAT(boxes, ::testing::ElementsAre("Roles/made for the roles"));
  }
  // Quit runs the platform's quit path: the application ends its run.
  app_menu->FindByLabel("Quit")->handleClick(run_here);
  EXPECT_TRUE(env.WaitFor([&] { return w->isDestroyed(); }));
}

}  // namespace
}  // namespace kiv::shell::application
