#include "shell/application/native_menu.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>
#include <memory>

namespace kiv::shell::application {
namespace {

// Native menus as lists of entries by handle; an append can be made to fail at its n-th call.
class FakeToolkit final : public NativeMenuToolkit {
 public:
  NativeMenuHandle newMenu(bool popup) override {
    popups.push_back(popup);
    menus[++next];
    return next;
  }
  Status Append(NativeMenuHandle menu, const NativeMenuEntry& entry) override {
    if (++appends == fail_append_at) return Fail(Error::New("no room"));
    menus.at(menu).push_back(entry);
    return Ok();
  }
  // Like the toolkit's own: a menu goes with every submenu its entries hold.
  void DestroyMenu(NativeMenuHandle menu) override {
    auto it = menus.find(menu);
    ASSERT_NE(it, menus.end()) << "menu " << menu << " destroyed twice or never made";
    std::vector<NativeMenuEntry> entries = std::move(it->second);
    menus.erase(it);
    ++destroyed;
    for (const auto& e : entries) {
      if (e.submenu) DestroyMenu(e.submenu);
    }
  }
  void SetEntry(NativeMenuHandle menu, const NativeMenuEntry& entry) override {
    for (auto& e : menus.at(menu)) {
      if (e.id == entry.id) e = entry;
    }
  }
  bool RemoveEntry(NativeMenuHandle menu, int id) override {
    auto& list = menus.at(menu);
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->id == id) {
        list.erase(it);
        return true;
      }
    }
    return false;
  }
  bool InsertEntry(NativeMenuHandle menu, size_t position, const NativeMenuEntry& entry) override {
    auto& list = menus.at(menu);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(position, list.size())), entry);
    return true;
  }
  void CheckRadio(NativeMenuHandle, int first, int last, int checked) override { radio_checks.push_back({first, last, checked}); }
  std::optional<NativeWorkArea> WorkArea() override { return area; }
  Status Track(NativeMenuHandle, int64_t x, int64_t y, bool right_aligned) override {
    tracks.push_back({x, y, right_aligned ? 1 : 0});
    if (during_track) during_track();
    if (fail_track) return Fail(Error::New("busy"));
    return Ok();
  }

  std::vector<int> Ids(NativeMenuHandle menu) const {
    std::vector<int> ids;
    for (const auto& e : menus.at(menu)) ids.push_back(e.id);
    return ids;
  }

  std::map<NativeMenuHandle, std::vector<NativeMenuEntry>> menus;
  NativeMenuHandle next = 0;
  std::vector<bool> popups;
  int appends = 0, fail_append_at = 0, destroyed = 0;
  std::vector<std::array<int, 3>> radio_checks;
  std::optional<NativeWorkArea> area = NativeWorkArea{0, 0, 1920, 1040};
  std::vector<std::array<int64_t, 3>> tracks;
  std::function<void()> during_track;
  bool fail_track = false;
};

class NativeMenus : public ::testing::Test {
 protected:
  NativeMenuDeps Deps() {
    NativeMenuDeps deps;
    deps.on_error = [this](const Error& e) { log.push_back("error " + e.Text()); };
    deps.debug = [this](const std::string& line) { log.push_back("debug " + line); };
    deps.fatal = [this](const Error& e) { log.push_back("fatal " + e.Text()); };
    deps.start = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    return deps;
  }
  void RunTasks() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
  FakeToolkit toolkit;
  std::vector<std::string> log;
  std::deque<std::function<void()>> tasks;
};

TEST_F(NativeMenus, IdsStartAt33793SubmenuBeforeItsItemsAndRestartOnRebuild) {
  auto menu = Menu::NewMenu();
  auto first = menu->Add("First");
  auto sub = menu->AddSubmenu("More");
  auto inner = sub->Add("Inner");
  auto last = menu->Add("Last");
  NativeMenu native(toolkit, menu, true, Deps());
  native.Update();
  NativeMenuHandle top = native.handle();
  EXPECT_EQ(toolkit.Ids(top), (std::vector<int>{33793, 33794, 33796}));
  EXPECT_EQ(native.ItemFor(33793), first);
  EXPECT_EQ(native.ItemFor(33795), inner);
  EXPECT_EQ(native.ItemFor(33796), last);
  NativeMenuHandle submenu = toolkit.menus.at(top)[1].submenu;
  ASSERT_NE(submenu, 0u);
  EXPECT_EQ(toolkit.Ids(submenu), std::vector<int>{33795});

  native.Update();
  EXPECT_NE(native.handle(), top);
  EXPECT_EQ(toolkit.menus.count(top), 0u);  // the previous tree was destroyed
  EXPECT_EQ(toolkit.menus.count(submenu), 0u);
  EXPECT_EQ(toolkit.Ids(native.handle()), (std::vector<int>{33793, 33794, 33796}));
  EXPECT_EQ(native.ItemFor(33797), nullptr);
}

