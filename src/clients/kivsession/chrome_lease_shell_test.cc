// The chrome lease over the window shell's own lease: its state machine, settled on a UI thread
// that runs its queued work in order, with a composition target the test drives.
#include <gtest/gtest.h>

#include <deque>

#include "base/clock/clock.h"
#include "clients/kivsession/chrome_lease.h"
#include "clients/kivsession/chrome_lease_testing.h"
#include "shell/application/embedded_chrome.h"
#include "shell/application/embedded_chrome_lease.h"

namespace kiv::clients::kivsession {
namespace {

namespace app = shell::application;
using app::ChromeRect;

struct Composition {
  std::mutex mu;
  EmbeddedChromeSample now = ReadyPaneSample();
  bool complete_at_once = false;
  std::vector<std::shared_ptr<app::EmbeddedChromeCompletion>> queues;
  std::vector<uint32_t> routed;
  std::deque<std::function<void()>> ui;

  app::EmbeddedChromeBackend Backend() {
    app::EmbeddedChromeBackend b;
    b.sample = [this] {
      std::lock_guard l(mu);
      return std::pair{now, std::optional<Error>{}};
    };
    b.submit = [this]() -> Result<std::shared_ptr<app::EmbeddedChromeCompletion>> {
      auto queue = std::make_shared<app::EmbeddedChromeCompletion>();
      bool at_once = false;
      {
        std::lock_guard l(mu);
        queues.push_back(queue);
        at_once = complete_at_once;
      }
      if (at_once) queue->Complete(Ok());
      return queue;
    };
    b.route = [this](const EmbeddedChromeMouse& m) {
      std::lock_guard l(mu);
      routed.push_back(m.Message);
      return true;
    };
    b.point = [](const EmbeddedChromeMouse& m) -> std::optional<std::pair<int32_t, int32_t>> {
      return std::pair{static_cast<int32_t>(m.LParam & 0xFFFF), static_cast<int32_t>((m.LParam >> 16) & 0xFFFF)};
    };
    b.captured = [] { return false; };
    b.cancelCapture = [] {};
    b.focus = [] { return Status(Ok()); };
    b.release = [] { return Status(Ok()); };
    b.retire = [](app::EmbeddedChromeLeaseCore*) {};
    b.dispatch = [this](std::function<void()> f) {
      std::lock_guard l(mu);
      ui.push_back(std::move(f));
    };
    return b;
  }

  // The UI thread: runs what was queued before, then `op`.
  Status Settle(std::function<Status()> op) {
    {
      std::lock_guard l(mu);
      ui.push_back([op, this] { last = op(); });
    }
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard l(mu);
        if (ui.empty()) break;
        f = std::move(ui.front());
        ui.pop_front();
      }
      f();
    }
    return last;
  }
  Status last;
};

struct ShellLeaseTest : ::testing::Test {
  FakeClock clock;
  Composition composition;
  std::shared_ptr<app::EmbeddedChromeLeaseCore> core;
  std::unique_ptr<ChromeLease> lease;
  std::vector<std::string> heard;

  void SetUp() override {
    auto made = app::EmbeddedChromeLeaseCore::New(composition.Backend(), composition.now, clock);
    ASSERT_TRUE(made);
    core = *made;
    auto ui = std::make_shared<app::UIEmbeddedChromeLease>(core, [this](std::function<Status()> op) { return composition.Settle(std::move(op)); });
    lease = std::make_unique<ChromeLease>(currentstate::NewFrontier(), WrapShellLease(ui), composition.now);
    ASSERT_TRUE(lease->BindRestrictionOwner([this](const std::string& reason) { heard.push_back(reason); }));
  }

  EmbeddedChromeCommit Build(std::function<Status()> before_input = nullptr) {
    auto [s, err] = lease->Sample();
    EXPECT_FALSE(err);
    EmbeddedChromeCommit c;
    c.OwnerEpoch = s.OwnerEpoch;
    c.DocumentEpoch = s.DocumentEpoch;
    c.GeometryEpoch = 1;
    c.ChromeRevision = lease->RevisionWatermark() + 1;
    c.Sample = s;
    c.Regions.push_back({"hud", "hud", "reserved", {0, 0, 100, 50}, ChromeRect{0, 0, 100, 50}});
    c.BeforeInput = std::move(before_input);
    return c;
  }

  static intptr_t At(int32_t x, int32_t y) { return (static_cast<intptr_t>(y) << 16) | x; }
};

