#include <gtest/gtest.h>

#include "clients/presentation/presentation_testing.h"

namespace kiv::clients::presentation {
namespace {

wv3::Layout TwoPaneLayout() {
  wv3::Layout l;
  l.Arrangement = "split";
  l.DevicePixelRatio = 1;
  l.Canvases = {{"s-1", 2, "native", {0, 40, 400, 520}}, {"s-2", 3, "native", {400, 40, 400, 520}}};
  l.Regions = {{"", "strip", {0, 0, 800, 40}}, {"", "strip", {0, 560, 100, 40}}, {"hud-a", "hud", {700, 0, 100, 40}}};
  return l;
}

Context Budget() { return Context::Background(SystemClock()); }

TEST(LayoutChromeTest, CommitsASessionTurnWhoseInputWaitsForTheAcknowledgement) {
  presentationFixture f;
  f.chrome->manager.enabled = true;
  f.chrome->protected_mode.enabled = true;
  const uint64_t version = f.chrome->manager.version;
  auto evidence = f.chrome->commitLayoutChrome(Budget(), 12, {}, TwoPaneLayout());
  ASSERT_TRUE(evidence) << evidence.error().Text();

  // The manager was revoked before the turn began.
  EXPECT_FALSE(f.chrome->manager.enabled);
  EXPECT_FALSE(f.chrome->protected_mode.enabled);
  EXPECT_EQ(f.chrome->manager.version, version + 1);
  EXPECT_EQ(f.chrome->manager.invalidation, 1u);
  auto turn = f.owners->snapshot();
  EXPECT_EQ(turn.Successor, 31u);
  EXPECT_EQ(turn.Sequence, 12u);
  EXPECT_EQ(turn.Control, 0u);
  EXPECT_EQ(turn.Invalidation, 1u);
  EXPECT_EQ(turn.Phase, "map");
  EXPECT_EQ(turn.Revision, 1u);

  EXPECT_EQ(evidence->Status, "known");
  EXPECT_EQ(evidence->TransientMode, "composited");
  EXPECT_EQ(evidence->MaxVisibleNativePanes, 2u);
  EXPECT_EQ(evidence->OwnerEpoch, 7u);
  EXPECT_EQ(evidence->GeometryEpoch, 12u);
  EXPECT_EQ(evidence->ChromeRevision, 1u);
  EXPECT_EQ(evidence->Viewport, (wv3::Rect{0, 0, 800, 600}));
  ASSERT_EQ(evidence->Regions.size(), 3u);
  EXPECT_EQ(evidence->Regions[0].ID, "reserved-strip-0");
  EXPECT_EQ(evidence->Regions[1].ID, "reserved-strip-1");
  EXPECT_EQ(evidence->Regions[2].ID, "hud-a");
  EXPECT_FALSE(evidence->ProtectedBoundary);

  ASSERT_TRUE(f.shell->last);
  EXPECT_EQ(f.shell->last->GeometryEpoch, 12u);
  EXPECT_EQ(f.shell->last->ChromeRevision, 1u);
  ASSERT_EQ(f.shell->last->Regions.size(), 3u);
  EXPECT_EQ(f.shell->last->Regions[2].Visual, (app::ChromeRect{700, 0, 800, 40}));
  EXPECT_EQ(f.lease.RevisionWatermark(), 1u);

  // Mapped but not acknowledged: no input, and nothing fenced.
  auto refused = f.shell->BeforeInput();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(f.neighbours->fences, 0);

  ASSERT_TRUE(f.owners->acknowledge(turn.Transition, 1));
  EXPECT_TRUE(f.shell->BeforeInput());
  EXPECT_EQ(f.neighbours->fences, 1);

  // A later turn (another epoch) leaves the first map's input refused until it is acknowledged.
  ASSERT_TRUE(f.chrome->commitLayoutChrome(Budget(), 13, {}, TwoPaneLayout()));
  EXPECT_FALSE(f.shell->BeforeInput());

  ASSERT_TRUE(f.owners->acknowledge(f.owners->snapshot().Transition, 2));
  EXPECT_TRUE(f.shell->BeforeInput());
  f.document->Revoke();
  EXPECT_FALSE(f.shell->BeforeInput());
}

TEST(LayoutChromeTest, AFailedCommitFailsTheTurnAndCommitsNothing) {
  struct Case {
    const char* name;
    std::function<void(presentationFixture&, wv3::Layout&, uint64_t&)> change;
  };
  const Case cases[] = {
      {"zoomed", [](presentationFixture& f, wv3::Layout&, uint64_t&) { f.shell->now.Zoom = 1.25; }},
      {"hidden controller", [](presentationFixture& f, wv3::Layout&, uint64_t&) { f.shell->now.ControllerVisible = false; }},
      {"scale not the dpi's", [](presentationFixture& f, wv3::Layout&, uint64_t&) { f.shell->now.RasterizationScale = 1.5; }},
      {"region leaves the pane", [](presentationFixture&, wv3::Layout& l, uint64_t&) { l.Regions[2].Rect.Left = 750; }},
      {"empty region", [](presentationFixture&, wv3::Layout& l, uint64_t&) { l.Regions[0].Rect.Height = 0; }},
      {"zero geometry epoch", [](presentationFixture&, wv3::Layout&, uint64_t& epoch) { epoch = 0; }},
      {"region over a native pane", [](presentationFixture&, wv3::Layout& l, uint64_t&) { l.Regions[1].Rect.Top = 500; }},
      {"prompt region", [](presentationFixture&, wv3::Layout& l, uint64_t&) { l.Regions.push_back({"p", "prompt", {0, 0, 10, 10}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presentationFixture f;
    wv3::Layout layout = TwoPaneLayout();
    uint64_t epoch = 12;
    c.change(f, layout, epoch);
    auto evidence = f.chrome->commitLayoutChrome(Budget(), epoch, {}, layout);
    ASSERT_FALSE(evidence);
    EXPECT_NE(f.owners->snapshot().Phase, "map");
    EXPECT_NE(f.owners->snapshot().Phase, "pending");
    EXPECT_FALSE(f.shell->last);
  }
}

TEST(ProtectedChromeTest, CommitsTheBoundaryWithTheRegionsAndPausesInput) {
  presentationFixture f;
  wv3::Layout layout = TwoPaneLayout();
  layout.Regions.pop_back();  // the hud would cover nothing of the boundary, but keep the map small
  auto evidence = f.chrome->commitProtected(Budget(), ProtectedAction(), layout);
  ASSERT_TRUE(evidence) << evidence.error().Text();
  EXPECT_EQ(evidence->Status, "known");
  EXPECT_EQ(evidence->TransientMode, "composited");
  EXPECT_EQ(evidence->ChromeRevision, 1u);
  EXPECT_EQ(evidence->GeometryEpoch, 12u);
  EXPECT_EQ(evidence->OwnerEpoch, 7u);
  EXPECT_EQ(evidence->Regions.size(), 2u);
  ASSERT_TRUE(evidence->ProtectedBoundary);
  EXPECT_EQ(*evidence->ProtectedBoundary, ProtectedAction().Boundary);
  ASSERT_TRUE(f.shell->last && f.shell->last->ProtectedBoundary);
  EXPECT_EQ(f.shell->last->ProtectedBoundary->Visual, (app::ChromeRect{100, 100, 300, 200}));
  EXPECT_EQ(f.shell->last->ProtectedBoundary->Input, (app::ChromeRect{0, 0, 800, 600}));
  EXPECT_EQ(f.lease.RevisionWatermark(), 1u);
  // No owner turn is ready at this revision: input over the protected map is refused.
  EXPECT_FALSE(f.shell->BeforeInput());
  EXPECT_EQ(f.neighbours->fences, 0);
}

TEST(ProtectedChromeTest, AnActionTheSampleDoesNotFitIsRefused) {
  struct Case {
    const char* name;
    std::function<void(wv3::ProtectedChromeAction&)> change;
  };
  const Case cases[] = {
      {"revision not the next", [](wv3::ProtectedChromeAction& a) { a.ChromeRevision = 2; }},
      {"input not the viewport", [](wv3::ProtectedChromeAction& a) { a.Boundary.InputRect.Width = 799; }},
      {"visual leaves the pane", [](wv3::ProtectedChromeAction& a) { a.Boundary.VisualRect.Top = 550; }},
      {"boundary of another cycle", [](wv3::ProtectedChromeAction& a) { a.Boundary.ProtectionCycle = 4; }},
      {"zero geometry epoch", [](wv3::ProtectedChromeAction& a) { a.GeometryEpoch = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presentationFixture f;
    auto action = ProtectedAction();
    c.change(action);
    auto evidence = f.chrome->commitProtected(Budget(), action, wv3::Layout{});
    ASSERT_FALSE(evidence);
    EXPECT_EQ(evidence.error().Text(), "native RDP canvas unavailable");
    EXPECT_FALSE(f.shell->last);
  }
}

}  // namespace
}  // namespace kiv::clients::presentation
