// The join sources over a real Runtime: its frontiers, session records, session manager, focus
// arbiter and canvas coordinator (on a fake backend), with a document bound to presentation sources
// whose application gives an input-lifetime stamp; and a layout joined on those sources from the
// arrangement's admission to the page's ack.
#include "clients/workspace/runtime_sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "base/clock/clock.h"
#include "clients/canvas/runtime_host.h"
#include "clients/engine/engine.h"
#include "clients/focus/arbiter.h"
#include "clients/kivsession/native.h"
#include "clients/providers/providers.h"
#include "clients/sessions/manager.h"
#include "clients/uiprocessor/journal.h"
#include "clients/uiprocessor/processor_testing.h"
#include "clients/presentation/native_stage_testing.h"
#include "clients/presentation/presentation_testing.h"
#include "clients/workspace/fingerprint.h"
#include "clients/workspace/join_testing.h"
#include "clients/workspace/joined_turn.h"
#include "clients/workspace/live_host.h"
#include "clients/workspace/native_stage_host.h"
#include "clients/workspace/neighbours_host.h"
#include "clients/workspace/prep_host.h"
#include "clients/workspace/protected_host.h"
#include "clients/workspace/stage_host.h"
#include "clients/workspace/runtime_platform.h"
#include "clients/workspace/runtime_testing.h"
#include "clients/workspace/sources.h"
#include "clients/workspace/turn_host.h"
#include "clients/workspace/turn_testing.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::BindableWindow;

using testing::CountingHold;
using testing::LifetimeApp;
struct Backend final : canvas::canvasBackend {
  canvas::canvasGeometry geometry;
  std::optional<Error> geometry_err;
  std::atomic<int> dispatched{0};
  // Like the one UI thread it stands for: one dispatched function at a time (a nested dispatch
  // runs in place).
  std::recursive_mutex ui;
  Result<std::shared_ptr<canvas::canvasSurface>> Attach(uintptr_t, const std::shared_ptr<canvas::CanvasSessionHandle>&, int32_t, int32_t) override {
    return Fail(Error::New("not here"));
  }
  Status Dispatch(std::function<Status()> fn) override {
    std::lock_guard g(ui);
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
using testing::PaneCapability;
using testing::PaneEngine;
using testing::PaneHandle;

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
  EXPECT_GE(rig.backend->dispatched.load(), 1);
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

  // The rig's own canvas effects (its geometry read) ran inside the input lifetime already.
  const int holds = rig.app.holds, released = rig.app.released;
  std::optional<workspaceSourcesHold> hold = tryHoldWorkspaceSources(*c);
  ASSERT_TRUE(hold);
  EXPECT_EQ(rig.app.holds, holds + 1);
  hold->Release();
  hold->Release();
  EXPECT_EQ(rig.app.released, released + 1);

  // A source moved since the capture: the hold is refused and holds nothing.
  rig.Record("s9", rig.document, "rdp");
  EXPECT_FALSE(tryHoldWorkspaceSources(*c));
  EXPECT_EQ(rig.app.holds, holds + 1);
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

namespace kiv::clients::workspace {
namespace {

// The shell's chrome lease of the document: every commit is taken and completes at its first
// receipt, after which the sample shows its chrome revision.
struct CommittingShell final : kivsession::ShellChromeLease {
  std::mutex mu;
  kivsession::EmbeddedChromeSample sample;  // guarded by mu
  int commits = 0;                          // guarded by mu
  kivsession::WithError<kivsession::EmbeddedChromeSample> Sample() override {
    std::lock_guard g(mu);
    return {sample, std::nullopt};
  }
  kivsession::WithError<kivsession::EmbeddedChromeReceipt> Commit(const kivsession::EmbeddedChromeCommit& c) override {
    std::lock_guard g(mu);
    ++commits;
    return {{c.OwnerEpoch, c.DocumentEpoch, c.GeometryEpoch, c.ChromeRevision, "pending"}, std::nullopt};
  }
  kivsession::WithError<kivsession::EmbeddedChromeReceipt> Receipt(const kivsession::EmbeddedChromeReceipt& r) override {
    std::lock_guard g(mu);
    kivsession::EmbeddedChromeReceipt out = r;
    out.State = "completed";
    sample.ChromeRevision = r.ChromeRevision;
    return {out, std::nullopt};
  }
  kivsession::WithError<bool> RouteMouse(const kivsession::EmbeddedChromeMouse&) override { return {false, std::nullopt}; }
  Status FocusChrome() override { return Ok(); }
  Status Close() override { return Ok(); }
};

// The native session engine's processor as the producer meets it: usable, its fences run their
// function, the fence captured at the continuation's control generation.
using testing::FakeEngine;

// The product platform, counting the candidates it builds.
struct CountedPlatform final : RuntimeProducerPlatform {
  using RuntimeProducerPlatform::RuntimeProducerPlatform;
  int joins = 0;
  std::optional<Error> last_join_err;
  Result<workspaceJoinCandidate> JoinCandidate(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document, const v3::Head& head,
                                               const workspaceExecutionCopy& copy) override {
    ++joins;
    Result<workspaceJoinCandidate> c = RuntimeProducerPlatform::JoinCandidate(ctx, document, head, copy);
    if (!c) last_join_err = c.error();
    return c;
  }
};

// A real Runtime with its installed coordinator on a fake backend, RDP on with the native engine
// admitted, two sessions connected through its session manager with canvas-capable handles and
// recorded as RDP sessions of the document, each enrolled in the coordinator as a pane under the
// manager's session id and generation; the coordinator's focus arbiter is the Runtime's; the
// document's window is bound to presentation sources; the workspace host is the Runtime's
// placement host, admitting arrangements over `RuntimeJoinSources` and handing them to a producer
// on that platform; the document's chrome owner holds a chrome lease on the shell's lease above;
// the native stage turns of each pane run through a turn host once the batch asks
// the panes for their pending stages.
struct RuntimeJoinRig : RuntimeRig {
  // The Runtime's eligibility and admission; the host is its placement host (the composition's
  // DomainHost stands for it in the product).
  using Placement = testing::RuntimePlacement;

  int tag = 0;
  std::shared_ptr<PlacementHost> placement;
  std::shared_ptr<RuntimeJoinSources> joined;
  std::shared_ptr<CommittingShell> shell = std::make_shared<CommittingShell>();
  std::shared_ptr<ChromeLeaseOwners> owners = std::make_shared<ChromeLeaseOwners>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<kivsession::ChromeLease> lease;
  // The chrome owner's neighbours over the Runtime: the chrome input fence and the protected
  // chrome's hide reach the real coordinator.
  std::shared_ptr<RuntimePresentationNeighbours> neighbours;
  std::shared_ptr<presentation::workspaceChromeOwner> chrome_owner;
  std::shared_ptr<CountedPlatform> platform;
  std::unique_ptr<WorkspaceLayoutProducer> producer;
  std::vector<sessions::Snapshot> panes;
  std::vector<std::shared_ptr<testing::PaneSurface>> surfaces;
  std::vector<std::shared_ptr<canvas::canvasEntry>> entries;
  std::vector<std::unique_ptr<testing::TurnEngine>> engines;
  std::vector<std::unique_ptr<WorkspaceTurnHost>> turn_hosts;
  std::vector<std::shared_ptr<kivsession::canvasFrameReference>> frames;
  std::vector<Result<uint64_t>> preparations;
  std::shared_ptr<placementMutation> mutation;
  bool turns_started = false;

  RuntimeJoinRig() {
    runtime->providers = *providers::NewProviderSet("windows", true, false, true);
    {
      std::lock_guard lock(runtime->rdpMu);
      runtime->rdpEnabled = runtime->nativeEngineAdmitted = true;
    }
    placement = std::make_shared<PlacementHost>(std::make_shared<Placement>(*runtime, &tag), &tag);
    placement->SetControlSource([](const Context&, const std::shared_ptr<uiprocessor::NativeDocument>&, std::string_view) {
      return std::pair<uint64_t, bool>{3, true};
    });
    // The web view's chrome: 1600 x 900 points at scale 2, as the backend's geometry.
    shell->sample.Ready = shell->sample.ControllerVisible = true;
    shell->sample.OwnerEpoch = 3;
    shell->sample.DocumentEpoch = 4;
    shell->sample.Bounds = {0, 0, 3200, 1800};
    shell->sample.ClientBounds = shell->sample.Bounds;
    shell->sample.DPI = 192;
    shell->sample.RasterizationScale = 2.0;
    shell->sample.Zoom = 1.0;
    lease = std::make_shared<kivsession::ChromeLease>(currentstate::NewFrontier(), shell, shell->sample);
    joined = std::make_shared<RuntimeJoinSources>(*runtime, backend, &app, owners);
    neighbours = std::make_shared<RuntimePresentationNeighbours>(*runtime, backend, placement, joined, owners, engine, document);
    chrome_owner = presentation::NewWorkspaceChromeOwner(document, *runtime->Focus, *lease, clock, neighbours);
    chrome_owner->manager.enabled = true;
    owners->Set(document, lease, chrome_owner);
    placement->SetChromeLeaseSource([o = owners](const std::shared_ptr<desktopstate::Document>& d) { return o->LeaseOf(d); });
    platform = std::make_shared<CountedPlatform>(placement, joined, owners, engine);
    producer = std::make_unique<WorkspaceLayoutProducer>(placement, platform);
    placement->SetAdmissionSources(std::make_shared<JoinAdmissionSources>(placement, joined,
                                                                          [](const std::shared_ptr<desktopstate::Document>&,
                                                                             const std::shared_ptr<placementMutation>& m) {
                                                                            uiprocessor::NativeWorkspaceFence f;
                                                                            f.controlGeneration = m->continuation->controlGeneration();
                                                                            return Result<uiprocessor::NativeWorkspaceFence>(f);
                                                                          }),
                                   producer->Producers());
    for (int i = 0; i < 2; ++i) {
      std::optional<sessions::Snapshot> s = ConnectPane(*this, "op-" + std::to_string(i), true);
      EXPECT_TRUE(s);
      if (!s) return;
      Record(s->ID, document, "rdp");
      panes.push_back(*s);
    }
    for (const sessions::Snapshot& s : panes) Enroll(s);
    // The first pane asked for its pending stages starts every pane's first-join turn.
    for (const auto& surface : surfaces) {
      surface->on_pending = [this] {
        if (std::exchange(turns_started, true)) return;
        StartTurns();
      };
    }
  }
  ~RuntimeJoinRig() { Finish(); }

  void Enroll(const sessions::Snapshot& s) {
    auto e = std::make_shared<canvas::canvasEntry>();
    e->sessionID = s.ID;
    e->generation = s.Generation;
    e->qualified = true;
    surfaces.push_back(std::make_shared<testing::PaneSurface>());
    surfaces.back()->stamped = true;
    e->surface = surfaces.back();
    Result<std::shared_ptr<canvas::canvasAllocation>> enrolled = coordinator->enrollCanvas({"doc", 4}, e, canvas::kRoleActive);
    EXPECT_TRUE(enrolled) << (enrolled ? "" : enrolled.error().Text());
    auto authority = std::make_shared<canvas::ArbiterInputAuthority>("doc", 4, nullptr);
    authority->MarkInstalled();
    {
      std::lock_guard g(coordinator->lock());
      auto a = e->allocation.lock();
      a->registration = std::make_shared<canvas::NativeCanvasRegistration>();
      a->registration->state = 2;
      e->input = authority;
    }
    Result<uint64_t> observer = coordinator->beginOwned(e, canvas::kKindAttachObserver);
    EXPECT_TRUE(observer);
    if (observer) coordinator->finishOwned(e, *observer, canvas::kStateSucceeded, std::nullopt);
    entries.push_back(e);
    auto engine = std::make_unique<testing::TurnEngine>();
    engine->coordinator = coordinator.get();
    engine->document = {"doc", 4};
    engine->identity = Identity(int(entries.size() - 1));
    engine->physical = false;
    engines.push_back(std::move(engine));
    auto frame = std::make_shared<kivsession::canvasFrameReference>();
    frame->frame = {uint64_t(10 + entries.size()), 1280, 720};
    frame->surfaceEpoch = 1;
    frames.push_back(frame);
  }
  CanvasResourceIdentity Identity(int i) { return entries[i]->allocation.lock()->value.Identity; }

  void StartTurns() {
    for (size_t i = 0; i < engines.size(); ++i) {
      auto host = std::make_unique<WorkspaceTurnHost>(placement, *coordinator, document, mutation, Identity(int(i)), 70 + i, entries[i], *engines[i]);
      std::shared_ptr<presentation::nativeCanvasStageTurn> turn = host->NewTurn(40, kivsession::PinnedCanvasFrameReference{frames[i]});
      preparations.push_back(host->AddStage(turn, kStagePrepare));
      if (preparations.back()) engines[i]->Run(*host, turn);
      turn_hosts.push_back(std::move(host));
    }
  }

  // A page command's mutation, active at once (the record is idle).
  std::shared_ptr<placementMutation> Command(const std::string& name) {
    auto continuation = std::make_shared<testing::FakeContinuation>(name, document->Epoch);
    Result<std::shared_ptr<placementMutation>> m = placement->BeginPageCommandMutation(document, name, continuation);
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    if (!m) return nullptr;
    EXPECT_TRUE((*m)->ready->Fired());
    return *m;
  }
  // The command's mutation finished, as the command route does when the command returns.
  void Finish() {
    for (auto& e : engines) e->Join();
    if (mutation) placement->finishPlacementMutation(std::exchange(mutation, nullptr));
  }

  // The page's arrangement of both panes, "1x2" focused on the first, built on the document's
  // snapshot as the admission sees it, sent under its own mutation's ticket.
  Result<v3::HistoricalReceipt> Arrange() {
    mutation = Command("sessions.arrange");
    if (!mutation) return Fail(ErrWorkspaceMutationNotAdmitted());
    Result<WorkspaceAdmissionSnapshot> seen = workspaceHistoricalSnapshotWithPresentation(*placement, *joined, document);
    if (!seen) return Fail(seen.error());
    const v3::HistoricalSnapshot& s = seen->snapshot;
    v3::MutationIntent i;
    i.RendererIntent = s.RendererIntentFloor + 1;
    i.Route = "session";
    i.Foreground = true;
    i.LayoutGeneration = s.Head.AdmittedGeneration + 1;
    i.Expected = s.Head;
    i.NativeGeometryRevision = s.PreparationGeometry.Revision;
    i.BackingScale = s.PreparationGeometry.BackingScale.value_or(0);
    i.Layout.Arrangement = "1x2";
    i.Layout.FocusedSessionID = panes[0].ID;
    i.Layout.DevicePixelRatio = 2;
    i.CSSToPointRatio = i.BackingScale > 0 ? 2 / i.BackingScale : 0;
    i.Layout.Canvases = {{panes[0].ID, panes[0].Generation, "native", {0, 0, 800, 900}},
                         {panes[1].ID, panes[1].Generation, "native", {800, 0, 800, 900}}};
    WorkspaceCommand c{"sessions.arrange", v3::MutationRequest{document->Epoch, "ref", {i, std::nullopt}, "nonce-arrange"}, std::nullopt};
    return placement->workspaceHistoricalReceipt(WithPlacementTicket(Context::Background(clock), mutation), document, c);
  }
};

// arrange -> produce (2 panes) -> committed -> accept -> offer enqueued -> ack "accepted", every
// capture and candidate on the Runtime's own join sources.
TEST(RuntimeJoin, AnArrangementOfTwoPanesCommitsAndItsOfferIsAccepted) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  Result<v3::HistoricalReceipt> r = rig.Arrange();
  rig.Finish();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "committed");
  EXPECT_EQ(r->RequestNonce, "nonce-arrange");
  EXPECT_EQ(rig.platform->joins, 1);
  EXPECT_GE(rig.engine->mutation_fences.load(), 1) << "the commit ran inside the engine's mutation fence";
  // The chrome owner's overlay manager was revoked; the layout chrome is its session turn,
  // mapped at the committed revision and waiting for the page's acknowledgement.
  EXPECT_FALSE(rig.chrome_owner->manager.enabled);
  EXPECT_FALSE(rig.lease->Restricted());
  presentation::presentationOwnerState turn = rig.chrome_owner->owners->snapshot();
  EXPECT_EQ(turn.Successor, 31u);
  EXPECT_EQ(turn.Phase, "map");
  EXPECT_EQ(turn.Revision, 1u);
  ASSERT_EQ(rig.preparations.size(), 2u);

  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  ASSERT_NE(record, nullptr);
  v3::AcceptanceIntent intent;
  {
    std::lock_guard lock(rig.placement->placementMu);
    ASSERT_TRUE(record->committedLayout);
    EXPECT_EQ(record->head, r->Head);
    EXPECT_EQ(turn.Sequence, record->geometryEpoch) << "the chrome's session turn is numbered by the geometry epoch";
    EXPECT_EQ(record->committedLayout->layout.FocusedSessionID, rig.panes[0].ID);
    ASSERT_TRUE(record->joined);
    const v3::HistoricalSnapshot& s = record->joined->historical;
    EXPECT_EQ(s.State, "captured");
    // The sessions and rows are the Runtime's: its records and manager, the coordinator's panes
    // and the arbiter's lease on the focused pane.
    ASSERT_EQ(s.Sessions.size(), 2u);
    for (const v3::SessionProjection& p : s.Sessions) {
      EXPECT_TRUE(p.Selected && p.Eligible) << p.SessionID;
      EXPECT_EQ(p.Protocol, "rdp");
    }
    int handles = 0, surfaces = 0, leases = 0;
    for (const v3::OwnedDisposition& row : s.Owned) {
      handles += row.Kind == "session-handle";
      surfaces += row.Kind == "native-surface";
      if (row.Kind == "lease") {
        ++leases;
        EXPECT_EQ(row.SessionID, rig.panes[0].ID);
      }
    }
    EXPECT_EQ(handles, 2);
    EXPECT_EQ(surfaces, 2);
    EXPECT_EQ(leases, 1);
    // The chrome is the chrome owner's map, committed once through its lease.
    ASSERT_TRUE(s.ChromeEvidence);
    EXPECT_EQ(s.ChromeEvidence->TransientMode, "composited");
    EXPECT_EQ(s.ChromeEvidence->OwnerEpoch, 3u);
    EXPECT_EQ(s.ChromeEvidence->ChromeRevision, 1u);
    EXPECT_EQ(s.ChromeEvidence->GeometryEpoch, record->geometryEpoch);
    ASSERT_EQ(record->workspaceFrameFacts.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(record->workspaceFrameFacts[i].Identity, rig.Identity(i));
      ASSERT_TRUE(rig.preparations[i]);
      EXPECT_EQ(record->workspaceFrameFacts[i].Prepared, *rig.preparations[i]);
    }
    intent.RendererIntent = record->rendererIntentFloor;
    intent.ProtectionCycle = s.AdmittedRendererPresentation->ProtectionCycle;
    intent.Expected = record->head;
    Result<v3::Fingerprint> f = workspaceFingerprintFromHistorical(rig.document->ID, rig.native->ProcessGeneration, intent.RendererIntent, s);
    ASSERT_TRUE(f) << f.error().Text();
    intent.Fingerprint = *f;
  }
  {
    std::lock_guard g(rig.shell->mu);
    EXPECT_EQ(rig.shell->commits, 1);
  }
  focus::CustodySnapshot custody = rig.runtime->Focus->CustodySnapshotForDocument("doc", 4);
  ASSERT_TRUE(custody.Active);
  EXPECT_EQ(custody.Active->Session, rig.panes[0].ID);

  // The page accepts: the committed layout's candidate is rebuilt on the Runtime's sources again
  // and its offer published; the page's ack of that offer is accepted.
  std::vector<v3::Offer> offers;
  rig.placement->SetPublisher([&](const std::shared_ptr<uiprocessor::NativeDocument>&, const WorkspacePublication& p) -> Status {
    if (p.Event == "workspace.acceptance.offer") offers.push_back(std::get<v3::Offer>(p.Data));
    return Ok();
  });
  rig.mutation = rig.Command("workspace.accept");
  ASSERT_NE(rig.mutation, nullptr);
  WorkspaceCommand accept{"workspace.accept", std::nullopt, v3::AcceptRequest{rig.document->Epoch, "ref", {intent}, "nonce-accept"}};
  Result<v3::HistoricalReceipt> offered =
      rig.placement->workspaceHistoricalReceipt(WithPlacementTicket(Context::Background(rig.clock), rig.mutation), rig.document, accept);
  rig.Finish();
  ASSERT_TRUE(offered) << offered.error().Text();
  EXPECT_EQ(offered->Outcome, "offer-enqueued");
  EXPECT_EQ(offered->Head, r->Head);
  EXPECT_EQ(rig.platform->joins, 2);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_TRUE(SameWorkspaceFingerprint(offers[0].Fingerprint, intent.Fingerprint));

  v3::Ack ack;
  ack.Kind = "offer";
  ack.OfferID = offers[0].OfferID;
  ack.AppliedSequence = offers[0].LaneSequence;
  ack.RendererIntent = intent.RendererIntent;
  ack.Outcome = "accepted";
  Result<v3::ControlReceipt> acked =
      rig.placement->applyWorkspaceAck(Context::Background(), rig.native, rig.document, v3::AckRequest{rig.document->Epoch, "nonce-ack", ack});
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_TRUE(acked->Applied);
  EXPECT_EQ(acked->Outcome, "accepted");
  {
    std::lock_guard lock(rig.placement->placementMu);
    ASSERT_TRUE(record->reservation);
    EXPECT_EQ(record->reservation->offer.OfferID, offers[0].OfferID);
    EXPECT_TRUE(record->reservation->accepted);
  }

  // The layout is joined: a later frame of a pane is admitted on the record's proof and offer
  // only while the proof shows the pane's surface complete. The fake engine's reveals carry no
  // remote size and its panes were never resized, so the surfaces are not complete here.
  const uint64_t process = rig.native->ProcessGeneration;
  Result<JoinedStageBasis> incomplete = JoinedLayoutStageBasis(*rig.placement, rig.document, process, rig.Identity(1));
  ASSERT_FALSE(incomplete);
  EXPECT_TRUE(Is(incomplete.error(), ErrWorkspaceMutationNotAdmitted()));
  // The same proof with its surfaces complete, offered with that proof's fingerprint.
  {
    std::lock_guard lock(rig.placement->placementMu);
    auto completed = std::make_shared<workspaceJoinProof>(*record->joined);
    for (v3::OwnedDisposition& row : completed->historical.Owned) {
      if (row.Kind == "native-surface") row.Complete = true;
    }
    Result<v3::Fingerprint> f = workspaceFingerprintFromHistorical(rig.document->ID, process, intent.RendererIntent, completed->historical);
    ASSERT_TRUE(f) << f.error().Text();
    record->joined = completed;
    record->reservation->offer.Fingerprint = *f;
  }
  // Nothing that is not one of its canvases, or not of this process, is admitted.
  Result<JoinedStageBasis> basis = JoinedLayoutStageBasis(*rig.placement, rig.document, process, rig.Identity(1));
  ASSERT_TRUE(basis) << basis.error().Text();
  EXPECT_EQ(basis->offer.OfferID, offers[0].OfferID);
  EXPECT_EQ(basis->intentFloor, intent.RendererIntent);
  EXPECT_EQ(basis->head, r->Head);
  CanvasResourceIdentity unknown = rig.Identity(1);
  unknown.ResourceID += 100;
  CanvasResourceIdentity old_generation = rig.Identity(1);
  old_generation.SessionGeneration += 1;
  struct Refusal {
    const char* name;
    uint64_t process;
    CanvasResourceIdentity identity;
  };
  for (const Refusal& c : {Refusal{"another process", process + 1, rig.Identity(1)}, Refusal{"a resource not in the proof", process, unknown},
                           Refusal{"another session generation", process, old_generation}}) {
    SCOPED_TRACE(c.name);
    Result<JoinedStageBasis> refused = JoinedLayoutStageBasis(*rig.placement, rig.document, c.process, c.identity);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrWorkspaceMutationNotAdmitted()));
  }

