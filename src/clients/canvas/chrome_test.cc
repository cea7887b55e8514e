#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::canvas {
namespace {

struct Surface final : canvasSurface, HeldInputSurface, PromptHidingSurface, kivsession::CanvasCompletionSurface {
  int release_asks = 0, held_releases = 0;
  uint64_t answer_offset = 0;  // answers for another operation when set
  std::vector<bool> prompts;
  struct Frame {
    uint64_t id;
    double x, y, w, h, scale;
    bool visible, focused;
  };
  std::vector<Frame> frames;

  Status Close() override { return Ok(); }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
  Status ReleaseHeldInput() override {
    ++held_releases;
    return Ok();
  }
  Status SetPromptHidden(bool hidden) override {
    prompts.push_back(hidden);
    return Ok();
  }
  std::pair<std::vector<currentstate::Stamp>, bool> CanvasCurrentnessStamps() override { return {{}, false}; }
  std::pair<CanvasOperationSettlement, bool> CanvasOperation(uint64_t) override { return {{}, false}; }
  CanvasOperationSettlement CloseCompleted(uint64_t) override { return {}; }
  CanvasOperationSettlement ReleaseHeldInputCompleted(uint64_t id) override {
    ++release_asks;
    uint64_t answered = id + answer_offset;
    CanvasOperationSettlement s{answered, kKindReleaseInput, {}, true};
    s.Outcome.InputReleased = {answered, kStateSucceeded, std::nullopt};
    return s;
  }
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetFrameCompleted(uint64_t id, double x, double y, double w, double h, double scale,
                                                                              bool visible, bool focused) override {
    frames.push_back({id, x, y, w, h, scale, visible, focused});
    CanvasOperationSettlement s{id, kKindHide, {}, true};
    s.Outcome.Hidden = {id, kStateSucceeded, std::nullopt};
    return {s, std::nullopt};
  }
  Status WaitCanvasOperation(const Context&, uint64_t) override { return Ok(); }
};

struct PlainSurface final : canvasSurface {
  Status Close() override { return Ok(); }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
};

struct Chrome {
  canvasCoordinator coordinator{currentstate::NewFrontier(), nullptr};
  CanvasDocument doc{"doc", 1};

