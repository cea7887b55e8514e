#include "cmd/desktop/system_clipboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/clock/clock.h"
#include "shell/application/fake_platform_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace app = shell::application;

class Board final : public app::PlatformClipboard {
 public:
  explicit Board(std::optional<std::string>* content) : content_(content) {}
  bool SetText(const std::string& text) override {
    if (refuse) return false;
    *content_ = text;
    return true;
  }
  std::optional<std::string> Text() override { return *content_; }
  bool refuse = false;

 private:
  std::optional<std::string>* content_;
};

struct SystemClipboardTest : ::testing::Test {
  FakeClock clock;
  app::MainThreadDispatch dispatch{clock, [](std::exception_ptr) {}};
  app::FakeUiThread ui{dispatch};
  std::optional<std::string> content;
  Board* board = nullptr;
  app::ClipboardManager manager{dispatch, [this] {
                                  auto b = std::make_unique<Board>(&content);
                                  board = b.get();
                                  return b;
                                }};
  bool present = true;
  clients::desktopstate::StreamClipboardOptions options =
      SystemStreamClipboard([this]() -> app::ClipboardManager* { return present ? &manager : nullptr; });
  clients::clipboard::Native& native = *std::static_pointer_cast<clients::clipboard::Native>(options.native_clipboard);
};

TEST_F(SystemClipboardTest, BothDirectionsOverTheSystemClipboard) {
  auto policy = std::static_pointer_cast<clients::clipboard::Policy>(options.policy);
  ASSERT_NE(policy, nullptr);
  EXPECT_TRUE(policy->ToRemote);
  EXPECT_TRUE(policy->ToLocal);
}

TEST_F(SystemClipboardTest, ClearsOnlyItsOwnTextWhileTheClipboardStillHoldsIt) {
  ASSERT_TRUE(native.WriteText(AsBytes("remote text"), "owner-1"));
  EXPECT_EQ(content, "remote text");
  EXPECT_FALSE(native.ClearIfOwned("owner-2"));
  EXPECT_FALSE(native.ClearIfOwned(""));
  EXPECT_EQ(content, "remote text");
  EXPECT_TRUE(native.ClearIfOwned("owner-1"));
  EXPECT_EQ(content, "");
  EXPECT_FALSE(native.ClearIfOwned("owner-1"));  // once

  // The user copied something else since the write: it stays, and the write is no longer ours.
  ASSERT_TRUE(native.WriteText(AsBytes("second"), "owner-3"));
  ASSERT_TRUE(manager.SetText("the user's own text"));
  EXPECT_FALSE(native.ClearIfOwned("owner-3"));
  EXPECT_EQ(content, "the user's own text");
  content = "second";
  EXPECT_FALSE(native.ClearIfOwned("owner-3"));
  EXPECT_EQ(content, "second");
}

TEST_F(SystemClipboardTest, AWriteTheClipboardRefusesFailsAndKeepsTheEarlierOwner) {
  ASSERT_TRUE(native.WriteText(AsBytes("first"), "owner-1"));
  board->refuse = true;
  const Status refused = native.WriteText(AsBytes("second"), "owner-2");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrSystemClipboardUnavailable()));
  EXPECT_EQ(content, "first");
  EXPECT_FALSE(native.ClearIfOwned("owner-2"));
  board->refuse = false;
  EXPECT_TRUE(native.ClearIfOwned("owner-1"));
}

TEST_F(SystemClipboardTest, WithoutTheApplicationNothingIsWrittenOrCleared) {
  ASSERT_TRUE(native.WriteText(AsBytes("text"), "owner-1"));
  present = false;
  const Status gone = native.WriteText(AsBytes("later"), "owner-2");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().SameAs(ErrSystemClipboardUnavailable()));
  EXPECT_FALSE(native.ClearIfOwned("owner-1"));
  EXPECT_EQ(content, "text");
}

}  // namespace
}  // namespace kiv::cmd::desktop