  // The turn's "native.canvas.stage" mutation waits behind the reserved offer; its wait withdraws
  // the offer under the mutation's own withdrawal id, and the page's ack of that withdrawal lets
  // the mutation run.
  std::vector<v3::Withdrawal> withdrawals;
  std::mutex published_mu;
  std::condition_variable published;
  rig.placement->SetPublisher([&](const std::shared_ptr<uiprocessor::NativeDocument>&, const WorkspacePublication& p) -> Status {
    if (p.Event == "workspace.acceptance.withdrawal") {
      std::lock_guard g(published_mu);
      withdrawals.push_back(std::get<v3::Withdrawal>(p.Data));
      published.notify_all();
    }
    return Ok();
  });
  auto binding = std::make_shared<NativeStageTurnBinding>();
  binding->document = rig.document;
  binding->has_registration = true;
  Result<std::shared_ptr<placementMutation>> stage = QueueJoinedStageMutation(*rig.placement, *basis, rig.native, binding);
  ASSERT_TRUE(stage) << stage.error().Text();
  const std::shared_ptr<placementMutation> m = *stage;
  EXPECT_EQ(m->origin, kOriginNativeCanvas);
  EXPECT_EQ(m->command, "native.canvas.stage");
  EXPECT_EQ(m->id.rfind("native-canvas-", 0), 0u) << m->id;
  EXPECT_EQ(m->withdrawalID.rfind("native-withdrawal-", 0), 0u) << m->withdrawalID;
  EXPECT_EQ(binding->mutation, m.get());
  {
    std::lock_guard lock(rig.placement->placementMu);
    ASSERT_EQ(record->pendingMutations.size(), 1u);
    EXPECT_EQ(record->pendingMutations.front(), m);
    EXPECT_FALSE(record->activeMutation);
  }
  // The basis no longer matches the record once it moved on: nothing more is queued.
  auto second = std::make_shared<NativeStageTurnBinding>();
  second->document = rig.document;
  second->has_registration = true;
  Result<std::shared_ptr<placementMutation>> moved = QueueJoinedStageMutation(*rig.placement, *basis, rig.native, second);
  EXPECT_FALSE(moved) << "the record's version advanced with the first queue";
  EXPECT_EQ(second->mutation, nullptr);

  std::promise<bool> ran;
  std::thread waiter([&] { ran.set_value(AwaitJoinedStageMutation(*rig.placement, Context::Background(rig.clock), m, nullptr)); });
  std::optional<v3::Withdrawal> w;
  {
    std::unique_lock g(published_mu);
    published.wait_for(g, std::chrono::seconds(10), [&] { return !withdrawals.empty(); });
    if (!withdrawals.empty()) w = withdrawals.front();
  }
  if (!w) {
    rig.document->Revoke();  // lets the wait end
    waiter.join();
    FAIL() << "no withdrawal was published";
  }
  EXPECT_EQ(w->WithdrawalID, m->withdrawalID);
  v3::Ack withdrawn;
  withdrawn.Kind = "withdrawal";
  withdrawn.WithdrawalID = w->WithdrawalID;
  withdrawn.AppliedSequence = w->LaneSequence;
  Result<v3::ControlReceipt> took = rig.placement->applyWorkspaceAck(Context::Background(), rig.native, rig.document,
                                                                     v3::AckRequest{rig.document->Epoch, "nonce-withdrawn", withdrawn});
  ASSERT_TRUE(took) << took.error().Text();
  EXPECT_EQ(took->Outcome, "withdrawn");
  std::future<bool> result = ran.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "the stage mutation became active";
  waiter.join();
  {
    std::lock_guard lock(rig.placement->placementMu);
    EXPECT_EQ(record->activeMutation, m);
    EXPECT_FALSE(record->reservation);
    EXPECT_FALSE(record->withdrawal);
  }
  rig.placement->finishPlacementMutation(m);
  std::lock_guard lock(rig.placement->placementMu);
  EXPECT_FALSE(record->activeMutation);
}

// The same road with one pane's mapping failing: the arrangement stops "stale" with the stage's
// cause, nothing is committed or drawn on the chrome, the stopped execution completes with its
// failed stage once its command returns, no pane's ledger keeps an operation pending, and the
// document's next command proceeds.
TEST(RuntimeJoin, AFailedStageStopsStaleAndLeavesEverythingFree) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  rig.engines[1]->mapping_state = 3;
  std::shared_ptr<workspaceLayoutExecution> execution;
  std::shared_ptr<placementMutation> next;
  // The page's next command, queued while the arrangement runs.
  rig.surfaces[0]->on_pending = [&rig, &next, start = rig.surfaces[0]->on_pending] {
    if (!next) next = rig.placement->BeginPageCommandMutation(rig.document, "sessions.focus",
                                                              std::make_shared<testing::FakeContinuation>("sessions.focus", 4)).value_or(nullptr);
    start();
  };
  rig.surfaces[1]->on_pending = rig.surfaces[0]->on_pending;
  Result<v3::HistoricalReceipt> r = rig.Arrange();
  execution = rig.mutation ? rig.mutation->execution : nullptr;
  rig.Finish();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("mapping failed"), std::string::npos) << r.error().Text();
  EXPECT_EQ(rig.platform->joins, 0) << "no candidate is built on a failed stage";
  {
    std::lock_guard g(rig.shell->mu);
    EXPECT_EQ(rig.shell->commits, 0);
  }
  ASSERT_NE(execution, nullptr);
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  ASSERT_NE(record, nullptr);
  {
    std::lock_guard lock(rig.placement->placementMu);
    EXPECT_FALSE(record->committedLayout);
    EXPECT_FALSE(record->joined);
    EXPECT_TRUE(record->workspaceFrameFacts.empty());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(record->activeMutation, next) << "the next command proceeds";
    EXPECT_TRUE(record->pendingMutations.empty());
    EXPECT_TRUE(execution->cancelled);
    EXPECT_TRUE(execution->completed);
    EXPECT_EQ(execution->resultState, 3);
    EXPECT_TRUE(workspaceExecutionHasNoOutstandingEffects(execution.get()));
  }
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->ready->Fired());
  rig.placement->finishPlacementMutation(next);
  // No pane's ledger keeps an operation pending.
  Result<canvas::CanvasOwnedSnapshot> snap = rig.coordinator->OwnedSnapshot({"doc", 4});
  ASSERT_TRUE(snap);
  for (const canvas::CanvasOwnedAllocation& a : snap->Allocations) {
    for (const canvas::CanvasOwnedOperation& op : a.Operations) EXPECT_NE(op.State, 1) << a.Identity.SessionID << " op " << op.ID;
  }
}

