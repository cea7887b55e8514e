#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::canvas {
namespace {

// A completion surface whose stamps the test sets; `on_stamps` runs on each request.
struct StampSurface final : canvasSurface, kivsession::CanvasCompletionSurface {
  std::vector<currentstate::Stamp> stamps;
  bool reported = true;
  int asked = 0;
  std::function<void()> on_stamps;

  Status Close() override { return Ok(); }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
  std::pair<std::vector<currentstate::Stamp>, bool> CanvasCurrentnessStamps() override {
    ++asked;
    if (on_stamps) on_stamps();
    return {stamps, reported};
  }
  std::pair<CanvasOperationSettlement, bool> CanvasOperation(uint64_t) override { return {{}, false}; }
  CanvasOperationSettlement CloseCompleted(uint64_t) override { return {}; }
  CanvasOperationSettlement ReleaseHeldInputCompleted(uint64_t) override { return {}; }
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetFrameCompleted(uint64_t, double, double, double, double, double, bool, bool) override {
    return {{}, std::nullopt};
  }
  Status WaitCanvasOperation(const Context&, uint64_t) override { return Ok(); }
};

struct PlainSurface final : canvasSurface {
  Status Close() override { return Ok(); }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
};

struct Runtime final : CanvasRuntime {
  bool DocumentCurrent(const CanvasDocument&) override { return true; }
  bool rdpCanvasGenerationCurrent(const CanvasDocument&, const std::string&, uint64_t) override { return true; }
  Result<std::shared_ptr<CanvasSessionHandle>> ownedCanvasHandle(const CanvasDocument&, const std::string&, uint64_t, bool) override {
    return Fail(DocumentAuthorityRevoked());
  }
  uintptr_t Window(const CanvasDocument&) override { return 1; }
  bool WithGeneration(const CanvasDocument&, const std::string&, uint64_t, const std::function<void()>&) override { return false; }
};

struct Capture {
  FakeClock clock;
  canvasCoordinator coordinator{currentstate::NewFrontier(), nullptr, std::make_shared<Runtime>(), &clock};
  CanvasDocument doc{"doc", 2};
  std::shared_ptr<currentstate::Frontier> a = currentstate::NewFrontier(), b = currentstate::NewFrontier();

  std::shared_ptr<canvasEntry> Add(std::shared_ptr<canvasSurface> surface, bool gate) {
    auto e = std::make_shared<canvasEntry>();
    e->sessionID = "s";
    e->generation = 1;
    e->surface = std::move(surface);
    if (gate) e->input = std::make_shared<ArbiterInputAuthority>(doc.id, doc.epoch, nullptr);
    EXPECT_TRUE(coordinator.enrollCanvas(doc, e, kRoleActive));
    return e;
  }
  std::shared_ptr<StampSurface> Stamped() {
    auto s = std::make_shared<StampSurface>();
    s->stamps = {*a->Capture(), *b->Capture()};
    return s;
  }
};

TEST(CanvasCapture, NoCanvasesGiveTheCoordinatorsStampAlone) {
  Capture c;
  auto [capture, err] = c.coordinator.captureWorkspaceCanvas(c.doc);
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(capture.stamps.size(), 1u);
  EXPECT_TRUE(capture.children.empty());
  EXPECT_EQ(capture.snapshot.DocumentID, "doc");
}

TEST(CanvasCapture, CompleteCaptureHoldsGateAndSurfaceStamps) {
  Capture c;
  auto surface = c.Stamped();
  c.Add(surface, true);
  auto [capture, err] = c.coordinator.captureWorkspaceCanvas(c.doc);
  ASSERT_TRUE(err) << err.error().Text();
  ASSERT_EQ(capture.stamps.size(), 4u);  // coordinator, gate, the surface's two
  EXPECT_EQ(capture.stamps[2].frontier, c.a);
  ASSERT_EQ(capture.children.size(), 1u);
  EXPECT_EQ(capture.children[0].surface, surface);
  EXPECT_EQ(capture.snapshot.Allocations.size(), 1u);
  EXPECT_TRUE(c.coordinator.workspaceChildrenCurrent(c.doc, capture.children));
}

TEST(CanvasCapture, IncompleteAndRefusedCaptures) {
  {
    Capture c;
    c.Add(std::make_shared<PlainSurface>(), false);
    auto [capture, err] = c.coordinator.captureWorkspaceCanvas(c.doc);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), "canvas currentness source unavailable");
    EXPECT_EQ(capture.children.size(), 1u) << "the data comes with the error";
  }
  {
    Capture c;
    auto surface = c.Stamped();
    surface->stamps.push_back(*c.a->Capture());
    c.Add(surface, false);
    auto [capture, err] = c.coordinator.captureWorkspaceCanvas(c.doc);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), "canvas currentness source unavailable");
    EXPECT_TRUE(capture.children.empty());
    EXPECT_EQ(surface->asked, 1) << "three stamps fail at once";
  }
}

