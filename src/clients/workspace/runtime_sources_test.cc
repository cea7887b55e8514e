// The join sources over a real Runtime: its frontiers, session records, session manager, focus
// arbiter and canvas coordinator (on a fake backend), with a document bound to presentation sources
// whose application gives an input-lifetime stamp.
#include "clients/workspace/runtime_sources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/clock/clock.h"
#include "clients/canvas/runtime_host.h"
#include "clients/engine/engine.h"
#include "clients/focus/arbiter.h"
#include "clients/kivsession/native.h"
#include "clients/sessions/manager.h"
#include "clients/workspace/join_testing.h"
#include "clients/workspace/sources.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::BindableWindow;

struct CountingHold final : nativeconnect::NativeInputLifetimeHold {
  int* released;
  explicit CountingHold(int* r) : released(r) {}
  void Release() override { ++*released; }
};

// An application whose input lifetime can be stamped and held.
class LifetimeApp final : public nativeconnect::PresentationApp {
 public:
  bool HasManagers() const override { return true; }
  nativeconnect::PresentationWindow* GetByID(uint64_t id) override { return windows.count(id) ? windows[id] : nullptr; }
  std::optional<nativeconnect::NativeActivityObservation> NativeActivitySnapshot() override {
    return nativeconnect::NativeActivityObservation{4, 2, 1, true, true, false, false};
  }
  bool CaptureNativeCurrentness() override { return false; }
  std::optional<nativeconnect::NativeInputLifetimeStamp> CaptureNativeInputLifetime() override {
    if (!lifetime) return std::nullopt;
    return nativeconnect::NativeInputLifetimeStamp{this, this, revision};
  }
  std::unique_ptr<nativeconnect::NativeInputLifetimeHold> TryHold(const nativeconnect::NativeInputLifetimeStamp& stamp) override {
    if (stamp.app != this || stamp.revision != revision) return nullptr;
    ++holds;
    return std::make_unique<CountingHold>(&released);
  }
  std::map<uint64_t, nativeconnect::PresentationWindow*> windows;
  bool lifetime = true;
  uint64_t revision = 3;
  int holds = 0, released = 0;
};

struct Backend final : canvas::canvasBackend {
  canvas::canvasGeometry geometry;
  std::optional<Error> geometry_err;
  int dispatched = 0;
  Result<std::shared_ptr<canvas::canvasSurface>> Attach(uintptr_t, const std::shared_ptr<canvas::CanvasSessionHandle>&, int32_t, int32_t) override {
    return Fail(Error::New("not here"));
  }
  Status Dispatch(std::function<Status()> fn) override {
    ++dispatched;
    return fn();
  }
  Result<canvas::canvasGeometry> Geometry(uintptr_t) override {
    if (geometry_err) return Fail(*geometry_err);
    return geometry;
  }
  Result<std::function<void()>> Observe(uintptr_t, std::function<void()>) override {
    return std::function<void()>([] {});
  }
};

struct Chrome final : WorkspaceChromeSource {
  std::shared_ptr<currentstate::Frontier> lease = currentstate::NewFrontier();
  std::optional<Error> sample_err;
  bool HasOwner(const std::shared_ptr<desktopstate::Document>&) override { return true; }
  std::optional<currentstate::Stamp> LeaseStamp(const std::shared_ptr<desktopstate::Document>&) override { return lease->Capture(); }
  Result<WorkspaceJoinSources::LeaseSample> Sample(const std::shared_ptr<desktopstate::Document>&) override {
    if (sample_err) return Fail(*sample_err);
    return WorkspaceJoinSources::LeaseSample{6, 2};
  }
  bool RequiresPhysicalInput(const std::shared_ptr<desktopstate::Document>&) override { return true; }
};