// What the platform needs of the native engine and the chrome owner, each missing or refusing in
// turn: the arrangement is refused and nothing is committed. The overlay manager's revocation at
// the start restricts the chrome lease; only a layout chrome that was committed lifts it.
TEST(RuntimeJoin, TheEnginesRefusalsAndAMissingChromeOwnerStopTheArrangement) {
  struct Case {
    const char* name;
    std::function<void(RuntimeJoinRig&)> change;
    int joins, chrome_commits;
    bool restricted;
  };
  const Case cases[] = {
      {"processor unusable", [](RuntimeJoinRig& rig) { rig.engine->usable = false; }, 0, 0, true},
      {"native fence refused", [](RuntimeJoinRig& rig) { rig.engine->fence = false; }, 0, 0, true},
      {"no chrome owner, only its lease", [](RuntimeJoinRig& rig) { rig.owners->Set(rig.document, rig.lease); }, 0, 0, true},
      {"commit fence refused", [](RuntimeJoinRig& rig) { rig.engine->mutation_fence = false; }, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeJoinRig rig;
    ASSERT_EQ(rig.panes.size(), 2u);
    c.change(rig);
    Result<v3::HistoricalReceipt> r = rig.Arrange();
    rig.Finish();
    EXPECT_FALSE(r);
    EXPECT_EQ(rig.platform->joins, c.joins);
    EXPECT_EQ(rig.lease->Restricted(), c.restricted);
    {
      std::lock_guard g(rig.shell->mu);
      EXPECT_EQ(rig.shell->commits, c.chrome_commits);
    }
    std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
    ASSERT_NE(record, nullptr);
    std::lock_guard lock(rig.placement->placementMu);
    EXPECT_FALSE(record->committedLayout);
    EXPECT_FALSE(record->joined);
    EXPECT_FALSE(record->activeMutation) << "the stopped arrangement's mutation finished";
  }
}

// Without a native engine nothing that needs one runs; the panes resolve one allocation per pane,
// in the panes' order, or not at all.
TEST(RuntimeJoin, ThePlatformWithoutAnEngineRunsNothingAndResolvesEachPaneOnce) {
  RuntimeProducerPlatform none(nullptr, nullptr, nullptr, nullptr);
  Status usable = none.NativeProcessorUsable();
  ASSERT_FALSE(usable);
  EXPECT_EQ(usable.error().Text(), "WORKSPACE_DISABLED");
  bool ran = false;
  EXPECT_FALSE(none.WithNativeWorkspaceFence([&] { return ran = true; }, {}));
  EXPECT_FALSE(ran);
  EXPECT_EQ(none.Coordinator(), nullptr);
  EXPECT_FALSE(none.CaptureNativeWorkspaceFence(nullptr));

  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  Result<std::vector<CanvasResourceIdentity>> both = rig.platform->ResolvePaneResources(
      rig.document, {{rig.panes[1].ID, rig.panes[1].Generation, "native"}, {rig.panes[0].ID, rig.panes[0].Generation, "native"}});
  ASSERT_TRUE(both) << both.error().Text();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0], rig.Identity(1));
  EXPECT_EQ((*both)[1], rig.Identity(0));
  const std::vector<std::vector<canvas::canvasWorkspacePaneSpec>> refused = {
      {{rig.panes[0].ID, rig.panes[0].Generation, "native"}, {"unknown", 1, "native"}},
      {{rig.panes[0].ID, rig.panes[0].Generation + 1, "native"}},
  };
  for (const auto& specs : refused) EXPECT_FALSE(rig.platform->ResolvePaneResources(rig.document, specs));
  rig.chrome_owner->manager.enabled = true;
  rig.platform->RevokeManager(rig.document);
  EXPECT_FALSE(rig.chrome_owner->manager.enabled) << "the registered chrome owner's manager is revoked";
}

// A protected chrome cycle on the document's record, as a committed "chrome.regions" leaves it:
// the protection at the arbiter's cycle with its proof, over a join capture of the Runtime's
// sources, and the lease at the proof's chrome revision.
struct ProtectedAckRig : RuntimeJoinRig {
  std::shared_ptr<placementRecord> record;
  uint64_t cycle = 0;
  std::string proof_id = "protected-chrome-0123456789abcdef0123456789abcdef";

  ProtectedAckRig() {
    {
      std::lock_guard g(shell->mu);
      shell->sample.ChromeRevision = 2;
    }
    runtime->Focus->ProtectedUI();
    cycle = runtime->Focus->CustodySnapshotForDocument("doc", 4).ProtectionCycle;
    record = placement->placementForDocument(document).value_or(nullptr);
    EXPECT_NE(record, nullptr);
    WorkspaceJoinCaptureRequest request;
    request.head = {1, 1, 1};
    request.binding = document->presentationBinding;
    request.vector = request.binding->Vector();
    Result<workspaceSourceCapture> c = captureWorkspaceJoinSources(*joined, document, request);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (!c || !record) return;
    auto capture = std::make_shared<const workspaceSourceCapture>(std::move(*c));
    auto sources = std::make_shared<presentation::ProtectionSources>();
    sources->documentID = "doc";
    sources->sample_owner_epoch = capture->ordinary.ownerEpoch;
    sources->inventory_complete = true;
    sources->capture = capture;
    presentation::workspaceChromeProtection p;
    p.cycle = cycle;
    p.phase = "inert-screen-committed";
    p.context.DocumentID = "doc";
    p.context.ContextGeneration = 4;
    p.context.ProtectionCycle = cycle;
    p.context.OwnerEpoch = 3;
    p.context.GeometryEpoch = 12;
    p.context.ChromeRevision = 2;
    p.context.Expected = {1, 1, 1};
    p.proof.State = "hidden";
    p.proof.ProofID = proof_id;
    p.proof.DocumentID = "doc";
    p.proof.ContextGeneration = 4;
    p.proof.ProtectionCycle = cycle;
    p.proof.OwnerEpoch = 3;
    p.proof.GeometryEpoch = 12;
    p.proof.ChromeRevision = 2;
    p.proof.Expected = {1, 1, 1};
    p.sources = sources;
    std::lock_guard lock(placement->placementMu);
    record->head = {1, 1, 1};
    record->geometryEpoch = 12;
    record->chromeProtection = std::move(p);
    record->protection_capture = capture;
  }

  v3::Ack AckOf(const std::string& screen) const {
    v3::Ack a;
    a.Kind = "chrome-protection";
    a.ProofID = proof_id;
    a.ProtectionCycle = cycle;
    a.OwnerEpoch = 3;
    a.GeometryEpoch = 12;
    a.ChromeRevision = 2;
    a.Expected = {1, 1, 1};
    a.ScreenCommitID = screen;
    a.AppliedSequence = 7;
    return a;
  }
  Result<v3::ControlReceipt> Send(const v3::Ack& ack) {
    return placement->applyWorkspaceAck(Context::Background(), native, document, v3::AckRequest{document->Epoch, "nonce-protected", ack});
  }
  uint64_t Version() {
    std::lock_guard lock(placement->placementMu);
    return record->version;
  }
  std::string Phase() {
    std::lock_guard lock(placement->placementMu);
    return record->chromeProtection ? record->chromeProtection->phase : "(none)";
  }
};