  std::shared_ptr<canvasEntry> Add(std::shared_ptr<canvasSurface> surface, bool qualified) {
    auto e = std::make_shared<canvasEntry>();
    e->sessionID = "s";
    e->generation = 1;
    e->qualified = qualified;
    e->surface = std::move(surface);
    EXPECT_TRUE(coordinator.enrollCanvas(doc, e, kRoleActive));
    return e;
  }
  CanvasOwnedAllocation Value(const std::shared_ptr<canvasEntry>& e) {
    CanvasOwnedSnapshot snap = *coordinator.OwnedSnapshot(doc);
    for (const CanvasOwnedAllocation& v : snap.Allocations) {
      if (v.Identity == e->allocation.lock()->value.Identity) return v;
    }
    ADD_FAILURE() << "no allocation";
    return {};
  }
};

TEST(CanvasChrome, NoAllocationsNothingToDo) {
  Chrome c;
  EXPECT_TRUE(c.coordinator.fenceChromeInput(c.doc));
  EXPECT_TRUE(c.coordinator.setChromeProtection(c.doc, true));
  EXPECT_TRUE(c.coordinator.hideProtectedChrome(c.doc));
}

TEST(CanvasChrome, FenceReleasesQualifiedInputOnceThenLeavesItAlone) {
  Chrome c;
  auto surface = std::make_shared<Surface>();
  auto e = c.Add(surface, true);
  ASSERT_TRUE(c.coordinator.fenceChromeInput(c.doc));
  EXPECT_EQ(surface->release_asks, 1);
  EXPECT_EQ(c.Value(e).Outcome.InputReleased.State, kStateSucceeded);
  // Hidden authority, no grant, the release proven: nothing recorded again.
  auto authority = std::make_shared<ArbiterInputAuthority>(c.doc.id, c.doc.epoch, nullptr);
  {
    std::lock_guard g(c.coordinator.lock());
    e->input = authority;
  }
  uint64_t revision = c.coordinator.OwnedSnapshot(c.doc)->Revision;
  ASSERT_TRUE(c.coordinator.fenceChromeInput(c.doc));
  EXPECT_EQ(surface->release_asks, 1);
  EXPECT_EQ(c.coordinator.OwnedSnapshot(c.doc)->Revision, revision);
  // A visible authority is revoked; the fact still holds, so nothing is recorded.
  authority->setVisible(true);
  ASSERT_TRUE(c.coordinator.fenceChromeInput(c.doc));
  EXPECT_FALSE(authority->visibleNow());
  EXPECT_EQ(surface->release_asks, 1);
}

TEST(CanvasChrome, FenceFailures) {
  Chrome c;
  auto wrong = std::make_shared<Surface>();
  wrong->answer_offset = 7;
  auto first = c.Add(wrong, true);
  auto second = c.Add(std::make_shared<PlainSurface>(), true);
  Status s = c.coordinator.fenceChromeInput(c.doc);
  ASSERT_FALSE(s);
  // Both failures, in listing order.
  EXPECT_EQ(s.error().Text(), "canvas owner outcome unknown\ncanvas owner outcome unsupported");
  EXPECT_EQ(c.Value(first).Outcome.InputReleased.State, kStateUnknown);
  EXPECT_EQ(c.Value(second).Outcome.InputReleased.State, kStateUnsupported);
}

TEST(CanvasChrome, FenceReleasesUnqualifiedInputThroughTheOwnedPath) {
  Chrome c;
  auto surface = std::make_shared<Surface>();
  auto e = c.Add(surface, false);
  ASSERT_TRUE(c.coordinator.fenceChromeInput(c.doc));
  EXPECT_EQ(surface->held_releases, 1);
  EXPECT_EQ(surface->release_asks, 0);
  EXPECT_TRUE(c.Value(e).FocusBindings.empty()) << "an empty lease identity adds no binding";
  // A lease identity gets a binding with the release.
  sessions::ResourceIdentity lease{"doc", 1, "s", 1, 42};
  auto [outcome, err] = c.coordinator.releaseOwnedInput(e, lease);
  ASSERT_TRUE(err);
  EXPECT_EQ(outcome.InputReleased.State, sessions::CompletionState::kSucceeded);
  ASSERT_EQ(c.Value(e).FocusBindings.size(), 1u);
  ASSERT_EQ(c.Value(e).FocusBindings[0].Releases.size(), 1u);
  EXPECT_EQ(c.Value(e).FocusBindings[0].Releases[0].OperationID, outcome.InputReleased.OperationID);
}

TEST(CanvasChrome, ProtectionShowsAgainWithoutFencing) {
  Chrome c;
  auto surface = std::make_shared<Surface>();
  c.Add(surface, true);
  c.Add(std::make_shared<PlainSurface>(), true);
  Status s = c.coordinator.setChromeProtection(c.doc, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "canvas owner outcome unsupported");
  EXPECT_EQ(surface->prompts, std::vector<bool>{false});
  EXPECT_EQ(surface->release_asks, 0);
  (void)c.coordinator.setChromeProtection(c.doc, true);
  EXPECT_EQ(surface->prompts, (std::vector<bool>{false, true}));
  EXPECT_EQ(surface->release_asks, 1);
}

TEST(CanvasChrome, HideKeepsTheLastGeometryAndEndsAnEntrylessHideUnknown) {
  Chrome c;
  auto surface = std::make_shared<Surface>();
  auto e = c.Add(surface, true);
  auto gone = c.Add(std::make_shared<PlainSurface>(), true);
  std::shared_ptr<canvasAllocation> gone_allocation = gone->allocation.lock();
  {
    std::lock_guard g(c.coordinator.lock());
    e->allocation.lock()->value.Outcome.Geometry = {5, 6, 70, 80, 2, 140, 160, 0, 0, true, true};
    gone_allocation->entry.reset();
  }
  Status s = c.coordinator.hideProtectedChrome(c.doc);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "canvas owner outcome unknown");
  ASSERT_EQ(surface->frames.size(), 1u);
  const Surface::Frame& f = surface->frames[0];
  EXPECT_EQ(std::make_tuple(f.x, f.y, f.w, f.h, f.scale, f.visible, f.focused), std::make_tuple(5.0, 6.0, 70.0, 80.0, 2.0, false, false));
  EXPECT_EQ(c.Value(e).Outcome.Hidden.State, kStateSucceeded);
  // The entryless allocation's hide was recorded and ends unknown, not pending.
  Result<CanvasOwnedSnapshot> snap = c.coordinator.OwnedSnapshot(c.doc);
  ASSERT_TRUE(snap) << snap.error().Text();
  auto found = std::find_if(snap->Allocations.begin(), snap->Allocations.end(),
                            [&](const CanvasOwnedAllocation& v) { return v.Identity == gone_allocation->value.Identity; });
  ASSERT_NE(found, snap->Allocations.end()) << "the entryless allocation is missing from the snapshot";
  EXPECT_EQ(found->Outcome.Hidden.State, kStateUnknown);
  EXPECT_NE(found->Outcome.Hidden.OperationID, 0u) << "no hide was recorded";
  for (const CanvasOwnedOperation& op : found->Operations) EXPECT_NE(op.State, kStatePending) << "operation " << op.ID;
}

