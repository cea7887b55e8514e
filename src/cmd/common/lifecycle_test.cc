#include "cmd/common/lifecycle.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock/clock.h"

namespace kiv::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the writers printed, in order; a test can hold the sink shut to fill the queues.
class Captured {
 public:
  void Write(std::string_view text) {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    lines_.emplace_back(text);
    changed_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
    entered_ = false;
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool held_ = false;
  bool entered_ = false;
};

class LifecycleLines : public ::testing::Test {
 protected:
  LifecycleDeps Deps() {
    LifecycleDeps deps;
    deps.sink = [this](std::string_view text) { out.Write(text); };
    deps.clock = &clock;
    deps.pid = [] { return int64_t{4242}; };
    deps.pending_dispatch = [] { return int64_t{3}; };
    deps.stacks = [this] { return stacks(); };
    return deps;
  }
  FakeClock clock{Time::FromUnixSeconds(1'700'000'000)};
  Captured out;
  std::function<std::string()> stacks = [] { return std::string("thread main x1"); };
};

TEST_F(LifecycleLines, BreadcrumbsCountFromOneAndPrintTheCodeInHex) {
  LifecycleDiagnostics d(Deps());
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(d.LifecycleBreadcrumb("main-enter", "process-start", 0));
  EXPECT_TRUE(d.LifecycleBreadcrumb("final-error-exit", "assets-missing", 1));
  d.LifecycleWebViewFailure(true, 2, false, 0xC0000005u);
  auto lines = out.WaitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "KIV_LIFECYCLE pid=4242 seq=1 utc=2023-11-14T22:13:21.5Z elapsed-ms=1500 step=main-enter "
            "reason=process-start code=00000000\n");
  EXPECT_THAT(lines[1], HasSubstr(" seq=2 "));
  EXPECT_THAT(lines[1], HasSubstr(" step=final-error-exit reason=assets-missing code=00000001\n"));
  EXPECT_EQ(lines[2],
            "KIV_WEBVIEW_FAILURE pid=4242 seq=3 utc=2023-11-14T22:13:21.5Z elapsed-ms=1500 "
            "reason=framework-process-failure kind-present=true kind=2 exit-code-present=false exit-code=c0000005\n");
}

TEST_F(LifecycleLines, EmitDropsOneTrailingLineFeedAndAppendsTheSourceTime) {
  LifecycleDiagnostics d(Deps());
  clock.Advance(std::chrono::milliseconds(7));
  EXPECT_TRUE(d.Emit("KIV_DIAGNOSTIC a=%s b=%d\n", {DiagnosticValue{std::string("x")}, DiagnosticValue{int64_t{-2}}}));
  EXPECT_TRUE(d.Emit("plain %s", {DiagnosticValue{std::string("y")}}));
  d.scalarOutput("bytes\n");
  auto lines = out.WaitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "KIV_DIAGNOSTIC a=x b=-2 source-utc=2023-11-14T22:13:20.007Z source-elapsed-ms=7\n");
  EXPECT_EQ(lines[1], "plain y source-utc=2023-11-14T22:13:20.007Z source-elapsed-ms=7\n");
  // The written bytes keep their line feed, so the suffix starts a line of its own.
  EXPECT_EQ(lines[2], "bytes\n source-utc=2023-11-14T22:13:20.007Z source-elapsed-ms=7\n");
}

TEST_F(LifecycleLines, AFullQueueDropsCountsAndAnnouncesAndTheFlushDoesNotWait) {
  LifecycleDiagnostics d(Deps());
  out.Hold();
  ASSERT_TRUE(d.LifecycleBreadcrumb("first", "held", 0));
  ASSERT_TRUE(out.WaitEntered());  // the worker holds the first line; the queue is empty
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(d.LifecycleBreadcrumb("fill", "queued", 0)) << i;
  EXPECT_FALSE(d.LifecycleBreadcrumb("lost", "full", 0));
  EXPECT_EQ(d.LifecycleDropped(), 1u);
  // No room for the flush request: false at once, though the fake clock never moves.
  EXPECT_FALSE(d.FlushLifecycle());
  EXPECT_EQ(d.LifecycleDropped(), 2u);
  out.Release();
  ASSERT_EQ(out.WaitFor(130).size(), 130u);
  EXPECT_TRUE(d.LifecycleBreadcrumb("after", "drained", 0));
  auto lines = out.WaitFor(131);
  ASSERT_EQ(lines.size(), 131u);
  // The drops are announced before the next line the worker writes.
  EXPECT_EQ(lines[1], "KIV_DIAGNOSTIC_QUEUE omitted-total=2\n");
  EXPECT_THAT(lines[130], HasSubstr(" seq=131 "));  // the lost line still took its number
  EXPECT_THAT(lines[130], HasSubstr("step=after"));
}

TEST_F(LifecycleLines, TheFlushRunsTheSyncActionAfterTheQueuedLines) {
  bool synced = false;
  LifecycleDeps deps = Deps();
  size_t lines_at_sync = 0;
  deps.sync_streams = [&] {
    lines_at_sync = out.Lines().size();
    synced = true;
  };
  LifecycleDiagnostics d(std::move(deps));
  d.LifecycleBreadcrumb("main-enter", "process-start", 0);
  d.LifecycleBreadcrumb("final-return", "normal-return", 0);
  EXPECT_TRUE(d.FlushLifecycle());
  EXPECT_TRUE(synced);
  EXPECT_EQ(lines_at_sync, 2u);
}

TEST_F(LifecycleLines, ACleanupStepWithinFiveSecondsHasNoStall) {
  LifecycleDiagnostics d(Deps());
  CleanupEnd end = d.BeginCleanupStep("controller", 2);
  clock.Advance(std::chrono::milliseconds(4999));
  end(Ok());
  clock.Advance(std::chrono::seconds(10));
  auto lines = out.WaitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("KIV_CLEANUP step=controller index=2 state=begin pending-dispatch=3 source-utc="));
  EXPECT_THAT(lines[1], StartsWith("KIV_CLEANUP step=controller index=2 state=end duration-ms=4999 failed=false "
                                   "settled=true pending-dispatch=3 source-utc="));
  EXPECT_EQ(d.OmittedSnapshots(), 0u);
}

