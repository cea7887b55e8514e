#include "shell/application/global_shortcut.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "shell/application/fake_platform_testing.h"

namespace kiv::shell::application {
namespace {

// A hot-key table of the platform: keys outside the table are refused, as are the ones some
// other program holds. Records every call with the thread it ran on.
struct FakeHotKeys {
  struct Call {
    std::string op;
    int64_t id = 0;
    uint32_t code = 0;
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::set<int64_t> ids;
  std::set<uint32_t> taken;
  int made = 0;
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class FakeShortcuts final : public GlobalShortcutPlatform {
 public:
  explicit FakeShortcuts(FakeHotKeys& keys) : keys_(keys) {}
  Status Register(int64_t id, const accelerator& parsed) override {
    std::lock_guard lock(keys_.mu);
    auto code = HotKeyCode(parsed.Key);
    keys_.calls.push_back({"register", id, code.value_or(0), std::this_thread::get_id()});
    if (!code) return Fail(ErrKeyNotSupported(parsed.Key));
    if (keys_.taken.count(*code)) return Fail(ErrShortcutTaken());
    keys_.ids.insert(id);
    return Ok();
  }
  Status Unregister(int64_t id) override {
    std::lock_guard lock(keys_.mu);
    keys_.calls.push_back({"unregister", id, 0, std::this_thread::get_id()});
    keys_.ids.erase(id);
    return Ok();
  }
  Status unregisterAll() override {
    std::lock_guard lock(keys_.mu);
    keys_.calls.push_back({"unregisterAll", 0, 0, std::this_thread::get_id()});
    keys_.ids.clear();
    return Ok();
  }

 private:
  FakeHotKeys& keys_;
};

struct Fixture {
  FakeClock clock;
  MainThreadDispatch dispatch{clock, [](std::exception_ptr) {}};
  FakeUiThread ui{dispatch};
  FakeHotKeys keys;
  std::mutex errors_mu;
  std::vector<std::string> errors;
  std::vector<std::thread> tasks;
  GlobalShortcutManager manager{GlobalShortcutDeps{
      .dispatch = &dispatch,
      .make =
          [this](GlobalShortcutManager&) {
            ++keys.made;
            return std::make_unique<FakeShortcuts>(keys);
          },
      .start = [this](std::function<void()> f) { tasks.emplace_back(std::move(f)); },
      .on_error =
          [this](const Error& e) {
            std::lock_guard lock(errors_mu);
            errors.push_back(e.Text());
          },
  }};
  ~Fixture() {
    for (auto& t : tasks) t.join();
  }
  // The flush, on the UI thread as the run does it.
  void Start() { dispatch.InvokeSync([this] { manager.flushPending(); }); }
};

TEST(GlobalShortcut, TextsAreComparedInCanonicalFormAndBadOnesRefusedWithTheirPart) {
  Fixture f;
  ASSERT_TRUE(f.manager.Register("cmdorctrl+SHIFT+k", [] {}));
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"Shift+Ctrl+K", "global shortcut \"Ctrl+Shift+K\" is already registered"},
      {"ctrl+shift+K", "global shortcut \"Ctrl+Shift+K\" is already registered"},
      {"Ctrl+ K", "invalid global shortcut \"Ctrl+ K\": ' K' is not a valid key"},
      {"Hyper+K", "invalid global shortcut \"Hyper+K\": 'Hyper' is not a valid modifier"},
      {"Ctrl++", "invalid global shortcut \"Ctrl++\": '' is not a valid modifier"},
  };
  for (const auto& c : cases) {
    auto st = f.manager.Register(c.text, [] {});
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.error) << c.text;
  }
  auto no_callback = f.manager.Register("Ctrl+J", nullptr);
  ASSERT_FALSE(no_callback);
  EXPECT_EQ(no_callback.error().Text(), "global shortcut callback must not be nil");
  EXPECT_TRUE(f.manager.IsRegistered("shift+ctrl+k"));
  EXPECT_FALSE(f.manager.IsRegistered("Hyper+K"));
  EXPECT_EQ(f.manager.GetAll(), std::vector<std::string>{"Ctrl+Shift+K"});
}

TEST(GlobalShortcut, PendingShortcutsMeetThePlatformOnlyAtTheFlushInOrder) {
  Fixture f;
  ASSERT_TRUE(f.manager.Register("Ctrl+A", [] {}));    // id 0
  ASSERT_TRUE(f.manager.Register("Ctrl+f25", [] {}));  // id 1: accepted until the flush
  ASSERT_TRUE(f.manager.Register("Alt+B", [] {}));     // id 2, withdrawn before the flush
  ASSERT_TRUE(f.manager.Register("Ctrl+Plus", [] {}));  // id 3
  ASSERT_TRUE(f.manager.Unregister("alt+b"));
  EXPECT_EQ(f.manager.GetAll(), (std::vector<std::string>{"Ctrl++", "Ctrl+A", "Ctrl+F25"}));
  EXPECT_TRUE(f.keys.Calls().empty());

  f.Start();
  auto calls = f.keys.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, 0);
  EXPECT_EQ(calls[0].code, 0x41u);
  EXPECT_EQ(calls[1].id, 1);
  EXPECT_EQ(calls[2].id, 3);
  EXPECT_EQ(calls[2].code, 0xBBu);  // the plus key shares the code of "="
  for (const auto& c : calls) EXPECT_EQ(c.thread, f.ui.id());
  ASSERT_EQ(f.errors.size(), 1u);
  EXPECT_EQ(f.errors[0],
            "failed to register global shortcut \"Ctrl+F25\": key \"f25\" is not supported as a global shortcut on Windows");
  EXPECT_FALSE(f.manager.IsRegistered("Ctrl+F25"));
  EXPECT_EQ(f.manager.GetAll(), (std::vector<std::string>{"Ctrl++", "Ctrl+A"}));