TEST_F(ShellLeaseTest, ACommitTheShellCompletesMakesTheMapCurrent) {
  composition.complete_at_once = true;
  auto c = Build();
  auto [r, err] = lease->WaitCommit(Context::Background(clock), c);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(r.State, "completed");
  EXPECT_TRUE(lease->CanvasMapCurrent());
  EXPECT_EQ(lease->Sample().first.ChromeRevision, 1u);  // the shell reports the committed revision
  // Mouse input over the hud goes to the chrome, elsewhere to the canvas.
  EXPECT_EQ(lease->ClassifyChild(1, 512, 0, 10, 10), kRouteChrome);
  EXPECT_EQ(lease->ClassifyChild(1, 512, 0, 400, 300), kRouteCanvas);
  auto [routed, route_err] = lease->RouteMouse({512, 0, At(10, 10)});
  EXPECT_TRUE(routed);
  EXPECT_FALSE(route_err);
  EXPECT_TRUE(lease->FocusChrome());
  EXPECT_TRUE(lease->Close());
  EXPECT_TRUE(Is(lease->Sample().second.value(), app::ErrEmbeddedCompositionStale()));
}

TEST_F(ShellLeaseTest, ASecondCommitWhileTheShellHoldsTheFirstIsRefused) {
  auto first = Build();
  auto [r1, e1] = lease->Commit(first);
  ASSERT_FALSE(e1) << e1->Text();
  auto second = Build();
  EXPECT_EQ(second.ChromeRevision, 2u);
  auto [r2, e2] = lease->Commit(second);
  ASSERT_TRUE(e2);
  EXPECT_TRUE(Is(*e2, app::ErrEmbeddedCompositionUnresolved()));
  EXPECT_TRUE(lease->Restricted());
  // The first commit's completion is no longer trusted: the restriction reached the shell too,
  // which supersedes it.
  composition.queues.front()->Complete(Ok());
  auto [s, e] = lease->Receipt(r1);
  EXPECT_FALSE(e);
  EXPECT_EQ(s.State, "superseded");
  EXPECT_TRUE(lease->Restricted());
  EXPECT_FALSE(lease->CanvasMapCurrent());
  // Waiting for the shell first, as the presentation manager does, lets the next one through.
  composition.complete_at_once = true;
  ASSERT_TRUE(lease->WaitPending(Context::Background(clock)));
  auto third = Build();
  auto [r3, e3] = lease->WaitCommit(Context::Background(clock), third);
  ASSERT_FALSE(e3) << e3->Text();
  EXPECT_TRUE(lease->CanvasMapCurrent());
}

TEST_F(ShellLeaseTest, AnInputRefusalOfTheCommitLeavesTheLeaseCurrent) {
  composition.complete_at_once = true;
  auto c = Build([] { return Status(Fail(app::EmbeddedChromeInputRefusal{"owner-busy", 1, 0, 1}.ToError())); });
  ASSERT_FALSE(lease->WaitCommit(Context::Background(clock), c).second);
  auto [routed, err] = lease->RouteMouse({513, 1, At(10, 10)});
  EXPECT_FALSE(routed);
  ASSERT_TRUE(err);
  const auto* refusal = As<app::EmbeddedChromeInputRefusal>(*err);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Reason, "owner-busy");
  EXPECT_FALSE(lease->Restricted());
  EXPECT_TRUE(lease->CanvasMapCurrent());
  EXPECT_TRUE(composition.routed.empty() || composition.routed.back() != 513);
}

TEST_F(ShellLeaseTest, AResizedPaneRestrictsTheLease) {
  composition.complete_at_once = true;
  ASSERT_FALSE(lease->WaitCommit(Context::Background(clock), Build()).second);
  ASSERT_EQ(lease->ClassifyChild(1, 513, 0x1, 400, 300), kRouteCanvas);  // a canvas capture
  heard.clear();
  {
    std::lock_guard l(composition.mu);
    composition.now.Bounds.Right = 640;
  }
  EXPECT_FALSE(lease->CanvasMapCurrent());
  EXPECT_EQ(heard, std::vector<std::string>{"currentness"});
  // The captured button's release now reaches neither side.
  EXPECT_EQ(lease->ClassifyRecovery(514, 0), kRouteNeither);
  // A commit for the new geometry brings the map back.
  auto c = Build();
  c.GeometryEpoch = 2;
  auto [r, err] = lease->WaitCommit(Context::Background(clock), c);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_TRUE(lease->CanvasMapCurrent());
}

}  // namespace
}  // namespace kiv::clients::kivsession
