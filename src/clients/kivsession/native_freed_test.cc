// The native adapter leaves no copy of a session's password or of clipboard text in freed
// memory: not after Open, and not after the event task delivered the text. This binary runs on
// the scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "clients/kivsession/native.h"
#include "clients/kivsession/native_automation.h"

namespace kiv::clients::kivsession {
namespace {

using ::kiv::testing::FreedMemoryScan;

Bytes B(std::string_view s) { return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()); }

struct Runner : nativeRunner {
  sync::Signal done;
  sync::Signal& Done() override { return done; }
  std::optional<Error> Result() override { return std::nullopt; }
  Status Stop() override {
    done.Fire();
    return Ok();
  }
};

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kText = "clipboard text that is private";

Config WithPassword() {
  Config config;
  config.Host = "rdp.example";
  config.Port = 3389;
  config.Username = "alice";
  config.Password = B(kPassword);
  config.Width = 800;
  config.Height = 600;
  return config;
}

TEST(NativeFreed, ThePasswordAndClipboardTextAreWipedWhereTheAdapterLetsGoOfThem) {
  auto runner = std::make_shared<Runner>();
  std::weak_ptr<eventSink> sink;
  bool password_reached_engine = false;
  SetNativeStartForTesting([&](const Config& config, const std::shared_ptr<eventSink>& s) -> Result<std::shared_ptr<nativeRunner>> {
    sink = s;
    password_reached_engine = std::equal(config.Password.begin(), config.Password.end(), AsBytes(kPassword).begin(), AsBytes(kPassword).end());
    s->state.TrySend(kNativeConnected);
    return std::shared_ptr<nativeRunner>(runner);
  });
  {
    FreedMemoryScan scan(AsBytes(kPassword));
    {
      Config config = WithPassword();
      Engine engine(std::move(config));
      auto opened = engine.Open(Context::Background());
      ASSERT_TRUE(opened);
      EXPECT_TRUE(password_reached_engine);
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  {
    FreedMemoryScan scan(AsBytes(kText));
    std::atomic<bool> delivered{false};
    {
      Config config = WithPassword();
      config.Clipboard = [&](const Bytes& text) { delivered = text.size() == kText.size(); };
      runner = std::make_shared<Runner>();
      Engine engine(std::move(config));
      ASSERT_TRUE(engine.Open(Context::Background()));
      auto live = sink.lock();
      ASSERT_TRUE(live);
      ASSERT_TRUE(live->clipboardData.Send(Context::Background(), B(kText)));
      // Text still queued when the engine ends is wiped by the event task too.
      for (int i = 0; i < 1000 && !delivered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(delivered);
      ASSERT_TRUE(live->clipboardData.Send(Context::Background(), B(kText)));
      live.reset();
      runner->Stop();
    }
    // The event task lets go of the sink once it has drained.
    for (int i = 0; i < 1000 && !sink.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(sink.expired());
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  SetNativeStartForTesting(nullptr);
}

// A screenshot's PNG grows as the encoder writes it: every buffer it outgrows is wiped before it
// is let go, so no part of the picture stays behind in freed memory.
TEST(NativeFreed, APNGLeavesNoCopyInTheBuffersItOutgrew) {
  constexpr uint32_t kSide = 256;
  Bytes rgba(kSide * kSide * 4);
  std::mt19937 rng(43123);
  for (auto& b : rgba) b = static_cast<std::byte>(rng());  // noise: the PNG stays about as big as the pixels
  auto first = EncodePNG(rgba, kSide, kSide);
  ASSERT_TRUE(first);
  ASSERT_GT(first->size(), 200'000u);
  // The same pixels encode to the same bytes: a run from early in the output was in every buffer
  // the output outgrew.
  const Bytes secret(first->begin() + 1000, first->begin() + 1064);
  Wipe(*first);
  FreedMemoryScan scan(secret);
  {
    auto png = EncodePNG(rgba, kSide, kSide);
    ASSERT_TRUE(png);
    ASSERT_TRUE(std::search(png->begin(), png->end(), secret.begin(), secret.end()) != png->end());
    Wipe(*png);
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::clients::kivsession