struct RuntimeRig {
  FakeClock clock;
  std::unique_ptr<desktopstate::Runtime> runtime = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
  std::shared_ptr<canvas::canvasCoordinator> coordinator;
  std::shared_ptr<uiprocessor::NativeDocument> native = testing::NewNative("doc", 4, "dravo://localhost/");
  std::shared_ptr<desktopstate::Document> document = desktopstate::DocumentForNative(native);
  LifetimeApp app;
  BindableWindow window{7};
  std::shared_ptr<nativeconnect::PresentationSources> presentation = std::make_shared<nativeconnect::PresentationSources>();
  std::shared_ptr<Chrome> chrome;
  std::unique_ptr<RuntimeJoinSources> sources;
  std::optional<currentstate::Change> open;

  explicit RuntimeRig(bool with_canvas = true, bool with_chrome = false) {
    runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime->Focus = std::make_unique<focus::FocusArbiter>(clock);
    runtime->SetNativeEngineEligibleForTesting(true);
    backend->geometry.contentWidth = backend->geometry.webWidth = 1600;
    backend->geometry.contentHeight = backend->geometry.webHeight = 900;
    backend->geometry.backingScale = 2;
    backend->geometry.visible = backend->geometry.focused = backend->geometry.topLeft = true;
    if (with_canvas) coordinator = canvas::InstallCanvasCoordinator(*runtime, backend, clock);
    EXPECT_TRUE(runtime->admit(document));
    window.handle = document->Window;
    app.windows[window.ID()] = &window;
    EXPECT_TRUE(presentation->InstallApp(&app));
    auto bound = presentation->BindWindow(&window, 0, native->TransportIdentity());
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().Text());
    document->presentationBinding = *bound;
    native->SetPresentationBinding(document->presentationBinding);
    // The coordinator places on the geometry it measured.
    if (coordinator) {
      EXPECT_TRUE(coordinator->ownedGeometry({"doc", 4}));
    }
    if (with_chrome) chrome = std::make_shared<Chrome>();
    sources = std::make_unique<RuntimeJoinSources>(*runtime, backend, &app, chrome);
  }
  ~RuntimeRig() {
    if (open) open->End();
    document->Revoke();
    runtime->Close();
  }
  void Record(const std::string& id, const std::shared_ptr<desktopstate::Document>& owner, std::string provider) {
    auto m = std::make_shared<desktopstate::sessionMeta>();
    m->id = id;
    m->document = owner;
    m->provider = std::move(provider);
    m->name = "pane " + id;
    m->profile = "p-" + id;
    std::lock_guard lock(runtime->mu);
    runtime->records[id] = m;
  }
};

TEST(RuntimeJoinSources, SourceStampsComeFromTheRuntimesFrontiersInOrder) {
  for (bool with_chrome : {false, true}) {
    SCOPED_TRACE(with_chrome ? "chrome owner" : "no chrome owner");
    RuntimeRig rig(true, with_chrome);
    Result<std::vector<currentstate::Stamp>> stamps = workspaceSourceStamps(*rig.sources, rig.document, {}, {});
    ASSERT_TRUE(stamps) << stamps.error().Text();
    // Runtime source, document, RDP, session manager, focus arbiter, native document (+ lease).
    ASSERT_EQ(stamps->size(), with_chrome ? 7u : 6u);
    EXPECT_EQ((*stamps)[0].frontier, rig.runtime->mu.Frontier());
    EXPECT_EQ((*stamps)[2].frontier, rig.runtime->rdpMu.Frontier());
    EXPECT_EQ((*stamps)[3].frontier, rig.runtime->Sessions->CurrentnessStamp()->frontier);
    EXPECT_EQ((*stamps)[4].frontier, rig.runtime->Focus->CurrentnessStamp()->frontier);
    if (with_chrome) {
      EXPECT_EQ((*stamps)[6].frontier, rig.chrome->lease);
    }
  }
}