TEST_F(NativeMenus, FailedRebuildKeepsThePreviousMenuAndLogsOnce) {
  auto menu = Menu::NewMenu();
  for (const char* label : {"a", "b", "c", "d", "e"}) menu->Add(label);
  NativeMenu native(toolkit, menu, true, Deps());
  native.Update();
  NativeMenuHandle good = native.handle();
  toolkit.fail_append_at = toolkit.appends + 3;
  menu->ItemAt(0)->SetLabel("renamed");
  native.Update();
  EXPECT_EQ(native.handle(), good);
  EXPECT_EQ(toolkit.menus.size(), 1u);  // only the kept menu is left
  EXPECT_EQ(toolkit.Ids(good).size(), 5u);
  EXPECT_EQ(log, std::vector<std::string>{"error menu rebuild failed, keeping previous menu: AppendMenu failed for \"c\": no room"});
  EXPECT_EQ(native.ItemFor(33793), menu->ItemAt(0));
}

TEST_F(NativeMenus, EntriesCarryTheirItemsStateAndFollowLaterChanges) {
  auto menu = Menu::NewMenu();
  auto plain = menu->Add("Plain");
  menu->AddSeparator();
  auto box = menu->AddCheckbox("Box", true);
  auto off = menu->Add("Off");
  off->SetEnabled(false);
  NativeMenu native(toolkit, menu, false, Deps());
  native.Update();
  const auto& entries = toolkit.menus.at(native.handle());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (NativeMenuEntry{33793, "Plain"}));
  EXPECT_TRUE(entries[1].separator);
  EXPECT_EQ(entries[1].text, "");
  EXPECT_TRUE(entries[2].checked);
  EXPECT_TRUE(entries[3].disabled);
  EXPECT_FALSE(toolkit.popups.front());  // a menu bar

  plain->SetLabel("Renamed");
  box->SetChecked(false);
  EXPECT_EQ(toolkit.menus.at(native.handle())[0].text, "Renamed");
  EXPECT_FALSE(toolkit.menus.at(native.handle())[2].checked);
}

// With a UI thread to go through, a built item's changes reach the toolkit only there, in the
// order made, each with the item's state when it runs; once the menu is gone, none does.
TEST_F(NativeMenus, ItemChangesReachTheToolkitThroughTheUIThreadWhileTheMenuLives) {
  auto menu = Menu::NewMenu();
  auto plain = menu->Add("Plain");
  auto extra = menu->Add("Extra");
  std::deque<std::function<void()>> ui;
  NativeMenuDeps deps = Deps();
  deps.ui = [&ui](std::function<void()> change) { ui.push_back(std::move(change)); };
  auto native = std::make_unique<NativeMenu>(toolkit, menu, true, deps);
  native->Update();
  const NativeMenuHandle handle = native->handle();
  auto run_ui = [&ui] {
    while (!ui.empty()) {
      auto change = std::move(ui.front());
      ui.pop_front();
      change();
    }
  };

  plain->SetLabel("Renamed");
  plain->SetEnabled(false);
  extra->SetHidden(true);
  EXPECT_EQ(toolkit.menus.at(handle)[0].text, "Plain");
  EXPECT_EQ(toolkit.Ids(handle), (std::vector<int>{33793, 33794}));
  ASSERT_EQ(ui.size(), 3u);
  run_ui();
  EXPECT_EQ(toolkit.menus.at(handle)[0].text, "Renamed");
  EXPECT_TRUE(toolkit.menus.at(handle)[0].disabled);
  EXPECT_EQ(toolkit.Ids(handle), (std::vector<int>{33793}));

  // Shown and hidden again before the UI thread runs: it ends hidden.
  extra->SetHidden(false);
  extra->SetHidden(true);
  run_ui();
  EXPECT_EQ(toolkit.Ids(handle), (std::vector<int>{33793}));

  plain->SetLabel("Late");
  native.reset();
  run_ui();  // the menu and its native entries are gone: nothing is touched
  EXPECT_EQ(toolkit.menus.count(handle), 0u);
}

