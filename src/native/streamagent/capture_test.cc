// The agent's capture on real displays.
#include "native/streamagent/capture.h"

#include <gtest/gtest.h>

#include "native/streamagent/agent_testing.h"
#include "native/streamagent/frame.h"
#include "native/streamagent/publish.h"
#include "native/wire.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/desktop/xlib.h"

namespace kiv::native::streamagent {
namespace {

using platform::desktop::testing::ReadScreenWithXwd;
using platform::desktop::testing::SwitchMode;
using platform::desktop::testing::Xvfb;
using platform::desktop::testing::XvfbOptions;

struct Screen {
  explicit Screen(XvfbOptions options = {}) : server(std::move(options)) {
    if (!server.ok()) return;
    auto c = platform::desktop::ConnectLocal(server.display());
    auto o = platform::desktop::ConnectLocal(server.display());
    if (c && o) {
      agent = std::move(*c);
      other = std::move(*o);
    }
  }
  bool ok() const { return agent.valid() && other.valid(); }
  Xvfb server;
  platform::desktop::XConnection agent, other;
};

TEST(AgentCapture, TheSecureDesktopUsesTheImageSourceOnly) {
  Screen s;
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  CaptureSession session(s.agent.get(), SystemClock(), true);
  ASSERT_EQ(session.Open(), CaptureStatus::kFrame);
  EXPECT_TRUE(session.open());
  EXPECT_FALSE(session.fast());
  std::vector<uint8_t> buffer(kCaptureBufferSize);
  ASSERT_EQ(session.CaptureFrame(buffer), CaptureStatus::kFrame);
  EXPECT_TRUE(session.proven());
  EXPECT_EQ(session.announced().width, 640u);
  EXPECT_EQ(session.announced().height, 480u);
}

TEST(AgentCapture, WithoutSharedMemoryTheSecondFailureTurnsToTheImageSource) {
  Screen s({.extra = {"-extension", "MIT-SHM"}});
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  CaptureSession session(s.agent.get(), SystemClock(), false);
  EXPECT_EQ(session.Open(), CaptureStatus::kUnsupported);
  EXPECT_FALSE(session.open());
  EXPECT_EQ(session.Open(), CaptureStatus::kFrame);
  EXPECT_TRUE(session.open());
  EXPECT_FALSE(session.fast());
  std::vector<uint8_t> buffer(kCaptureBufferSize);
  ASSERT_EQ(session.CaptureFrame(buffer), CaptureStatus::kFrame);
  auto shot = ReadScreenWithXwd(s.server.display());
  ASSERT_TRUE(shot.ok);
  uint32_t rgb = (uint32_t{buffer[2]} << 16) | (uint32_t{buffer[1]} << 8) | buffer[0];
  EXPECT_EQ(rgb, shot.At(0, 0));
}

TEST(AgentCapture, AResolutionChangeClearsTheFrameAndLeavesCaptureUnprovenWhileTheAgentLives) {
  Screen s({.width = 1920, .height = 1080});
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  CaptureSession session(s.agent.get(), SystemClock(), false);
  ASSERT_EQ(session.Open(), CaptureStatus::kFrame);
  ASSERT_TRUE(session.fast());
  std::vector<uint8_t> buffer(kCaptureBufferSize);
  ASSERT_EQ(session.CaptureFrame(buffer), CaptureStatus::kFrame);
  std::vector<uint8_t> section(kSectionSize, 0);
  FramePublisher publisher(section, testing::Bootstrap());
  FrameInput frame{1920, 1080, std::span<const uint8_t>(buffer).first(1920 * 1080 * 4), 1, 2, 0, 0, false, {}};
  ASSERT_EQ(publisher.Publish(frame, [] { return Recheck::kStill; }), PublishResult::kPublished);
  ASSERT_EQ(LoadLe<uint32_t>(section, 0), 2u);

  ASSERT_TRUE(SwitchMode(s.other.get(), 800, 600));
  auto status = session.CaptureFrame(buffer);
  EXPECT_EQ(status, CaptureStatus::kAccessLost);
  // What the capture step does with such a status: close, withdraw the frame, open later.
  session.Close();
  publisher.Clear();
  session.ScheduleNextOpening();
  EXPECT_EQ(LoadLe<uint32_t>(section, 0), 0u);
  ASSERT_EQ(session.Open(), CaptureStatus::kFrame);
  EXPECT_EQ(session.CaptureFrame(buffer), CaptureStatus::kUnavailable) << "another size than announced";
  EXPECT_FALSE(session.proven());
  EXPECT_FALSE(session.replaced());
  EXPECT_EQ(session.announced().width, 1920u);

  // Back at the announced size the same monitor is proven again.
  ASSERT_TRUE(SwitchMode(s.other.get(), 1920, 1080));
  ASSERT_EQ(session.Open(), CaptureStatus::kFrame);
  EXPECT_EQ(session.CaptureFrame(buffer), CaptureStatus::kFrame);
  EXPECT_TRUE(session.proven());
}

TEST(AgentCapture, TheOpeningScheduleSpacesAttempts) {
  Screen s;
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  FakeClock clock;
  CaptureSession session(s.agent.get(), clock, true);
  EXPECT_TRUE(session.OpeningDue());
  for (int ms : {10, 50, 100, 250, 250}) {
    session.ScheduleNextOpening();
    clock.Advance(std::chrono::milliseconds(ms - 1));
    EXPECT_FALSE(session.OpeningDue()) << ms;
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(session.OpeningDue()) << ms;
  }
  ASSERT_EQ(session.Open(), CaptureStatus::kFrame);
  std::vector<uint8_t> buffer(kCaptureBufferSize);
  ASSERT_EQ(session.CaptureFrame(buffer), CaptureStatus::kFrame);
  session.ScheduleNextOpening();
  clock.Advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(session.OpeningDue()) << "a frame resets the schedule";
}

}  // namespace
}  // namespace kiv::native::streamagent
