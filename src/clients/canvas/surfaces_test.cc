// Suspension and resume, the certificate review placement, keyboard recovery and input
// authority, each through Apply on a fake backend and runtime with a real focus arbiter.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::canvas {
namespace {

struct Frame {
  double x, y, w, h;
  bool visible;
};

// A surface without optional capabilities.
struct PlainSurface : canvasSurface {
  std::vector<Frame> frames;
  int closes = 0;
  std::optional<Error> close_error;
  Status Close() override {
    ++closes;
    if (close_error) return Fail(*close_error);
    return Ok();
  }
  Status SetFrame(double x, double y, double w, double h, double, bool visible, bool) override {
    frames.push_back({x, y, w, h, visible});
    return Ok();
  }
};

// A surface that takes input, ends its focus, repaints and recovers the keyboard.
struct InputSurface final : PlainSurface,
                            canvasInputSurface,
                            InputAuthorizationSurface,
                            InputFocusSurface,
                            RepaintInputSurface,
                            KeyboardRecoveryBindingSurface,
                            KeyboardRecoveryPreparingSurface {
  CanvasAuthorizer authorizer;
  std::optional<Error> end_focus_error;
  int focus_ends = 0, repaints = 0, prepares = 0, releases = 0;
  std::shared_ptr<kivsession::KeyboardRecovery> recovery;
  uint64_t recovery_generation = 0;
  std::function<bool()> probe;

  void ReleaseInput() override { ++releases; }
  void SetInputAuthorization(CanvasAuthorizer a) override { authorizer = std::move(a); }
  Status EndInputFocus() override {
    ++focus_ends;
    if (end_focus_error) return Fail(*end_focus_error);
    return Ok();
  }
  void RestoreInputAfterRepaint() override { ++repaints; }
  void SetKeyboardRecovery(std::shared_ptr<kivsession::KeyboardRecovery> r, uint64_t g, std::function<bool()> p) override {
    recovery = std::move(r);
    recovery_generation = g;
    probe = std::move(p);
  }
  void PrepareKeyboardRecovery() override { ++prepares; }
};

struct Backend : canvasBackend {
  canvasGeometry geometry;
  bool input_surfaces = true;
  std::vector<std::shared_ptr<PlainSurface>> surfaces;
  Result<std::shared_ptr<canvasSurface>> Attach(uintptr_t, const std::shared_ptr<CanvasSessionHandle>&, int32_t, int32_t) override {
    if (input_surfaces) surfaces.push_back(std::make_shared<InputSurface>());
    else surfaces.push_back(std::make_shared<PlainSurface>());
    return std::shared_ptr<canvasSurface>(surfaces.back());
  }
  Status Dispatch(std::function<Status()> fn) override { return fn(); }
  Result<canvasGeometry> Geometry(uintptr_t) override { return geometry; }
  // The change callbacks of the observers attached.
  std::vector<std::function<void()>> observers;
  Result<std::function<void()>> Observe(uintptr_t, std::function<void()> changed) override {
    observers.push_back(std::move(changed));
    return std::function<void()>([] {});
  }
};

struct RestoringBackend final : Backend, RendererRestorationBackend, RouteDepartureBackend {
  std::vector<uintptr_t> restored;
  bool departed = false;
  Status RequestRendererRestoration(uintptr_t window) override {
    restored.push_back(window);
    return Ok();
  }
  Result<bool> RouteDeparted(uintptr_t) override { return departed; }
};

struct Handle final : CanvasSessionHandle {
  bool CanResize() override { return false; }
  Status Resize(uint32_t, uint32_t) override { return Ok(); }
};

struct Runtime final : CanvasRuntime {
  std::set<std::string> stale_documents;
  std::set<std::pair<std::string, uint64_t>> eligible;
  focus::FocusArbiter* arbiter = nullptr;
  std::map<std::string, std::shared_ptr<kivsession::KeyboardRecovery>> recoveries;
  std::atomic<bool> no_editable{false};
  int presentation_inputs = 0;

