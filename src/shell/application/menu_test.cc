#include "shell/application/menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/signal.h"
#include "shell/application/app.h"

namespace kiv::shell::application {
namespace {

// A platform item that records what it was told.
struct RecordingItem : menuItemImpl {
  std::vector<std::string> calls;
  void destroy() override { calls.push_back("destroy"); }
  void setBitmap(const std::vector<uint8_t>& b) override { calls.push_back("bitmap " + std::to_string(b.size())); }
  void setChecked(bool c) override { calls.push_back(std::string("checked ") + (c ? "1" : "0")); }
  void setDisabled(bool d) override { calls.push_back(std::string("disabled ") + (d ? "1" : "0")); }
  void setHidden(bool h) override { calls.push_back(std::string("hidden ") + (h ? "1" : "0")); }
  void setLabel(const std::string& l) override { calls.push_back("label " + l); }
  void setTooltip(const std::string& t) override { calls.push_back("tooltip " + t); }
};

TEST(MenuModelDeathTest, FirstItemsOfAProcessHaveIdsOneAndThree) {
  // A process of its own, so that no earlier test has used up ids.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto m = Menu::NewMenu();
        auto a = m->Add("a");
        m->AddSeparator();
        auto b = m->Add("b");
        std::exit(a->id() == 1 && b->id() == 3 && getMenuItemByID(2) == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MenuModel, SeparatorsUseAnIdButStayOutOfTheTable) {
  auto m = Menu::NewMenu();
  auto a = m->Add("a");
  m->AddSeparator();
  auto b = m->Add("b");
  EXPECT_EQ(b->id(), a->id() + 2);
  EXPECT_EQ(getMenuItemByID(a->id()), a);
  EXPECT_EQ(getMenuItemByID(a->id() + 1), nullptr);
  EXPECT_TRUE(m->ItemAt(1)->IsSeparator());
  EXPECT_EQ(m->ItemAt(-1), nullptr);
  EXPECT_EQ(m->ItemAt(3), nullptr);
  // A clone keeps the id; the table still names the original.
  auto c = a->Clone();
  EXPECT_EQ(c->id(), a->id());
  EXPECT_EQ(getMenuItemByID(a->id()), a);
  m->Clear();
  EXPECT_EQ(getMenuItemByID(a->id()), nullptr);
  EXPECT_EQ(getMenuItemByID(b->id()), nullptr);
  EXPECT_TRUE(m->items().empty());
}

TEST(MenuModel, RadioGroupsEndAtAnyOtherItemAndAtEachLevel) {
  auto m = Menu::NewMenu();
  auto a = m->AddRadio("A", true);
  auto b = m->AddRadio("B", false);
  m->AddSeparator();
  auto c = m->AddRadio("C", true);
  auto d = m->AddRadio("D", false);
  auto sub = m->AddSubmenu("More");
  auto e = sub->AddRadio("E", false);
  auto f = m->AddRadio("F", true);
  // Before the groups are computed a click checks the item only.
  d->handleClick();
  EXPECT_TRUE(c->Checked());
  EXPECT_TRUE(d->Checked());
  d->SetChecked(false);
  m->ComputeRadioGroups();
  using Group = std::vector<std::shared_ptr<MenuItem>>;
  EXPECT_EQ(a->radioGroupMembers(), (Group{a, b}));
  EXPECT_EQ(b->radioGroupMembers(), (Group{a, b}));
  EXPECT_EQ(c->radioGroupMembers(), (Group{c, d}));
  EXPECT_EQ(e->radioGroupMembers(), (Group{e}));
  EXPECT_EQ(f->radioGroupMembers(), (Group{f}));
  auto rec = std::make_shared<RecordingItem>();
  a->SetImpl(rec);
  b->handleClick();
  EXPECT_FALSE(a->Checked());
  EXPECT_TRUE(b->Checked());
  EXPECT_TRUE(c->Checked());
  EXPECT_FALSE(d->Checked());
  EXPECT_TRUE(f->Checked());
  EXPECT_EQ(rec->calls, std::vector<std::string>{"checked 0"});
}

TEST(MenuModel, ClicksToggleAndHandTheirContextToTheCallback) {
  auto m = Menu::NewMenu();
  auto box = m->AddCheckbox("Box", false);
  // Each callback on a thread of the test's own, joined before the test ends, so that none is
  // still running (or reaches a promise of this test) once the test is over.
  std::vector<std::thread> tasks;
  MenuItem::TaskStarter start = [&tasks](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
  std::promise<ClickContext> first, second;
  int clicks = 0;
  box->OnClick([&](const ClickContext& ctx) { (clicks++ == 0 ? first : second).set_value(ctx); });
  auto data = std::make_shared<ContextMenuData>(ContextMenuData{"menu", 1, 2, "page data"});
  m->setContextData(data);
  box->handleClick(start);
  auto one = first.get_future().get();
  EXPECT_TRUE(box->Checked());
  EXPECT_EQ(one.clicked_menu_item, box);
  EXPECT_EQ(one.menu_item_is_checked, std::optional<bool>(true));
  EXPECT_EQ(one.context_menu_data, std::optional<std::string>("page data"));
  box->handleClick(start);
  auto two = second.get_future().get();
  EXPECT_FALSE(box->Checked());
  EXPECT_EQ(two.menu_item_is_checked, std::optional<bool>(false));
  for (std::thread& t : tasks) t.join();
}

// Without an application in the process a callback runs on a thread of its own, and one that
// throws is reported on standard error instead of reaching the caller. A process of its own: an
// earlier test of the binary may have made the process's application, whose tasks would take the
// callback (and whose panic handling ends the process).
TEST(MenuModelDeathTest, WithoutAnApplicationAThrowingCallbackIsReportedOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (App::Get() != nullptr) std::exit(2);
        auto m = Menu::NewMenu();
        auto plain = m->Add("Plain");
        // The callback's last copy is the thread's, which goes once the failure is reported: the
        // token it holds then says that the thread is done with it.
        sync::Signal done;
        struct Token {
          explicit Token(sync::Signal& signal) : done(signal) {}
          ~Token() { done.Fire(); }
          sync::Signal& done;
        };
        auto token = std::make_shared<Token>(done);
        plain->OnClick([token](const ClickContext& ctx) {
          // A plain item carries no check state.
          if (ctx.menu_item_is_checked.has_value()) std::exit(3);
          throw std::runtime_error("callback failed");
        });
        token.reset();
        plain->handleClick();
        plain->OnClick(nullptr);
        std::exit(done.Wait(Context::Background()) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "menu callback failed: .*callback failed");
}

TEST(MenuModel, SettersForwardToThePlatformItemAndChain) {
  auto item = MenuItem::Make("x", kTextItem);
  item->SetLabel("before");
  auto rec = std::make_shared<RecordingItem>();
  item->SetImpl(rec);
  item->SetLabel("L").SetTooltip("T").SetEnabled(false).SetChecked(true).SetHidden(true).SetBitmap({1, 2, 3}).SetRole(7);
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"label L", "tooltip T", "disabled 1", "checked 1", "hidden 1", "bitmap 3"}));
  EXPECT_FALSE(item->Enabled());
  EXPECT_EQ(item->role(), 7u);
  item->Destroy();
  EXPECT_EQ(rec->calls.back(), "destroy");
  EXPECT_EQ(getMenuItemByID(item->id()), nullptr);
}

// The item's fields are written by the program's tasks and read by the UI thread's native menu.
TEST(MenuModel, AnItemIsWrittenAndReadFromManyThreadsAndNoClickIsLost) {
  auto m = Menu::NewMenu();
  auto box = m->AddCheckbox("Box", false);
  // A platform item that only counts what reaches it (from every thread at once).
  struct CountingItem : menuItemImpl {
    std::atomic<int> checks{0};
    void destroy() override {}
    void setBitmap(const std::vector<uint8_t>&) override {}
    void setChecked(bool) override { ++checks; }
    void setDisabled(bool) override {}
    void setHidden(bool) override {}
    void setLabel(const std::string&) override {}
    void setTooltip(const std::string&) override {}
  };
  auto counting = std::make_shared<CountingItem>();
  box->SetImpl(counting);
  std::atomic<int> marked{0}, unmarked{0};
  std::atomic<bool> stop{false};
  // Each click's callback runs inline, so the count is complete once the clickers are joined.
  MenuItem::TaskStarter inline_start = [](std::function<void()> task) { task(); };
  box->OnClick([&](const ClickContext& ctx) { (ctx.menu_item_is_checked.value_or(false) ? marked : unmarked)++; });
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      box->SetLabel(i % 2 ? "odd label, long enough to leave the small-string buffer" : "even");
      box->SetTooltip(std::to_string(i));
      box->SetBitmap(std::vector<uint8_t>(static_cast<size_t>(i % 5), 1));
      box->SetEnabled(i % 3 != 0).SetHidden(i % 4 == 0).SetRole(static_cast<Role>(i));
      box->setContextData(std::make_shared<ContextMenuData>(ContextMenuData{"m", i, i, "d"}));
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      std::string label = box->Label();
      EXPECT_TRUE(label == "Box" || label == "even" || label.rfind("odd label", 0) == 0) << label;
      (void)box->Tooltip();
      EXPECT_LE(box->Bitmap().size(), 4u);
      (void)box->Enabled();
      (void)box->Hidden();
      (void)box->role();
      (void)box->contextMenuData();
      EXPECT_EQ(box->Clone()->id(), box->id());
    }
  });
  constexpr int kClicks = 2000;
  std::vector<std::thread> clickers;
  for (int t = 0; t < 2; ++t) {
    clickers.emplace_back([&] {
      for (int i = 0; i < kClicks; ++i) box->handleClick(inline_start);
    });
  }
  for (auto& c : clickers) c.join();
  stop = true;
  writer.join();
  reader.join();
  // An even count of toggles, each seen once: half set the mark, half cleared it.
  EXPECT_EQ(marked.load(), kClicks);
  EXPECT_EQ(unmarked.load(), kClicks);
  EXPECT_FALSE(box->Checked());
  EXPECT_EQ(counting->checks.load(), 2 * kClicks) << "a toggle did not reach the platform item";
}

