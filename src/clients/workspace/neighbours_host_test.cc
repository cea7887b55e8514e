// The chrome owner's neighbours over a real Runtime: its placement host's record, a fake native
// processor's fence, the Runtime's canvas coordinator (on a fake backend, with one enrolled pane)
// for the chrome effects, its session records, and the chrome owner found through its lease.
#include "clients/workspace/neighbours_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/clock/clock.h"
#include "clients/canvas/runtime_host.h"
#include "clients/engine/engine.h"
#include "clients/focus/arbiter.h"
#include "clients/presentation/presentation_testing.h"
#include "clients/sessions/manager.h"
#include "clients/workspace/batch_testing.h"
#include "clients/workspace/runtime_testing.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

struct NeighbourBackend final : canvas::canvasBackend {
  std::recursive_mutex ui;
  std::atomic<int> dispatched{0};
  std::atomic<bool> inside{false};  // a dispatched function is running
  Result<std::shared_ptr<canvas::canvasSurface>> Attach(uintptr_t, const std::shared_ptr<canvas::CanvasSessionHandle>&, int32_t, int32_t) override {
    return Fail(Error::New("not here"));
  }
  Status Dispatch(std::function<Status()> fn) override {
    std::lock_guard g(ui);
    ++dispatched;
    inside = true;
    Status s = fn();
    inside = false;
    return s;
  }
  Result<canvas::canvasGeometry> Geometry(uintptr_t) override {
    canvas::canvasGeometry g;
    g.contentWidth = g.webWidth = 1600;
    g.contentHeight = g.webHeight = 900;
    g.backingScale = 2;
    g.visible = g.focused = g.topLeft = true;
    return g;
  }
  Result<std::function<void()>> Observe(uintptr_t, std::function<void()>) override { return std::function<void()>([] {}); }
};

// The native processor: its fence captured at `control`, run only while `fence` holds.
struct NeighbourEngine final : NativeWorkspaceEngine {
  std::atomic<uint64_t> control{3};
  std::atomic<bool> fence{true}, capture{true};
  std::atomic<int> fenced{0};
  const uiprocessor::NativeWorkspaceFence* last = nullptr;
  Status ProcessorUsable() override { return Ok(); }
  bool WithNativeWorkspaceFence(const std::function<bool()>& fn, const uiprocessor::NativeWorkspaceFence& f) override {
    ++fenced;
    last = &f;
    return fence && f.controlGeneration == control && fn();
  }
  bool WithMutationFence(const placementMutation&, const std::optional<uiprocessor::NativeWorkspaceFence>&,
                         const std::function<bool()>& fn) override {
    return fn();
  }
  Result<uiprocessor::NativeWorkspaceFence> CaptureFence(const std::shared_ptr<placementMutation>&) override { return Fail(Error::New("unused")); }
  Result<uiprocessor::NativeWorkspaceFence> CaptureDocumentFence(const std::shared_ptr<uiprocessor::NativeDocument>& native) override {
    if (!capture) return Fail(Error::New("no fence"));
    uiprocessor::NativeWorkspaceFence f;
    f.document = native;
    f.controlGeneration = control;
    return f;
  }
};

// A connected engine handle of a session pane.
class NeighbourPaneHandle final : public engine::Handle {
 public:
  engine::Capabilities Capabilities() override { return {false, true, true, false, false}; }
  Status Close() override {
    done_->Close();
    return Ok();
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done_; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }

 private:
  std::shared_ptr<engine::OutcomeQueue> done_ = std::make_shared<engine::OutcomeQueue>(1);
};
struct NeighbourPaneEngine final : engine::SessionEngine {
  Result<std::shared_ptr<engine::Handle>> Open(const Context&) override {
    return std::shared_ptr<engine::Handle>(std::make_shared<NeighbourPaneHandle>());
  }
};

struct NeighbourHold final : nativeconnect::NativeInputLifetimeHold {
  std::atomic<int>* released;
  explicit NeighbourHold(std::atomic<int>* r) : released(r) {}
  void Release() override { ++*released; }
};