// The page's "chrome-protection" ack over the Runtime's arbiter and the chrome owner's lease: the
// first valid one makes the protection "protected-ready", the same screen again is accepted
// again, another screen is "stale".
TEST(RuntimeJoin, AChromeProtectionAckMakesTheProtectionReadyOnceForItsScreen) {
  ProtectedAckRig rig;
  ASSERT_NE(rig.record, nullptr);
  const uint64_t version = rig.Version();
  Result<v3::ControlReceipt> ready = rig.Send(rig.AckOf("screen-1"));
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_TRUE(ready->Applied);
  EXPECT_EQ(ready->Outcome, "protected-ready");
  EXPECT_EQ(ready->RequestNonce, "nonce-protected");
  EXPECT_EQ(ready->AppliedSequence, 7u);
  EXPECT_EQ(ready->ControlGeneration, 3u);
  EXPECT_EQ(rig.Phase(), "protected-ready");
  EXPECT_EQ(rig.Version(), version + 1);
  EXPECT_EQ(rig.app.holds, rig.app.released) << "the sources' hold is released";
  EXPECT_GE(rig.app.holds, 1);

  Result<v3::ControlReceipt> again = rig.Send(rig.AckOf("screen-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Outcome, "protected-ready");
  EXPECT_EQ(rig.Version(), version + 2);
  Result<v3::ControlReceipt> other = rig.Send(rig.AckOf("screen-2"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Applied);
  EXPECT_EQ(other->Outcome, "stale");
  EXPECT_EQ(rig.Version(), version + 2);
}

// Each condition of the ack, broken alone on a fresh cycle: the answer is "stale", nothing is
// acknowledged and the record's version does not move.
TEST(RuntimeJoin, AChromeProtectionAckIsStaleUnlessEveryConditionHolds) {
  struct Case {
    const char* name;
    std::function<void(ProtectedAckRig&, v3::Ack&)> change;
  };
  const Case cases[] = {
      {"the lease at another chrome revision",
       [](ProtectedAckRig& r, v3::Ack&) {
         std::lock_guard g(r.shell->mu);
         r.shell->sample.ChromeRevision = 3;
       }},
      {"the lease not ready",
       [](ProtectedAckRig& r, v3::Ack&) {
         std::lock_guard g(r.shell->mu);
         r.shell->sample.Ready = false;
       }},
      {"no chrome owner's lease", [](ProtectedAckRig& r, v3::Ack&) { r.placement->SetChromeLeaseSource(nullptr); }},
      {"the protection dismissed", [](ProtectedAckRig& r, v3::Ack&) { r.runtime->Focus->DismissProtectedUI(); }},
      {"a later protection cycle",
       [](ProtectedAckRig& r, v3::Ack&) {
         r.runtime->Focus->DismissProtectedUI();
         r.runtime->Focus->ProtectedUI();
       }},
      {"a source moved since the capture", [](ProtectedAckRig& r, v3::Ack&) { r.Record("s9", r.document, "rdp"); }},
      {"sources that are not the record's capture",
       [](ProtectedAckRig& r, v3::Ack&) {
         std::lock_guard lock(r.placement->placementMu);
         r.record->protection_capture = std::make_shared<const workspaceSourceCapture>(*r.record->protection_capture);
       }},
      {"no protection",
       [](ProtectedAckRig& r, v3::Ack&) {
         std::lock_guard lock(r.placement->placementMu);
         r.record->chromeProtection.reset();
       }},
      {"another proof", [](ProtectedAckRig&, v3::Ack& a) { a.ProofID = "protected-chrome-ffffffffffffffffffffffffffffffff"; }},
      {"another head", [](ProtectedAckRig&, v3::Ack& a) { a.Expected = {2, 2, 2}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtectedAckRig rig;
    ASSERT_NE(rig.record, nullptr);
    const uint64_t version = rig.Version();
    v3::Ack ack = rig.AckOf("screen-1");
    c.change(rig, ack);
    Result<v3::ControlReceipt> got = rig.Send(ack);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->Applied);
    EXPECT_EQ(got->Outcome, "stale");
    EXPECT_EQ(rig.Version(), version);
    EXPECT_NE(rig.Phase(), "protected-ready");
  }
}


// A protected chrome cycle over the Runtime after a committed arrangement of two panes: the
// focused pane holds the arbiter's lease, the protected UI takes it back (its held input released
// as an operation of the pane's allocation), and the "chrome.regions" receipt fences the chrome
// input on the real coordinator, commits the protected map through the chrome owner and proves
// every pane released.
struct ProtectedReceiptRig : RuntimeJoinRig {
  Result<v3::HistoricalReceipt> arranged = Fail(ErrWorkspaceMutationNotAdmitted());
  ProtectedChromeReceipts receipts;
  uint64_t cycle = 0;

  ProtectedReceiptRig() {
    if (panes.size() != 2) return;
    arranged = Arrange();
    Finish();
    receipts = NewProtectedChromeReceipts(placement, joined, owners);
  }

  // The protected UI raised, then the page's "chrome.regions" with its protected-chrome action
  // at the arbiter's cycle, over the record's head and geometry epoch.
  Result<v3::HistoricalReceipt> Protect() {
    runtime->Focus->ProtectedUI();
    cycle = runtime->Focus->CustodySnapshotForDocument("doc", 4).ProtectionCycle;
    std::shared_ptr<placementRecord> record = placement->RecordFor(document);
    if (!record) return Fail(ErrWorkspaceMutationNotAdmitted());
    v3::ProtectedChromeAction a;
    a.Kind = "protected-chrome";
    a.ProtectionCycle = cycle;
    {
      std::lock_guard lock(placement->placementMu);
      a.Expected = record->head;
      a.GeometryEpoch = record->geometryEpoch;
    }
    a.ChromeRevision = 2;  // the layout chrome was revision 1
    a.Boundary = {"boundary-1", cycle, {100, 100, 400, 200}, {0, 0, 1600, 900}};
    mutation = Command("chrome.regions");
    if (!mutation) return Fail(ErrWorkspaceMutationNotAdmitted());
    v3::MutationRequest request{document->Epoch, "ref", {v3::MutationIntent{}, a}, "nonce-protect"};
    Result<v3::HistoricalReceipt> r = receipts(WithPlacementTicket(Context::Background(clock), mutation), document, request);
    Finish();
    return r;
  }

  static v3::Ack AckOf(const v3::ProtectedChromeProof& proof, const std::string& screen) {
    v3::Ack a;
    a.Kind = "chrome-protection";
    a.ProofID = proof.ProofID;
    a.ProtectionCycle = proof.ProtectionCycle;
    a.OwnerEpoch = proof.OwnerEpoch;
    a.GeometryEpoch = proof.GeometryEpoch;
    a.ChromeRevision = proof.ChromeRevision;
    a.Expected = proof.Expected;
    a.ScreenCommitID = screen;
    a.AppliedSequence = 9;
    return a;
  }
  Result<v3::ControlReceipt> Send(const v3::Ack& ack) {
    return placement->applyWorkspaceAck(Context::Background(), native, document, v3::AckRequest{document->Epoch, "nonce-protected", ack});
  }
  std::string Phase() {
    std::shared_ptr<placementRecord> record = placement->RecordFor(document);
    std::lock_guard lock(placement->placementMu);
    return record && record->chromeProtection ? record->chromeProtection->phase : "(none)";
  }
  uint64_t Version() {
    std::shared_ptr<placementRecord> record = placement->RecordFor(document);
    std::lock_guard lock(placement->placementMu);
    return record ? record->version : 0;
  }
};

// arrange -> committed -> protected UI -> "chrome.regions" committed -> the page's ack
// "protected-ready": every pane's release is the input-release operation its allocation recorded,
// and the revoked lease is bound to a fenced gate.
TEST(RuntimeJoin, AProtectedChromeReceiptOverTheRuntimeBecomesProtectedReady) {
  ProtectedReceiptRig rig;
  ASSERT_TRUE(rig.arranged) << rig.arranged.error().Text();
  ASSERT_EQ(rig.arranged->Outcome, "committed");
  ASSERT_TRUE(rig.runtime->Focus->CustodySnapshotForDocument("doc", 4).Active) << "the focused pane holds the lease";
  Result<v3::HistoricalReceipt> r = rig.Protect();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "rejected");
  EXPECT_TRUE(r->Historical);
  EXPECT_EQ(r->RequestNonce, "nonce-protect");
  ASSERT_TRUE(r->ChromeProtection);
  ASSERT_EQ(r->ChromeProtection->State, "inert-screen-committed");
  ASSERT_TRUE(r->ChromeProtection->Proof);
  const v3::ProtectedChromeProof proof = *r->ChromeProtection->Proof;
  EXPECT_EQ(proof.State, "visible-input-paused");
  EXPECT_EQ(proof.ProtectionCycle, rig.cycle);
  EXPECT_FALSE(rig.lease->Restricted());
  EXPECT_EQ(rig.Phase(), "inert-screen-committed");

  // The facts: both native surfaces and the lease, each released by an operation the coordinator
  // recorded on the pane's allocation.
  Result<canvas::CanvasOwnedSnapshot> snap = rig.coordinator->OwnedSnapshot({"doc", 4});
  ASSERT_TRUE(snap);
  std::map<std::string, uint64_t> released;
  for (const canvas::CanvasOwnedAllocation& a : snap->Allocations) {
    EXPECT_EQ(a.Outcome.InputReleased.State, canvas::kStateSucceeded);
    released[std::to_string(a.Identity.ResourceID)] = a.Outcome.InputReleased.OperationID;
  }
  int surfaces = 0, leases = 0;
  for (const v3::ProtectedAllocationFact& f : proof.Owned) {
    EXPECT_TRUE(f.InputReleased && f.InputExcluded) << f.Allocation.Kind << " " << f.Allocation.ResourceID;
    if (f.Allocation.Kind == "native-surface") {
      ++surfaces;
      ASSERT_TRUE(released.count(f.Allocation.ResourceID));
      EXPECT_EQ(f.ReleaseOperationID, std::to_string(released[f.Allocation.ResourceID]));
    } else if (f.Allocation.Kind == "lease") {
      ++leases;
      EXPECT_EQ(f.Allocation.SessionID, rig.panes[0].ID);
      EXPECT_FALSE(f.ReleaseOperationID.empty());
    }
  }
  EXPECT_EQ(surfaces, 2);
  EXPECT_EQ(leases, 1);

  const uint64_t version = rig.Version();
  Result<v3::ControlReceipt> ready = rig.Send(rig.AckOf(proof, "screen-1"));
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_TRUE(ready->Applied);
  EXPECT_EQ(ready->Outcome, "protected-ready");
  EXPECT_EQ(rig.Phase(), "protected-ready");
  EXPECT_EQ(rig.Version(), version + 1);
  Result<v3::ControlReceipt> other = rig.Send(rig.AckOf(proof, "screen-2"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Outcome, "stale");
  EXPECT_EQ(rig.Version(), version + 1);
}

// Each condition broken alone on the same road: a pane whose input cannot be released leaves no
// protection (the receipt "unsupported", the lease restricted, or the command not admitted while
// the lease's release is unsettled); a protection whose sources or custody moved after the
// commit is not made ready. Every ack is "stale" and the record stays unready.
TEST(RuntimeJoin, AProtectedChromeAckOverTheRuntimeIsStaleWhenAConditionBreaks) {
  struct Case {
    const char* name;
    std::function<void(ProtectedReceiptRig&)> before;  // before the protected UI
    std::function<void(ProtectedReceiptRig&)> after;   // after the receipt
    const char* receipt;                               // the receipt's state; null: not admitted
  };
  const Case cases[] = {
      {"the unfocused pane's input release fails", [](ProtectedReceiptRig& r) { r.surfaces[1]->release_fails = true; }, nullptr, "unsupported"},
      {"the focused pane's lease release fails", [](ProtectedReceiptRig& r) { r.surfaces[0]->release_fails = true; }, nullptr, nullptr},
      {"a source moved since the commit", nullptr, [](ProtectedReceiptRig& r) { r.Record("s9", r.document, "rdp"); }, "inert-screen-committed"},
      {"the protection dismissed", nullptr, [](ProtectedReceiptRig& r) { r.runtime->Focus->DismissProtectedUI(); }, "inert-screen-committed"},
      {"a later protection cycle", nullptr,
       [](ProtectedReceiptRig& r) {
         r.runtime->Focus->DismissProtectedUI();
         r.runtime->Focus->ProtectedUI();
       },
       "inert-screen-committed"},
      {"the chrome lease at another revision", nullptr,
       [](ProtectedReceiptRig& r) {
         std::lock_guard g(r.shell->mu);
         r.shell->sample.ChromeRevision = 3;
       },
       "inert-screen-committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtectedReceiptRig rig;
    ASSERT_TRUE(rig.arranged) << rig.arranged.error().Text();
    if (c.before) c.before(rig);
    Result<v3::HistoricalReceipt> r = rig.Protect();
    v3::ProtectedChromeProof proof;
    proof.ProofID = "protected-chrome-0123456789abcdef0123456789abcdef";
    proof.ProtectionCycle = rig.cycle;
    if (!c.receipt) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_TRUE(r->ChromeProtection);
      EXPECT_EQ(r->ChromeProtection->State, c.receipt);
      if (r->ChromeProtection->Proof) proof = *r->ChromeProtection->Proof;
    }
    const bool committed = c.receipt && std::string(c.receipt) == "inert-screen-committed";
    EXPECT_EQ(rig.lease->Restricted(), c.receipt && !committed) << "a refused commit restricts the lease";
    if (c.after) c.after(rig);
    const uint64_t version = rig.Version();
    Result<v3::ControlReceipt> got = rig.Send(rig.AckOf(proof, "screen-1"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->Applied);
    EXPECT_EQ(got->Outcome, "stale");
    EXPECT_EQ(rig.Version(), version);
    EXPECT_EQ(rig.Phase(), committed ? "inert-screen-committed" : "(none)");
  }
}

// The road to a joined layout, as the first RuntimeJoin test walks it: the arrangement of both
// panes committed, the page's acceptance offered and its offer acknowledged "accepted".
::testing::AssertionResult AcceptLayout(RuntimeJoinRig& rig) {
  Result<v3::HistoricalReceipt> r = rig.Arrange();
  rig.Finish();
  if (!r) return ::testing::AssertionFailure() << "arrange: " << r.error().Text();
  if (r->Outcome != "committed") return ::testing::AssertionFailure() << "arrange: " << r->Outcome;
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  v3::AcceptanceIntent intent;
  {
    std::lock_guard lock(rig.placement->placementMu);
    const v3::HistoricalSnapshot& s = record->joined->historical;
    intent.RendererIntent = record->rendererIntentFloor;
    intent.ProtectionCycle = s.AdmittedRendererPresentation->ProtectionCycle;
    intent.Expected = record->head;
    Result<v3::Fingerprint> f = workspaceFingerprintFromHistorical(rig.document->ID, rig.native->ProcessGeneration, intent.RendererIntent, s);
    if (!f) return ::testing::AssertionFailure() << "fingerprint: " << f.error().Text();
    intent.Fingerprint = *f;
  }
  std::vector<v3::Offer> offers;
  rig.placement->SetPublisher([&](const std::shared_ptr<uiprocessor::NativeDocument>&, const WorkspacePublication& p) -> Status {
    if (p.Event == "workspace.acceptance.offer") offers.push_back(std::get<v3::Offer>(p.Data));
    return Ok();
  });
  rig.mutation = rig.Command("workspace.accept");
  WorkspaceCommand accept{"workspace.accept", std::nullopt, v3::AcceptRequest{rig.document->Epoch, "ref", {intent}, "nonce-accept"}};
  Result<v3::HistoricalReceipt> offered =
      rig.placement->workspaceHistoricalReceipt(WithPlacementTicket(Context::Background(rig.clock), rig.mutation), rig.document, accept);
  rig.Finish();
  rig.placement->SetPublisher(nullptr);
  if (!offered || offered->Outcome != "offer-enqueued" || offers.size() != 1) {
    return ::testing::AssertionFailure() << "accept: " << (offered ? offered->Outcome : offered.error().Text());
  }
  v3::Ack ack;
  ack.Kind = "offer";
  ack.OfferID = offers[0].OfferID;
  ack.AppliedSequence = offers[0].LaneSequence;
  ack.RendererIntent = intent.RendererIntent;
  ack.Outcome = "accepted";
  Result<v3::ControlReceipt> acked =
      rig.placement->applyWorkspaceAck(Context::Background(), rig.native, rig.document, v3::AckRequest{rig.document->Epoch, "nonce-ack", ack});
  if (!acked || acked->Outcome != "accepted") return ::testing::AssertionFailure() << "ack: " << (acked ? acked->Outcome : acked.error().Text());
  return ::testing::AssertionSuccess();
}

// A stage host that admits nothing: the live checks never enqueue a stage.
struct NoStages final : presentation::nullStageHost {
  bool RegistrationCurrent(const presentation::nativeCanvasRegistration&) override { return false; }
};

// The native side's registration of pane `i` (id 70 + i), entered in the live host, with a frame
// of its own surface pinned.
struct LiveRegistration {
  NoStages stages;
  std::unique_ptr<presentation::nativeCanvasRegistration> registration;
  kivsession::PinnedCanvasFrameReference frame;

  LiveRegistration(RuntimeJoinRig& rig, int i) {
    const CanvasResourceIdentity id = rig.Identity(i);
    kivsession::CanvasSurfaceIdentity identity{id.DocumentID, id.DocumentEpoch, id.SessionID, id.SessionGeneration, id.ResourceID, uint64_t(70 + i)};
    registration = std::make_unique<presentation::nativeCanvasRegistration>(identity, rig.surfaces[i], std::make_shared<presentation::NativeStageMaps>(),
                                                                             stages);
    registration->state = 2;
    auto ref = std::make_shared<kivsession::canvasFrameReference>();
    ref->owner = rig.surfaces[i];
    ref->identity = identity;
    ref->frame = {uint64_t(50 + i), 1280, 720};
    ref->surfaceEpoch = 1;
    frame.ref = ref;
  }
};

// Once the page accepted the joined layout, a live frame of each pane is admitted through the
// Runtime's host: the record's execution, reservation and proof, the processor's fence at the
// execution's control generation, the presentation sample, the document's read holds and the
// coordinator's allocation all agree. Each of them broken alone refuses the frame.
TEST(RuntimeLiveCanvasHost, AFrameOfAnAcceptedLayoutsPaneIsAdmittedOnlyWhileEverySourceAgrees) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  ASSERT_TRUE(AcceptLayout(rig));
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  {
    std::lock_guard lock(rig.placement->placementMu);
    ASSERT_TRUE(record->admittedExecution);
    ASSERT_NE(record->admittedExecution->controlGeneration, 0u);
    rig.engine->control = record->admittedExecution->controlGeneration;
    presentation::LivePlacementView view = LivePlacementViewLocked(*record);
    ASSERT_TRUE(view.admittedExecution);
    ASSERT_TRUE(view.admittedExecution->focused_resource);
    EXPECT_EQ(*view.admittedExecution->focused_resource, rig.Identity(0)) << "the layout focuses the first pane";
  }
  RuntimeLiveCanvasHost host(*rig.runtime, rig.placement, rig.joined, rig.owners, rig.engine, rig.document);
  LiveRegistration first(rig, 0), second(rig, 1);
  ASSERT_TRUE(host.Register(*first.registration, rig.entries[0]));
  ASSERT_TRUE(host.Register(*second.registration, rig.entries[1]));
  // A registration is entered once, for its own pane only.
  EXPECT_FALSE(host.Register(*first.registration, rig.entries[0]));
  LiveRegistration crossed(rig, 1);
  crossed.registration = std::make_unique<presentation::nativeCanvasRegistration>(
      kivsession::CanvasSurfaceIdentity{first.registration->identity.DocumentID, 4, rig.panes[0].ID, rig.panes[0].Generation,
                            first.registration->identity.ResourceID, 99},
      rig.surfaces[1], std::make_shared<presentation::NativeStageMaps>(), crossed.stages);
  EXPECT_FALSE(host.Register(*crossed.registration, rig.entries[1])) << "the entry is another pane's";

  int presented = 0;
  auto present = [&](LiveRegistration& pane) {
    return presentation::WithLiveCanvasFrame(*pane.registration, host, pane.frame, [&] {
      ++presented;
      return true;
    });
  };
  EXPECT_TRUE(present(first));
  EXPECT_TRUE(present(second));
  EXPECT_EQ(presented, 2);

  struct Case {
    const char* name;
    std::function<void()> change, undo;
  };
  const uint64_t control = rig.engine->control;
  std::shared_ptr<workspaceJoinProof> stash;
  auto replaced = std::make_shared<canvas::NativeCanvasRegistration>();
  std::shared_ptr<desktopstate::sessionMeta> session_record;
  // A change made, and undone, while holding `mu`.
  auto locked = [](auto& mu, std::function<void()> fn) {
    return std::function<void()>([&mu, fn] {
      std::lock_guard lock(mu);
      fn();
    });
  };
  auto placed = [&](std::function<void()> fn) { return locked(rig.placement->placementMu, std::move(fn)); };
  auto coordinated = [&](std::function<void()> fn) { return locked(rig.coordinator->lock(), std::move(fn)); };
  // Swapped out and back again.
  std::function<void()> swap_registration = coordinated([&] { std::swap(rig.entries[0]->allocation.lock()->registration, replaced); });
  const Case cases[] = {
      {"the processor's control generation moved", [&] { rig.engine->control = control + 1; }, [&] { rig.engine->control = control; }},
      {"no fence of the document", [&] { rig.engine->document_fence = false; }, [&] { rig.engine->document_fence = true; }},
      {"the processor unusable", [&] { rig.engine->usable = false; }, [&] { rig.engine->usable = true; }},
      {"the fence refusing", [&] { rig.engine->fence = false; }, [&] { rig.engine->fence = true; }},
      {"the registration left the registry", [&] { host.Unregister(*first.registration); },
       [&] { ASSERT_TRUE(host.Register(*first.registration, rig.entries[0])); }},
      {"the offer not accepted", placed([&] { record->reservation->accepted = false; }),
       placed([&] { record->reservation->accepted = true; })},
      {"the committed geometry revision another", placed([&] { record->committedLayout->geometryRevision += 1; }),
       placed([&] { record->committedLayout->geometryRevision -= 1; })},
      {"the chrome evidence at another revision", placed([&] { record->chromeEvidence->ChromeRevision += 1; }),
       placed([&] { record->chromeEvidence->ChromeRevision -= 1; })},
      {"the proof's presentation vector moved",
       placed([&] {
         auto moved = std::make_shared<workspaceJoinProof>(*record->joined);
         moved->presentationVector.BindingID += 1;
         std::swap(record->joined, moved);
         stash = moved;
       }),
       placed([&] { record->joined = std::exchange(stash, nullptr); })},
      {"the pane's session no longer the Runtime's",
       locked(rig.runtime->mu, [&] { session_record = std::exchange(rig.runtime->records[rig.panes[0].ID], nullptr); }),
       locked(rig.runtime->mu, [&] { rig.runtime->records[rig.panes[0].ID] = std::exchange(session_record, nullptr); })},
      {"the pane's allocation no longer active",
       coordinated([&] { rig.entries[0]->allocation.lock()->value.Role = canvas::kRoleNone; }),
       coordinated([&] { rig.entries[0]->allocation.lock()->value.Role = canvas::kRoleActive; })},
      {"the allocation's registration replaced", swap_registration, swap_registration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_FALSE(present(first));
    c.undo();
    EXPECT_TRUE(present(first)) << "undone";
  }
  EXPECT_EQ(presented, 2 + int(std::size(cases)));

  // A frame of another surface, or a registration not active, is never presented.
  EXPECT_FALSE(presentation::WithLiveCanvasFrame(*first.registration, host, second.frame, [] { return true; }));
  first.registration->state = 1;
  EXPECT_FALSE(present(first));
  first.registration->state = 2;
  // The page's next command queued on the record stops every live frame.
  Result<std::shared_ptr<placementMutation>> next =
      rig.placement->BeginPageCommandMutation(rig.document, "sessions.focus", std::make_shared<testing::FakeContinuation>("sessions.focus", 4));
  ASSERT_TRUE(next);
  EXPECT_FALSE(present(first));
  EXPECT_FALSE(present(second));
  rig.placement->finishPlacementMutation(*next);
}

// A physical click into the focused pane of the accepted layout runs through the coordinator's
// click (which grants the pane its input first); the other pane, or a pane of a layout whose
// chrome is not the composited one at the lease's revision, takes no click.
TEST(RuntimeLiveCanvasHost, APhysicalClickReachesOnlyTheFocusedPaneOfTheAcceptedLayout) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  ASSERT_TRUE(AcceptLayout(rig));
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  {
    std::lock_guard lock(rig.placement->placementMu);
    rig.engine->control = record->admittedExecution->controlGeneration;
  }
  RuntimeLiveCanvasHost host(*rig.runtime, rig.placement, rig.joined, rig.owners, rig.engine, rig.document);
  LiveRegistration first(rig, 0), second(rig, 1);
  ASSERT_TRUE(host.Register(*first.registration, rig.entries[0]));
  ASSERT_TRUE(host.Register(*second.registration, rig.entries[1]));
  int clicks = 0;
  auto click = [&](LiveRegistration& pane, bool answer = true) {
    return presentation::WithPhysicalCanvasFocus(*pane.registration, host, pane.registration->identity, [&] {
      ++clicks;
      return answer;
    });
  };
  EXPECT_FALSE(click(second)) << "the second pane is not the layout's focused pane";
  EXPECT_EQ(clicks, 0);
  ASSERT_TRUE(click(first));
  EXPECT_EQ(clicks, 1);
  ASSERT_TRUE(click(first)) << "a pane holding its input takes the next click";
  EXPECT_EQ(clicks, 2);
  focus::CustodySnapshot custody = rig.runtime->Focus->CustodySnapshotForDocument("doc", 4);
  ASSERT_TRUE(custody.Active);
  EXPECT_EQ(custody.Active->Session, rig.panes[0].ID) << "the click keeps the focused pane's input";

  struct Case {
    const char* name;
    std::function<void()> change, undo;
  };
  std::optional<uint64_t> pending;
  const Case cases[] = {
      {"the chrome evidence not composited",
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         record->chromeEvidence->TransientMode = "suspended";
       },
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         record->chromeEvidence->TransientMode = "composited";
       }},
      {"the chrome evidence at another revision than the lease's",
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         record->chromeEvidence->ChromeRevision += 1;
       },
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         record->chromeEvidence->ChromeRevision -= 1;
       }},
      {"an operation of the pane still pending",
       [&] {
         Result<uint64_t> op = rig.coordinator->beginOwned(rig.entries[0], canvas::kKindAttachObserver);
         ASSERT_TRUE(op);
         pending = *op;
       },
       [&] { rig.coordinator->finishOwned(rig.entries[0], *std::exchange(pending, std::nullopt), canvas::kStateSucceeded, std::nullopt); }},
      {"the pane's input release failed",
       [&] {
         std::lock_guard g(rig.coordinator->lock());
         rig.entries[0]->allocation.lock()->value.Outcome.InputReleased.Err = Error::New("release failed");
       },
       [&] {
         std::lock_guard g(rig.coordinator->lock());
         rig.entries[0]->allocation.lock()->value.Outcome.InputReleased.Err.reset();
       }},
      {"the registration left the registry", [&] { host.Unregister(*first.registration); },
       [&] { ASSERT_TRUE(host.Register(*first.registration, rig.entries[0])); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_FALSE(click(first));
    c.undo();
    EXPECT_TRUE(click(first)) << "undone";
  }
  EXPECT_EQ(clicks, 2 + int(std::size(cases)));
  // A click whose action refuses is answered so.
  EXPECT_FALSE(click(first, false));
  EXPECT_EQ(clicks, 3 + int(std::size(cases)));
}

// What a click cannot undo, each on a fresh accepted layout: the lease sampled at another chrome
// revision than the layout's chrome, a restricted lease (its canvas input map not current), and a
// pane whose input gate was revoked and whose held input could not be released (the custody is
// left unsettled, so the coordinator cannot grant it input again and its click does not run; a
// release that settles lets a later physical click grant it anew).
TEST(RuntimeLiveCanvasHost, AClickIsRefusedOnceTheLeaseOrThePanesGateMovedAway) {
  struct Case {
    const char* name;
    std::function<void(RuntimeJoinRig&)> change;
    bool coordinator_refuses = false;
  };
  const Case cases[] = {
      {"the lease at another chrome revision",
       [](RuntimeJoinRig& rig) {
         std::lock_guard g(rig.shell->mu);
         rig.shell->sample.ChromeRevision += 1;
       }},
      {"the lease restricted", [](RuntimeJoinRig& rig) { rig.lease->Restrict(); }},
      {"the pane's gate revoked, its input release failed",
       [](RuntimeJoinRig& rig) {
         rig.surfaces[0]->release_fails = true;
         auto authority = std::dynamic_pointer_cast<canvas::ArbiterInputAuthority>(rig.entries[0]->input);
         ASSERT_NE(authority, nullptr);
         authority->Revoke();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeJoinRig rig;
    ASSERT_EQ(rig.panes.size(), 2u);
    ASSERT_TRUE(AcceptLayout(rig));
    {
      std::lock_guard lock(rig.placement->placementMu);
      rig.engine->control = rig.placement->RecordForLocked(rig.document)->admittedExecution->controlGeneration;
    }
    RuntimeLiveCanvasHost host(*rig.runtime, rig.placement, rig.joined, rig.owners, rig.engine, rig.document);
    LiveRegistration first(rig, 0);
    ASSERT_TRUE(host.Register(*first.registration, rig.entries[0]));
    int clicks = 0;
    auto click = [&] {
      return presentation::WithPhysicalCanvasFocus(*first.registration, host, first.registration->identity, [&] {
        ++clicks;
        return true;
      });
    };
    ASSERT_TRUE(click());
    c.change(rig);
    EXPECT_FALSE(click());
    EXPECT_EQ(clicks, 1);
    if (c.coordinator_refuses) {
      EXPECT_FALSE(host.withWorkspaceCanvasClick(host.allocation(*first.registration).reveal_operation, [&] {
        ++clicks;
        return true;
      })) << "the coordinator runs no click on the pane";
      EXPECT_EQ(clicks, 1);
    }
  }
}

// A canvas source gone invalid tells the chrome owner's lease its owner is changing (restricted
// first); the page's acceptance reaches every active registration of the document.
TEST(RuntimeLiveCanvasHost, AnInvalidSourceRestrictsTheLeaseAndTheAcceptanceReachesEveryActivePane) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  RuntimeLiveCanvasHost host(*rig.runtime, rig.placement, rig.joined, rig.owners, rig.engine, rig.document);
  // Each registration over a surface that counts the live admissions it hears.
  struct LiveSurface final : kivsession::CanvasNativeStageSurface, kivsession::CanvasNativeLiveFrameSource {
    int admissions = 0;
    kivsession::CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const kivsession::CanvasNativeStageRequest&) override { return {}; }
    kivsession::CanvasNativeStageReceipt ExecuteNativeStage(const kivsession::CanvasNativeStageRequest&) override { return {}; }
    kivsession::CanvasPreparationStepReceipt PreparePinnedFrameStep(const kivsession::CanvasPreparationStepRequest&) override { return {}; }
    void NotifyLiveFrameAdmission() override { ++admissions; }
  };
  auto live_first = std::make_shared<LiveSurface>(), live_second = std::make_shared<LiveSurface>();
  LiveRegistration first(rig, 0), second(rig, 1);
  NoStages stages;
  first.registration = std::make_unique<presentation::nativeCanvasRegistration>(first.registration->identity, live_first,
                                                                                 std::make_shared<presentation::NativeStageMaps>(), stages);
  second.registration = std::make_unique<presentation::nativeCanvasRegistration>(second.registration->identity, live_second,
                                                                                  std::make_shared<presentation::NativeStageMaps>(), stages);
  first.registration->state = 2;
  second.registration->state = 1;
  ASSERT_TRUE(host.Register(*first.registration, rig.entries[0]));
  ASSERT_TRUE(host.Register(*second.registration, rig.entries[1]));
  presentation::notifyCanvasLiveAdmission(host, "composited");
  EXPECT_EQ(live_first->admissions, 1);
  EXPECT_EQ(live_second->admissions, 0) << "only an active registration hears it";
  second.registration->state = 2;
  presentation::notifyCanvasLiveAdmission(host, "composited");
  EXPECT_EQ(live_first->admissions, 2);
  EXPECT_EQ(live_second->admissions, 1);
  second.registration->state = 1;

  // The chrome owner's lease hears the owner change, restricted first.
  int changes = 0;
  ASSERT_TRUE(rig.lease->BindOwnerChanging([&](bool restrict) {
    ++changes;
    EXPECT_TRUE(restrict);
    return Status(Ok());
  }));
  EXPECT_FALSE(rig.lease->Restricted());
  EXPECT_FALSE(presentation::InvalidateCanvasSource(*second.registration, host)) << "not active";
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(presentation::InvalidateCanvasSource(*first.registration, host));
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(rig.lease->Restricted());
  // A registration the host does not hold changes nothing.
  host.Unregister(*first.registration);
  EXPECT_FALSE(presentation::InvalidateCanvasSource(*first.registration, host));
  EXPECT_EQ(changes, 1);
}

// A joined layout's "native.canvas.stage" mutation for pane `i`, made active: the proof's surfaces
// completed (the fake engine's reveals carry no remote size), the basis taken, the mutation
// queued, and its wait's withdrawal of the reserved offer acknowledged by the page.
struct ActiveJoinedStage {
  JoinedStageBasis basis;
  std::shared_ptr<NativeStageTurnBinding> binding = std::make_shared<NativeStageTurnBinding>();
  std::shared_ptr<placementMutation> mutation;
};
::testing::AssertionResult ActivateJoinedStage(RuntimeJoinRig& rig, int i, ActiveJoinedStage& out) {
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  const uint64_t process = rig.native->ProcessGeneration;
  {
    std::lock_guard lock(rig.placement->placementMu);
    auto completed = std::make_shared<workspaceJoinProof>(*record->joined);
    for (v3::OwnedDisposition& row : completed->historical.Owned) {
      if (row.Kind == "native-surface") row.Complete = true;
    }
    Result<v3::Fingerprint> f = workspaceFingerprintFromHistorical(rig.document->ID, process, record->reservation->offer.RendererIntent, completed->historical);
    if (!f) return ::testing::AssertionFailure() << f.error().Text();
    record->joined = completed;
    record->reservation->offer.Fingerprint = *f;
  }
  Result<JoinedStageBasis> basis = JoinedLayoutStageBasis(*rig.placement, rig.document, process, rig.Identity(i));
  if (!basis) return ::testing::AssertionFailure() << "basis: " << basis.error().Text();
  out.basis = *basis;
  out.binding->document = rig.document;
  out.binding->has_registration = true;
  Result<std::shared_ptr<placementMutation>> m = QueueJoinedStageMutation(*rig.placement, out.basis, rig.native, out.binding);
  if (!m) return ::testing::AssertionFailure() << "queue: " << m.error().Text();
  out.mutation = *m;
  std::mutex mu;
  std::condition_variable published;
  std::optional<v3::Withdrawal> w;
  rig.placement->SetPublisher([&](const std::shared_ptr<uiprocessor::NativeDocument>&, const WorkspacePublication& p) -> Status {
    if (p.Event == "workspace.acceptance.withdrawal") {
      std::lock_guard g(mu);
      w = std::get<v3::Withdrawal>(p.Data);
      published.notify_all();
    }
    return Ok();
  });
  std::promise<bool> ran;
  std::thread waiter([&] { ran.set_value(AwaitJoinedStageMutation(*rig.placement, Context::Background(rig.clock), out.mutation, nullptr)); });
  {
    std::unique_lock g(mu);
    published.wait_for(g, std::chrono::seconds(10), [&] { return w.has_value(); });
  }
  if (!w) {
    rig.document->Revoke();
    waiter.join();
    return ::testing::AssertionFailure() << "no withdrawal was published";
  }
  v3::Ack withdrawn;
  withdrawn.Kind = "withdrawal";
  withdrawn.WithdrawalID = w->WithdrawalID;
  withdrawn.AppliedSequence = w->LaneSequence;
  Result<v3::ControlReceipt> took =
      rig.placement->applyWorkspaceAck(Context::Background(), rig.native, rig.document, v3::AckRequest{rig.document->Epoch, "nonce-withdrawn", withdrawn});
  std::future<bool> result = ran.get_future();
  const bool ready = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ready) rig.document->Revoke();
  waiter.join();
  rig.placement->SetPublisher(nullptr);
  if (!took || took->Outcome != "withdrawn") return ::testing::AssertionFailure() << "withdrawal ack";
  if (!ready || !result.get()) return ::testing::AssertionFailure() << "the stage mutation did not become active";
  return ::testing::AssertionSuccess();
}

// A native surface that answers each stage with the receipt its request asks for and keeps the
// requests it carried out.
struct EchoSurface final : kivsession::CanvasNativeStageSurface {
  std::mutex mu;
  std::vector<kivsession::CanvasNativeStageRequest> executed;  // guarded by mu
  kivsession::CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const kivsession::CanvasNativeStageRequest&) override { return {}; }
  kivsession::CanvasNativeStageReceipt ExecuteNativeStage(const kivsession::CanvasNativeStageRequest& r) override {
    std::lock_guard g(mu);
    executed.push_back(r);
    kivsession::CanvasNativeStageReceipt receipt;
    receipt.Identity = r.Identity;
    receipt.OperationID = r.OperationID;
    receipt.Kind = r.Kind;
    receipt.SourceRevision = r.SourceRevision;
    receipt.ObservationRevision = r.ObservationRevision;
    receipt.State = 2;
    receipt.HasGeometry = true;
    receipt.Geometry = r.Placement;
    receipt.Geometry.Visible = receipt.Geometry.Focused = false;
    return receipt;
  }
  kivsession::CanvasPreparationStepReceipt PreparePinnedFrameStep(const kivsession::CanvasPreparationStepRequest&) override { return {}; }
  size_t count() {
    std::lock_guard g(mu);
    return executed.size();
  }
};