TEST(MenuModel, SearchesRemovalCloneAndSplicing) {
  auto m = Menu::NewMenu();
  auto sub = m->AddSubmenu("Sub");
  auto inner = sub->Add("Target");
  inner->SetRole(13);
  auto outer = m->Add("Target");
  // Depth first, pre-order: the submenu comes before the later top-level item.
  EXPECT_EQ(m->FindByLabel("Target"), inner);
  EXPECT_EQ(m->FindByRole(13), inner);
  EXPECT_EQ(m->FindByLabel("target"), nullptr);
  m->RemoveMenuItem(inner);
  EXPECT_EQ(m->FindByLabel("Target"), outer);
  EXPECT_TRUE(sub->items().empty());
  EXPECT_EQ(getMenuItemByID(inner->id()), inner);  // the table is not touched

  auto clone = m->Clone();
  ASSERT_EQ(clone->items().size(), 2u);
  EXPECT_NE(clone->ItemAt(0), m->ItemAt(0));
  EXPECT_NE(clone->ItemAt(0)->GetSubmenu(), sub);
  EXPECT_EQ(clone->ItemAt(0)->GetSubmenu()->label(), "Sub");

  auto other = Menu::NewMenu();
  auto first = other->Add("first");
  m->Prepend(other);
  m->Append(other);
  m->Append(nullptr);
  m->Prepend(nullptr);
  ASSERT_EQ(m->items().size(), 4u);
  EXPECT_EQ(m->ItemAt(0), first);
  EXPECT_EQ(m->ItemAt(3), first);
}

TEST(MenuModel, UpdateBeforeTheApplicationRunsBuildsNothing) {
  auto m = Menu::NewMenu();
  auto a = m->AddRadio("A", true);
  int made = 0;
  m->Update([&](Menu&) -> std::unique_ptr<menuImpl> {
    ++made;
    return nullptr;
  });
  EXPECT_EQ(made, 0);
  EXPECT_EQ(m->impl(), nullptr);
  EXPECT_TRUE(a->radioGroupMembers().empty());
}

TEST(MenuModel, ContextMenuRegistry) {
  ContextMenuManager registry;
  auto menu = Menu::NewMenu();
  registry.Add("x", menu);
  EXPECT_EQ(registry.Get("x"), menu);
  auto replacement = Menu::NewMenu();
  registry.Add("x", replacement);
  EXPECT_EQ(registry.Get("x"), replacement);
  EXPECT_EQ(registry.GetAll().size(), 1u);
  registry.Remove("x");
  EXPECT_EQ(registry.Get("x"), nullptr);
}

}  // namespace
}  // namespace kiv::shell::application