// An application whose input lifetime is stamped at `revision` and held only at it.
class NeighbourApp final : public nativeconnect::PresentationApp {
 public:
  bool HasManagers() const override { return true; }
  nativeconnect::PresentationWindow* GetByID(uint64_t id) override { return windows.count(id) ? windows[id] : nullptr; }
  std::optional<nativeconnect::NativeActivityObservation> NativeActivitySnapshot() override {
    return nativeconnect::NativeActivityObservation{4, 2, 1, true, true, false, false};
  }
  bool CaptureNativeCurrentness() override { return false; }
  std::optional<nativeconnect::NativeInputLifetimeStamp> CaptureNativeInputLifetime() override {
    return nativeconnect::NativeInputLifetimeStamp{this, this, revision};
  }
  std::unique_ptr<nativeconnect::NativeInputLifetimeHold> TryHold(const nativeconnect::NativeInputLifetimeStamp& stamp) override {
    if (stamp.app != this || stamp.revision != revision) return nullptr;
    ++holds;
    return std::make_unique<NeighbourHold>(&released);
  }
  std::map<uint64_t, nativeconnect::PresentationWindow*> windows;
  std::atomic<uint64_t> revision{3};
  std::atomic<int> holds{0}, released{0};
};

struct NeighboursRig {
  FakeClock clock;
  std::unique_ptr<desktopstate::Runtime> runtime = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  std::shared_ptr<NeighbourBackend> backend = std::make_shared<NeighbourBackend>();
  std::shared_ptr<canvas::canvasCoordinator> coordinator;
  std::shared_ptr<uiprocessor::NativeDocument> native = testing::NewNative("doc", 4, "dravo://localhost/");
  std::shared_ptr<desktopstate::Document> document = desktopstate::DocumentForNative(native);
  int tag = 0;
  std::shared_ptr<PlacementHost> placement;
  std::shared_ptr<ChromeLeaseOwners> owners = std::make_shared<ChromeLeaseOwners>();
  std::shared_ptr<RuntimeJoinSources> sources;
  std::shared_ptr<NeighbourEngine> engine = std::make_shared<NeighbourEngine>();
  std::shared_ptr<presentation::fakeShellLease> shell = std::make_shared<presentation::fakeShellLease>();
  std::shared_ptr<kivsession::ChromeLease> lease;
  std::shared_ptr<RuntimePresentationNeighbours> neighbours;
  std::shared_ptr<presentation::workspaceChromeOwner> chrome_owner;
  std::shared_ptr<testing::PaneSurface> surface = std::make_shared<testing::PaneSurface>();
  std::shared_ptr<canvas::canvasEntry> entry;
  std::vector<std::pair<std::string, uint64_t>> recoveries;
  std::atomic<bool> prompt_pending{false};  // the broker's answer
  NeighbourApp app;
  testing::BindableWindow window{7};
  std::shared_ptr<nativeconnect::PresentationSources> presentation = std::make_shared<nativeconnect::PresentationSources>();