TEST(RuntimeJoinSources, AnOpenChangeOrAMissingServiceLeavesTheJoinIncomplete) {
  struct Case {
    const char* name;
    std::function<std::optional<currentstate::Change>(RuntimeRig&)> apply;
  };
  const Case cases[] = {
      {"the RDP lock is being written", [](RuntimeRig& r) { return std::optional(currentstate::BeginChange(r.runtime->rdpMu.Frontier())); }},
      {"the source lock is being written", [](RuntimeRig& r) { return std::optional(currentstate::BeginChange(r.runtime->mu.Frontier())); }},
      {"no focus arbiter",
       [](RuntimeRig& r) {
         r.runtime->Focus.reset();
         return std::optional<currentstate::Change>();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeRig rig;
    std::optional<currentstate::Change> open = c.apply(rig);
    Result<std::vector<currentstate::Stamp>> stamps = workspaceSourceStamps(*rig.sources, rig.document, {}, {});
    ASSERT_FALSE(stamps);
    EXPECT_TRUE(Is(stamps.error(), errWorkspaceOwnerJoinIncomplete()));
    if (open) open->End();
  }
}

TEST(RuntimeJoinSources, SessionRecordsCopyTheDocumentsOwnWithoutOpeningAChange) {
  RuntimeRig rig;
  auto other = desktopstate::NewDocument("other", 1, nullptr);
  rig.Record("s1", rig.document, "rdp");
  rig.Record("s2", other, "vnc");
  rig.Record("s3", rig.document, "ssh");
  std::optional<currentstate::Stamp> before = rig.runtime->CurrentnessStamp();
  ASSERT_TRUE(before);

  Result<std::map<std::string, WorkspaceSessionMeta>> records = rig.sources->SessionRecords(rig.document);
  ASSERT_TRUE(records) << records.error().Text();
  ASSERT_EQ(records->size(), 2u);
  const WorkspaceSessionMeta& s1 = records->at("s1");
  EXPECT_EQ(s1.id, "s1");
  EXPECT_TRUE(s1.has_document);
  EXPECT_EQ(s1.documentID, "doc");
  EXPECT_EQ(s1.documentEpoch, 4u);
  EXPECT_EQ(s1.provider, "rdp");
  EXPECT_EQ(s1.name, "pane s1");
  EXPECT_EQ(s1.profile, "p-s1");
  EXPECT_FALSE(s1.workspaceCanvasEligible);
  EXPECT_EQ(records->at("s3").provider, "ssh");
  // The copy left the source frontier where the stamp saw it.
  std::vector<currentstate::Stamp> seen{*before};
  std::optional<currentstate::Hold> held = currentstate::TryHold(seen);
  ASSERT_TRUE(held);
  held->Release();

  rig.runtime->Close();
  Result<std::map<std::string, WorkspaceSessionMeta>> closed = rig.sources->SessionRecords(rig.document);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), desktopstate::ErrDocumentAuthorityRevoked()));
}

TEST(RuntimeJoinSources, TheCoordinatorIsTheRuntimesCanvasHostAndEligibilityNeedsRDP) {
  RuntimeRig without(false);
  EXPECT_EQ(without.sources->CanvasCoordinator(), nullptr);

  RuntimeRig rig;
  EXPECT_EQ(rig.sources->CanvasCoordinator(), rig.coordinator.get());
  sessions::Snapshot s;
  s.ID = "s1";
  s.Generation = 1;
  s.State = "connected";
  // RDP is not enabled in this Runtime, and the manager holds no such session.
  EXPECT_FALSE(rig.sources->CanvasEligible(rig.document, s));
  {
    std::lock_guard lock(rig.runtime->rdpMu);
    rig.runtime->rdpEnabled = rig.runtime->nativeEngineAdmitted = true;
  }
  EXPECT_FALSE(rig.sources->CanvasEligible(rig.document, s));
}