  bool DocumentCurrent(const CanvasDocument& d) override { return !stale_documents.count(d.id); }
  bool rdpCanvasGenerationCurrent(const CanvasDocument& d, const std::string& s, uint64_t g) override {
    return DocumentCurrent(d) && eligible.count({s, g}) > 0;
  }
  Result<std::shared_ptr<CanvasSessionHandle>> ownedCanvasHandle(const CanvasDocument&, const std::string&, uint64_t, bool) override {
    return std::shared_ptr<CanvasSessionHandle>(std::make_shared<Handle>());
  }
  uintptr_t Window(const CanvasDocument& d) override { return 0x1000 + d.epoch; }
  bool WithGeneration(const CanvasDocument& d, const std::string& s, uint64_t g, const std::function<void()>& fn) override {
    if (!rdpCanvasGenerationCurrent(d, s, g)) return false;
    fn();
    return true;
  }
  focus::FocusArbiter* Focus() override { return arbiter; }
  bool ExecutePresentationInput(const CanvasDocument&, const std::function<bool()>& action) override {
    ++presentation_inputs;
    return action();
  }
  std::shared_ptr<kivsession::KeyboardRecovery> KeyboardRecoveryFor(const CanvasDocument&, const std::string& s) override {
    auto it = recoveries.find(s);
    return it == recoveries.end() ? nullptr : it->second;
  }
  bool KeyboardNoEditable(const CanvasDocument&) override { return no_editable.load(); }
};

canvasGeometry Window(bool focused) {
  canvasGeometry g;
  g.contentWidth = g.webWidth = 800;
  g.contentHeight = g.webHeight = 600;
  g.backingScale = 1;
  g.visible = true;
  g.focused = focused;
  g.topLeft = true;
  return g;
}

template <class B = Backend>
struct Canvas {
  FakeClock clock;
  focus::FocusArbiter arbiter{clock};
  std::shared_ptr<B> backend = std::make_shared<B>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
  canvasCoordinator coordinator{currentstate::NewFrontier(), backend, runtime, &clock};

  Canvas() {
    backend->geometry = Window(true);
    runtime->arbiter = &arbiter;
  }