  explicit NeighboursRig(bool with_canvas = true, bool with_engine = true, bool with_pane = true) {
    runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime->Focus = std::make_unique<focus::FocusArbiter>(clock);
    runtime->SetNativeEngineEligibleForTesting(true);
    if (with_canvas) coordinator = canvas::InstallCanvasCoordinator(*runtime, backend, clock);
    EXPECT_TRUE(runtime->admit(document));
    placement = std::make_shared<PlacementHost>(std::make_shared<testing::RuntimePlacement>(*runtime, &tag), &tag);
    placement->SetControlSource([](const Context&, const std::shared_ptr<uiprocessor::NativeDocument>&, std::string_view) {
      return std::pair<uint64_t, bool>{3, true};
    });
    sources = std::make_shared<RuntimeJoinSources>(*runtime, backend, &app, owners);
    PresentationNeighbourSeams seams;
    seams.prompt_pending = [this](const desktopstate::Document&) { return prompt_pending.load(); };
    seams.recovery = [this](const std::string& session, uint64_t generation) {
      recoveries.emplace_back(session, generation);
      return true;
    };
    neighbours = std::make_shared<RuntimePresentationNeighbours>(*runtime, backend, placement, sources, owners,
                                                                 with_engine ? engine : nullptr, document, seams);
    lease = std::make_shared<kivsession::ChromeLease>(currentstate::NewFrontier(), shell, presentation::PaneSample());
    chrome_owner = presentation::NewWorkspaceChromeOwner(document, *runtime->Focus, *lease, clock, neighbours);
    chrome_owner->manager.enabled = true;
    owners->Set(document, lease, chrome_owner);
    if (coordinator && with_pane) Enroll();
  }
  // The document's window bound to the presentation sources.
  void Bind() {
    window.handle = document->Window;
    app.windows[window.ID()] = &window;
    EXPECT_TRUE(presentation->InstallApp(&app));
    auto bound = presentation->BindWindow(&window, 0, native->TransportIdentity());
    ASSERT_TRUE(bound) << bound.error().Text();
    document->presentationBinding = *bound;
    native->SetPresentationBinding(document->presentationBinding);
    ASSERT_TRUE(coordinator->ownedGeometry({"doc", 4}));
  }
  ~NeighboursRig() {
    document->Revoke();
    runtime->Close();
  }

  // One pane of the document, installed, holding input through an installed authority.
  void Enroll() {
    entry = std::make_shared<canvas::canvasEntry>();
    entry->sessionID = "s-1";
    entry->generation = 1;
    entry->qualified = true;
    entry->backingScale = 2;
    surface->stamped = true;
    entry->surface = surface;
    Result<std::shared_ptr<canvas::canvasAllocation>> enrolled = coordinator->enrollCanvas({"doc", 4}, entry, canvas::kRoleActive);
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    auto authority = std::make_shared<canvas::ArbiterInputAuthority>("doc", 4, nullptr);
    authority->MarkInstalled();
    {
      std::lock_guard g(coordinator->lock());
      entry->input = authority;
      entry->visible = true;
    }
    coordinator->InstallEntry(entry);
  }
  canvas::CanvasOwnedAllocation Allocation() {
    Result<canvas::CanvasOwnedSnapshot> s = coordinator->OwnedSnapshot({"doc", 4});
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    if (!s || s->Allocations.size() != 1) {
      ADD_FAILURE() << "one allocation expected";
      return {};
    }
    return s->Allocations[0];
  }
  // One session of the document connected through the real session manager.
  std::optional<sessions::Snapshot> Connect(const std::string& op) {
    std::weak_ptr<desktopstate::Document> weak = document;
    sessions::Owner owner{"doc", 4, [weak] {
                            auto d = weak.lock();
                            return d && d->Current();
                          }};
    sessions::Factory factory = [](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<NeighbourPaneEngine>());
    };
    Result<sessions::ConnectResult> r = runtime->Sessions->Connect(Context::Background(), sessions::ConnectRequest{owner, op, factory});
    if (!r) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      std::optional<sessions::Snapshot> s = runtime->Sessions->Snapshot(r->ID);
      if (s && s->State == "connected") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  void Record(const std::string& id, const std::shared_ptr<desktopstate::Document>& owner, std::string provider) {
    auto m = std::make_shared<desktopstate::sessionMeta>();
    m->id = id;
    m->document = owner;
    m->provider = std::move(provider);
    std::lock_guard lock(runtime->mu);
    runtime->records[id] = m;
  }
};

bool FactSucceeded(const kivsession::CanvasCompletionFact& f) { return f.OperationID != 0 && f.State == canvas::kStateSucceeded && !f.Err; }