TEST(CanvasChrome, ProtectedAllocationFacts) {
  using contract::workspacev3::OwnedCompletionFact;
  using contract::workspacev3::OwnedDisposition;
  auto canvas_disposition = [] {
    OwnedDisposition d;
    d.ResourceID = "7";
    d.Issuer = "canvas-coordinator";
    d.DocumentID = "doc";
    d.DocumentEpoch = 1;
    d.SessionID = "s";
    d.Generation = 2;
    d.Kind = "canvas";
    d.Hidden = true;
    d.Closed = false;
    d.InputReleased = true;
    return d;
  };
  auto allocation = [](int operations, CanvasCompletionState state) {
    CanvasOwnedAllocation a;
    a.Identity = {"doc", 1, "s", 2, 7};
    a.Outcome.InputReleased = {40, kStateSucceeded, std::nullopt};
    for (int i = 0; i < operations; ++i) {
      CanvasOwnedOperation op;
      op.ID = 100 + i;
      op.State = state;
      a.Operations.push_back(op);
    }
    return a;
  };
  // An allocation some of whose settled operations were folded out of its ledger.
  auto folded = [&](void (*mark)(SettledOperations&)) {
    CanvasOwnedAllocation a = allocation(2, kStateSucceeded);
    a.settled.count = 250;
    a.settled.highest_id = 99;
    mark(a.settled);
    return a;
  };
  auto lease = [](std::string release, std::string lease_state) {
    OwnedDisposition d;
    d.ResourceID = "9";
    d.Issuer = "focus";
    d.Kind = "lease";
    d.OwnerRelease = OwnedCompletionFact{"succeeded", "55"};
    d.Release = OwnedCompletionFact{std::move(release), "56"};
    d.LeaseState = std::move(lease_state);
    return d;
  };
  OwnedDisposition handle;
  handle.Kind = "session-handle";
  OwnedDisposition handle_done = handle;
  handle_done.Complete = true;
  OwnedDisposition open;
  open.Kind = "session-open";
  OwnedDisposition foreign = canvas_disposition();
  foreign.Issuer = "presentation";
  OwnedDisposition no_flags = canvas_disposition();
  no_flags.Closed.reset();
  struct Case {
    const char* name;
    std::vector<OwnedDisposition> owned;
    std::vector<CanvasOwnedAllocation> allocations;
    const char* want_error;  // none: success
    std::string want_release;
  };
  const Case cases[] = {
      {"empty", {}, {}, nullptr, ""},
      {"completed handle skipped", {handle_done}, {}, nullptr, ""},
      {"open handle", {handle}, {}, "canvas owner outcome unknown", ""},
      {"session open", {open}, {}, "canvas owner outcome unknown", ""},
      {"canvas proven", {canvas_disposition()}, {allocation(256, kStateSucceeded)}, nullptr, "40"},
      {"skipped operations", {canvas_disposition()}, {allocation(2, kStateSkipped)}, nullptr, "40"},
      {"257 operations", {canvas_disposition()}, {allocation(257, kStateSucceeded)}, "canvas owner outcome unknown", ""},
      {"a pending operation", {canvas_disposition()}, {allocation(1, kStatePending)}, "canvas owner outcome unknown", ""},
      {"a failed operation", {canvas_disposition()}, {allocation(1, kStateFailed)}, "canvas owner outcome unknown", ""},
      {"folded refusals", {canvas_disposition()}, {folded([](SettledOperations& s) { s.any_failed = true; })}, nullptr, "40"},
      {"a folded failed operation", {canvas_disposition()}, {folded([](SettledOperations& s) { s.any_failed = s.any_unclean = true; })},
       "canvas owner outcome unknown", ""},
      {"a folded unknown operation", {canvas_disposition()}, {folded([](SettledOperations& s) { s.any_unknown = s.any_unclean = true; })},
       "canvas owner outcome unknown", ""},
      {"a folded operation once unsupported", {canvas_disposition()}, {folded([](SettledOperations& s) { s.any_unsupported = true; })},
       "canvas owner outcome unknown", ""},
      {"no match", {canvas_disposition()}, {}, "canvas owner outcome unsupported", ""},
      {"two matches", {canvas_disposition()}, {allocation(0, 0), allocation(0, 0)}, "canvas owner outcome unsupported", ""},
      {"another issuer", {foreign}, {allocation(0, 0)}, "canvas owner outcome unsupported", ""},
      {"flags missing", {no_flags}, {allocation(0, 0)}, "canvas owner outcome unknown", ""},
      {"lease revoked", {lease("succeeded", "revoked")}, {}, nullptr, "55"},
      {"lease released but not revoked", {lease("succeeded", "held")}, {}, "canvas owner outcome unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CanvasOwnedSnapshot snap;
    snap.Allocations = c.allocations;
    Result<std::vector<contract::workspacev3::ProtectedAllocationFact>> facts = protectedAllocationFacts(c.owned, snap);
    if (c.want_error) {
      ASSERT_FALSE(facts);
      EXPECT_EQ(facts.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(facts) << facts.error().Text();
    if (c.want_release.empty()) {
      EXPECT_TRUE(facts->empty());
      continue;
    }
    ASSERT_EQ(facts->size(), 1u);
    EXPECT_EQ((*facts)[0].ReleaseOperationID, c.want_release);
    EXPECT_TRUE((*facts)[0].InputReleased && (*facts)[0].InputExcluded);
  }
}

TEST(CanvasChrome, PhysicalRect) {
  const ChromePhysicalRect screen{0, 0, 1920, 1080}, huge{0, 0, 2147483647, 2147483647};
  const double nan = std::nan("");
  struct Case {
    const char* name;
    double left, top, width, height, scale;
    ChromePhysicalRect bounds;
    std::optional<ChromePhysicalRect> want;
  };
  const Case cases[] = {
      {"halves round away from zero", 0.5, 0, 1, 2, 1.5, screen, ChromePhysicalRect{1, 0, 2, 3}},
      {"right edge exactly at the limit", 0, 0, 2147483647, 1, 1, huge, ChromePhysicalRect{0, 0, 2147483647, 1}},
      {"right edge over the limit before rounding", 0, 0, 2147483647.4, 1, 1, huge, std::nullopt},
      {"outside the bounds", 1900, 0, 40, 10, 1, screen, std::nullopt},
      {"empty after rounding", 0, 0, 0.2, 10, 1, screen, std::nullopt},
      {"zero scale", 0, 0, 10, 10, 0, screen, std::nullopt},
      {"not a number", nan, 0, 10, 10, 1, screen, std::nullopt},
      {"negative width", 10, 0, -5, 10, 1, screen, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ChromePhysicalRect> r = chromePhysicalRect(c.left, c.top, c.width, c.height, c.scale, c.bounds);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(r.error().Text(), "native RDP canvas unavailable");
    }
  }
}

}  // namespace
}  // namespace kiv::clients::canvas
