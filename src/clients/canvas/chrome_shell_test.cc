// Chrome protection and the chrome commits end to end: a document's chrome owner commits through
// the real chrome lease over the window shell's own lease, acquired from a composition-hosted
// window on the fake web view runtime, and its input gate and protected overlay act on the
// document's native canvases through the real canvas coordinator. The test thread is the
// window's UI thread: it runs the shell's queued settlements while a worker makes each commit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"
#include "clients/kivsession/chrome_lease.h"
#include "clients/presentation/presentation_testing.h"
#include "shell/application/embedded_chrome_testing.h"

namespace kiv::clients::canvas {
namespace {

namespace app = shell::application;
namespace pres = clients::presentation;
namespace wv3 = pres::wv3;

constexpr uint32_t kLeftButtonDown = 0x0201;  // the window message of a left-button press

// A native surface that holds input and a prompt, and reports each release and hidden frame.
struct Surface final : canvasSurface, HeldInputSurface, PromptHidingSurface, kivsession::CanvasCompletionSurface {
  std::atomic<int> release_asks{0};
  std::mutex mu;
  std::vector<bool> prompts;  // guarded by mu
  std::vector<bool> frames;   // the visibility of each frame sent, guarded by mu

  Status Close() override { return Ok(); }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
  Status ReleaseHeldInput() override { return Ok(); }
  Status SetPromptHidden(bool hidden) override {
    std::lock_guard l(mu);
    prompts.push_back(hidden);
    return Ok();
  }
  std::pair<std::vector<currentstate::Stamp>, bool> CanvasCurrentnessStamps() override { return {{}, false}; }
  std::pair<CanvasOperationSettlement, bool> CanvasOperation(uint64_t) override { return {{}, false}; }
  CanvasOperationSettlement CloseCompleted(uint64_t) override { return {}; }
  CanvasOperationSettlement ReleaseHeldInputCompleted(uint64_t id) override {
    ++release_asks;
    CanvasOperationSettlement s{id, kKindReleaseInput, {}, true};
    s.Outcome.InputReleased = {id, kStateSucceeded, std::nullopt};
    return s;
  }
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetFrameCompleted(uint64_t id, double, double, double, double, double, bool visible,
                                                                              bool) override {
    {
      std::lock_guard l(mu);
      frames.push_back(visible);
    }
    CanvasOperationSettlement s{id, kKindHide, {}, true};
    s.Outcome.Hidden = {id, kStateSucceeded, std::nullopt};
    return {s, std::nullopt};
  }
  Status WaitCanvasOperation(const Context&, uint64_t) override { return Ok(); }
};

// The document's neighbours as the presentation tests fake them, except that chrome protection,
// the chrome input fence and the protected hide are the coordinator's own.
struct CoordinatorNeighbours final : pres::fakeNeighbours {
  canvasCoordinator* coordinator = nullptr;
  CanvasDocument doc;
  Status setChromeProtection(bool on, bool) override { return coordinator->setChromeProtection(doc, on); }
  Status fenceChromeInput() override { return coordinator->fenceChromeInput(doc); }
  Status hideProtectedChrome() override { return coordinator->hideProtectedChrome(doc); }
};

struct ChromeThroughTheShell : ::testing::Test {
  app::ChromeWindowEnv window;
  const std::thread::id ui_thread = std::this_thread::get_id();
  std::shared_ptr<app::UIEmbeddedChromeLease> shell;
  std::unique_ptr<kivsession::ChromeLease> lease;
  focus::FocusArbiter arbiter{SystemClock()};
  std::shared_ptr<desktopstate::Document> document;
  canvasCoordinator coordinator{currentstate::NewFrontier(), nullptr};
  CanvasDocument doc{"doc-1", 4};
  std::shared_ptr<CoordinatorNeighbours> neighbours = std::make_shared<CoordinatorNeighbours>();
  std::shared_ptr<pres::workspaceChromeOwner> chrome;
  std::shared_ptr<Surface> surface = std::make_shared<Surface>();
  std::shared_ptr<canvasEntry> entry;
  std::shared_ptr<ArbiterInputAuthority> authority;