TEST(RuntimePresentationNeighbours, ThePlacementViewIsTheDocumentsOwnLiveRecord) {
  NeighboursRig rig;
  {
    std::lock_guard lock(rig.neighbours->placementMu());
    EXPECT_FALSE(rig.neighbours->PlacementForDocumentLocked()) << "no record yet";
  }
  EXPECT_EQ(&rig.neighbours->placementMu(), &rig.placement->placementMu);
  // One command active and one behind it, then the record's other members set.
  std::shared_ptr<placementMutation> active;
  {
    auto c = std::make_shared<testing::FakeContinuation>("sessions.arrange", rig.document->Epoch);
    Result<std::shared_ptr<placementMutation>> m = rig.placement->BeginPageCommandMutation(rig.document, "sessions.arrange", c);
    ASSERT_TRUE(m) << m.error().Text();
    active = *m;
    std::lock_guard lock(rig.neighbours->placementMu());
    std::optional<presentation::PlacementView> v = rig.neighbours->PlacementForDocumentLocked();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->activeMutation);
    EXPECT_FALSE(v->pendingMutations) << "none behind it yet";
  }
  {
    auto queued = std::make_shared<testing::FakeContinuation>("sessions.arrange", rig.document->Epoch);
    Result<std::shared_ptr<placementMutation>> behind = rig.placement->BeginPageCommandMutation(rig.document, "sessions.arrange", queued);
    ASSERT_TRUE(behind) << behind.error().Text();
  }
  std::shared_ptr<placementRecord> made = rig.placement->RecordFor(rig.document);
  ASSERT_TRUE(made);
  placementRecord& r = *made;
  {
    std::lock_guard lock(rig.placement->placementMu);
    r.head = {7, 6, 11};
    r.rendererIntentFloor = 9;
    r.retiredThroughIntent = 8;
    r.reservation = acceptanceReservation{};
    r.withdrawal = withdrawalPending{};
    r.localRetirements[{3, 1, 5}] = v3::LocalWithdrawalReceipt{4, "n", 3, 1, 5, "retirement-1"};
  }
  {
    std::lock_guard lock(rig.neighbours->placementMu());
    std::optional<presentation::PlacementView> v = rig.neighbours->PlacementForDocumentLocked();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->activeMutation);
    EXPECT_TRUE(v->pendingMutations);
    EXPECT_TRUE(v->reservation);
    EXPECT_TRUE(v->withdrawal);
    EXPECT_EQ(v->head, (v3::Head{7, 6, 11}));
    EXPECT_EQ(v->rendererIntentFloor, 9u);
    EXPECT_EQ(v->retiredThroughIntent, 8u);
    ASSERT_EQ(v->localRetirements.size(), 1u);
    EXPECT_EQ(v->localRetirements[0].ReceiptID, "retirement-1");
    EXPECT_EQ(v->localRetirements[0].ControlGeneration, 5u);
    EXPECT_EQ(v->localRetirements[0].RetiredThroughIntent, 3u);
    r.reservation.reset();
    r.withdrawal.reset();
    v = rig.neighbours->PlacementForDocumentLocked();
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->reservation);
    EXPECT_FALSE(v->withdrawal);
  }
  // Another document's neighbours do not see this record; a retired document has none.
  auto other = desktopstate::DocumentForNative(testing::NewNative("other", 2));
  RuntimePresentationNeighbours others(*rig.runtime, rig.backend, rig.placement, rig.sources, rig.owners, rig.engine, other);
  {
    std::lock_guard lock(others.placementMu());
    EXPECT_FALSE(others.PlacementForDocumentLocked());
  }
  rig.document->Revoke();
  {
    std::lock_guard lock(rig.neighbours->placementMu());
    EXPECT_FALSE(rig.neighbours->PlacementForDocumentLocked());
  }
}