TEST_F(NativeMenus, AChangeQueuedBeforeARebuildLeavesTheReplacedMenusAlone) {
  auto menu = Menu::NewMenu();
  auto plain = menu->Add("Plain");
  auto sub = menu->AddSubmenu("Sub");
  sub->Add("x");
  auto with_sub = menu->ItemAt(1);
  std::deque<std::function<void()>> ui;
  NativeMenuDeps deps = Deps();
  deps.ui = [&ui](std::function<void()> change) { ui.push_back(std::move(change)); };
  NativeMenu native(toolkit, menu, true, deps);
  native.Update();
  const NativeMenuHandle old_top = native.handle();
  // Queued for the first build's entries, then that build is replaced before they run.
  plain->SetLabel("Renamed");
  with_sub->SetHidden(true);
  plain->Destroy();
  ASSERT_EQ(ui.size(), 3u);
  native.Update();
  ASSERT_NE(native.handle(), old_top);
  const size_t menus_after_rebuild = toolkit.menus.size();
  while (!ui.empty()) {
    auto change = std::move(ui.front());
    ui.pop_front();
    EXPECT_NO_THROW(change()) << "a change reached a destroyed menu";
  }
  EXPECT_EQ(toolkit.menus.count(old_top), 0u);
  EXPECT_EQ(toolkit.menus.size(), menus_after_rebuild) << "a replaced build's submenu came back";
  native.Destroy();
  EXPECT_TRUE(toolkit.menus.empty()) << "a submenu outlived its build";
}

TEST_F(NativeMenus, HiddenItemTakesAnIdAndReturnsAfterItsVisiblePredecessors) {
  auto menu = Menu::NewMenu();
  menu->Add("a");
  auto b = menu->Add("b");
  b->SetHidden(true);
  auto c = menu->Add("c");
  c->SetHidden(true);
  menu->Add("d");
  NativeMenu native(toolkit, menu, true, Deps());
  native.Update();
  EXPECT_EQ(toolkit.Ids(native.handle()), (std::vector<int>{33793, 33796}));
  c->SetHidden(false);  // b is still hidden: c goes right after a
  EXPECT_EQ(toolkit.Ids(native.handle()), (std::vector<int>{33793, 33795, 33796}));
  c->SetHidden(false);  // no change, nothing inserted
  EXPECT_EQ(toolkit.Ids(native.handle()).size(), 3u);
  b->SetHidden(false);
  EXPECT_EQ(toolkit.Ids(native.handle()), (std::vector<int>{33793, 33794, 33795, 33796}));
  c->SetHidden(true);
  EXPECT_EQ(toolkit.Ids(native.handle()), (std::vector<int>{33793, 33794, 33796}));
}

TEST_F(NativeMenus, HiddenSubmenuIsDestroyedWithItsBuild) {
  auto menu = Menu::NewMenu();
  auto sub = menu->AddSubmenu("Sub");
  sub->Add("x");
  menu->ItemAt(0)->SetHidden(true);
  NativeMenu native(toolkit, menu, true, Deps());
  native.Update();
  EXPECT_TRUE(toolkit.menus.at(native.handle()).empty());
  EXPECT_EQ(toolkit.menus.size(), 2u);  // the top level and the detached submenu
  native.Destroy();
  EXPECT_TRUE(toolkit.menus.empty());
}