// A connected engine handle, with a canvas capability or without one.
struct PaneCapability final : kivsession::CanvasCapability {
  void kivsessionCanvasCapability() override {}
};
class PaneHandle final : public engine::Handle, public kivsession::CanvasCapabilitySource {
 public:
  explicit PaneHandle(bool canvas) : canvas_(canvas) {}
  engine::Capabilities Capabilities() override { return {false, true, true, false, false}; }
  // The session ends at once: its outcome queue closes.
  Status Close() override {
    done_->Close();
    return Ok();
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done_; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
  std::shared_ptr<kivsession::CanvasCapability> CanvasCapability() override { return canvas_ ? std::make_shared<PaneCapability>() : nullptr; }

 private:
  bool canvas_;
  std::shared_ptr<engine::OutcomeQueue> done_ = std::make_shared<engine::OutcomeQueue>(1);
};
struct PaneEngine final : engine::SessionEngine {
  bool canvas;
  explicit PaneEngine(bool c) : canvas(c) {}
  Result<std::shared_ptr<engine::Handle>> Open(const Context&) override {
    return std::shared_ptr<engine::Handle>(std::make_shared<PaneHandle>(canvas));
  }
};

// Connects one session of the rig's document through the real session manager.
std::optional<sessions::Snapshot> ConnectPane(RuntimeRig& rig, const std::string& op, bool canvas) {
  std::weak_ptr<desktopstate::Document> weak = rig.document;
  sessions::Owner owner{"doc", 4, [weak] {
                          auto d = weak.lock();
                          return d && d->Current();
                        }};
  sessions::Factory factory = [canvas](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
    return std::shared_ptr<engine::SessionEngine>(std::make_shared<PaneEngine>(canvas));
  };
  Result<sessions::ConnectResult> r = rig.runtime->Sessions->Connect(Context::Background(), sessions::ConnectRequest{owner, op, factory});
  if (!r) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::optional<sessions::Snapshot> s = rig.runtime->Sessions->Snapshot(r->ID);
    if (s && s->State == "connected") return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

TEST(RuntimeJoinSources, APaneIsCanvasEligibleThroughItsOwnedHandlesCapability) {
  RuntimeRig rig;
  {
    std::lock_guard lock(rig.runtime->rdpMu);
    rig.runtime->rdpEnabled = rig.runtime->nativeEngineAdmitted = true;
  }
  std::optional<sessions::Snapshot> canvas = ConnectPane(rig, "op-canvas", true);
  std::optional<sessions::Snapshot> plain = ConnectPane(rig, "op-plain", false);
  ASSERT_TRUE(canvas && plain);
  rig.Record(canvas->ID, rig.document, "rdp");
  rig.Record(plain->ID, rig.document, "rdp");
  EXPECT_TRUE(rig.sources->CanvasEligible(rig.document, *canvas));
  EXPECT_FALSE(rig.sources->CanvasEligible(rig.document, *plain)) << "a handle without a canvas capability";
  sessions::Snapshot older = *canvas;
  older.Generation += 1;
  EXPECT_FALSE(rig.sources->CanvasEligible(rig.document, older)) << "another generation has no owned handle";

  // The capture copies the records and marks the eligible one.
  WorkspaceJoinCaptureRequest request;
  request.head = {1, 1, 1};
  Result<workspaceSourceCapture> c = captureWorkspaceJoinSources(*rig.sources, rig.document, request);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(c->metadata.size(), 2u);
  EXPECT_TRUE(c->metadata.at(canvas->ID).workspaceCanvasEligible);
  EXPECT_FALSE(c->metadata.at(plain->ID).workspaceCanvasEligible);
  ASSERT_EQ(c->inventory.Sessions.size(), 2u);

  {
    std::lock_guard lock(rig.runtime->rdpMu);
    rig.runtime->rdpEnabled = false;
  }
  EXPECT_FALSE(rig.sources->CanvasEligible(rig.document, *canvas)) << "RDP is off";
}

TEST(RuntimeJoinSources, FocusObservationsCarryTheCoordinatorsGateAndBindings) {
  RuntimeRig rig;
  canvas::CanvasOwnedSnapshot snap;
  snap.DocumentID = "doc";
  snap.DocumentEpoch = 4;
  snap.CoverageComplete = true;
  canvas::CanvasOwnedAllocation a;
  a.Identity = {"doc", 4, "s1", 1, 9};
  canvas::CanvasFocusBinding b;
  b.Identity = {"doc", 4, "s1", 1, 77};
  b.Parent = a.Identity;
  b.AllocationRevision = 3;
  b.Tracked = true;
  b.Releases = {{5, canvas::kStateSucceeded, std::nullopt}};
  b.GateRevision = 6;
  b.GateState = canvas::kGateCurrent;
  b.GateLeaseIdentity = b.Identity;
  b.GateEnabled = true;
  b.GateVisible = true;
  b.Qualified = true;
  a.FocusBindings = {b};
  a.FocusGate = {true, 6, canvas::kGateCurrent, b.Identity, true, true, false, true};
  snap.Allocations = {a};
  CanvasFocusSnapshot out = rig.sources->FocusObservations(snap);
  EXPECT_EQ(out.DocumentID, "doc");
  EXPECT_TRUE(out.CoverageComplete);
  ASSERT_EQ(out.Allocations.size(), 1u);
  const CanvasFocusGateObservation& g = out.Allocations[0].FocusGate;
  EXPECT_TRUE(g.Qualified);
  EXPECT_FALSE(g.Installing);
  EXPECT_EQ(g.Revision, 6u);
  EXPECT_EQ(g.State, canvas::kGateCurrent);
  EXPECT_EQ(g.LeaseIdentity, b.Identity);
  EXPECT_TRUE(g.Enabled && g.Visible && g.EverGranted);
  ASSERT_EQ(out.Allocations[0].FocusBindings.size(), 1u);
  const CanvasFocusBindingObservation& o = out.Allocations[0].FocusBindings[0];
  EXPECT_EQ(o.Identity, b.Identity);
  EXPECT_EQ(o.Parent, a.Identity);
  EXPECT_EQ(o.AllocationRevision, 3u);
  EXPECT_TRUE(o.Tracked);
  EXPECT_TRUE(o.Qualified);
  EXPECT_EQ(o.GateRevision, 6u);
  EXPECT_EQ(o.GateState, canvas::kGateCurrent);
  EXPECT_EQ(o.GateLeaseIdentity, b.Identity);
  EXPECT_TRUE(o.GateEnabled && o.GateVisible);
  ASSERT_EQ(o.Releases.size(), 1u);
  EXPECT_EQ(o.Releases[0].OperationID, 5u);

  // An allocation the coordinator observed no gate for stays unqualified.
  snap.Allocations[0].FocusGate = {};
  EXPECT_FALSE(rig.sources->FocusObservations(snap).Allocations[0].FocusGate.Qualified);
}

TEST(RuntimeJoinSources, ChromeIsReservedOnTheWebViewAndSampledOnlyWithAnOwner) {
  RuntimeRig rig;
  canvas::CanvasNativeGeometry g;
  g.WebWidth = 1600;
  g.WebHeight = 900;
  v3::Layout layout{"1x2", "s0", 2, false, {testing::NativeCanvas("s0", 0), testing::NativeCanvas("s1", 800)}, {}};
  Result<v3::ChromeEvidence> reserved = rig.sources->ReserveChrome(7, 1, 2, g, 2, layout);
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->Status, "known");
  EXPECT_EQ(reserved->GeometryEpoch, 7u);
  EXPECT_EQ(reserved->OwnerEpoch, 2u);
  ASSERT_TRUE(reserved->Viewport);
  EXPECT_EQ(reserved->Viewport->Width, 800);
  EXPECT_EQ(reserved->Viewport->Height, 450);
  EXPECT_EQ(rig.sources->ReserveChrome(0, 1, 2, g, 2, layout)->Status, "unsupported");

  EXPECT_FALSE(rig.sources->HasChromeOwner(rig.document));
  EXPECT_FALSE(rig.sources->ChromeRequiresPhysicalInput(rig.document));
  EXPECT_FALSE(rig.sources->SampleChromeLease(rig.document));
  RuntimeRig owned(true, true);
  EXPECT_TRUE(owned.sources->ChromeRequiresPhysicalInput(owned.document));
  Result<WorkspaceJoinSources::LeaseSample> lease = owned.sources->SampleChromeLease(owned.document);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->chromeRevision, 6u);
  EXPECT_EQ(lease->ownerEpoch, 2u);
}