TEST(RuntimePresentationNeighbours, OnlyAFenceThisProcessorCapturedRunsInsideItsFence) {
  NeighboursRig rig;
  Result<presentation::NativeFence> f = rig.neighbours->CaptureNativeWorkspaceFence();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->controlGeneration, 3u);
  int ran = 0;
  EXPECT_TRUE(rig.neighbours->WithNativeWorkspaceFence([&] { return ++ran, true; }, *f));
  EXPECT_EQ(ran, 1);
  ASSERT_NE(rig.engine->last, nullptr);
  EXPECT_EQ(rig.engine->last->document, rig.native) << "the processor's own capture of the document";
  EXPECT_FALSE(rig.neighbours->WithNativeWorkspaceFence([] { return false; }, *f)) << "fn's answer";

  struct Case {
    const char* name;
    std::function<presentation::NativeFence(presentation::NativeFence)> fence;
    std::function<void(NeighbourEngine&)> engine;
  };
  const Case cases[] = {
      {"a fence not captured here", [](presentation::NativeFence) { return presentation::NativeFence{3, nullptr}; }, {}},
      {"a fence whose generation was changed", [](presentation::NativeFence x) { return x.controlGeneration = 4, x; }, {}},
      {"the processor's generation moved", [](presentation::NativeFence x) { return x; }, [](NeighbourEngine& e) { e.control = 4; }},
      {"the processor refuses its fence", [](presentation::NativeFence x) { return x; }, [](NeighbourEngine& e) { e.fence = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.engine->control = 3;
    rig.engine->fence = true;
    if (c.engine) c.engine(*rig.engine);
    ran = 0;
    EXPECT_FALSE(rig.neighbours->WithNativeWorkspaceFence([&] { return ++ran, true; }, c.fence(*f)));
    EXPECT_EQ(ran, 0);
  }
  rig.engine->capture = false;
  EXPECT_FALSE(rig.neighbours->CaptureNativeWorkspaceFence());

  NeighboursRig without(true, false);
  EXPECT_FALSE(without.neighbours->CaptureNativeWorkspaceFence());
  EXPECT_FALSE(without.neighbours->WithNativeWorkspaceFence([] { return true; }, *f));
}

TEST(RuntimePresentationNeighbours, TheChromeInputFenceAndHideReachTheCoordinatorsPane) {
  NeighboursRig rig;
  ASSERT_TRUE(rig.entry);
  EXPECT_TRUE(rig.neighbours->HasCanvasCoordinator());
  canvas::CanvasOwnedAllocation before = rig.Allocation();
  EXPECT_FALSE(FactSucceeded(before.Outcome.InputReleased));
  EXPECT_FALSE(FactSucceeded(before.Outcome.Hidden));

  Status fenced = rig.neighbours->fenceChromeInput();
  ASSERT_TRUE(fenced) << fenced.error().Text();
  canvas::CanvasOwnedAllocation after_fence = rig.Allocation();
  EXPECT_TRUE(FactSucceeded(after_fence.Outcome.InputReleased)) << "the pane's held input released as its own operation";
  EXPECT_GT(after_fence.Operations.size(), before.Operations.size());

  // The hide is the pane's own operation; the test surface answers it with no settlement, which
  // the coordinator reports back as unknown.
  Status hidden = rig.neighbours->hideProtectedChrome();
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().Text(), "canvas owner outcome unknown");
  int hides = 0;
  for (const canvas::CanvasOwnedOperation& op : rig.Allocation().Operations) hides += op.Kind == canvas::kKindHide;
  EXPECT_EQ(hides, 1);

  // Without a coordinator every effect is refused.
  NeighboursRig bare(false);
  EXPECT_FALSE(bare.neighbours->HasCanvasCoordinator());
  for (Status s : {bare.neighbours->fenceChromeInput(), bare.neighbours->hideProtectedChrome(), bare.neighbours->setChromeProtection(true, false),
                   bare.neighbours->HideNativeCanvas([] { return true; })}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), desktopstate::ErrDocumentAuthorityRevoked()));
  }
}