TEST_F(LifecycleLines, AStalledStepGetsAStalledLineAStackLineAndItsEnd) {
  stacks = [] { return std::string(70000, 's'); };
  LifecycleDiagnostics d(Deps());
  CleanupEnd end = d.BeginCleanupStep("transport", -1);
  clock.Advance(std::chrono::seconds(5));
  auto lines = out.WaitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], StartsWith("KIV_CLEANUP step=transport index=-1 state=stalled duration-ms=5000 pending-dispatch=3"));
  const std::string head =
      "KIV_CLEANUP_STACK step=transport index=-1 snapshot-source-utc=2023-11-14T22:13:25Z "
      "scope=symbolic-process-profile bytes-cap=65536 truncated=true omitted-total=0\n";
  ASSERT_THAT(lines[2], StartsWith(head));
  EXPECT_EQ(lines[2].substr(head.size(), 65537), std::string(65536, 's') + " ");
  EXPECT_THAT(lines[2], HasSubstr(std::string(65536, 's') + " source-utc="));
  end(Fail(Error::WithCause("product shutdown settlement pending", Error::New("late"))));
  lines = out.WaitFor(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[3], HasSubstr("state=end duration-ms=5000 failed=true settled=false"));
}

TEST_F(LifecycleLines, StallsWhileASnapshotWaitsAreCountedNotQueued) {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false, go = false;
  stacks = [&] {
    std::unique_lock lock(mu);
    busy = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return std::string("thread main x1");
  };
  LifecycleDiagnostics d(Deps());
  CleanupEnd a = d.BeginCleanupStep("a", 0);
  clock.Advance(std::chrono::seconds(1));
  CleanupEnd b = d.BeginCleanupStep("b", 1);
  CleanupEnd c = d.BeginCleanupStep("c", 2);
  clock.Advance(std::chrono::seconds(4));  // a stalls; the worker takes its request
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return busy; }));
  }
  clock.Advance(std::chrono::seconds(1));  // b and c stall together: b waits in the slot, c is omitted
  EXPECT_EQ(d.OmittedSnapshots(), 1u);
  {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  a(Ok());
  b(Fail(Error::New("stuck")));
  c(Ok());
  auto lines = out.WaitFor(11);
  size_t stack_lines = 0;
  for (const auto& l : lines) {
    if (l.rfind("KIV_CLEANUP_STACK", 0) == 0) {
      ++stack_lines;
      EXPECT_THAT(l, HasSubstr("truncated=false"));
    }
    if (l.find("step=b index=1 state=end") != std::string::npos) {
      EXPECT_THAT(l, HasSubstr("failed=true settled=true"));
    }
  }
  EXPECT_EQ(stack_lines, 2u);
  EXPECT_EQ(lines.size(), 11u);  // 3 begins, 3 stalls, 2 stacks, 3 ends
}

TEST(DiagnosticFormat, RendersTheVerbsTheLinesUse) {
  EXPECT_EQ(RenderDiagnostic("%d %s %t %t %08x %x %% %s",
                             {DiagnosticValue{int64_t{-5}}, DiagnosticValue{std::string("t")}, Flag(true), Flag(false),
                              DiagnosticValue{uint64_t{255}}, DiagnosticValue{uint64_t{4096}}}),
            "-5 t true false 000000ff 1000 % %!");
}

TEST(ThreadListing, NamesTheCallingThread) {
  EXPECT_THAT(ThreadStacks(), HasSubstr("state="));
}

}  // namespace
}  // namespace kiv::cmd
