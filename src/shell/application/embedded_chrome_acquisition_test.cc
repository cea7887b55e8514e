#include "shell/application/embedded_chrome_acquisition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "base/clock/clock.h"
#include "shell/application/embedded_chrome_testing.h"

namespace kiv::shell::application {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Line(const std::string& stage, const std::string& reason, const std::string& operation, bool observed, bool ready) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "KIV_CHROME_ACQUIRE stage=" + stage + " reason=" + reason + " operation=" + operation +
         " os-code=unknown resource-unknown=false owner-closed=false owner-destroyed=false composition-observed=" + flag(observed) +
         " composition-ready=" + flag(ready) + "\n";
}

struct ChromeWindow : ::testing::Test, ChromeWindowEnv {
  void SetUp() override { Init(); }
};

TEST_F(ChromeWindow, EveryStagePassesAndTheLeaseIsInstalledOnce) {
  std::string lines;
  auto lease = Acquire(&lines);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(lines, Line("acquire-owner", "ready", "none", false, false) + Line("acquire-sample", "ready", "none", true, true) +
                       Line("acquire-retain", "ready", "none", true, true) + Line("acquire-install", "ready", "none", false, false) +
                       Line("acquire-install", "ready", "none", true, true));
  ASSERT_EQ(installed, (*lease)->inner());

  auto again = Acquire(&lines);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "dravo: embedded chrome acquire-owner/duplicate-lease");
  EXPECT_TRUE(Is(again.error(), ErrEmbeddedCompositionUnresolved()));
  EXPECT_EQ(lines, Line("acquire-owner", "duplicate-lease", "none", false, false));

  // Samples go through the "lifetime" check, which writes nothing while it passes.
  testing::internal::CaptureStderr();
  auto [sample, err] = (*lease)->Sample();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(err);
  EXPECT_EQ(sample.OwnerEpoch, 5u);
  EXPECT_TRUE(sample.Ready);

  // A new resource generation makes every later sample stale.
  generation = 6;
  testing::internal::CaptureStderr();
  auto stale = (*lease)->Sample();
  lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stale.second);
  EXPECT_THAT(lines, HasSubstr("stage=lifetime reason=invalid-epoch"));

  // Closing releases the capture and the target and detaches the lease.
  capture = true;
  EXPECT_TRUE((*lease)->Close());
  EXPECT_FALSE(capture);
  EXPECT_EQ(installed, nullptr);
  EXPECT_EQ(detaches, 1);
  generation = 5;
  auto after = Acquire(&lines);
  EXPECT_TRUE(after) << "a closed lease leaves the window free for the next";
}

TEST(ChromeWindowAcquisition, RefusedStagesInstallNothing) {
  struct Case {
    std::string name;
    std::function<void(ChromeWindowEnv&)> arrange;
    std::string text;
    const Error* sentinel;
    std::string last;  // the last line written
  } cases[] = {
      {"closed owner", [](ChromeWindowEnv& w) { w.closed = true; }, "dravo: embedded chrome acquire-owner/owner-closed",
       &ErrEmbeddedCompositionStale(), ""},
      {"no composition host", [](ChromeWindowEnv& w) { w.owner.host = [] { return nullptr; }; },
       "dravo: embedded chrome acquire-sample/composition-unavailable", &ErrEmbeddedCompositionUnsupported(),
       Line("acquire-sample", "composition-unavailable", "controller", false, false)},
      {"document revoked", [](ChromeWindowEnv& w) { w.host->ShuttingDown(); }, "dravo: embedded chrome acquire-sample/document-revoked",
       &ErrEmbeddedCompositionStale(), Line("acquire-sample", "document-revoked", "none", true, true)},
      {"no owner epoch", [](ChromeWindowEnv& w) { w.generation = 0; }, "dravo: embedded chrome acquire-owner/invalid-epoch",
       &ErrEmbeddedCompositionStale(), Line("acquire-owner", "invalid-epoch", "none", false, false)},
      {"handle replaced before install", [](ChromeWindowEnv& w) { w.onSample = [&w] { w.hwnd = 8; }; },
       "dravo: embedded chrome acquire-install/owner-replaced", &ErrEmbeddedCompositionStale(),
       Line("acquire-install", "owner-replaced", "none", false, false)},
      {"generation moved before install",
       [](ChromeWindowEnv& w) {
         w.onSample = [&w] {
           if (w.generation == 5 && w.onSample) w.onSample = [&w] { w.generation = 9; };
         };
       },
       "dravo: embedded chrome acquire-install/invalid-epoch", &ErrEmbeddedCompositionStale(),
       Line("acquire-install", "invalid-epoch", "none", true, true)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_unique<ChromeWindowEnv>();
    w->Init();
    c.arrange(*w);
    std::string lines;
    auto lease = w->Acquire(&lines);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().Text(), c.text);
    EXPECT_TRUE(Is(lease.error(), *c.sentinel));
    if (!c.last.empty()) {
      ASSERT_GE(lines.size(), c.last.size());
      EXPECT_EQ(lines.substr(lines.size() - c.last.size()), c.last) << lines;
    }
    EXPECT_EQ(w->installed, nullptr);
  }
}

