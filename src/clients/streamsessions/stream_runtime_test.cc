#include "clients/streamsessions/stream_runtime.h"

#include <gtest/gtest.h>

#include "clients/currentstate/frontier.h"
#include "clients/ruri/errors.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::streamsessions {
namespace {

std::unique_ptr<desktopstate::Runtime> OpenRuntime() {
  auto runtime = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
  runtime->sessionUnavailable["stream"] = "KIV Stream unavailable: native engine is missing";
  return runtime;
}

CaptureFunc SomeCapture() {
  return [](const std::shared_ptr<desktopstate::Document>&, const std::string&, std::uint64_t,
            std::uint64_t) -> Result<RuzOzarCapture> { return RuzOzarCapture{}; };
}

TEST(ConfigureRuzOzarSessionsTest, RefusedWithoutANativeEngine) {
  auto runtime = OpenRuntime();
  RuzOzarStreamV3Dependencies v3;
  const Status s = ConfigureRuzOzarSessions(*runtime, nullptr, &v3, SomeCapture());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "session engine unavailable");
  EXPECT_EQ(InstalledRuzOzar(*runtime), nullptr);
  EXPECT_EQ(runtime->sessionUnavailable.count("stream"), 1u);
  // The capture test comes first.
  const Status no_capture = ConfigureRuzOzarSessions(*runtime, nullptr, &v3, nullptr);
  ASSERT_FALSE(no_capture);
  EXPECT_TRUE(no_capture.error().SameAs(ruri::ErrUnavailable()));
  EXPECT_FALSE(ruriSessionAvailable(*runtime));
  EXPECT_FALSE(StreamAvailable(*runtime));
}

TEST(ConfigureRuzOzarSessionsTest, InstallsOnceAndKeepsItsOwnCopy) {
  auto runtime = OpenRuntime();
  runtime->SetNativeEngineEligibleForTesting(true);
  RuzOzarStreamV3Dependencies v3;
  v3.Config.SignalURL = "wss://before.example";
  ASSERT_TRUE(ConfigureRuzOzarSessions(*runtime, nullptr, &v3, SomeCapture()));
  v3.Config.SignalURL = "wss://after.example";
  auto installed = InstalledRuzOzar(*runtime);
  ASSERT_NE(installed, nullptr);
  ASSERT_NE(installed->StreamV3, nullptr);
  EXPECT_EQ(installed->StreamV3->Config.SignalURL, "wss://before.example");
  EXPECT_EQ(runtime->sessionUnavailable.count("stream"), 0u);

  const Status again = ConfigureRuzOzarSessions(*runtime, nullptr, nullptr, SomeCapture());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(InstalledRuzOzar(*runtime), installed);
}

TEST(ConfigureRuzOzarSessionsTest, EmptyStreamV3AndLiveDocuments) {
  auto runtime = OpenRuntime();
  runtime->SetNativeEngineEligibleForTesting(true);
  auto document = desktopstate::NewDocument("doc", 1, nullptr);
  ASSERT_TRUE(runtime->admit(document));
  const Status live = ConfigureRuzOzarSessions(*runtime, nullptr, nullptr, SomeCapture());
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");

  auto fresh = OpenRuntime();
  fresh->SetNativeEngineEligibleForTesting(true);
  ASSERT_TRUE(ConfigureRuzOzarSessions(*fresh, nullptr, nullptr, SomeCapture()));
  ASSERT_NE(InstalledRuzOzar(*fresh), nullptr);
  EXPECT_EQ(InstalledRuzOzar(*fresh)->StreamV3, nullptr);
  // Link sessions follow the native engine's eligibility (the one switch, off in the product).
  EXPECT_TRUE(ruriSessionAvailable(*fresh));
  fresh->SetNativeEngineEligibleForTesting(false);
  EXPECT_FALSE(ruriSessionAvailable(*fresh));
}

}  // namespace
}  // namespace kiv::clients::streamsessions