TEST(WorkspacePresentationCapture, SamplesTheWindowBesideThePlacedGeometry) {
  RuntimeRig rig(true, true);
  Result<workspacePresentationSample> s = rig.sources->CapturePresentation(rig.document);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->document, rig.document);
  EXPECT_EQ(s->binding, rig.document->presentationBinding);
  EXPECT_TRUE(s->canPresent());
  EXPECT_EQ(s->geometry.State, canvas::kStateSucceeded);
  EXPECT_EQ(s->geometry.WebWidth, 1600);
  EXPECT_EQ(s->geometry.BackingScale, 2);
  EXPECT_TRUE(s->geometry.Focused);
  EXPECT_TRUE(canvas::sameCanvasNativeGeometry(s->geometry, s->placementGeometry));
  EXPECT_EQ(s->geometryRevision, rig.coordinator->OwnedSnapshot({"doc", 4})->GeometryRevision);
  EXPECT_GT(s->geometryRevision, 0u);
  EXPECT_GE(rig.backend->dispatched, 1);
  EXPECT_EQ(s->ownerEpoch, 2u);
  EXPECT_EQ(s->chromeRevision, 6u);
  // Seven source stamps, the coordinator's own, then the binding's lifetime stamps.
  ASSERT_TRUE(s->lifetime);
  ASSERT_EQ(s->coreStamps.size(), 8u + s->lifetime->stamps.size());
  EXPECT_EQ(s->coreStamps[7].frontier, rig.coordinator->CanvasCurrentnessStamp()->frontier);
  EXPECT_EQ(s->coreStamps.back().frontier, s->lifetime->stamps.back().frontier);
  EXPECT_EQ(s->lifetime->framework.app, &rig.app);
}