  static CanvasRectRequest Request(const CanvasDocument& d, const std::string& session, int64_t generation, int64_t layout, bool visible) {
    CanvasRectRequest r;
    r.ContextGeneration = static_cast<int64_t>(d.epoch);
    r.SessionID = session;
    r.Generation = generation;
    r.LayoutGeneration = layout;
    r.Visible = visible;
    r.Rect = CanvasRect{10, 20, 300, 200};
    r.DevicePixelRatio = 1;
    return r;
  }
  // Shows the session's canvas on the document; the surface it got.
  std::shared_ptr<PlainSurface> Show(const CanvasDocument& d, const std::string& session, int64_t generation, int64_t layout) {
    runtime->eligible.insert({session, static_cast<uint64_t>(generation)});
    size_t before = backend->surfaces.size();
    Result<DesktopCanvasRectResult> r = coordinator.Apply(Context::Background(), d, Request(d, session, generation, layout, true));
    EXPECT_TRUE(r && r->Applied && r->Visible);
    if (backend->surfaces.size() == before) return nullptr;
    return backend->surfaces.back();
  }
  std::shared_ptr<ArbiterInputAuthority> Authority(const CanvasDocument& d) {
    auto e = coordinator.EntryFor(d);
    return e ? std::dynamic_pointer_cast<ArbiterInputAuthority>(e->input) : nullptr;
  }
};

const CanvasDocument kDoc1{"doc-1", 1}, kDoc2{"doc-2", 2};

Frame Last(const std::shared_ptr<PlainSurface>& s) { return s->frames.back(); }
bool Hidden(const Frame& f) { return !f.visible && f.w == 1 && f.h == 1; }

TEST(CanvasInput, GrantExecuteAndRevoke) {
  Canvas<> c;
  auto surface = std::static_pointer_cast<InputSurface>(c.Show(kDoc1, "s1", 1, 1));
  auto authority = c.Authority(kDoc1);
  ASSERT_TRUE(authority);
  EXPECT_TRUE(authority->current());
  EXPECT_EQ(surface->repaints, 1);
  ASSERT_TRUE(surface->authorizer);
  int ran = 0;
  EXPECT_TRUE(surface->authorizer([&] { return ++ran > 0; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(c.runtime->presentation_inputs, 1);
  // The lease is linked to the allocation once.
  Result<CanvasOwnedSnapshot> snap = c.coordinator.OwnedSnapshot(kDoc1);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Allocations.size(), 1u);
  ASSERT_EQ(snap->Allocations[0].FocusBindings.size(), 1u);
  EXPECT_EQ(snap->Allocations[0].FocusBindings[0].Identity, authority->state().lease.Identity());
  // A grant while current does nothing.
  c.coordinator.grantInput(kDoc1, c.coordinator.EntryFor(kDoc1));
  EXPECT_EQ(surface->repaints, 1);

  authority->Revoke();
  EXPECT_FALSE(authority->current());
  EXPECT_NE(authority->state().lease.Identity().ResourceID, 0u);  // the lease value stays
  EXPECT_FALSE(surface->authorizer([&] { return ++ran > 0; }));
  EXPECT_EQ(ran, 1);
}

TEST(CanvasInput, NoGrantWithoutFocusOrInputSurface) {
  {
    Canvas<> c;
    c.backend->geometry = Window(false);
    auto surface = std::static_pointer_cast<InputSurface>(c.Show(kDoc1, "s1", 1, 1));
    auto authority = c.Authority(kDoc1);
    ASSERT_TRUE(authority);
    EXPECT_FALSE(authority->current());
    EXPECT_FALSE(authority->visibleNow());
    int ran = 0;
    EXPECT_FALSE(surface->authorizer([&] { return ++ran > 0; }));
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(c.arbiter.CustodySnapshot().Active);
  }
  {
    Canvas<> c;
    c.backend->input_surfaces = false;
    c.Show(kDoc1, "s1", 1, 1);
    EXPECT_FALSE(c.Authority(kDoc1));
    EXPECT_FALSE(c.arbiter.CustodySnapshot().Active);
  }
}

// The window's changes reach the canvas through its observer: a refresh that finds the window
// focused grants the canvas input, one that finds it unfocused takes it back.
TEST(CanvasInput, RefreshGrantsInputWhenTheWindowIsFocused) {
  Canvas<> c;
  c.backend->geometry = Window(false);
  auto surface = std::static_pointer_cast<InputSurface>(c.Show(kDoc1, "s1", 1, 1));
  auto authority = c.Authority(kDoc1);
  ASSERT_TRUE(authority);
  ASSERT_FALSE(authority->current());
  ASSERT_EQ(c.backend->observers.size(), 1u);

  c.backend->geometry = Window(true);
  c.backend->observers[0]();
  EXPECT_TRUE(authority->current());
  EXPECT_TRUE(c.arbiter.CustodySnapshot().Active);
  EXPECT_TRUE(Last(surface).visible);
  int ran = 0;
  EXPECT_TRUE(surface->authorizer([&] { return ++ran > 0; }));
  EXPECT_EQ(ran, 1);

  c.backend->geometry = Window(false);
  c.backend->observers[0]();
  EXPECT_FALSE(authority->current());
  EXPECT_FALSE(surface->authorizer([&] { return ++ran > 0; }));
  EXPECT_EQ(ran, 1);
}

TEST(CanvasInput, RefusedGrantLeavesAuthorityInvisible) {
  Canvas<> c;
  c.arbiter.ProtectedUI();
  c.Show(kDoc1, "s1", 1, 1);
  auto authority = c.Authority(kDoc1);
  ASSERT_TRUE(authority);
  EXPECT_FALSE(authority->visibleNow());
  EXPECT_FALSE(authority->state().everGranted);
}

// The input a granted canvas holds is released by its lease's revoke as an owned operation of the
// canvas, linked to the lease's focus binding; its cleanup then releases nothing more itself.
TEST(CanvasInput, RevokingTheLeaseReleasesTheCanvasInputAsItsOwnOperation) {
  Canvas<> c;
  auto surface = std::static_pointer_cast<InputSurface>(c.Show(kDoc1, "s1", 1, 1));
  ASSERT_TRUE(c.Authority(kDoc1)->current());
  std::shared_ptr<canvasEntry> entry = c.coordinator.EntryFor(kDoc1);
  ASSERT_TRUE(entry);
  (void)c.coordinator.cleanupOwned(entry);
  EXPECT_EQ(surface->releases, 1);
  EXPECT_FALSE(c.arbiter.CustodySnapshot().Active);
  CanvasOwnedSnapshot snap = *c.coordinator.OwnedSnapshot(kDoc1);
  ASSERT_EQ(snap.Allocations.size(), 1u);
  const CanvasOwnedAllocation& a = snap.Allocations[0];
  EXPECT_NE(a.Outcome.InputReleased.OperationID, 0u);
  // The surface takes input but cannot report its release.
  EXPECT_EQ(a.Outcome.InputReleased.State, kStateUnsupported);
  ASSERT_EQ(a.FocusBindings.size(), 1u);
  ASSERT_EQ(a.FocusBindings[0].Releases.size(), 1u);
  EXPECT_EQ(a.FocusBindings[0].Releases[0].OperationID, a.Outcome.InputReleased.OperationID);
}

// A surface that takes input and reports whether its held input was released.
struct HeldSurface final : PlainSurface, canvasInputSurface, HeldInputSurface {
  int releases = 0;
  std::optional<Error> release_error;
  void ReleaseInput() override {}
  Status ReleaseHeldInput() override {
    ++releases;
    if (release_error) return Fail(*release_error);
    return Ok();
  }
};

struct HeldBackend final : Backend {
  std::shared_ptr<HeldSurface> last;
  Result<std::shared_ptr<canvasSurface>> Attach(uintptr_t, const std::shared_ptr<CanvasSessionHandle>&, int32_t,
                                                int32_t) override {
    last = std::make_shared<HeldSurface>();
    surfaces.push_back(last);
    return std::shared_ptr<canvasSurface>(last);
  }
};

// A lease whose release failed at revoke keeps failing the cleanup; a retry of the cleanup revokes
// the lease again, so the arbiter runs its release again. With the surface still there (its close
// failed too) the release reaches it and the arbiter's record settles; with the surface closed the
// release finds nothing to release. Either way the retried cleanup returns and the allocation
// leaves the ledger with nothing attached.
TEST(CanvasInput, RetriedCleanupReleasesInputALeaseFailedToRelease) {
  struct Row {
    const char* name;
    bool close_fails;
    int releases;  // the surface's held-input releases, both cleanups together
    CanvasCompletionState released;
    size_t unsettled;  // releases the arbiter still holds unsettled after the retry
  };
  const Row rows[] = {
      {"surface kept", true, 2, kStateSucceeded, 0},
      {"surface closed", false, 1, kStateSkipped, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Canvas<HeldBackend> c;
    ASSERT_TRUE(c.Show(kDoc1, "s1", 1, 1));
    std::shared_ptr<HeldSurface> surface = c.backend->last;
    ASSERT_TRUE(c.Authority(kDoc1)->current());
    surface->release_error = Error::New("release stuck");
    if (row.close_fails) surface->close_error = Error::New("close stuck");
    Status first = c.coordinator.revoke(kDoc1);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().Text().find("release stuck"), std::string::npos) << first.error().Text();
    EXPECT_EQ(surface->releases, 1);
    EXPECT_EQ(c.arbiter.CustodySnapshot().Unsettled.size(), 1u);
    EXPECT_EQ(c.coordinator.allocation_count(), 1u);
    EXPECT_EQ(c.coordinator.held().inputs, 1u) << "the input authority stays for a retry";

    surface->release_error.reset();
    surface->close_error.reset();
    const Context ctx = Context::Background();
    Status retried = c.coordinator.RetryOwnedCleanup(&ctx, kDoc1);
    ASSERT_TRUE(retried) << retried.error().Text();
    EXPECT_EQ(surface->releases, row.releases);
    EXPECT_EQ(c.arbiter.CustodySnapshot().Unsettled.size(), row.unsettled);
    CanvasOwnedSnapshot snap = *c.coordinator.OwnedSnapshot(kDoc1);
    ASSERT_EQ(snap.Allocations.size(), 1u);
    EXPECT_EQ(snap.Allocations[0].Outcome.InputReleased.State, row.released);
    EXPECT_EQ(snap.Allocations[0].Outcome.InputReleased.Err, std::nullopt);
    ASSERT_TRUE(c.coordinator.revoke(kDoc1));
    EXPECT_EQ(c.coordinator.allocation_count(), 0u);
    canvasCoordinator::Held h = c.coordinator.held();
    EXPECT_EQ(h.entries + h.surfaces + h.observers + h.inputs, 0u);
  }
}

// Seeded sequences of shows (two sessions, so canvases are replaced), hides, focus changes,
// failing releases and closes, revocations and retried cleanups. After every step no canvas being
// retired holds the arbiter's lease; once the failures stop, one revocation leaves nothing attached
// or in the ledger and no lease active, whatever came before.
TEST(CanvasInput, RandomSequencesNeverLeaveInputWithARetiredCanvas) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    Canvas<HeldBackend> c;
    c.runtime->eligible = {{"s1", 1}, {"s2", 1}};
    std::vector<std::shared_ptr<HeldSurface>> surfaces;
    int64_t layout = 0;
    bool release_fails = false, close_fails = false;
    auto fail_next = [&](const std::shared_ptr<HeldSurface>& s) {
      s->release_error = release_fails ? std::optional<Error>(Error::New("release stuck")) : std::nullopt;
      s->close_error = close_fails ? std::optional<Error>(Error::New("close stuck")) : std::nullopt;
    };
    for (int step = 0; step < 40; ++step) {
      const int op = pick(7);
      switch (op) {
        case 0:
        case 1: {
          const std::string session = pick(2) ? "s1" : "s2";
          (void)c.coordinator.Apply(Context::Background(), kDoc1, c.Request(kDoc1, session, 1, ++layout, true));
          if (c.backend->last && (surfaces.empty() || surfaces.back() != c.backend->last)) surfaces.push_back(c.backend->last);
          break;
        }
        case 2:
          (void)c.coordinator.Apply(Context::Background(), kDoc1, c.Request(kDoc1, pick(2) ? "s1" : "s2", 1, ++layout, false));
          break;
        case 3:
          c.backend->geometry.focused = !c.backend->geometry.focused;
          break;
        case 4:
          release_fails = pick(2);
          close_fails = pick(3) == 0;
          break;
        case 5:
          (void)c.coordinator.revoke(kDoc1);
          break;
        case 6: {
          const Context ctx = Context::Background();
          (void)c.coordinator.RetryOwnedCleanup(&ctx, kDoc1);
          break;
        }
      }
      for (const auto& s : surfaces) fail_next(s);
      const focus::CustodySnapshot custody = c.arbiter.CustodySnapshot();
      CanvasOwnedSnapshot snap = *c.coordinator.OwnedSnapshot(kDoc1);
      for (const CanvasOwnedAllocation& a : snap.Allocations) {
        if (a.Role != kRoleRetiring || !custody.Active) continue;
        for (const CanvasFocusBinding& b : a.FocusBindings) {
          ASSERT_FALSE(b.Identity == *custody.Active) << "step " << step << ": a retiring canvas holds the lease";
        }
      }
    }
    release_fails = close_fails = false;
    for (const auto& s : surfaces) fail_next(s);
    Status revoked = c.coordinator.revoke(kDoc1);
    EXPECT_TRUE(revoked) << revoked.error().Text();
    EXPECT_EQ(c.coordinator.allocation_count(), 0u);
    canvasCoordinator::Held h = c.coordinator.held();
    EXPECT_EQ(h.entries + h.surfaces + h.observers + h.inputs, 0u);
    EXPECT_FALSE(c.arbiter.CustodySnapshot().Active);
    for (const auto& s : surfaces) EXPECT_GE(s->closes, 1);
  }
}

// Every canvas of the document whose close has not returned is gathered: the installed one ends
// its focus and is hidden; one already retiring (its close failed) is asked to end its focus too,
// but a retiring canvas is never framed again, so its frame is refused.
TEST(CanvasInput, DepartedRouteHidesTheDocumentsCanvasAndRefusesToFrameARetiringOne) {
  Canvas<RestoringBackend> c;
  c.backend->input_surfaces = false;
  auto first = c.Show(kDoc1, "s1", 1, 1);
  // A second session replaces the first, whose close fails: it stays in the ledger.
  first->close_error = Error::New("close failed");
  c.backend->input_surfaces = true;
  auto second = std::static_pointer_cast<InputSurface>(c.Show(kDoc1, "s2", 1, 2));
  ASSERT_EQ(first->closes, 1);
  const size_t first_frames = first->frames.size();
  c.backend->departed = true;
  Result<DesktopCanvasRectResult> r = c.coordinator.Apply(Context::Background(), kDoc1, c.Request(kDoc1, "s2", 1, 3, false));
  ASSERT_FALSE(r);
  // The ledger-only one cannot end its focus, and its frame is refused.
  EXPECT_EQ(r.error().Text(), "native RDP canvas unavailable\nDOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(first->frames.size(), first_frames);
  EXPECT_EQ(second->focus_ends, 1);
  EXPECT_TRUE(Hidden(Last(second)));
  EXPECT_FALSE(c.Authority(kDoc1)->visibleNow());
  EXPECT_FALSE(c.arbiter.CustodySnapshot().Active);
}

TEST(CanvasInput, DepartedRouteWithoutFocusCapabilityJoinsUnavailable) {
  Canvas<RestoringBackend> c;
  c.backend->input_surfaces = false;
  auto surface = c.Show(kDoc1, "s1", 1, 1);
  c.backend->departed = true;
  Status s = c.coordinator.endDepartedRouteFocus(kDoc1);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("native RDP canvas unavailable"), std::string::npos);
  EXPECT_TRUE(Hidden(Last(surface)));
  c.backend->departed = false;
  EXPECT_TRUE(c.coordinator.endDepartedRouteFocus(kDoc1));
}

TEST(CanvasSuspend, HidesEveryEntryAndEndsItsInput) {
  Canvas<> c;
  auto a = std::static_pointer_cast<InputSurface>(c.Show(kDoc1, "s1", 1, 1));
  c.arbiter.CustodySnapshot();
  ASSERT_TRUE(c.coordinator.Suspend());
  EXPECT_EQ(a->focus_ends, 1);
  EXPECT_TRUE(Hidden(Last(a)));
  EXPECT_FALSE(c.Authority(kDoc1)->visibleNow());
  EXPECT_FALSE(c.arbiter.CustodySnapshot().Active);
  // Entries stay installed.
  EXPECT_TRUE(c.coordinator.EntryFor(kDoc1));
}

TEST(CanvasSuspend, FailingEndOfFocusLeavesLaterEntriesUntouched) {
  Canvas<> c;
  auto a = std::static_pointer_cast<InputSurface>(c.Show(kDoc1, "s1", 1, 1));
  auto b = std::static_pointer_cast<InputSurface>(c.Show(kDoc2, "s2", 1, 1));
  a->end_focus_error = Error::New("focus stuck");
  size_t b_frames = b->frames.size();
  Status s = c.coordinator.Suspend();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "focus stuck");
  EXPECT_EQ(b->focus_ends, 0);
  EXPECT_EQ(b->frames.size(), b_frames);
  EXPECT_TRUE(c.Authority(kDoc2)->visibleNow());
}

