#include "clients/workspace/sources.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

TEST(WorkspaceJoinCapture, RetriesOnlyWhileTheSourcesMoved) {
  int attempts = 0;
  Result<int> moved = RetryWorkspaceJoinCapture<int>([&]() -> Result<int> {
    ++attempts;
    return Fail(ErrCanvasCurrentnessChanged());
  });
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "canvas currentness changed during capture");
  EXPECT_EQ(attempts, 8);

  attempts = 0;
  Result<int> other = RetryWorkspaceJoinCapture<int>([&]() -> Result<int> {
    ++attempts;
    return Fail(Error::New("workspace owner join incomplete"));
  });
  EXPECT_EQ(attempts, 1) << "another error is answered at once";
  EXPECT_EQ(other.error().Text(), "workspace owner join incomplete");

  attempts = 0;
  Result<int> third = RetryWorkspaceJoinCapture<int>([&]() -> Result<int> {
    if (++attempts < 3) return Fail(ErrCanvasCurrentnessChanged());
    return 42;
  });
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 42);
  EXPECT_EQ(attempts, 3);

  // A change joined with another cause is retried too, and after the last attempt the answer is
  // the change alone.
  attempts = 0;
  Result<int> joined = RetryWorkspaceJoinCapture<int>([&]() -> Result<int> {
    ++attempts;
    return Fail(Error::Join({ErrCanvasCurrentnessChanged(), Error::New("a pane moved")}));
  });
  ASSERT_FALSE(joined);
  EXPECT_EQ(attempts, 8);
  EXPECT_EQ(joined.error().Text(), "canvas currentness changed during capture");
}

TEST(WorkspaceJoinCapture, PresentationCoverage) {
  testing::Bindings bindings;
  std::shared_ptr<nativeconnect::PresentationBinding> b = bindings.Bind(bindings.first);
  ASSERT_TRUE(b);
  nativeconnect::PresentationCurrentness full;
  full.binding = b.get();
  nativeconnect::PresentationVector& v = full.vector;
  v.BindingID = 1;
  v.WindowSampleKnown = v.ProtectionKnown = v.RestrictiveDutyKnown = v.CallbackCoverageKnown = true;
  v.LifecycleGeneration = v.Lifecycle.LiveGeneration = 3;
  v.Activity.Known = v.Activity.Supported = v.Activity.Active = true;
  v.Window.Known = v.Window.Supported = true;
  v.Visible = v.Focused = true;
  EXPECT_TRUE(PresentationCoverage(true, full));
  EXPECT_FALSE(PresentationCoverage(false, full)) << "a canvas capture that failed";
  EXPECT_FALSE(PresentationCoverage(true, nativeconnect::PresentationCurrentness{})) << "the join capture's empty currentness";
  struct Case {
    const char* name;
    std::function<void(nativeconnect::PresentationVector&)> change;
  } cases[] = {
      {"not focused", [](nativeconnect::PresentationVector& x) { x.Focused = false; }},
      {"not visible", [](nativeconnect::PresentationVector& x) { x.Visible = false; }},
      {"closed", [](nativeconnect::PresentationVector& x) { x.Closed = true; }},
      {"an older lifecycle", [](nativeconnect::PresentationVector& x) { x.Lifecycle.LiveGeneration = 4; }},
      {"a dead lifecycle", [](nativeconnect::PresentationVector& x) { x.Lifecycle.Dead = true; }},
      {"a terminal activity", [](nativeconnect::PresentationVector& x) { x.Activity.Terminal = true; }},
      {"a retired window", [](nativeconnect::PresentationVector& x) { x.Window.Retired = true; }},
      {"protection unknown", [](nativeconnect::PresentationVector& x) { x.ProtectionKnown = false; }},
  };
  for (const Case& k : cases) {
    nativeconnect::PresentationCurrentness p = full;
    k.change(p.vector);
    EXPECT_FALSE(PresentationCoverage(true, p)) << k.name;
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