  void SetUp() override {
    window.Init();
    if (HasFatalFailure()) return;
    // The fake web view rasterizes at 1.5: a 144 dpi window of 1200 x 900 pixels, 800 x 600 in CSS.
    window.runtime.bounds = {0, 0, 1200, 900};
    window.runtime.visible = true;
    // The shell's chrome settlement runs each lease operation on the UI thread, in order with what
    // the shell queued there before it (a restriction's finish, a commit's completion).
    window.owner.settle = [this](std::function<Status()> op) -> Status {
      if (std::this_thread::get_id() == ui_thread) {
        window.RunUI();
        return op();
      }
      auto done = std::make_shared<std::promise<Status>>();
      std::future<Status> result = done->get_future();
      {
        std::lock_guard l(window.uiMu);
        window.ui.push_back([op = std::move(op), done] { done->set_value(op()); });
      }
      return result.get();
    };
    window.owner.sample = [this] { return app::SampleChromeHost(*window.host, window.generation, 144); };
    std::string lines;
    testing::internal::CaptureStderr();
    Result<std::shared_ptr<app::UIEmbeddedChromeLease>> got = app::AcquireEmbeddedChromeSteps(window.owner);
    lines = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << got.error().Text() << "\n" << lines;
    shell = *got;
    auto [sample, err] = shell->Sample();
    ASSERT_FALSE(err) << err->Text();
    lease = std::make_unique<kivsession::ChromeLease>(currentstate::NewFrontier(), kivsession::WrapShellLease(shell), sample);

    auto bounded = WithCancel(Context::Background(SystemClock()));
    document = std::make_shared<desktopstate::Document>(desktopstate::Document::Key{}, "doc-1", 4, nullptr, bounded.first, std::move(bounded.second));
    neighbours->arbiter = &arbiter;
    neighbours->document = document;
    neighbours->coordinator = &coordinator;
    neighbours->doc = doc;
    chrome = pres::NewWorkspaceChromeOwner(document, arbiter, *lease, SystemClock(), neighbours);

    // One qualified canvas of the document whose input authority is visible: it holds input.
    entry = std::make_shared<canvasEntry>();
    entry->sessionID = "s-1";
    entry->generation = 2;
    entry->qualified = true;
    entry->surface = surface;
    authority = std::make_shared<ArbiterInputAuthority>(doc.id, doc.epoch, nullptr);
    entry->input = authority;
    ASSERT_TRUE(coordinator.enrollCanvas(doc, entry, kRoleActive));
    authority->setVisible(true);
  }
  void TearDown() override {
    if (lease) (void)lease->Close();
  }