TEST_F(NativeMenus, RadioClicksMoveTheNativeMarkAndRunTheCallbackOnlyForANewChoice) {
  struct Case {
    bool with_callback;
    int clicked;
    bool callback_runs;
    std::vector<bool> checked_after;
  };
  const Case cases[] = {
      {true, 0, false, {true, false, false}},  // already checked: nothing
      {true, 2, true, {false, false, true}},
      {false, 2, false, {true, false, true}},  // no callback: only its own flag and the mark move
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clicked);
    auto menu = Menu::NewMenu();
    std::vector<std::shared_ptr<MenuItem>> radios = {menu->AddRadio("r0", true), menu->AddRadio("r1", false), menu->AddRadio("r2", false)};
    menu->Add("after");
    menu->ComputeRadioGroups();
    int calls = 0;
    if (c.with_callback) {
      for (auto& r : radios) r->OnClick([&](const ClickContext&) { ++calls; });
    }
    toolkit.radio_checks.clear();
    NativeMenu native(toolkit, menu, true, Deps());
    native.Update();
    ASSERT_EQ(toolkit.radio_checks.size(), 1u);
    EXPECT_EQ(toolkit.radio_checks.back(), (std::array<int, 3>{33793, 33795, 33793}));
    toolkit.radio_checks.clear();
    EXPECT_TRUE(native.ProcessCommand(33793 + c.clicked));
    RunTasks();
    EXPECT_EQ(calls, c.callback_runs ? 1 : 0);
    std::vector<bool> checked;
    for (auto& r : radios) checked.push_back(r->Checked());
    EXPECT_EQ(checked, c.checked_after);
    if (c.clicked != 0) {
      ASSERT_EQ(toolkit.radio_checks.size(), 1u);
      EXPECT_EQ(toolkit.radio_checks.back(), (std::array<int, 3>{33793, 33795, 33793 + c.clicked}));
    } else {
      EXPECT_TRUE(toolkit.radio_checks.empty());
    }
  }
}

TEST_F(NativeMenus, CommandsOfOtherMenusAreNotTakenAndCheckboxesToggleOnlyWithACallback) {
  auto menu = Menu::NewMenu();
  auto silent = menu->AddCheckbox("silent", true);
  auto loud = menu->AddCheckbox("loud", false);
  bool seen_checked = false;
  loud->OnClick([&](const ClickContext& ctx) { seen_checked = ctx.menu_item_is_checked.value_or(false); });
  NativeMenu native(toolkit, menu, true, Deps());
  native.Update();
  EXPECT_FALSE(native.ProcessCommand(1));
  EXPECT_FALSE(native.ProcessCommand(33795));
  EXPECT_TRUE(native.ProcessCommand(33793));
  EXPECT_TRUE(silent->Checked());
  EXPECT_TRUE(native.ProcessCommand(33794));
  RunTasks();
  EXPECT_TRUE(loud->Checked());
  EXPECT_TRUE(seen_checked);
  EXPECT_TRUE(toolkit.menus.at(native.handle())[1].checked);
}

TEST_F(NativeMenus, ShowAtAlignsNearTheRightEdgeAndShowsOneAtATime) {
  auto menu = Menu::NewMenu();
  menu->Add("x");
  NativeMenu native(toolkit, menu, true, Deps());
  native.Update();
  std::vector<std::string> events;
  native.OnMenuOpen([&] { events.push_back("open"); });
  native.OnMenuClose([&] { events.push_back("close"); });
  native.ShowAt(1920 - 150, 500);
  native.ShowAt(1920 - 250, 400);
  ASSERT_EQ(toolkit.tracks.size(), 2u);
  EXPECT_EQ(toolkit.tracks[0], (std::array<int64_t, 3>{1910, 500, 1}));
  EXPECT_EQ(toolkit.tracks[1], (std::array<int64_t, 3>{1670, 400, 0}));
  EXPECT_EQ(events, (std::vector<std::string>{"open", "close", "open", "close"}));

  // A show asked for while the menu is open returns at once.
  toolkit.during_track = [&] { native.ShowAt(10, 10); };
  native.ShowAt(10, 10);
  EXPECT_EQ(toolkit.tracks.size(), 3u);
  toolkit.during_track = nullptr;

  toolkit.fail_track = true;
  native.ShowAt(10, 10);
  EXPECT_EQ(log, std::vector<std::string>{"debug TrackPopupMenu failed - menu may already be showing"});
  toolkit.fail_track = false;
  toolkit.area.reset();
  native.ShowAt(10, 10);
  EXPECT_EQ(log.back(), "fatal GetMonitorInfo failed");
  EXPECT_EQ(toolkit.tracks.size(), 4u);
  toolkit.area = NativeWorkArea{0, 0, 1920, 1040};
  native.ShowAt(10, 10);  // the failures above left the menu showable
  EXPECT_EQ(toolkit.tracks.size(), 5u);
}

}  // namespace
}  // namespace kiv::shell::application