TEST(CanvasSuspend, ResumeByRefreshShowsOnlyEntriesWithoutEndedFocus) {
  Canvas<> c;
  auto focusable = std::static_pointer_cast<InputSurface>(c.Show(kDoc1, "s1", 1, 1));
  c.backend->input_surfaces = false;
  auto plain = c.Show(kDoc2, "s2", 1, 1);
  ASSERT_TRUE(c.coordinator.Suspend());
  EXPECT_TRUE(Hidden(Last(plain)));
  c.coordinator.Resume();
  EXPECT_TRUE(Last(plain).visible);
  EXPECT_TRUE(Hidden(Last(focusable)));
  EXPECT_TRUE(c.coordinator.CloseError());
}

TEST(CanvasSuspend, ResumeRestoresRendererOfCurrentDocumentsOnly) {
  Canvas<RestoringBackend> c;
  c.Show(kDoc1, "s1", 1, 1);
  c.Show(kDoc2, "s2", 1, 1);
  c.runtime->stale_documents.insert(kDoc1.id);
  c.coordinator.Resume();
  EXPECT_EQ(c.backend->restored, std::vector<uintptr_t>{0x1000 + kDoc2.epoch});
  Status s = c.coordinator.CloseError();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

TEST(CanvasReview, HideOfAReplacedSession) {
  struct Case {
    const char* name;
    bool replaced;         // the shown generation is no longer current
    bool entry_elsewhere;  // the document's canvas belongs to another session
    bool stale_layout;     // the hide's layout generation is not above the mark
    bool close_fails;
    bool want_error, want_applied;
    int want_closes;
  };
  const Case cases[] = {
      {"still current: Apply's own hide", false, false, false, false, false, true, 0},
      {"replaced, its entry cleaned up", true, false, false, false, false, true, 1},
      {"replaced, cleanup fails", true, false, false, true, true, false, 1},
      {"stale layout", true, false, true, false, false, false, 0},
      {"canvas of another session", true, true, false, false, false, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Canvas<> c;
    auto host = std::shared_ptr<desktopstate::CanvasHost>(&c.coordinator, [](desktopstate::CanvasHost*) {});
    auto surface = c.Show(kDoc1, "s1", 1, 5);
    std::shared_ptr<PlainSurface> other;
    if (k.entry_elsewhere) {
      c.runtime->eligible.insert({"s2", 1});
      other = c.Show(kDoc1, "s2", 1, 6);
    }
    if (k.close_fails) surface->close_error = Error::New("close failed");
    if (k.replaced) c.runtime->eligible.erase({"s1", 1});
    int64_t layout = k.stale_layout ? 5 : 10;
    Result<DesktopCanvasRectResult> r = applyCanvasReviewPlacement(Context::Background(), host, kDoc1, c.Request(kDoc1, "s1", 1, layout, false));
    EXPECT_EQ(!r, k.want_error);
    if (r) {
      EXPECT_EQ(r->Applied, k.want_applied);
      EXPECT_TRUE(!k.want_applied || !r->Visible);
    }
    if (!k.entry_elsewhere) {
      EXPECT_EQ(surface->closes, k.want_closes);
    }
    if (k.replaced && k.want_applied) {
      EXPECT_FALSE(c.coordinator.EntryFor(kDoc1));
      // The mark is unchanged: a later request of layout 6 is still acted on.
      c.runtime->eligible.insert({"s3", 1});
      EXPECT_TRUE(c.Show(kDoc1, "s3", 1, 6));
    }
  }
}

TEST(CanvasReview, AppliedAndVisibleRequestsPassThrough) {
  Canvas<> c;
  auto host = std::shared_ptr<desktopstate::CanvasHost>(&c.coordinator, [](desktopstate::CanvasHost*) {});
  auto surface = c.Show(kDoc1, "s1", 1, 1);
  // A hide that Apply applies.
  Result<DesktopCanvasRectResult> r = applyCanvasReviewPlacement(Context::Background(), host, kDoc1, c.Request(kDoc1, "s1", 1, 2, false));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Applied);
  EXPECT_TRUE(c.coordinator.EntryFor(kDoc1));
  // A visible request of a replaced session is never reviewed.
  c.runtime->eligible.erase({"s1", 1});
  r = applyCanvasReviewPlacement(Context::Background(), host, kDoc1, c.Request(kDoc1, "s1", 1, 3, true));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Applied);
  EXPECT_EQ(surface->closes, 0);
}