// A geometry refresh of a joined layout's pane through the placement host's stage execution host:
// admitted inside the processor's fence on the record, the turn's own active mutation and the
// record's proof, placed where the coordinator placed the pane, carried out once by the surface.
// Each admission fact broken alone refuses it with its word before the surface is called.
TEST(PlacementStageExecutionHost, AJoinedPanesGeometryRefreshRunsOnlyOnItsOwnMutationAndTheRecordsProof) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  ASSERT_TRUE(AcceptLayout(rig));
  ActiveJoinedStage active;
  ASSERT_TRUE(ActivateJoinedStage(rig, 1, active));
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);

  const CanvasResourceIdentity id = rig.Identity(1);
  kivsession::CanvasSurfaceIdentity identity{id.DocumentID, id.DocumentEpoch, id.SessionID, id.SessionGeneration, id.ResourceID, 71};
  auto surface = std::make_shared<EchoSurface>();
  NoStages stages;
  presentation::nativeCanvasRegistration registration(identity, surface, std::make_shared<presentation::NativeStageMaps>(), stages);
  registration.state = 2;
  PlacementStageExecutionHost host(*rig.runtime, rig.placement, rig.engine, rig.backend, rig.document, registration);

  presentation::nativeCanvasStageTurn turn;
  turn.registrationID = 71;
  turn.geometryOnly = true;
  turn.observation = 5;
  {
    std::lock_guard lock(rig.placement->placementMu);
    turn.basis.firstJoin = false;
    turn.basis.offer_id = active.basis.offer.OfferID;
    turn.basis.gateVersion = active.mutation->gateVersion;
    turn.basis.head = record->head;
    turn.basis.intentFloor = record->rendererIntentFloor;
  }
  ASSERT_TRUE(host.BindTurn(turn, active.mutation, active.basis.proof));
  int next_operation = 900;
  auto operation = [&] {
    auto op = std::make_shared<presentation::nativeCanvasStageOperation>();
    op->request.Identity = identity;
    op->request.OperationID = uint64_t(++next_operation);
    op->request.Kind = kStageGeometry;
    op->request.ObservationRevision = 5;
    return op;
  };

  struct Case {
    const char* name;
    std::function<void()> change, undo;
    std::string word;  // the refusal's word; empty: refused before the admission
  };
  std::shared_ptr<workspaceJoinProof> stash;
  const Case cases[] = {
      {"the record's gate moved",
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         ++record->gateVersion;
       },
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         --record->gateVersion;
       },
       "execution-fence"},
      {"the record's proof replaced",
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         stash = std::exchange(record->joined, std::make_shared<workspaceJoinProof>(*record->joined));
       },
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         record->joined = std::exchange(stash, nullptr);
       },
       "execution-fence"},
      {"the turn's mutation not the record's active one",
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         record->activeMutation = nullptr;
       },
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         record->activeMutation = active.mutation;
       },
       "execution-fence"},
      {"the registration not active", [&] { registration.state = 1; }, [&] { registration.state = 2; }, "execution-fence"},
      {"the pane's session no longer the Runtime's",
       [&] {
         std::lock_guard lock(rig.runtime->mu);
         rig.runtime->records[rig.panes[1].ID]->document = nullptr;
       },
       [&] {
         std::lock_guard lock(rig.runtime->mu);
         rig.runtime->records[rig.panes[1].ID]->document = rig.document;
       },
       "execution-fence"},
      {"the processor's fence refusing", [&] { rig.engine->fence = false; }, [&] { rig.engine->fence = true; }, "processor-fence"},
      {"the processor unusable", [&] { rig.engine->usable = false; }, [&] { rig.engine->usable = true; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto op = operation();
    presentation::NativeStageResult refused = presentation::executeNativeCanvasStage(host, registration, turn, *op);
    EXPECT_NE(refused.state, 2);
    ASSERT_TRUE(refused.err);
    if (!c.word.empty()) {
      EXPECT_EQ(presentation::StageRefusalWord(*refused.err), c.word) << refused.err->Text();
    }
    EXPECT_FALSE(op->started);
    EXPECT_EQ(surface->count(), 0u);
    c.undo();
  }

  auto op = operation();
  presentation::NativeStageResult done = presentation::executeNativeCanvasStage(host, registration, turn, *op);
  ASSERT_EQ(done.state, 2) << (done.err ? done.err->Text() : "");
  EXPECT_TRUE(op->started);
  EXPECT_TRUE(turn.started);
  ASSERT_EQ(surface->count(), 1u);
  {
    std::lock_guard g(surface->mu);
    EXPECT_EQ(surface->executed[0].Placement, rig.engines[1]->PlacedGeometry()) << "placed where the coordinator placed the pane";
  }
  {
    std::lock_guard lock(rig.placement->placementMu);
    EXPECT_TRUE(active.mutation->started);
  }
  // The same operation runs once.
  presentation::NativeStageResult again = presentation::executeNativeCanvasStage(host, registration, turn, *op);
  EXPECT_NE(again.state, 2);
  EXPECT_EQ(surface->count(), 1u);
  // Its mutation finished, the turn is no longer admitted.
  rig.placement->finishPlacementMutation(active.mutation);
  auto late = operation();
  presentation::NativeStageResult finished = presentation::executeNativeCanvasStage(host, registration, turn, *late);
  EXPECT_EQ(finished.state, 6);
  EXPECT_EQ(surface->count(), 1u);
}