TEST_F(ChromeWindow, ACommitSettlesThroughTheCompositionFence) {
  std::string lines;
  auto lease = Acquire(&lines);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto [sample, serr] = (*lease)->Sample();
  ASSERT_FALSE(serr);
  auto [receipt, err] = (*lease)->Commit(CommitOf(sample, 1));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(receipt.State, "pending");
  EXPECT_TRUE(Is((*lease)->PendingSettlement().error(), ErrEmbeddedCompositionUnresolved()));
  runtime.ReleaseFence(webview::kSOk);
  SettleWhenQueued();
  EXPECT_EQ((*lease)->Receipt(receipt).first.State, "completed");
  EXPECT_TRUE((*lease)->PendingSettlement());

  // A completion 2.5 s late: "unresolved" at 2 s, "failed" once it arrives.
  auto [late, lerr] = (*lease)->Commit(CommitOf(sample, 2));
  ASSERT_FALSE(lerr) << lerr->Text();
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ((*lease)->Receipt(late).first.State, "pending");
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ((*lease)->Receipt(late).first.State, "unresolved");
  clock.Advance(std::chrono::milliseconds(500));
  runtime.ReleaseFence(webview::kSOk);
  SettleWhenQueued();
  EXPECT_EQ((*lease)->Receipt(late).first.State, "failed");
  EXPECT_TRUE(Is((*lease)->PendingSettlement().error(), ErrEmbeddedCompositionStale()));
  EXPECT_TRUE((*lease)->Close());
}

TEST_F(ChromeWindow, FocusNeedsTheForegroundAndRestrictionLeavesTheHover) {
  std::string lines;
  auto lease = Acquire(&lines);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_TRUE(Is((*lease)->FocusChrome().error(), ErrEmbeddedCompositionUnresolved())) << "no live layout yet";
  auto [sample, serr] = (*lease)->Sample();
  ASSERT_FALSE(serr);
  ASSERT_FALSE((*lease)->Commit(CommitOf(sample, 1)).second);
  runtime.ReleaseFence(webview::kSOk);
  SettleWhenQueued();
  EXPECT_TRUE((*lease)->FocusChrome());
  EXPECT_EQ(focuses, 1);
  foreground = false;
  EXPECT_TRUE(Is((*lease)->FocusChrome().error(), ErrEmbeddedCompositionStale()));
  EXPECT_EQ(focuses, 1);

  capture = true;
  sent.clear();
  (*lease)->Restrict();
  EXPECT_TRUE(RunUI());
  EXPECT_FALSE(capture) << "the restriction cancels the capture";
  EXPECT_THAT(sent, ElementsAre(wm::kMouseLeave)) << "and the page drops its hover";
  EXPECT_TRUE((*lease)->Close());
}

}  // namespace
}  // namespace kiv::shell::application