TEST(CanvasReview, LedgerOnlyAllocationOfAReplacedSession) {
  Canvas<> c;
  auto host = std::shared_ptr<desktopstate::CanvasHost>(&c.coordinator, [](desktopstate::CanvasHost*) {});
  // An allocation of the replaced session that never became the document's entry.
  auto e = std::make_shared<canvasEntry>();
  e->document = kDoc1;
  e->sessionID = "s1";
  e->generation = 1;
  ASSERT_TRUE(c.coordinator.enrollCanvas(kDoc1, e, kRoleCandidate));
  Result<DesktopCanvasRectResult> r = applyCanvasReviewPlacement(Context::Background(), host, kDoc1, c.Request(kDoc1, "s1", 1, 2, false));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Applied);
  EXPECT_FALSE(r->Visible);
  EXPECT_EQ(c.coordinator.allocation_count(), 1u);  // nothing dropped

  // A recorded close error stops the review: the result stays unapplied.
  c.coordinator.recordCloseError(Error::New("close failed"));
  r = applyCanvasReviewPlacement(Context::Background(), host, kDoc1, c.Request(kDoc1, "s1", 1, 3, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "close failed");
  // A request from another document epoch is refused.
  CanvasRectRequest foreign = c.Request(kDoc1, "s1", 1, 4, false);
  foreign.ContextGeneration = 9;
  r = applyCanvasReviewPlacement(Context::Background(), host, kDoc1, foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

TEST(CanvasKeyboardRecovery, BindPrepareRestore) {
  Canvas<> c;
  auto recovery = std::make_shared<kivsession::KeyboardRecovery>();
  c.runtime->recoveries["s1"] = recovery;
  auto surface = std::static_pointer_cast<InputSurface>(c.Show(kDoc1, "s1", 7, 1));
  EXPECT_EQ(surface->recovery, recovery);
  EXPECT_EQ(surface->recovery_generation, 7u);
  ASSERT_TRUE(surface->probe);
  EXPECT_FALSE(surface->probe());
  c.runtime->no_editable = true;
  EXPECT_TRUE(surface->probe());  // read at each call

  c.coordinator.PrepareKeyboardRecovery(kDoc1, "s1", 6);
  EXPECT_EQ(surface->prepares, 0);
  c.coordinator.PrepareKeyboardRecovery(kDoc1, "s1", 7);
  EXPECT_EQ(surface->prepares, 1);

  // The surface is reachable through the entry and its allocation: restored once.
  int before = surface->repaints;
  c.coordinator.RestoreKeyboardRecovery(kDoc1);
  EXPECT_EQ(surface->repaints, before + 1);
  c.coordinator.RestoreKeyboardRecovery(kDoc2);
  EXPECT_EQ(surface->repaints, before + 1);
}

TEST(CanvasKeyboardRecovery, SessionOfAnotherDocumentIsNotBound) {
  Canvas<> c;
  auto surface = std::static_pointer_cast<InputSurface>(c.Show(kDoc1, "s1", 1, 1));
  EXPECT_FALSE(surface->recovery);
  EXPECT_FALSE(surface->probe);
}

}  // namespace
}  // namespace kiv::clients::canvas