// Each pane's preparation runs through the product preparation host: the pane's surface prepares
// the pinned frame in steps (720 rows: 12 row steps and the final one), a prepared frame asks for
// its mapping, and the arrangement commits on those preparations.
struct PreparedPanes {
  NoStages stages;
  std::vector<std::unique_ptr<presentation::nativeCanvasRegistration>> registrations;
  std::vector<std::unique_ptr<presentation::nativeCanvasPreparationProgress>> progress;  // guarded by mu
  std::map<size_t, WorkspaceTurnHost*> hosts;  // guarded by mu: each pane's turn host, once it prepares
  std::mutex mu;

  explicit PreparedPanes(RuntimeJoinRig& rig) {
    for (size_t i = 0; i < rig.engines.size(); ++i) {
      const CanvasResourceIdentity id = rig.Identity(int(i));
      registrations.push_back(std::make_unique<presentation::nativeCanvasRegistration>(
          kivsession::CanvasSurfaceIdentity{id.DocumentID, id.DocumentEpoch, id.SessionID, id.SessionGeneration, id.ResourceID, 70 + i},
          rig.surfaces[i], std::make_shared<presentation::NativeStageMaps>(), stages));
      registrations.back()->state = 2;
      rig.surfaces[i]->answer_steps = true;
      presentation::nativeCanvasRegistration* registration = registrations.back().get();
      testing::TurnEngine* engine = rig.engines[i].get();
      rig.engines[i]->prepare = [this, &rig, i, registration, engine](WorkspaceTurnHost& turns,
                                                                      const std::shared_ptr<presentation::nativeCanvasStageTurn>& turn) {
        std::shared_ptr<presentation::nativeCanvasStageOperation> op = turn->stages.at(kStagePrepare);
        presentation::nativeCanvasPreparationProgress* p;
        {
          std::lock_guard g(mu);
          progress.push_back(std::make_unique<presentation::nativeCanvasPreparationProgress>());
          p = progress.back().get();
          hosts[i] = &turns;
        }
        p->shape = {1280, 720, 1};
        TurnPreparationHost host(turns, rig.placement, *rig.coordinator, rig.backend, rig.engine, rig.mutation, rig.Identity(int(i)), turn, op,
                                 rig.surfaces[i], [&turns, engine](const std::shared_ptr<presentation::nativeCanvasStageTurn>& mapping) {
                                   engine->Run(turns, mapping);
                                 });
        presentation::runNativeCanvasPreparation(host, *registration, *op, *p);
      };
    }
  }
};

TEST(TurnPreparationHost, EachPanesFrameIsPreparedInStepsAndTheArrangementCommitsOnThem) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  PreparedPanes prepared(rig);
  Result<v3::HistoricalReceipt> r = rig.Arrange();
  rig.Finish();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "committed");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::lock_guard g(rig.surfaces[i]->steps_mu);
    ASSERT_EQ(rig.surfaces[i]->steps.size(), 13u);
    for (uint32_t k = 0; k < 13; ++k) {
      const kivsession::CanvasPreparationStepRequest& s = rig.surfaces[i]->steps[k];
      EXPECT_EQ(s.Ordinal, k + 1);
      EXPECT_EQ(s.Kind, k < 12 ? 1 : 2);
      EXPECT_EQ(s.FirstRow, k < 12 ? k * 64 : 720u);
      EXPECT_EQ(s.RowCount, k < 11 ? 64u : k == 11 ? 16u : 0u);
      ASSERT_TRUE(rig.preparations[i]);
      EXPECT_EQ(s.Stage.OperationID, *rig.preparations[i]);
    }
    EXPECT_EQ(rig.surfaces[i]->cancels, 0);
  }
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  std::lock_guard lock(rig.placement->placementMu);
  ASSERT_EQ(record->workspaceFrameFacts.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(record->workspaceFrameFacts[i].Prepared, *rig.preparations[i]);
    EXPECT_NE(record->workspaceFrameFacts[i].Mapped, 0u) << "the prepared frame was mapped";
  }
}

// One pane's third step fails: its preparation is cancelled natively (the prepared rows cleaned up
// and recorded on the execution's stage), the arrangement stops "stale" with nothing committed, no
// pane's ledger keeps an operation pending and the document's next command proceeds.
TEST(TurnPreparationHost, AFailedStepCancelsThePreparationAndTheArrangementEndsStaleWithEverythingFree) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  PreparedPanes prepared(rig);
  rig.surfaces[1]->fail_ordinal = 3;
  Result<v3::HistoricalReceipt> r = rig.Arrange();
  std::shared_ptr<workspaceLayoutExecution> execution = rig.mutation ? rig.mutation->execution : nullptr;
  rig.Finish();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("step failed"), std::string::npos) << r.error().Text();
  {
    std::lock_guard g(rig.surfaces[1]->steps_mu);
    EXPECT_EQ(rig.surfaces[1]->steps.size(), 3u);
    EXPECT_EQ(rig.surfaces[1]->cancels, 1);
  }
  ASSERT_NE(execution, nullptr);
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  {
    std::lock_guard lock(rig.placement->placementMu);
    EXPECT_FALSE(record->committedLayout);
    EXPECT_TRUE(execution->cancelled);
    EXPECT_TRUE(execution->completed);
    EXPECT_TRUE(workspaceExecutionHasNoOutstandingEffects(execution.get()));
    bool cleaned = false;
    for (const auto& [op, stage] : execution->stages) {
      if (stage.kind == kStagePrepare && stage.identity == rig.Identity(1)) cleaned = stage.cleanupComplete;
    }
    EXPECT_TRUE(cleaned) << "the prepared rows' cleanup is the stage's";
  }
  Result<canvas::CanvasOwnedSnapshot> snap = rig.coordinator->OwnedSnapshot({"doc", 4});
  ASSERT_TRUE(snap);
  for (const canvas::CanvasOwnedAllocation& a : snap->Allocations) {
    for (const canvas::CanvasOwnedOperation& op : a.Operations) EXPECT_NE(op.State, 1) << a.Identity.SessionID << " op " << op.ID;
  }
  std::shared_ptr<placementMutation> next = rig.Command("sessions.focus");
  ASSERT_NE(next, nullptr) << "the next command proceeds";
  rig.placement->finishPlacementMutation(next);
}

// The first join cancelled by another pane's failure while a pane's preparation is half done: the
// pane's next step is refused before it starts, its prepared rows are cancelled natively, and the
// cleanup is recorded on its stage although the execution was cancelled meanwhile.
TEST(TurnPreparationHost, APreparationStoppedByTheCancelledFirstJoinRecordsItsCleanup) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  PreparedPanes prepared(rig);
  presentation::nativeCanvasStageTurn other;
  rig.surfaces[0]->on_step = [&](const kivsession::CanvasPreparationStepRequest& step) {
    // Another pane's failure, as its turn settles it, while this pane answers its third step.
    if (step.Ordinal != 3) return;
    WorkspaceTurnHost* host;
    {
      std::lock_guard g(prepared.mu);
      host = prepared.hosts.at(0);
    }
    host->FinishFirstJoinStages(other, 3, Error::New("another pane failed"));
  };
  Result<v3::HistoricalReceipt> r = rig.Arrange();
  std::shared_ptr<workspaceLayoutExecution> execution = rig.mutation ? rig.mutation->execution : nullptr;
  rig.Finish();
  ASSERT_FALSE(r);
  {
    std::lock_guard g(rig.surfaces[0]->steps_mu);
    EXPECT_EQ(rig.surfaces[0]->steps.size(), 3u) << "the fourth step is refused before it starts";
    EXPECT_EQ(rig.surfaces[0]->cancels, 1);
  }
  ASSERT_NE(execution, nullptr);
  std::lock_guard lock(rig.placement->placementMu);
  EXPECT_TRUE(execution->cancelled);
  bool cleaned = false;
  for (const auto& [op, stage] : execution->stages) {
    if (stage.kind == kStagePrepare && stage.identity == rig.Identity(0)) cleaned = stage.cleanupComplete;
  }
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(execution->completed);
  EXPECT_TRUE(workspaceExecutionHasNoOutstandingEffects(execution.get()));
}


// The native side's registrations of both panes on the Runtime's stage host (ids 70 and 71): each
// pane's surface prepares its rows and carries its mapping and reveal out as the native surface
// does; once the batch asks the panes for their pending stages, the native side asks for each
// pane's preparation of its pinned frame (source 40). The processor's capture is the same at the
// admission and at every stage, as the native processor's is.
struct NativeStagePanes {
  RuntimeJoinRig& rig;
  std::shared_ptr<uiprocessor::testing::FakeHost> processor_host = std::make_shared<uiprocessor::testing::FakeHost>();
  std::unique_ptr<RuntimeNativeStageHost> host;
  std::vector<std::unique_ptr<presentation::nativeCanvasRegistration>> registrations;
  std::vector<std::shared_ptr<sync::Signal>> sessions;
  std::vector<kivsession::PinnedCanvasFrameReference> frames;
  std::mutex mu;
  std::vector<kivsession::CanvasRequestDisposition> preparations;  // guarded by mu
  bool asked = false;                                               // guarded by mu