TEST(CanvasCapture, ChangeOnEveryAttemptGivesUpAfterEight) {
  Capture c;
  auto surface = c.Stamped();
  auto entry = c.Add(surface, false);
  // Each attempt, between its first stamp and its hold, the coordinator changes.
  surface->on_stamps = [&] { c.coordinator.setOwnedRole(entry, kRoleActive); };
  auto [capture, err] = c.coordinator.captureWorkspaceCanvas(c.doc);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "canvas currentness changed during capture");
  EXPECT_EQ(surface->asked, 8);
  // A single change costs one attempt.
  int changes = 1;
  surface->asked = 0;
  surface->on_stamps = [&] {
    if (changes-- > 0) c.coordinator.setOwnedRole(entry, kRoleActive);
  };
  auto [again, ok] = c.coordinator.captureWorkspaceCanvas(c.doc);
  EXPECT_TRUE(ok);
  EXPECT_EQ(surface->asked, 2);
}

TEST(CanvasCapture, ChildrenStopBeingCurrent) {
  Capture c;
  auto entry = c.Add(c.Stamped(), true);
  auto [capture, err] = c.coordinator.captureWorkspaceCanvas(c.doc);
  ASSERT_TRUE(err);
  // Another surface of the same type in its place.
  auto other = c.Stamped();
  {
    std::lock_guard g(c.coordinator.lock());
    entry->surface = other;
  }
  EXPECT_FALSE(c.coordinator.workspaceChildrenCurrent(c.doc, capture.children));
  {
    std::lock_guard g(c.coordinator.lock());
    entry->surface = capture.children[0].surface;
  }
  EXPECT_TRUE(c.coordinator.workspaceChildrenCurrent(c.doc, capture.children));
  // A child for an allocation the coordinator no longer has.
  std::vector<workspaceCanvasChild> extra = capture.children;
  extra.push_back(extra[0]);
  extra.back().allocation = std::make_shared<canvasAllocation>();
  EXPECT_FALSE(c.coordinator.workspaceChildrenCurrent(c.doc, extra));
  // The lock held: no answer, no stamp.
  c.coordinator.lock().Lock();
  EXPECT_FALSE(c.coordinator.workspaceChildrenCurrent(c.doc, capture.children));
  EXPECT_FALSE(c.coordinator.CanvasCurrentnessStamp());
  c.coordinator.lock().Unlock();
  EXPECT_TRUE(c.coordinator.CanvasCurrentnessStamp());
}

// Captures on one thread while another replaces the canvas's surface and flips its input gate:
// each capture is either whole (the coordinator's, the gate's and the surface's two stamps, the
// one child with one of the surfaces the entry held) or refused as changed, and once the changes
// stop a capture holds the surface left in place.
TEST(CanvasCapture, CapturesBesideChangesOnAnotherThreadAreWholeOrRefused) {
  Capture c;
  auto first = c.Stamped(), second = c.Stamped();
  auto entry = c.Add(first, true);
  auto gate = std::static_pointer_cast<ArbiterInputAuthority>(entry->input);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (bool flip = false; !stop.load(); flip = !flip) {
      {
        std::lock_guard g(c.coordinator.lock());
        entry->surface = flip ? second : first;
      }
      gate->setVisible(flip);
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto [capture, err] = c.coordinator.captureWorkspaceCanvas(c.doc);
    if (!err) {
      ASSERT_EQ(err.error().Text(), "canvas currentness changed during capture");
      continue;
    }
    ASSERT_EQ(capture.stamps.size(), 4u);
    ASSERT_EQ(capture.children.size(), 1u);
    EXPECT_TRUE(capture.children[0].surface == first || capture.children[0].surface == second);
    EXPECT_EQ(capture.children[0].gate, entry->input);
    ASSERT_EQ(capture.snapshot.Allocations.size(), 1u);
  }
  stop.store(true);
  changer.join();
  std::shared_ptr<canvasSurface> left;
  {
    std::lock_guard g(c.coordinator.lock());
    left = entry->surface;
  }
  auto [capture, err] = c.coordinator.captureWorkspaceCanvas(c.doc);
  ASSERT_TRUE(err) << err.error().Text();
  ASSERT_EQ(capture.children.size(), 1u);
  EXPECT_EQ(capture.children[0].surface, left);
  EXPECT_TRUE(c.coordinator.workspaceChildrenCurrent(c.doc, capture.children));
}

TEST(CanvasCapture, SameSurface) {
  auto p = std::make_shared<PlainSurface>(), q = std::make_shared<PlainSurface>();
  EXPECT_TRUE(sameWorkspaceSurface(nullptr, nullptr));
  EXPECT_FALSE(sameWorkspaceSurface(p, nullptr));
  EXPECT_TRUE(sameWorkspaceSurface(p, p));
  EXPECT_FALSE(sameWorkspaceSurface(p, q));
}

}  // namespace
}  // namespace kiv::clients::canvas
