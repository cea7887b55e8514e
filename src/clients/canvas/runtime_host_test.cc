#include "clients/canvas/runtime_host.h"

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::canvas {
namespace {

struct InlineBackend final : canvasBackend {
  Result<std::shared_ptr<canvasSurface>> Attach(uintptr_t, const std::shared_ptr<CanvasSessionHandle>&, int32_t, int32_t) override {
    return Fail(Error::New("none"));
  }
  Status Dispatch(std::function<Status()> fn) override { return fn(); }
  Result<canvasGeometry> Geometry(uintptr_t) override { return Fail(Error::New("none")); }
  Result<std::function<void()>> Observe(uintptr_t, std::function<void()>) override { return std::function<void()>(); }
};

struct ClosingSurface final : canvasSurface {
  int closes = 0;
  Status Close() override {
    ++closes;
    return Ok();
  }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
};

std::unique_ptr<desktopstate::Runtime> OpenRuntime() {
  auto runtime = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
  return runtime;
}

TEST(CanvasRuntimeHost, NotMadeWhileNoNativeEngineIsEligible) {
  FakeClock clock;
  auto runtime = OpenRuntime();
  ASSERT_FALSE(runtime->nativeEngineEligible());
  EXPECT_EQ(InstallCanvasCoordinator(*runtime, std::make_shared<InlineBackend>(), clock), nullptr);
  EXPECT_EQ(runtime->RDPState().canvas, nullptr);
  runtime->Close();
}

TEST(CanvasRuntimeHost, InstalledWhenEligibleAndRevokedThroughTheRuntime) {
  FakeClock clock;
  auto runtime = OpenRuntime();
  runtime->SetNativeEngineEligibleForTesting(true);
  std::shared_ptr<canvasCoordinator> coordinator = InstallCanvasCoordinator(*runtime, std::make_shared<InlineBackend>(), clock);
  ASSERT_NE(coordinator, nullptr);
  EXPECT_EQ(runtime->RDPState().canvas, coordinator);

  auto document = desktopstate::NewDocument("d", 1, nullptr);
  ASSERT_TRUE(runtime->admit(document));
  RuntimeCanvasSessions sessions(*runtime);
  EXPECT_TRUE(sessions.DocumentCurrent({"d", 1}));
  EXPECT_FALSE(sessions.DocumentCurrent({"d", 2}));
  EXPECT_FALSE(sessions.rdpCanvasGenerationCurrent({"d", 1}, "no-such-session", 1));

  auto entry = std::make_shared<canvasEntry>();
  entry->sessionID = "s";
  entry->generation = 1;
  auto surface = std::make_shared<ClosingSurface>();
  entry->surface = surface;
  ASSERT_TRUE(coordinator->enrollCanvas({"d", 1}, entry, kRoleCandidate));
  coordinator->InstallEntry(entry);
  runtime->Revoke(document);
  EXPECT_EQ(surface->closes, 1);
  EXPECT_EQ(coordinator->held().entries, 0u);
  runtime->Close();
}

}  // namespace
}  // namespace kiv::clients::canvas