  explicit NativeStagePanes(RuntimeJoinRig& r) : rig(r) {
    uiprocessor::NativeWorkspaceFence capture;
    capture.processor = reinterpret_cast<const uiprocessor::Processor*>(processor_host.get());  // compared, never called
    capture.host = processor_host;
    capture.document = rig.native;
    capture.journal = std::make_shared<uiprocessor::journal>(1);
    capture.contextGeneration = rig.document->Epoch;
    capture.profile = {2};
    rig.engine->capture = capture;
    rig.placement->SetAdmissionSources(std::make_shared<JoinAdmissionSources>(rig.placement, rig.joined,
                                                                              [capture](const std::shared_ptr<desktopstate::Document>&,
                                                                                        const std::shared_ptr<placementMutation>& m) {
                                                                                uiprocessor::NativeWorkspaceFence f = capture;
                                                                                f.controlGeneration = m->continuation->controlGeneration();
                                                                                return Result<uiprocessor::NativeWorkspaceFence>(f);
                                                                              }),
                                       rig.producer->Producers());
    host = std::make_unique<RuntimeNativeStageHost>(*rig.runtime, rig.placement, rig.owners, rig.engine, rig.backend, rig.document);
    for (size_t i = 0; i < rig.entries.size(); ++i) {
      const CanvasResourceIdentity id = rig.Identity(int(i));
      kivsession::CanvasSurfaceIdentity identity{id.DocumentID, id.DocumentEpoch, id.SessionID, id.SessionGeneration, id.ResourceID, 70 + i};
      auto maps = std::make_shared<presentation::NativeStageMaps>();
      registrations.push_back(std::make_unique<presentation::nativeCanvasRegistration>(identity, rig.surfaces[i], maps, *host));
      registrations.back()->profile = {2};
      registrations.back()->state = 2;
      rig.surfaces[i]->answer_steps = rig.surfaces[i]->answer_stages = true;
      sessions.push_back(std::make_shared<sync::Signal>());
      EXPECT_TRUE(host->Register(*registrations.back(), rig.entries[i], sessions.back()));
      frames.push_back(Frame(int(i), 40));
    }
    for (const auto& surface : rig.surfaces) {
      surface->on_pending = [this] {
        {
          std::lock_guard g(mu);
          if (std::exchange(asked, true)) return;
        }
        for (size_t i = 0; i < registrations.size(); ++i) {
          kivsession::CanvasRequestDisposition d = registrations[i]->RequestPreparation(frames[i], 40);
          std::lock_guard g(mu);
          preparations.push_back(d);
        }
      };
    }
  }
  ~NativeStagePanes() {
    host->Join();
    // The frames the surfaces kept hold their surfaces.
    for (const auto& surface : rig.surfaces) {
      std::lock_guard g(surface->steps_mu);
      surface->stages.clear();
      surface->steps.clear();
    }
  }

  // A pinned frame of pane i's own surface, numbered as the source revision it is asked for at.
  kivsession::PinnedCanvasFrameReference Frame(int i, uint64_t number) {
    auto ref = std::make_shared<kivsession::canvasFrameReference>();
    ref->owner = rig.surfaces[i];
    ref->identity = registrations[i]->identity;
    ref->frame = {number, 1280, 720};
    ref->surfaceEpoch = 1;
    return kivsession::PinnedCanvasFrameReference{ref};
  }
  // The stages pane i's surface carried out.
  std::vector<kivsession::CanvasNativeStageRequest> Carried(int i) {
    std::lock_guard g(rig.surfaces[i]->steps_mu);
    return rig.surfaces[i]->stages;
  }
};

size_t PendingOperations(RuntimeJoinRig& rig) {
  Result<canvas::CanvasOwnedSnapshot> snap = rig.coordinator->OwnedSnapshot({"doc", 4});
  EXPECT_TRUE(snap);
  size_t pending = 0;
  for (const canvas::CanvasOwnedAllocation& a : snap ? snap->Allocations : std::vector<canvas::CanvasOwnedAllocation>{}) {
    for (const canvas::CanvasOwnedOperation& op : a.Operations) pending += op.State == 1;
  }
  return pending;
}

// A first join whose every stage the native side asked for through its registrations: each pane's
// preparation runs in steps, its prepared frame asks for its mapping, the mapping's turn asks for
// its reveal, and the mapping and reveal are carried out once each by the pane's surface through
// the stage execution (its admission claims the start inside the processor's fence); the
// arrangement commits on those stages.
TEST(RuntimeNativeStageHost, AFirstJoinsStagesAskedThroughTheRegistrationsRunOnceAndCommit) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  NativeStagePanes native(rig);
  Result<v3::HistoricalReceipt> r = rig.Arrange();
  std::shared_ptr<workspaceLayoutExecution> execution = rig.mutation ? rig.mutation->execution : nullptr;
  native.host->Join();
  rig.Finish();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "committed");
  ASSERT_EQ(native.preparations.size(), 2u);
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(native.preparations[i].State, 1);
    std::vector<kivsession::CanvasNativeStageRequest> carried = native.Carried(i);
    ASSERT_EQ(carried.size(), 2u) << "a mapping and a reveal, each once";
    EXPECT_EQ(carried[0].Kind, kStageMapping);
    EXPECT_EQ(carried[1].Kind, kStageReveal);
    for (const auto& c : carried) {
      EXPECT_EQ(c.SourceRevision, 40u);
      EXPECT_EQ(c.Identity, native.registrations[i]->identity);
      EXPECT_EQ(c.Frame.ref, native.frames[i].ref);
    }
    {
      std::lock_guard g(rig.surfaces[i]->steps_mu);
      EXPECT_EQ(rig.surfaces[i]->steps.size(), 13u);
    }
    // Once committed no stage of the first join is admitted again.
    EXPECT_EQ(native.registrations[i]->RequestMapping(native.frames[i], 40).State, 0);
    EXPECT_EQ(native.registrations[i]->RequestReveal(native.frames[i], 40).State, 0);
    EXPECT_EQ(native.Carried(i).size(), 2u);
    std::lock_guard lock(rig.placement->placementMu);
    ASSERT_EQ(record->workspaceFrameFacts.size(), 2u);
    EXPECT_EQ(record->workspaceFrameFacts[i].Prepared, native.preparations[i].OperationID);
    EXPECT_EQ(record->workspaceFrameFacts[i].Mapped, carried[0].OperationID);
    EXPECT_EQ(record->workspaceFrameFacts[i].Revealed, carried[1].OperationID);
  }
  ASSERT_NE(execution, nullptr);
  {
    std::lock_guard lock(rig.placement->placementMu);
    ASSERT_EQ(execution->stages.size(), 6u);
    for (const auto& [op, stage] : execution->stages) {
      EXPECT_TRUE(stage.registered && stage.started && stage.settled) << op;
      EXPECT_EQ(stage.state, 2) << op;
    }
  }
  EXPECT_EQ(PendingOperations(rig), 0u);
}

// One pane's surface answering its mapping with a failure: the arrangement stops with it, the
// reveal is never asked for or run, and nothing stays pending.
TEST(RuntimeNativeStageHost, AFailedMappingStopsTheFirstJoinWithNothingLeftPending) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  NativeStagePanes native(rig);
  rig.surfaces[1]->fail_stage = kStageMapping;
  Result<v3::HistoricalReceipt> r = rig.Arrange();
  std::shared_ptr<workspaceLayoutExecution> execution = rig.mutation ? rig.mutation->execution : nullptr;
  native.host->Join();
  rig.Finish();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("stage failed"), std::string::npos) << r.error().Text();
  std::vector<kivsession::CanvasNativeStageRequest> carried = native.Carried(1);
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0].Kind, kStageMapping);
  ASSERT_NE(execution, nullptr);
  {
    std::lock_guard lock(rig.placement->placementMu);
    EXPECT_TRUE(execution->cancelled);
    EXPECT_TRUE(execution->completed);
    EXPECT_TRUE(workspaceExecutionHasNoOutstandingEffects(execution.get()));
  }
  EXPECT_EQ(PendingOperations(rig), 0u);
}

// The native side asking for a pane's reveal from a thread of its own while the first join's
// mapping of that pane is being carried out, as the turn goes on to its own reveal: the reveal is
// carried out at most once, no operation is carried out twice, and the arrangement ends with
// every stage settled and nothing pending, whichever of the two asked first.
TEST(RuntimeNativeStageHost, ARevealAskedWhileTheFirstJoinsMappingRunsIsCarriedOutAtMostOnce) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  NativeStagePanes native(rig);
  std::atomic<bool> asked{false};
  std::thread asker;
  kivsession::CanvasRequestDisposition early;
  rig.surfaces[0]->on_stage = [&](const kivsession::CanvasNativeStageRequest& r) {
    if (r.Kind != kStageMapping || asked.exchange(true)) return;
    asker = std::thread([&] { early = native.registrations[0]->RequestReveal(native.frames[0], 40); });
  };
  Result<v3::HistoricalReceipt> r = rig.Arrange();
  std::shared_ptr<workspaceLayoutExecution> execution = rig.mutation ? rig.mutation->execution : nullptr;
  native.host->Join();
  if (asker.joinable()) asker.join();
  native.host->Join();
  rig.surfaces[0]->on_stage = nullptr;
  rig.Finish();
  ASSERT_TRUE(asked);
  std::set<uint64_t> ids;
  int reveals = 0;
  for (int i = 0; i < 2; ++i) {
    for (const kivsession::CanvasNativeStageRequest& c : native.Carried(i)) {
      EXPECT_TRUE(ids.insert(c.OperationID).second) << "operation " << c.OperationID << " carried out twice";
      reveals += i == 0 && c.Kind == kStageReveal;
    }
  }
  EXPECT_LE(reveals, 1);
  ASSERT_NE(execution, nullptr);
  {
    std::lock_guard lock(rig.placement->placementMu);
    EXPECT_TRUE(execution->stagesSettled);
    for (const auto& [op, stage] : execution->stages) EXPECT_TRUE(stage.settled) << op;
  }
  EXPECT_EQ(PendingOperations(rig), 0u);
}

// The withdrawals the page is asked to acknowledge, and its acknowledgement of each.
struct PageWithdrawals {
  RuntimeJoinRig& rig;
  std::mutex mu;
  std::condition_variable published;
  std::vector<v3::Withdrawal> seen;  // guarded by mu
  explicit PageWithdrawals(RuntimeJoinRig& r) : rig(r) {
    rig.placement->SetPublisher([this](const std::shared_ptr<uiprocessor::NativeDocument>&, const WorkspacePublication& p) -> Status {
      if (p.Event == "workspace.acceptance.withdrawal") {
        std::lock_guard g(mu);
        seen.push_back(std::get<v3::Withdrawal>(p.Data));
        published.notify_all();
      }
      return Ok();
    });
  }
  ~PageWithdrawals() { rig.placement->SetPublisher(nullptr); }
  // Waits for the n-th withdrawal and acknowledges it.
  std::optional<v3::Withdrawal> Ack(size_t n) {
    std::optional<v3::Withdrawal> w;
    {
      std::unique_lock g(mu);
      published.wait_for(g, std::chrono::seconds(10), [&] { return seen.size() >= n; });
      if (seen.size() < n) return std::nullopt;
      w = seen[n - 1];
    }
    v3::Ack ack;
    ack.Kind = "withdrawal";
    ack.WithdrawalID = w->WithdrawalID;
    ack.AppliedSequence = w->LaneSequence;
    Result<v3::ControlReceipt> took =
        rig.placement->applyWorkspaceAck(Context::Background(), rig.native, rig.document, v3::AckRequest{rig.document->Epoch, "nonce-w", ack});
    if (!took || took->Outcome != "withdrawn") return std::nullopt;
    return w;
  }
};

// The joined layout's proof with its native surfaces complete, offered with that proof's
// fingerprint (the fake surfaces report no resize).
::testing::AssertionResult CompleteJoinedSurfaces(RuntimeJoinRig& rig) {
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  std::lock_guard lock(rig.placement->placementMu);
  if (!record || !record->joined || !record->reservation) return ::testing::AssertionFailure() << "not joined";
  auto completed = std::make_shared<workspaceJoinProof>(*record->joined);
  for (v3::OwnedDisposition& row : completed->historical.Owned) {
    if (row.Kind == "native-surface") row.Complete = true;
  }
  Result<v3::Fingerprint> f = workspaceFingerprintFromHistorical(rig.document->ID, rig.native->ProcessGeneration,
                                                                 record->reservation->offer.RendererIntent, completed->historical);
  if (!f) return ::testing::AssertionFailure() << f.error().Text();
  record->joined = completed;
  record->reservation->offer.Fingerprint = *f;
  return ::testing::AssertionSuccess();
}

// Waits until the record has no mutation active or pending.
bool RecordIdle(RuntimeJoinRig& rig) {
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(rig.placement->placementMu);
      if (!record->activeMutation && record->pendingMutations.empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A later frame of a joined layout's pane: its mapping waits on a "native.canvas.stage" mutation
// of its own until its reveal joins; the mutation's wait withdraws the outstanding offer, and once
// the page acknowledged the withdrawal the mapping and reveal run once each, the record's stale
// proof is dropped and the mutation ends.
TEST(RuntimeNativeStageHost, AJoinedLayoutsMappingWaitsForItsRevealAndRunsOnItsOwnMutation) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  NativeStagePanes native(rig);
  ASSERT_TRUE(AcceptLayout(rig));
  native.host->Join();
  ASSERT_TRUE(CompleteJoinedSurfaces(rig));
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  uint64_t version = 0;
  {
    std::lock_guard lock(rig.placement->placementMu);
    version = record->version;
  }
  PageWithdrawals page(rig);
  presentation::nativeCanvasRegistration& pane = *native.registrations[1];
  const kivsession::PinnedCanvasFrameReference frame = native.Frame(1, 41);
  const size_t before = native.Carried(1).size();

  kivsession::CanvasRequestDisposition mapping = pane.RequestMapping(frame, 41);
  ASSERT_EQ(mapping.State, 1);
  std::shared_ptr<placementMutation> m;
  {
    std::lock_guard lock(rig.placement->placementMu);
    ASSERT_EQ(record->pendingMutations.size(), 1u);
    m = record->pendingMutations.front();
    EXPECT_EQ(m->command, "native.canvas.stage");
    EXPECT_FALSE(record->withdrawal) << "the mapping waits for its reveal before its mutation is waited for";
  }
  // While its turn waits the same stage asked again answers its first operation.
  kivsession::CanvasRequestDisposition again = pane.RequestMapping(frame, 41);
  EXPECT_EQ(again.State, 2);
  EXPECT_EQ(again.OperationID, mapping.OperationID);
  kivsession::CanvasRequestDisposition reveal = pane.RequestReveal(frame, 41);
  ASSERT_EQ(reveal.State, 1);
  std::optional<v3::Withdrawal> w = page.Ack(1);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->WithdrawalID, m->withdrawalID);
  ASSERT_TRUE(RecordIdle(rig));
  native.host->Join();

  std::vector<kivsession::CanvasNativeStageRequest> carried = native.Carried(1);
  ASSERT_EQ(carried.size(), before + 2);
  EXPECT_EQ(carried[before].Kind, kStageMapping);
  EXPECT_EQ(carried[before].OperationID, mapping.OperationID);
  EXPECT_EQ(carried[before + 1].Kind, kStageReveal);
  EXPECT_EQ(carried[before + 1].OperationID, reveal.OperationID);
  EXPECT_EQ(carried[before + 1].SourceRevision, 41u);
  {
    std::lock_guard lock(rig.placement->placementMu);
    EXPECT_TRUE(m->finished);
    EXPECT_FALSE(record->joined) << "the proof the stages ran on is stale";
    EXPECT_GT(record->version, version);
  }
  EXPECT_EQ(PendingOperations(rig), 0u);
  // Without a joined proof no later stage is admitted, the same one neither.
  EXPECT_EQ(pane.RequestGeometryRefresh(7).State, 0);
  EXPECT_EQ(pane.RequestReveal(frame, 41).State, 0);
  EXPECT_EQ(native.Carried(1).size(), before + 2);
}

