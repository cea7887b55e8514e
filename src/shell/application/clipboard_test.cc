#include "shell/application/clipboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/application/fake_platform_testing.h"

namespace kiv::shell::application {
namespace {

// A clipboard of text or of something else; records the thread of every call.
class FakeClipboard final : public PlatformClipboard {
 public:
  FakeClipboard(std::thread::id* last_thread) : last_thread_(last_thread) {}
  bool SetText(const std::string& text) override {
    *last_thread_ = std::this_thread::get_id();
    if (refuse) return false;
    content = text;
    return true;
  }
  std::optional<std::string> Text() override {
    *last_thread_ = std::this_thread::get_id();
    return content;
  }
  std::optional<std::string> content;
  bool refuse = false;

 private:
  std::thread::id* last_thread_;
};

TEST(Clipboard, TextGoesBothWaysOnTheUiThreadThroughOneClipboard) {
  FakeClock clock;
  MainThreadDispatch dispatch(clock, [](std::exception_ptr) {});
  FakeUiThread ui(dispatch);
  std::atomic<int> made{0};
  std::thread::id called_on;
  FakeClipboard* fake = nullptr;
  ClipboardManager manager(dispatch, [&] {
    ++made;
    auto c = std::make_unique<FakeClipboard>(&called_on);
    fake = c.get();
    return c;
  });
  // Concurrent first uses still make one clipboard.
  std::vector<std::thread> users;
  for (int i = 0; i < 4; ++i) users.emplace_back([&] { manager.Text(); });
  for (auto& u : users) u.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(manager.Text(), (std::pair<std::string, bool>{"", false}));  // holds no text
  EXPECT_TRUE(manager.SetText("héllo\nworld"));
  EXPECT_EQ(called_on, ui.id());
  EXPECT_EQ(manager.Text(), (std::pair<std::string, bool>{"héllo\nworld", true}));
  fake->refuse = true;
  EXPECT_FALSE(manager.SetText("x"));
  fake->content = std::string(kMaxClipboardText + 1, 'a');
  EXPECT_EQ(manager.Text(), (std::pair<std::string, bool>{"", false}));
}

TEST(Clipboard, WithoutAPlatformClipboardEverythingFails) {
  FakeClock clock;
  MainThreadDispatch dispatch(clock, [](std::exception_ptr) {});
  FakeUiThread ui(dispatch);
  ClipboardManager manager(dispatch, [] { return std::unique_ptr<PlatformClipboard>(); });
  EXPECT_FALSE(manager.SetText("x"));
  EXPECT_FALSE(manager.Text().second);
}

}  // namespace
}  // namespace kiv::shell::application