TEST(WorkspacePresentationCapture, RefusalsNameTheirCause) {
  struct Case {
    const char* name;
    std::function<void(RuntimeRig&)> apply;
    std::string error;
  };
  const Case cases[] = {
      {"no binding", [](RuntimeRig& r) { r.document->presentationBinding = nullptr; }, "DOCUMENT_AUTHORITY_REVOKED"},
      {"no input lifetime", [](RuntimeRig& r) { r.app.lifetime = false; }, "canvas currentness changed during capture"},
      {"no focus arbiter", [](RuntimeRig& r) { r.runtime->Focus.reset(); }, "DOCUMENT_AUTHORITY_REVOKED"},
      {"the document retired", [](RuntimeRig& r) { r.document->Revoke(); }, "DOCUMENT_AUTHORITY_REVOKED"},
      {"no canvas coordinator", [](RuntimeRig& r) { r.runtime->SetRDPCanvas(nullptr); }, "native RDP canvas unavailable"},
      {"the coordinator is changing", [](RuntimeRig& r) { r.open = currentstate::BeginChange(r.coordinator->CanvasCurrentnessStamp()->frontier); },
       "canvas currentness changed during capture"},
      {"the window geometry cannot be read", [](RuntimeRig& r) { r.backend->geometry_err = Error::New("no window"); }, "no window"},
      {"the chrome lease cannot be sampled", [](RuntimeRig& r) { r.chrome->sample_err = Error::New("lease gone"); }, "lease gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeRig rig(true, true);
    c.apply(rig);
    Result<workspacePresentationSample> s = rig.sources->CapturePresentation(rig.document);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST(RuntimeJoinSources, AJoinCaptureOverTheRuntimeHoldsEverySourceOnce) {
  RuntimeRig rig;
  WorkspaceJoinCaptureRequest request;
  request.head = {1, 1, 1};
  request.binding = rig.document->presentationBinding;
  request.vector = request.binding->Vector();
  Result<workspaceSourceCapture> c = captureWorkspaceJoinSources(*rig.sources, rig.document, request);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->coordinator, rig.coordinator.get());
  EXPECT_TRUE(c->canvasCovered);
  EXPECT_FALSE(c->coverage);
  EXPECT_TRUE(c->ordinary.canPresent());
  EXPECT_EQ(c->inventory.DocumentID, "doc");

  std::optional<workspaceSourcesHold> hold = tryHoldWorkspaceSources(*c);
  ASSERT_TRUE(hold);
  EXPECT_EQ(rig.app.holds, 1);
  hold->Release();
  hold->Release();
  EXPECT_EQ(rig.app.released, 1);

  // A source moved since the capture: the hold is refused and holds nothing.
  rig.Record("s9", rig.document, "rdp");
  EXPECT_FALSE(tryHoldWorkspaceSources(*c));
  EXPECT_EQ(rig.app.holds, 1);
}

}  // namespace
}  // namespace kiv::clients::workspace