  // Runs `op` on a worker while this thread, the UI thread, settles what the shell queues.
  template <class T>
  T OnWorkerSettlingTheShell(std::function<T()> op) {
    std::atomic<bool> done{false};
    T out{};
    std::thread worker([&] {
      out = op();
      done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
      if (!window.RunUI()) std::this_thread::yield();
    }
    worker.join();
    window.RunUI();
    return out;
  }

  // A left-button press at physical (x, y) routed through the chrome lease, as the window does.
  std::pair<bool, std::optional<Error>> Press(int32_t x, int32_t y) {
    size_t before = window.sent.size();
    auto routed = lease->RouteMouse({kLeftButtonDown, 1, (static_cast<intptr_t>(y) << 16) | x});
    window.RunUI();
    if (!routed.first) {
      for (size_t i = before; i < window.sent.size(); ++i) EXPECT_EQ(window.sent[i], app::wm::kMouseLeave) << "a refused press reached the page";
    }
    return routed;
  }

  CanvasOwnedAllocation Value() {
    Result<CanvasOwnedSnapshot> snap = coordinator.OwnedSnapshot(doc);
    EXPECT_TRUE(snap);
    if (!snap || snap->Allocations.size() != 1) {
      ADD_FAILURE() << "the canvas's allocation is missing";
      return {};
    }
    return snap->Allocations[0];
  }
};

wv3::Layout TwoPaneLayout() {
  wv3::Layout l;
  l.Arrangement = "split";
  l.DevicePixelRatio = 1;
  l.Canvases = {{"s-1", 2, "native", {0, 40, 400, 520}}, {"s-2", 3, "native", {400, 40, 400, 520}}};
  l.Regions = {{"", "strip", {0, 0, 800, 40}}, {"hud-a", "hud", {700, 0, 100, 40}}};
  return l;
}

// The layout chrome is committed through the shell's composition and its receipt awaited; the
// shell runs the commit's input gate before each press over the chrome: refused until the owner
// turn is acknowledged, then let through, and each press let through first fences the document's
// native input through the coordinator.
TEST_F(ChromeThroughTheShell, LayoutChromeCommitsAndItsInputGateFencesTheCanvases) {
  auto commit = [&](uint64_t geometry_epoch) {
    window.runtime.ReleaseFence(shell::webview::kSOk);
    return OnWorkerSettlingTheShell<Result<wv3::ChromeEvidence>>(
        [&] { return chrome->commitLayoutChrome(Context::Background(SystemClock()), geometry_epoch, {}, TwoPaneLayout()); });
  };
  Result<wv3::ChromeEvidence> evidence = commit(12);
  ASSERT_TRUE(evidence) << evidence.error().Text();
  EXPECT_EQ(evidence->Status, "known");
  EXPECT_EQ(evidence->OwnerEpoch, window.generation);
  EXPECT_EQ(evidence->GeometryEpoch, 12u);
  EXPECT_EQ(evidence->ChromeRevision, 1u);
  ASSERT_EQ(evidence->Regions.size(), 2u);
  EXPECT_EQ(lease->RevisionWatermark(), 1u);
  EXPECT_TRUE(lease->CanvasMapCurrent()) << "the shell's receipt completed the commit";

  // Mapped but not acknowledged: the shell's gate refuses, nothing reaches the page or the canvas.
  // The refusal is not an input refusal of the composition, so the chrome lease withdraws the map
  // and the owner commits again.
  auto [refused, refused_err] = Press(1060, 10);
  EXPECT_FALSE(refused);
  ASSERT_TRUE(refused_err);
  EXPECT_NE(refused_err->Text().find("DOCUMENT_AUTHORITY_REVOKED"), std::string::npos) << refused_err->Text();
  EXPECT_TRUE(authority->visibleNow());
  EXPECT_EQ(surface->release_asks.load(), 0);
  EXPECT_TRUE(lease->Restricted());
  EXPECT_FALSE(lease->CanvasMapCurrent());

  evidence = commit(13);
  ASSERT_TRUE(evidence) << evidence.error().Text();
  EXPECT_EQ(evidence->ChromeRevision, 2u);
  EXPECT_TRUE(lease->CanvasMapCurrent());
  EXPECT_EQ(surface->release_asks.load(), 0) << "a commit alone fences nothing";
  pres::presentationOwnerState turn = chrome->owners->snapshot();
  ASSERT_TRUE(chrome->owners->acknowledge(turn.Transition, 2));
  const size_t sent = window.sent.size();
  auto [routed, err] = Press(1060, 10);
  EXPECT_TRUE(routed) << (err ? err->Text() : "");
  EXPECT_GT(window.sent.size(), sent) << "the press reached the page's chrome";
  // The gate fenced the canvas: its authority hidden, its held input released and proved.
  EXPECT_FALSE(authority->visibleNow());
  EXPECT_EQ(surface->release_asks.load(), 1);
  EXPECT_EQ(Value().Outcome.InputReleased.State, kStateSucceeded);

  // The document goes: the gate refuses again.
  document->Revoke();
  EXPECT_FALSE(Press(1060, 10).first);
}

// The protected overlay's prepare hides the document's prompts, fences its input and hides its
// canvases through the coordinator, then commits the protected map through the shell; input over
// it waits for the page's acknowledgement.
TEST_F(ChromeThroughTheShell, AProtectedPrepareProtectsTheCanvasesAndCommitsTheMapThroughTheShell) {
  pres::OverlayManagerRequest open;
  open.Operation = "pairing-open";
  open.DocumentID = "doc-1";
  open.ContextGeneration = 4;
  open.ControlGeneration = 5;
  open.OwnerKind = "pairing";
  open.OwnerID = "pair-1";
  ASSERT_FALSE(chrome->workspacePairingNative(open).empty());
  const uint64_t cycle = arbiter.CustodySnapshotForDocument("doc-1", 4).ProtectionCycle;
  pres::OverlayManagerRequest prepare = open;
  prepare.Operation = "protected-prepare";
  prepare.Sequence = 1;
  prepare.ProtectionCycle = cycle;
  prepare.RetiredThroughIntent = 3;
  prepare.ReceiptID = "withdrawal-1";
  wv3::ProtectedChromeBoundary boundary;
  boundary.ID = "pairing:pair-1";
  boundary.ProtectionCycle = cycle;
  boundary.VisualRect = {100, 100, 200, 100};
  boundary.InputRect = {0, 0, 800, 600};
  prepare.Boundary = boundary;

  window.runtime.ReleaseFence(shell::webview::kSOk);
  pres::OverlayManagerReceipt map =
      OnWorkerSettlingTheShell<pres::OverlayManagerReceipt>([&] { return chrome->workspaceProtectedNative(prepare); });
  ASSERT_TRUE(map.Ready) << neighbours->LastReason("protected-result");
  ASSERT_TRUE(map.ProtectedProof);
  EXPECT_EQ(map.ProtectedProof->State, "inert-screen-committed");
  EXPECT_EQ(map.ProtectedProof->OwnerEpoch, window.generation);
  EXPECT_EQ(lease->RevisionWatermark(), map.MapRevision);
  // The shell holds the protected map as its live layout, completed.
  EXPECT_EQ(shell->inner()->revision(), map.MapRevision);
  EXPECT_FALSE(shell->inner()->pending());
  EXPECT_FALSE(lease->Restricted());

  // The coordinator's side: the prompt hidden, input fenced and released, the canvas hidden.
  {
    std::lock_guard l(surface->mu);
    EXPECT_EQ(surface->prompts, std::vector<bool>{true});
    ASSERT_FALSE(surface->frames.empty());
    EXPECT_FALSE(surface->frames.back()) << "the canvas was not hidden";
  }
  EXPECT_FALSE(authority->visibleNow());
  EXPECT_GE(surface->release_asks.load(), 1);
  const CanvasOwnedAllocation value = Value();
  EXPECT_EQ(value.Outcome.InputReleased.State, kStateSucceeded);
  EXPECT_EQ(value.Outcome.Hidden.State, kStateSucceeded);

  // Before the page confirms the protected screen, no press passes; after, one does.
  EXPECT_FALSE(Press(225, 225).first);
  pres::OverlayManagerRequest ack = prepare;
  ack.Operation = "protected-ack";
  ack.Sequence = map.Sequence;
  ack.ReceiptID = map.ReceiptID;
  ack.MapRevision = map.MapRevision;
  ack.ScreenCommitID = "screen-1";
  pres::OverlayManagerReceipt ready = chrome->workspaceProtectedNative(ack);
  ASSERT_TRUE(ready.Ready) << neighbours->LastReason("protected-result");
  EXPECT_EQ(ready.ProtectedProof->State, "protected-ready");
  auto [routed, err] = Press(225, 225);
  EXPECT_TRUE(routed) << (err ? err->Text() : "");
}

}  // namespace
}  // namespace kiv::clients::canvas
