// The capture step on a real display, publishing into a section.
#include "native/streamagent/capturestep.h"

#include <gtest/gtest.h>

#include "native/streamagent/agent_testing.h"
#include "native/wire.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/desktop/xlib.h"

namespace kiv::native::streamagent {
namespace {

using platform::desktop::testing::ReadScreenWithXwd;
using platform::desktop::testing::SwitchMode;
using platform::desktop::testing::Xvfb;

class CaptureStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "Xvfb did not start";
    auto c = platform::desktop::ConnectLocal(server_.display());
    auto o = platform::desktop::ConnectLocal(server_.display());
    ASSERT_TRUE(c && o);
    agent_ = std::move(*c);
    other_ = std::move(*o);
    session_.emplace(agent_.get(), clock_, false);
    step_.emplace(*session_, publisher_, table_, buffer_, clock_,
                  CaptureStepHooks{[] { return true; }, [this] { ++releases_; return true; }});
  }
  void Grant() {
    AgentRecord g = testing::From(bootstrap_, kOpGrant, ++seq_);
    g.connection = testing::IdOf(1);
    g.flags = 1;
    g.local = testing::IdOf(2);
    g.enrollment.fill(3);
    ASSERT_EQ(table_.ApplyRecord(g, 0), Apply::kAccepted);
  }
  void Draw(uint32_t rgb) { platform::desktop::testing::MapTestWindow(other_.get(), 0, 0, 50, 50, rgb); }
  uint32_t Sequence() const { return LoadLe<uint32_t>(section_, 0); }
  uint32_t PixelAt(int x, int y) const {
    size_t i = kPixelsOffset + (static_cast<size_t>(y) * 1920 + static_cast<size_t>(x)) * 4;
    return (uint32_t{section_[i + 2]} << 16) | (uint32_t{section_[i + 1]} << 8) | section_[i];
  }

  Xvfb server_{{.width = 1920, .height = 1080}};
  platform::desktop::XConnection agent_, other_;
  FakeClock clock_;
  AgentRecord bootstrap_ = testing::Bootstrap();
  GrantTable table_{bootstrap_};
  uint64_t seq_ = 0;
  std::vector<uint8_t> section_ = std::vector<uint8_t>(kSectionSize, 0);
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kCaptureBufferSize, 0);
  FramePublisher publisher_{section_, bootstrap_};
  std::optional<CaptureSession> session_;
  std::optional<CaptureStep> step_;
  int releases_ = 0;
};

TEST_F(CaptureStepTest, FramesArePublishedOnlyWithAPublishableGrantChangedOrNot) {
  ASSERT_TRUE(step_->Run());
  EXPECT_EQ(Sequence(), 0u) << "no grant, no frame";
  Grant();
  Draw(0x112233);
  ASSERT_TRUE(step_->Run());
  EXPECT_EQ(Sequence(), 2u);
  EXPECT_EQ(PixelAt(10, 10), 0x112233u);
  auto shot = ReadScreenWithXwd(server_.display());
  ASSERT_TRUE(shot.ok);
  EXPECT_EQ(PixelAt(1919, 1079), shot.At(1919, 1079));
  ASSERT_TRUE(step_->Run());
  EXPECT_EQ(Sequence(), 4u) << "an unchanged frame is published again";
  Draw(0x445566);
  ASSERT_TRUE(step_->Run());
  EXPECT_EQ(Sequence(), 6u);
  EXPECT_EQ(PixelAt(10, 10), 0x445566u);
  auto header = DecodeFrameHeader(std::span<const uint8_t>(section_).first(kFrameHeaderSize));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 1920u);
  EXPECT_EQ(header->height, 1080u);
  EXPECT_EQ(step_->published(), 3u);
}

TEST_F(CaptureStepTest, AResolutionChangeWithdrawsTheFrameAndTheAgentLivesOn) {
  Grant();
  ASSERT_TRUE(step_->Run());
  ASSERT_EQ(Sequence(), 2u);
  ASSERT_TRUE(SwitchMode(other_.get(), 800, 600));
  EXPECT_TRUE(step_->Run()) << "the agent goes on";
  EXPECT_EQ(Sequence(), 0u);
  EXPECT_EQ(releases_, 1) << "held input is released when capture is lost";
  EXPECT_FALSE(session_->open());
  // The next opening comes after 10 ms; the new size is not the announced one.
  EXPECT_TRUE(step_->Run());
  EXPECT_FALSE(session_->open()) << "not yet due";
  clock_.Advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(step_->Run());
  EXPECT_FALSE(session_->proven());
  EXPECT_EQ(Sequence(), 0u);
  EXPECT_FALSE(table_.stopped());
  // Back at the announced size, frames flow again.
  ASSERT_TRUE(SwitchMode(other_.get(), 1920, 1080));
  for (int i = 0; i < 4 && Sequence() == 0; ++i) {
    clock_.Advance(std::chrono::milliseconds(250));
    EXPECT_TRUE(step_->Run());
  }
  EXPECT_NE(Sequence(), 0u);
}

TEST_F(CaptureStepTest, AHoldPublishesNothing) {
  Grant();
  AgentRecord hold = testing::From(bootstrap_, kOpHold, ++seq_);
  hold.control_epoch = 1;
  ASSERT_EQ(table_.ApplyRecord(hold, 0), Apply::kAccepted);
  ASSERT_TRUE(step_->Run());
  EXPECT_EQ(Sequence(), 0u);
}

}  // namespace
}  // namespace kiv::native::streamagent