namespace kiv::clients::workspace {
namespace {

// The join rig's own sources, lent to the admission sources for the test's length.
std::shared_ptr<WorkspaceJoinSources> Lent(testing::FakeJoinSources& s) {
  return std::shared_ptr<WorkspaceJoinSources>(&s, [](WorkspaceJoinSources*) {});
}

TEST(JoinAdmissionSources, TheAdmissionsCapturesOverTheJoinSources) {
  testing::JoinRig rig(2, 2);
  rig.bindings.app.lifetime = true;
  int fences = 0;
  JoinAdmissionSources admission(rig.host, Lent(rig.sources),
                                 [&](const std::shared_ptr<desktopstate::Document>& d, const std::shared_ptr<placementMutation>& m) {
                                   ++fences;
                                   EXPECT_EQ(d, rig.document);
                                   EXPECT_EQ(m, rig.mutation);
                                   uiprocessor::NativeWorkspaceFence f;
                                   f.controlGeneration = 3;
                                   return Result<uiprocessor::NativeWorkspaceFence>(f);
                                 });
  Result<WorkspaceAdmissionSnapshot> snap = admission.Snapshot(Context::Background(), rig.document);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_TRUE(snap->has_binding);
  EXPECT_EQ(snap->vector.BindingID, rig.document->PresentationBinding()->Vector().BindingID);
  EXPECT_EQ(snap->snapshot.ContextGeneration, rig.document->Epoch);

  Result<bool> presents = admission.Presentation(Context::Background(), rig.document);
  ASSERT_TRUE(presents) << presents.error().Text();
  EXPECT_TRUE(*presents);
  // The window moved off the geometry the coordinator placed: the sample cannot present.
  rig.backend->geometry.webWidth = 1200;
  Result<bool> moved = admission.Presentation(Context::Background(), rig.document);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_FALSE(*moved);
  // Without an input lifetime the sample is not taken at all.
  rig.bindings.app.lifetime = false;
  Result<bool> unstamped = admission.Presentation(Context::Background(), rig.document);
  ASSERT_FALSE(unstamped);
  EXPECT_TRUE(Is(unstamped.error(), ErrCanvasCurrentnessChanged()));

  Result<uiprocessor::NativeWorkspaceFence> fence = admission.Fence(rig.document, rig.mutation);
  ASSERT_TRUE(fence);
  EXPECT_EQ(fence->controlGeneration, 3u);
  EXPECT_EQ(fences, 1);

  JoinAdmissionSources bare(std::weak_ptr<PlacementHost>(), nullptr, nullptr);
  Result<WorkspaceAdmissionSnapshot> no_host = bare.Snapshot(Context::Background(), rig.document);
  ASSERT_FALSE(no_host);
  EXPECT_TRUE(Is(no_host.error(), errWorkspaceOwnerJoinIncomplete()));
  Result<bool> no_sources = bare.Presentation(Context::Background(), rig.document);
  ASSERT_FALSE(no_sources);
  EXPECT_TRUE(Is(no_sources.error(), errWorkspaceOwnerJoinIncomplete()));
  Result<uiprocessor::NativeWorkspaceFence> no_fence = bare.Fence(rig.document, rig.mutation);
  ASSERT_FALSE(no_fence);
  EXPECT_TRUE(Is(no_fence.error(), errWorkspaceOwnerJoinIncomplete()));
}

}  // namespace
}  // namespace kiv::clients::workspace