// A session surface's admission refresh drops the coordinator's measured geometry of the
// document, its currentness advancing, before the chrome owner's geometry callback runs; another
// surface drops nothing; the next measurement is recorded under a new revision. Without a
// coordinator nothing is dropped and the callback does not run.
TEST(RuntimePresentationNeighbours, ASessionSurfaceRefreshDropsTheMeasuredGeometry) {
  NeighboursRig rig(true, true, false);
  rig.Bind();
  auto snapshot = [&] {
    Result<canvas::CanvasOwnedSnapshot> s = rig.coordinator->OwnedSnapshot({"doc", 4});
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? *s : canvas::CanvasOwnedSnapshot{};
  };
  ASSERT_EQ(snapshot().NativeGeometry.State, canvas::kStateSucceeded);
  const uint64_t measured = snapshot().GeometryRevision;
  ASSERT_NE(measured, 0u);
  // What the callback finds when it runs: the geometry's state and revision.
  std::vector<std::pair<canvas::CanvasCompletionState, uint64_t>> seen;
  rig.chrome_owner->SetManagerCallbacks(
      [&] {
        canvas::CanvasOwnedSnapshot s = snapshot();
        seen.emplace_back(s.NativeGeometry.State, s.GeometryRevision);
      },
      {});

  rig.chrome_owner->refreshSessionAdmission(21);  // the pairing surface
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(snapshot().GeometryRevision, measured);
  EXPECT_EQ(snapshot().NativeGeometry.State, canvas::kStateSucceeded);

  std::optional<currentstate::Stamp> before = rig.coordinator->CanvasCurrentnessStamp();
  ASSERT_TRUE(before);
  rig.chrome_owner->refreshSessionAdmission(31);  // the session surface
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<canvas::CanvasCompletionState, uint64_t>{0, 0})) << "dropped before the callback ran";
  std::optional<currentstate::Stamp> after = rig.coordinator->CanvasCurrentnessStamp();
  ASSERT_TRUE(after);
  EXPECT_GT(after->revision, before->revision) << "a capture taken before the drop is no longer current";

  ASSERT_TRUE(rig.coordinator->ownedGeometry({"doc", 4}));
  EXPECT_EQ(snapshot().NativeGeometry.State, canvas::kStateSucceeded);
  EXPECT_NE(snapshot().GeometryRevision, 0u);
  EXPECT_NE(snapshot().GeometryRevision, measured);
  rig.chrome_owner->refreshSessionAdmission(38);  // the session placeholder
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].second, 0u);

  NeighboursRig bare(false);
  EXPECT_FALSE(bare.neighbours->DropCachedNativeGeometry());
  int notified = 0;
  bare.chrome_owner->SetManagerCallbacks([&] { ++notified; }, {});
  bare.chrome_owner->refreshSessionAdmission(31);
  EXPECT_EQ(notified, 0);
}

TEST(RuntimePresentationNeighbours, ChromeProtectionRevokesTheManagerOnlyWhenAsked) {
  NeighboursRig rig;
  (void)rig.neighbours->setChromeProtection(true, false);
  EXPECT_TRUE(rig.chrome_owner->manager.enabled.load()) << "not asked to revoke";
  (void)rig.neighbours->setChromeProtection(true, true);
  EXPECT_FALSE(rig.chrome_owner->manager.enabled.load()) << "the chrome owner's manager revoked first";
}

TEST(RuntimePresentationNeighbours, TheDocumentsCanvasIsHiddenOnTheUIThreadOnlyWhileCurrent) {
  NeighboursRig rig;
  ASSERT_TRUE(rig.entry);
  // An authority that counts its revocations stands for the pane's.
  struct Counting final : canvas::canvasInputAuthority {
    std::atomic<int> revoked{0};
    void Revoke() override { ++revoked; }
  };
  auto counting = std::make_shared<Counting>();
  {
    std::lock_guard g(rig.coordinator->lock());
    rig.entry->input = counting;
  }
  size_t ops = rig.Allocation().Operations.size();
  Status refused = rig.neighbours->HideNativeCanvas([] { return false; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), desktopstate::ErrDocumentAuthorityRevoked()));
  EXPECT_EQ(rig.Allocation().Operations.size(), ops) << "nothing framed";
  EXPECT_EQ(counting->revoked, 0);

  bool on_ui = false;
  Status hidden = rig.neighbours->HideNativeCanvas([&] {
    on_ui = rig.backend->inside.load();
    return true;
  });
  ASSERT_TRUE(hidden) << hidden.error().Text();
  EXPECT_TRUE(on_ui) << "the check ran inside the backend's dispatch";
  canvas::CanvasOwnedAllocation a = rig.Allocation();
  ASSERT_TRUE(a.Outcome.HasGeometry);
  EXPECT_FALSE(a.Outcome.Geometry.Visible);
  EXPECT_EQ(a.Outcome.Geometry.Width, 1);
  EXPECT_EQ(a.Outcome.Geometry.Height, 1);
  EXPECT_EQ(a.Outcome.Geometry.X, 0);
  EXPECT_EQ(a.Outcome.Geometry.Y, 0);
  EXPECT_EQ(counting->revoked, 1) << "its input authority revoked";
  std::lock_guard g(rig.coordinator->lock());
  EXPECT_FALSE(rig.entry->visible);
}