// A joined layout's geometry refresh runs alone on its own mutation, placed where the coordinator
// placed the pane.
TEST(RuntimeNativeStageHost, AJoinedLayoutsGeometryRefreshRunsOnItsOwnMutation) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  NativeStagePanes native(rig);
  ASSERT_TRUE(AcceptLayout(rig));
  native.host->Join();
  ASSERT_TRUE(CompleteJoinedSurfaces(rig));
  PageWithdrawals page(rig);
  const size_t before = native.Carried(0).size();
  std::optional<kivsession::CanvasFrameGeometry> placed;
  {
    Result<canvas::CanvasOwnedSnapshot> snap = rig.coordinator->OwnedSnapshot({"doc", 4});
    ASSERT_TRUE(snap);
    for (const canvas::CanvasOwnedAllocation& a : snap->Allocations) {
      if (a.Identity == rig.Identity(0)) placed = a.Outcome.Geometry;
    }
  }
  ASSERT_TRUE(placed);
  kivsession::CanvasRequestDisposition refresh = native.registrations[0]->RequestGeometryRefresh(5);
  ASSERT_EQ(refresh.State, 1);
  ASSERT_TRUE(page.Ack(1));
  ASSERT_TRUE(RecordIdle(rig));
  native.host->Join();
  std::vector<kivsession::CanvasNativeStageRequest> carried = native.Carried(0);
  ASSERT_EQ(carried.size(), before + 1);
  EXPECT_EQ(carried.back().Kind, kStageGeometry);
  EXPECT_EQ(carried.back().OperationID, refresh.OperationID);
  EXPECT_EQ(carried.back().ObservationRevision, 5u);
  EXPECT_EQ(carried.back().Placement, *placed);
  EXPECT_EQ(native.registrations[0]->latestObservation, 5u);
  EXPECT_EQ(PendingOperations(rig), 0u);
}

// Each refusal of a joined layout's stage request, alone: nothing is recorded in the ledger, no
// mutation is queued and the floor stays; once every condition holds again the request is queued.
TEST(RuntimeNativeStageHost, AJoinedLayoutsStageRequestIsRefusedUnlessEveryConditionHolds) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  NativeStagePanes native(rig);
  ASSERT_TRUE(AcceptLayout(rig));
  native.host->Join();
  ASSERT_TRUE(CompleteJoinedSurfaces(rig));
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  presentation::nativeCanvasRegistration& pane = *native.registrations[0];
  auto ledger = [&] {
    Result<canvas::CanvasOwnedSnapshot> snap = rig.coordinator->OwnedSnapshot({"doc", 4});
    size_t n = 0;
    if (snap) {
      for (const canvas::CanvasOwnedAllocation& a : snap->Allocations) n += a.Operations.size();
    }
    return n;
  };
  struct Case {
    const char* name;
    std::function<void()> change, undo;
  };
  std::shared_ptr<workspaceJoinProof> stash;
  auto replaced = std::make_shared<canvas::NativeCanvasRegistration>();
  std::optional<acceptanceReservation> reservation;
  const Case cases[] = {
      {"the registration left the host's registry", [&] { native.host->Unregister(pane); },
       [&] { ASSERT_TRUE(native.host->Register(pane, rig.entries[0], native.sessions[0])); }},
      {"the registration not active", [&] { pane.state = 1; }, [&] { pane.state = 2; }},
      {"the registration made under no selected profile", [&] { pane.profile = {1}; }, [&] { pane.profile = {2}; }},
      {"the processor holding another profile for the host", [&] { rig.engine->capture->profile = {3}; },
       [&] { rig.engine->capture->profile = {2}; }},
      {"the processor unusable", [&] { rig.engine->usable = false; }, [&] { rig.engine->usable = true; }},
      {"no fence of the document", [&] { rig.engine->document_fence = false; }, [&] { rig.engine->document_fence = true; }},
      {"the allocation's registration replaced",
       [&] {
         std::lock_guard g(rig.coordinator->lock());
         std::swap(rig.entries[0]->allocation.lock()->registration, replaced);
       },
       [&] {
         std::lock_guard g(rig.coordinator->lock());
         std::swap(rig.entries[0]->allocation.lock()->registration, replaced);
       }},
      {"no offer reserved",
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         reservation = std::exchange(record->reservation, std::nullopt);
       },
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         record->reservation = std::exchange(reservation, std::nullopt);
       }},
      {"the offer of another process",
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         ++record->reservation->offer.ProcessGeneration;
       },
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         --record->reservation->offer.ProcessGeneration;
       }},
      {"the pane's surface not complete in the proof",
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         auto incomplete = std::make_shared<workspaceJoinProof>(*record->joined);
         for (v3::OwnedDisposition& row : incomplete->historical.Owned) {
           if (row.Kind == "native-surface") row.Complete = false;
         }
         stash = std::exchange(record->joined, incomplete);
       },
       [&] {
         std::lock_guard lock(rig.placement->placementMu);
         record->joined = std::exchange(stash, nullptr);
       }},
  };
  const size_t recorded = ledger();
  uint64_t observation = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    kivsession::CanvasRequestDisposition d = pane.RequestGeometryRefresh(++observation);
    EXPECT_EQ(d.State, 0);
    EXPECT_EQ(d.OperationID, 0u);
    c.undo();
  }
  // Requests no road admits: a preparation outside a first join, a reveal without a mapping
  // turn, a request carrying a placement.
  const kivsession::PinnedCanvasFrameReference frame = native.Frame(0, 50);
  EXPECT_EQ(pane.RequestPreparation(frame, 50).State, 0);
  EXPECT_EQ(pane.RequestReveal(frame, 50).State, 0);
  kivsession::CanvasNativeStageRequest placed;
  placed.Identity = pane.identity;
  placed.Kind = kStageGeometry;
  placed.ObservationRevision = 30;
  placed.Placement.Width = 1;
  EXPECT_EQ(presentation::enqueueNativeCanvasStage(pane, placed).State, 0);
  EXPECT_EQ(ledger(), recorded) << "no refused request reached the ledger";
  EXPECT_EQ(pane.latestObservation, 0u);
  EXPECT_EQ(pane.latestFrame, 40u);
  {
    std::lock_guard lock(rig.placement->placementMu);
    EXPECT_TRUE(record->pendingMutations.empty());
    EXPECT_FALSE(record->activeMutation);
  }
  // Everything undone: the request is queued on a mutation of its own, which runs once the page
  // acknowledged the offer's withdrawal.
  PageWithdrawals page(rig);
  const size_t carried = native.Carried(0).size();
  kivsession::CanvasRequestDisposition d = pane.RequestGeometryRefresh(++observation);
  ASSERT_EQ(d.State, 1);
  ASSERT_TRUE(page.Ack(1));
  ASSERT_TRUE(RecordIdle(rig));
  native.host->Join();
  ASSERT_EQ(native.Carried(0).size(), carried + 1);
  EXPECT_EQ(native.Carried(0).back().OperationID, d.OperationID);
}

// A joined layout's waiting mapping takes a reveal only under the processor admission its turn was
// made under: asked for after the processor's control generation moved on, the reveal is refused
// before it reaches the ledger and the turn keeps waiting; asked again under the turn's admission
// it joins, and both stages run once on the turn's mutation.
TEST(RuntimeNativeStageHost, AJoinedLayoutsRevealJoinsOnlyATurnOfItsOwnAdmission) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  NativeStagePanes native(rig);
  ASSERT_TRUE(AcceptLayout(rig));
  native.host->Join();
  ASSERT_TRUE(CompleteJoinedSurfaces(rig));
  std::shared_ptr<placementRecord> record = rig.placement->RecordFor(rig.document);
  PageWithdrawals page(rig);
  presentation::nativeCanvasRegistration& pane = *native.registrations[1];
  const kivsession::PinnedCanvasFrameReference frame = native.Frame(1, 41);
  const size_t before = native.Carried(1).size();
  const uint64_t control = rig.engine->control;

  const kivsession::CanvasRequestDisposition mapping = pane.RequestMapping(frame, 41);
  ASSERT_EQ(mapping.State, 1);
  const size_t pending = PendingOperations(rig);
  rig.engine->control = control + 1;
  const kivsession::CanvasRequestDisposition stale = pane.RequestReveal(frame, 41);
  EXPECT_EQ(stale.State, 0);
  EXPECT_EQ(stale.OperationID, 0u);
  EXPECT_EQ(PendingOperations(rig), pending) << "the refused reveal reached the ledger";
  {
    std::lock_guard lock(rig.placement->placementMu);
    EXPECT_FALSE(record->withdrawal) << "the mapping still waits for its reveal";
  }
  rig.engine->control = control;
  const kivsession::CanvasRequestDisposition reveal = pane.RequestReveal(frame, 41);
  ASSERT_EQ(reveal.State, 1);
  ASSERT_TRUE(page.Ack(1));
  ASSERT_TRUE(RecordIdle(rig));
  native.host->Join();
  std::vector<kivsession::CanvasNativeStageRequest> carried = native.Carried(1);
  ASSERT_EQ(carried.size(), before + 2);
  EXPECT_EQ(carried[before].OperationID, mapping.OperationID);
  EXPECT_EQ(carried[before + 1].OperationID, reveal.OperationID);
  EXPECT_EQ(PendingOperations(rig), 0u);
}

// The state of the ledger operation `id` in the document's allocations (0 when none has it).
canvas::CanvasCompletionState LedgerOperationState(RuntimeJoinRig& rig, uint64_t id) {
  Result<canvas::CanvasOwnedSnapshot> snap = rig.coordinator->OwnedSnapshot({"doc", 4});
  if (!snap) return 0;
  for (const canvas::CanvasOwnedAllocation& a : snap->Allocations) {
    for (const canvas::CanvasOwnedOperation& op : a.Operations) {
      if (op.ID == id) return op.State;
    }
  }
  return 0;
}

// A reveal asked for while a joined layout's waiting mapping is settled for its session's end:
// it is refused, or it joins and is settled with the turn; it is never left pending, and nothing
// is carried out. Each round ends a session of its own while the test holds the coordinator's
// lock, so the turn's settle waits on it; the reveal is let through to the same lock (it then
// holds the stage maps' lock), and both go on from there in either order.
TEST(RuntimeNativeStageHost, ARevealJoiningATurnAsItEndsIsRefusedOrSettledNeverLeftPending) {
  RuntimeJoinRig rig;
  ASSERT_EQ(rig.panes.size(), 2u);
  NativeStagePanes native(rig);
  ASSERT_TRUE(AcceptLayout(rig));
  native.host->Join();
  ASSERT_TRUE(CompleteJoinedSurfaces(rig));
  presentation::nativeCanvasRegistration& pane = *native.registrations[1];
  const size_t carried = native.Carried(1).size();
  for (uint64_t round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    native.host->Unregister(pane);
    auto session = std::make_shared<sync::Signal>();
    ASSERT_TRUE(native.host->Register(pane, rig.entries[1], session));
    const uint64_t source = 41 + round;
    const kivsession::PinnedCanvasFrameReference frame = native.Frame(1, source);
    const kivsession::CanvasRequestDisposition mapping = pane.RequestMapping(frame, source);
    ASSERT_EQ(mapping.State, 1);
    kivsession::CanvasRequestDisposition reveal;
    {
      std::unique_lock coordinator(rig.coordinator->lock());
      session->Fire();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the turn reaches its settle
      std::atomic<bool> asked{false};
      std::thread late([&] {
        reveal = pane.RequestReveal(frame, source);
        asked = true;
      });
      // Until the reveal holds the stage maps' lock (waiting on the coordinator's) or was answered.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!asked && std::chrono::steady_clock::now() < until) {
        if (!pane.maps()->mu.try_lock()) break;
        pane.maps()->mu.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      coordinator.unlock();
      late.join();
    }
    native.host->Join();
    EXPECT_NE(LedgerOperationState(rig, mapping.OperationID), 1);
    if (reveal.State != 0) {
      EXPECT_NE(LedgerOperationState(rig, reveal.OperationID), 1) << "the joined reveal was left pending";
    }
    EXPECT_EQ(PendingOperations(rig), 0u);
    ASSERT_TRUE(RecordIdle(rig));
  }
  EXPECT_EQ(native.Carried(1).size(), carried) << "a turn whose session ended carries nothing out";
  // The turns that ended waiting left nothing in the way of a later frame's: it runs on its own
  // mutation once the page acknowledged the offer's withdrawal.
  native.host->Unregister(pane);
  ASSERT_TRUE(native.host->Register(pane, rig.entries[1], native.sessions[1]));
  PageWithdrawals page(rig);
  const kivsession::PinnedCanvasFrameReference frame = native.Frame(1, 70);
  const kivsession::CanvasRequestDisposition mapping = pane.RequestMapping(frame, 70);
  ASSERT_EQ(mapping.State, 1);
  const kivsession::CanvasRequestDisposition reveal = pane.RequestReveal(frame, 70);
  ASSERT_EQ(reveal.State, 1);
  ASSERT_TRUE(page.Ack(1));
  ASSERT_TRUE(RecordIdle(rig));
  native.host->Join();
  std::vector<kivsession::CanvasNativeStageRequest> ran = native.Carried(1);
  ASSERT_EQ(ran.size(), carried + 2);
  EXPECT_EQ(ran[carried].OperationID, mapping.OperationID);
  EXPECT_EQ(ran[carried + 1].OperationID, reveal.OperationID);
  EXPECT_EQ(PendingOperations(rig), 0u);
}

}  // namespace
}  // namespace kiv::clients::workspace