  f.Start();  // a second flush does nothing
  EXPECT_EQ(f.keys.Calls().size(), 3u);
}

TEST(GlobalShortcut, AfterTheStartEachCallRunsOnTheUiThreadAndAFailureKeepsNothing) {
  Fixture f;
  f.Start();
  EXPECT_EQ(f.keys.made, 0);  // nothing was pending
  f.keys.taken.insert(0x4B);  // someone else holds K
  struct Case {
    std::string text;
    std::string error;  // empty: registered
  } cases[] = {
      {"Ctrl+Shift+K", "failed to register global shortcut \"Ctrl+Shift+K\": the shortcut is already registered (possibly by another "
                       "application)"},
      {"Ctrl+f25", "failed to register global shortcut \"Ctrl+F25\": key \"f25\" is not supported as a global shortcut on Windows"},
      {"Super+F24", ""},
      {"forward delete", "failed to register global shortcut \"FORWARD DELETE\": key \"forward delete\" is not supported as a global "
                         "shortcut on Windows"},
  };
  for (const auto& c : cases) {
    auto st = f.manager.Register(c.text, [] {});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.text;
      EXPECT_TRUE(f.manager.IsRegistered(c.text));
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Text(), c.error);
      EXPECT_FALSE(f.manager.IsRegistered(c.text)) << c.text;
    }
  }
  auto calls = f.keys.Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].id, static_cast<int64_t>(i)) << "ids are never reused after a failure";
    EXPECT_EQ(calls[i].thread, f.ui.id());
  }
  EXPECT_TRUE(f.errors.empty()) << "a caller hears of its own failure";
  ASSERT_TRUE(f.manager.Unregister("super+f24"));
  EXPECT_EQ(f.keys.Calls().back().op, "unregister");
  EXPECT_EQ(f.keys.Calls().back().id, 2);
  auto again = f.manager.Unregister("Super+F24");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "global shortcut \"Win+F24\" is not registered");
}

TEST(GlobalShortcut, AFiringRunsItsCallbackOnATaskAndAnUnknownIdDoesNothing) {
  Fixture f;
  std::atomic<int> fired{0};
  std::thread::id fired_on;
  ASSERT_TRUE(f.manager.Register("Ctrl+Alt+F1", [&] {
    fired_on = std::this_thread::get_id();
    ++fired;
  }));
  ASSERT_TRUE(f.manager.Register("Ctrl+Alt+F2", [&] { fired += 100; }));
  f.Start();
  f.dispatch.InvokeSync([&] { f.manager.dispatch(0); });
  ASSERT_TRUE(f.manager.Unregister("Ctrl+Alt+F2"));
  f.dispatch.InvokeSync([&] {
    f.manager.dispatch(1);   // unregistered
    f.manager.dispatch(77);  // never registered
  });
  ASSERT_EQ(f.tasks.size(), 1u);
  f.tasks[0].join();
  f.tasks.clear();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_NE(fired_on, f.ui.id());
}

TEST(GlobalShortcut, UnregisterAllCallsThePlatformOnlyWhenSomethingIsRegistered) {
  Fixture f;
  f.Start();
  ASSERT_TRUE(f.manager.UnregisterAll());
  EXPECT_TRUE(f.keys.Calls().empty());
  ASSERT_TRUE(f.manager.Register("Ctrl+1", [] {}));
  ASSERT_TRUE(f.manager.Register("Ctrl+2", [] {}));
  ASSERT_TRUE(f.manager.UnregisterAll());
  auto calls = f.keys.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].op, "unregisterAll");
  EXPECT_EQ(calls[2].thread, f.ui.id());
  EXPECT_TRUE(f.manager.GetAll().empty());
  EXPECT_TRUE(f.keys.ids.empty());
  // Still started: the next one goes to the platform at once.
  ASSERT_TRUE(f.manager.Register("Ctrl+3", [] {}));
  EXPECT_EQ(f.keys.Calls().back().id, 2);
}

}  // namespace
}  // namespace kiv::shell::application