TEST(RuntimePresentationNeighbours, SessionsOfTheDocumentAndTheRecoveryTheyReach) {
  NeighboursRig rig;
  auto other = desktopstate::DocumentForNative(testing::NewNative("other", 2));
  auto later = desktopstate::NewDocument("doc", 5, nullptr);
  rig.Record("rdp-1", rig.document, "rdp");
  rig.Record("stream-1", rig.document, "stream");
  rig.Record("vnc-1", rig.document, "vnc");
  rig.Record("theirs", other, "rdp");
  rig.Record("later", later, "rdp");
  struct Case {
    const char* session;
    bool canvas;
  };
  for (const Case& c : {Case{"rdp-1", true}, Case{"stream-1", true}, Case{"vnc-1", false}, Case{"theirs", false}, Case{"later", false},
                        Case{"missing", false}, Case{"", false}}) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(rig.neighbours->CanvasSessionOfDocument(c.session), c.canvas);
  }

  // The recovery names a session only when it is the document's at the manager's generation;
  // otherwise its id and generation are dropped.
  std::optional<sessions::Snapshot> pane = rig.Connect("op-1");
  ASSERT_TRUE(pane);
  rig.Record(pane->ID, rig.document, "rdp");
  std::optional<sessions::Snapshot> theirs = rig.Connect("op-2");
  ASSERT_TRUE(theirs);
  rig.Record(theirs->ID, other, "rdp");
  const std::pair<std::string, uint64_t> dropped{"", 0};
  struct Recovery {
    std::string session;
    uint64_t generation;
    std::pair<std::string, uint64_t> asked;
  };
  for (const Recovery& c : {Recovery{pane->ID, pane->Generation, {pane->ID, pane->Generation}}, Recovery{pane->ID, pane->Generation + 1, dropped},
                            Recovery{theirs->ID, theirs->Generation, dropped}, Recovery{"rdp-1", 1, dropped}, Recovery{"missing", 1, dropped}}) {
    SCOPED_TRACE(c.session + " " + std::to_string(c.generation));
    rig.recoveries.clear();
    EXPECT_TRUE(rig.neighbours->requestWorkspaceRecovery(c.session, c.generation));
    ASSERT_EQ(rig.recoveries.size(), 1u);
    EXPECT_EQ(rig.recoveries[0], c.asked);
  }
  rig.recoveries.clear();
  rig.chrome_owner->manager.closing = true;
  EXPECT_FALSE(rig.neighbours->requestWorkspaceRecovery("rdp-1", 1));
  rig.chrome_owner->manager.closing = false;
  rig.document->Revoke();
  EXPECT_FALSE(rig.neighbours->requestWorkspaceRecovery("rdp-1", 1));
  EXPECT_TRUE(rig.recoveries.empty()) << "neither a closing manager nor a revoked document reaches the controls";
}

TEST(RuntimePresentationNeighbours, ACaptureNotMadeHereProvesAndHoldsNothing) {
  NeighboursRig rig;
  presentation::workspaceManagerCapture foreign;
  foreign.owned = {testing::OwnedRow("canvas-coordinator", "1", "native-surface", "s-1")};
  EXPECT_FALSE(rig.neighbours->hiddenManagerCapture({}, foreign));
  EXPECT_FALSE(rig.neighbours->managerHiddenRows(foreign));
  EXPECT_FALSE(rig.neighbours->tryHoldManagerOwners(foreign));
  // Without a presentation binding the document's owners cannot be captured.
  auto [word, capture] = rig.neighbours->captureTaskChromeOwners({}, 0);
  EXPECT_EQ(word, "stale-document");
  EXPECT_FALSE(capture.sources);
}