namespace kiv::clients::workspace {
namespace {

// The shell's lease as a test holds it: its sample, or a failure.
struct ShellLease final : kivsession::ShellChromeLease {
  kivsession::EmbeddedChromeSample sample;
  std::optional<Error> sample_err;
  kivsession::WithError<kivsession::EmbeddedChromeSample> Sample() override { return {sample, sample_err}; }
  kivsession::WithError<kivsession::EmbeddedChromeReceipt> Commit(const kivsession::EmbeddedChromeCommit&) override { return {{}, Error::New("no")}; }
  kivsession::WithError<kivsession::EmbeddedChromeReceipt> Receipt(const kivsession::EmbeddedChromeReceipt&) override {
    return {{}, Error::New("no")};
  }
  kivsession::WithError<bool> RouteMouse(const kivsession::EmbeddedChromeMouse&) override { return {false, std::nullopt}; }
  Status FocusChrome() override { return Ok(); }
  Status Close() override { return Ok(); }
};

TEST(ChromeLeaseOwners, AChromeOwnersLeaseIsStampedAndSampledUntilItsDocumentRetires) {
  RuntimeRig rig;
  auto owners = std::make_shared<ChromeLeaseOwners>();
  auto shell = std::make_shared<ShellLease>();
  shell->sample.Ready = true;
  shell->sample.OwnerEpoch = 3;
  shell->sample.DocumentEpoch = 4;
  shell->sample.ChromeRevision = 8;
  std::shared_ptr<currentstate::Frontier> lease_frontier = currentstate::NewFrontier();
  auto lease = std::make_shared<kivsession::ChromeLease>(lease_frontier, shell, shell->sample);
  RuntimeJoinSources sources(*rig.runtime, rig.backend, &rig.app, owners);
  EXPECT_FALSE(sources.HasChromeOwner(rig.document));
  Result<std::vector<currentstate::Stamp>> unowned = workspaceSourceStamps(sources, rig.document, {}, {});
  ASSERT_TRUE(unowned) << unowned.error().Text();
  EXPECT_EQ(unowned->size(), 6u);

  owners->Set(rig.document, lease);
  EXPECT_TRUE(sources.HasChromeOwner(rig.document));
  Result<std::vector<currentstate::Stamp>> stamps = workspaceSourceStamps(sources, rig.document, {}, {});
  ASSERT_TRUE(stamps) << stamps.error().Text();
  ASSERT_EQ(stamps->size(), 7u);
  EXPECT_EQ((*stamps)[6].frontier, lease_frontier);
  Result<WorkspaceJoinSources::LeaseSample> sampled = sources.SampleChromeLease(rig.document);
  ASSERT_TRUE(sampled) << sampled.error().Text();
  EXPECT_EQ(sampled->chromeRevision, 8u);
  EXPECT_EQ(sampled->ownerEpoch, 3u);
  // The presentation sample carries the lease's epochs.
  Result<workspacePresentationSample> s = sources.CapturePresentation(rig.document);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->ownerEpoch, 3u);
  EXPECT_EQ(s->chromeRevision, 8u);

  EXPECT_FALSE(sources.ChromeRequiresPhysicalInput(rig.document));
  owners->SetPhysicalInputRequired(rig.document, true);
  EXPECT_TRUE(sources.ChromeRequiresPhysicalInput(rig.document));

  // A lease whose shell sample fails, or that is changing, fails the capture's stamps and sample.
  shell->sample_err = Error::New("shell lease gone");
  Result<WorkspaceJoinSources::LeaseSample> failed = sources.SampleChromeLease(rig.document);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "shell lease gone");
  shell->sample_err.reset();
  {
    currentstate::Change open = currentstate::BeginChange(lease_frontier);
    Result<std::vector<currentstate::Stamp>> moving = workspaceSourceStamps(sources, rig.document, {}, {});
    ASSERT_FALSE(moving);
    EXPECT_TRUE(Is(moving.error(), errWorkspaceOwnerJoinIncomplete()));
    open.End();
  }

  // Another document has no chrome owner; the retired one's entry is gone.
  auto other = desktopstate::NewDocument("other", 1, nullptr);
  EXPECT_FALSE(owners->HasOwner(other));
  EXPECT_EQ(owners->size(), 1u);
  rig.document->Revoke();
  EXPECT_EQ(owners->size(), 0u);
  EXPECT_FALSE(owners->HasOwner(rig.document));
}

}  // namespace
}  // namespace kiv::clients::workspace