TEST(RuntimePresentationNeighbours, TheLocalOwnersOfAQuietDocumentAreCapturedHeldAndProvenHidden) {
  NeighboursRig rig(true, true, false);
  rig.Bind();
  auto [word, capture] = rig.neighbours->captureTaskChromeOwners({}, 0);
  ASSERT_EQ(word, "none");
  ASSERT_TRUE(capture.sources);
  EXPECT_EQ(capture.protectionCycle, rig.runtime->Focus->CustodySnapshotForDocument("doc", 4).ProtectionCycle);
  EXPECT_TRUE(rig.neighbours->hiddenManagerCapture({}, capture));
  Result<std::vector<v3::OwnedDisposition>> rows = rig.neighbours->managerHiddenRows(capture);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->size(), capture.owned.size());
  EXPECT_TRUE(rig.neighbours->FocusOwnedComplete());

  // The hold takes the input lifetime and lets it go once.
  int holds = rig.app.holds, released = rig.app.released;
  std::function<void()> release = rig.neighbours->tryHoldManagerOwners(capture);
  ASSERT_TRUE(release);
  EXPECT_EQ(rig.app.holds, holds + 1);
  EXPECT_EQ(rig.app.released, released);
  release();
  EXPECT_EQ(rig.app.released, released + 1);
  // A moved input lifetime: nothing is held.
  ++rig.app.revision;
  EXPECT_FALSE(rig.neighbours->tryHoldManagerOwners(capture));

  // The chrome owner's open pairing owner is the protection's owner: captured; once it closed, a
  // protected document whose chrome owner holds no owner is refused.
  presentation::OverlayManagerRequest open;
  open.Operation = "pairing-open";
  open.DocumentID = "doc";
  open.ContextGeneration = 4;
  open.OwnerKind = "pairing";
  open.OwnerID = "pair-1";
  open.ControlGeneration = 3;
  (void)rig.chrome_owner->workspacePairingNative(open);
  ASSERT_TRUE(rig.chrome_owner->pairingOwner("pair-1"));
  EXPECT_EQ(rig.neighbours->captureTaskChromeOwners({}, 0).first, "none");
  rig.prompt_pending = true;
  EXPECT_EQ(rig.neighbours->captureTaskChromeOwners({}, 0).first, "prompt-owner") << "the broker's pending prompt";
  rig.prompt_pending = false;
  ASSERT_TRUE(rig.chrome_owner->closePairingOwner("pair-1"));
  EXPECT_FALSE(rig.runtime->Focus->CustodySnapshotForDocument("doc", 4).Protected);
  rig.runtime->Focus->ProtectedUI();
  EXPECT_EQ(rig.neighbours->captureTaskChromeOwners({}, 0).first, "protection");
  // A retired document has no owners to capture and no focus rows.
  rig.document->Revoke();
  EXPECT_NE(rig.neighbours->captureTaskChromeOwners({}, 0).first, "none");
  EXPECT_FALSE(rig.neighbours->FocusOwnedComplete());
}

TEST(RuntimePresentationNeighbours, PlacementIDsAndTheInteractionFlag) {
  NeighboursRig rig;
  Result<std::string> a = rig.neighbours->newPlacementID("protected-hidden");
  Result<std::string> b = rig.neighbours->newPlacementID("protected-hidden");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), std::string("protected-hidden-").size() + 32);
  EXPECT_EQ(a->rfind("protected-hidden-", 0), 0u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 17), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(rig.neighbours->interacting());
  rig.runtime->interacting = true;
  EXPECT_TRUE(rig.neighbours->interacting());
}

}  // namespace
}  // namespace kiv::clients::workspace
