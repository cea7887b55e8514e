// What the workspace tests build on: a Runtime that admits current documents, a page command's
// continuation, a host, a valid snapshot and intent, and an admitted arrangement execution.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "clients/desktopstate/document.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/uiprocessor/processor_testing.h"
#include "clients/workspace/host.h"
#include "clients/workspace/proof.h"

namespace kiv::clients::workspace::testing {

struct FakeRuntime final : PlacementRuntime {
  std::atomic<bool> eligible{true};
  const void* placement = nullptr;
  bool nativeEngineEligible() override { return eligible; }
  Status admit(const std::shared_ptr<desktopstate::Document>& document) override {
    if (!document || !document->Current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    return Ok();
  }
  bool PlacementHostIs(const void* host) override { return host != nullptr && host == placement; }
};

struct FakeContinuation final : PlacementContinuation {
  Context ctx = Context::Background();
  std::string name;
  uint64_t control = 3;
  uint64_t generation = 0;
  std::atomic<bool> current{true};
  bool admitted = false;

  FakeContinuation(std::string command, uint64_t context_generation) : name(std::move(command)), generation(context_generation) {}
  const Context& context() const override { return ctx; }
  const std::string& command() const override { return name; }
  uint64_t controlGeneration() const override { return control; }
  uint64_t contextGeneration() const override { return generation; }
  bool Current() const override { return current; }
  bool WithCurrent(const std::function<bool()>& fn) override {
    if (!current || admitted || !fn()) return false;
    admitted = true;
    return true;
  }
};

inline std::shared_ptr<uiprocessor::NativeDocument> NewNative(const std::string& id, uint64_t epoch, const std::string& url = "") {
  uiprocessor::NativeDocumentOptions o;
  o.ContextID = id;
  o.ProcessGeneration = 1;
  o.ContextGeneration = epoch;
  o.SubscriptionGeneration = 1;
  return *uiprocessor::newNativeDocumentForTarget(std::make_shared<uiprocessor::testing::FakeWindow>(7, "main"), url, o);
}

struct Rig {
  int tag = 0;
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<PlacementHost> host;
  std::shared_ptr<uiprocessor::NativeDocument> native = NewNative("doc", 4);
  std::shared_ptr<desktopstate::Document> document = desktopstate::DocumentForNative(native);
  uint64_t granted_control = 3;

  Rig() : Rig(nullptr) {}
  // A document of the product's own page, whose window can be bound to presentation sources.
  explicit Rig(const char* url) {
    if (url) {
      native = NewNative("doc", 4, url);
      document = desktopstate::DocumentForNative(native);
    }
    runtime->placement = &tag;
    host = std::make_shared<PlacementHost>(runtime, &tag);
    host->SetControlSource([this](const Context&, const std::shared_ptr<uiprocessor::NativeDocument>&, std::string_view) {
      return std::pair<uint64_t, bool>{granted_control, true};
    });
  }

  std::shared_ptr<placementRecord> Record() {
    Result<std::shared_ptr<placementRecord>> r = host->placementForDocument(document);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }

  std::shared_ptr<FakeContinuation> Continuation(const std::string& command) { return std::make_shared<FakeContinuation>(command, document->Epoch); }

  // A page command's mutation queued on the document's record.
  std::shared_ptr<placementMutation> Command(const std::string& command, std::shared_ptr<FakeContinuation> c = nullptr) {
    if (!c) c = Continuation(command);
    Result<std::shared_ptr<placementMutation>> m = host->BeginPageCommandMutation(document, command, c);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? *m : nullptr;
  }

  // A native-canvas mutation queued on the record; answers whether it became active.
  std::shared_ptr<placementMutation> NativeMutation(bool* active = nullptr) {
    auto m = std::make_shared<placementMutation>();
    m->origin = kOriginNativeCanvas;
    m->id = "native-canvas-1";
    m->command = "native.canvas.stage";
    m->nativeTurn = std::make_shared<NativeStageTurnBinding>();
    m->nativeTurn->document = document;
    m->nativeTurn->has_registration = true;
    std::shared_ptr<placementRecord> record = Record();
    std::lock_guard lock(host->placementMu);
    std::shared_ptr<placementMutation> now = queueNativeCanvasMutationLocked(record, m);
    if (active) *active = now != nullptr;
    return m;
  }

  // Makes `m` (the active "sessions.arrange" mutation) carry an admitted execution that passes the
  // batch currency test, with these canvases in its proposal.
  std::shared_ptr<workspaceLayoutExecution> Admit(const std::shared_ptr<placementMutation>& m, const std::vector<v3::Canvas>& canvases) {
    std::shared_ptr<placementRecord> record = m->record.lock();
    std::lock_guard lock(host->placementMu);
    record->rendererIntentFloor += 1;
    record->head.AdmittedGeneration += 1;
    auto e = std::make_shared<workspaceLayoutExecution>();
    e->record = record;
    e->intent = record->rendererIntentFloor;
    e->layoutGeneration = record->head.AdmittedGeneration;
    e->head = record->head;
    e->gateVersion = record->gateVersion;
    e->controlGeneration = m->continuation->controlGeneration();
    e->retiredThroughIntent = record->retiredThroughIntent;
    e->firstJoinOpen = true;
    e->producerStarted = true;
    e->proposal.intent.RendererIntent = e->intent;
    e->proposal.intent.LayoutGeneration = e->layoutGeneration;
    e->proposal.intent.Layout.Canvases = canvases;
    for (const v3::Canvas& c : canvases) e->proposal.sessions.push_back({c.SessionID, c.Generation, "rdp", "connected", true, true});
    uiprocessor::NativeWorkspaceFence fence;
    fence.controlGeneration = e->controlGeneration;
    e->fence = fence;
    m->execution = e;
    record->admittedExecution = e;
    return e;
  }
};

// A granted focus gate on the allocation and the binding of the active lease on it.
inline void GrantFocus(CanvasFocusAllocation& a, const sessions::ResourceIdentity& lease, uint64_t allocation_revision = 2) {
  a.FocusGate = {true, false, 5, 2, lease, true, true, true};
  CanvasFocusBindingObservation b;
  b.Identity = lease;
  b.Parent = a.allocation.Identity;
  b.AllocationRevision = allocation_revision;
  b.GateRevision = 5;
  b.Qualified = b.Tracked = true;
  b.GateState = 2;
  b.GateLeaseIdentity = lease;
  b.GateEnabled = b.GateVisible = true;
  a.FocusBindings.push_back(b);
}

inline v3::Canvas NativeCanvas(std::string session, double left = 0) { return {std::move(session), 1, "native", {left, 0, 800, 900}}; }

// A captured snapshot of one committed 1x2 layout with known chrome, geometry and placement.
inline v3::HistoricalSnapshot CapturedSnapshot() {
  v3::HistoricalSnapshot s;
  s.Historical = true;
  s.State = "captured";
  s.ContextGeneration = 4;
  s.RendererIntentFloor = 3;
  s.Head = {2, 2, 1};
  s.SessionRevision = 6;
  s.Sessions = {{"a", 1, "rdp", "connected", true, true}, {"b", 1, "stream", "connected", true, true}};
  s.OwnerCoverage = {"incomplete", 6, "owner-incomplete"};
  s.PresentationEvidence.Status = "unknown";
  s.PresentationEvidence.ReasonCode = "unsupported";
  s.GeometryEvidence = {"known", 5, 2.0, 1.0, ""};
  s.PreparationGeometry = {"known", 5, 2.0, ""};
  v3::HistoricalLayout l;
  l.Arrangement = "1x2";
  l.FocusedSessionID = "a";
  l.DevicePixelRatio = 2;
  l.Canvases = {testing::NativeCanvas("a", 0), testing::NativeCanvas("b", 800)};
  s.Layout = l;
  v3::HistoricalPlacementEvidence p;
  p.Status = "known";
  p.Revision = 3;
  p.GeometryEpoch = 7;
  p.FrameRevision = 3;
  p.MappingRevision = 2;
  s.PlacementEvidence = p;
  s.AdmittedRendererPresentation = v3::HistoricalRendererPresentation{3, 9, "session", true, false};
  v3::ChromeEvidence c;
  c.Status = "known";
  c.TransientMode = "composited";
  c.MaxVisibleNativePanes = 2;
  c.ChromeRevision = 1;
  c.GeometryEpoch = 7;
  c.OwnerEpoch = 1;
  c.Viewport = v3::Rect{0, 0, 1600, 900};
  s.ChromeEvidence = c;
  s.CompleteJoin = false;
  return s;
}

// A web-view window and an application, enough for the presentation sources to bind a window.
class BindableWindow final : public nativeconnect::PresentationWindow {
 public:
  explicit BindableWindow(uint64_t id) : id_(id) {}
  void* handle = this;
  uint64_t ID() const override { return id_; }
  std::string Name() const override { return "main"; }
  void* NativeHandle() override { return handle; }
  bool IsVisible() override { return true; }
  bool IsFocused() override { return true; }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowEventWithDispatchReceipt(nativeconnect::PresentationWindowEvent, std::function<void()>) override {
    return [] {};
  }
  std::optional<nativeconnect::NativeWindowObservation> NativeWindowInvalidationSnapshot() override {
    return nativeconnect::NativeWindowObservation{};
  }

 private:
  uint64_t id_;
};

class BindableApp final : public nativeconnect::PresentationApp {
 public:
  bool HasManagers() const override { return true; }
  nativeconnect::PresentationWindow* GetByID(uint64_t id) override { return windows.count(id) ? windows[id] : nullptr; }
  std::optional<nativeconnect::NativeActivityObservation> NativeActivitySnapshot() override {
    return nativeconnect::NativeActivityObservation{4, 2, 1, true, true, false, false};
  }
  bool CaptureNativeCurrentness() override { return false; }
  // A stamp of the input lifetime only once `lifetime` is set.
  std::optional<nativeconnect::NativeInputLifetimeStamp> CaptureNativeInputLifetime() override {
    if (!lifetime) return std::nullopt;
    return nativeconnect::NativeInputLifetimeStamp{this, this, 1};
  }
  std::unique_ptr<nativeconnect::NativeInputLifetimeHold> TryHold(const nativeconnect::NativeInputLifetimeStamp&) override { return nullptr; }
  std::map<uint64_t, nativeconnect::PresentationWindow*> windows;
  bool lifetime = false;
};

struct Bindings {
  BindableApp app;
  BindableWindow first{7}, second{5};
  std::shared_ptr<nativeconnect::PresentationSources> sources = std::make_shared<nativeconnect::PresentationSources>();
  std::shared_ptr<nativeconnect::PresentationBinding> Bind(BindableWindow& w, std::optional<nativeconnect::NativeDocumentIdentity> identity = {}) {
    app.windows[w.ID()] = &w;
    if (!sources->AppInstalled()) {
      EXPECT_TRUE(sources->InstallApp(&app));
    }
    auto b = sources->BindWindow(&w, 0, identity.value_or(nativeconnect::NativeDocumentIdentity{w.ID(), "main", "dravo://localhost/", "ctx-a", 1, 2, 1}));
    EXPECT_TRUE(b) << (b ? "" : b.error().Text());
    return b ? *b : nullptr;
  }
};

// Two live panes of a 1x2 layout with their owners in place.
inline v3::OwnedDisposition OwnedRow(std::string issuer, std::string id, std::string kind, std::string session) {
  v3::OwnedDisposition r;
  r.ResourceID = std::move(id);
  r.Issuer = std::move(issuer);
  r.DocumentID = "doc";
  r.DocumentEpoch = 4;
  r.SessionID = std::move(session);
  r.Generation = 1;
  r.Kind = std::move(kind);
  r.Disposition = "active";
  r.Complete = true;
  return r;
}

inline v3::OwnedDisposition PhysicalRow(std::string issuer, std::string id, std::string kind, std::string session, bool released) {
  v3::OwnedDisposition r = OwnedRow(std::move(issuer), std::move(id), std::move(kind), std::move(session));
  r.Hidden = false;
  r.InputReleased = released;
  r.Closed = false;
  r.ObserverDetached = false;
  return r;
}

// Two live panes: "a" (rdp, focused, its input held by the focus lease) and "b" (vnc).
struct Panes {
  std::vector<v3::SessionProjection> sessions{{"a", 1, "rdp", "connected", true, true}, {"b", 1, "vnc", "connected", true, true}};
  std::vector<v3::OwnedDisposition> rows;
  v3::Layout layout{"1x2", "a", 2, false, {NativeCanvas("a", 0), NativeCanvas("b", 800)}, {}};
  Panes() {
    v3::OwnedDisposition ha = OwnedRow("session-manager", "1", "session-handle", "a");
    ha.HandleState = "active";
    v3::OwnedDisposition hb = OwnedRow("session-manager", "2", "session-handle", "b");
    hb.HandleState = "active";
    v3::OwnedDisposition lease = OwnedRow("focus-arbiter", "1", "lease", "a");
    lease.CustodyRevision = 1;
    lease.LeaseState = "active";
    lease.Tracked = true;
    v3::FocusBinding b;
    b.Status = "linked";
    b.Allocation = v3::FocusAllocationRef{"canvas-coordinator", "9", "doc", 4, "a", 1};
    b.AllocationRevision = 1;
    b.GateRevision = 2;
    b.GateState = "current";
    lease.Binding = b;
    rows = {ha, hb, PhysicalRow("canvas-coordinator", "9", "native-surface", "a", false), lease,
            PhysicalRow("vnc-transport-owner", "4", "vnc-transport", "b", true)};
  }
  v3::OwnedDisposition& surface() { return rows[2]; }
  v3::OwnedDisposition& lease() { return rows[3]; }
  v3::OwnedDisposition& vnc() { return rows[4]; }
  bool Operational() const { return operationalWorkspaceOwnedDispositions("doc", sessions, rows, layout); }
};

inline workspaceJoinProof OperationalProof(const desktopstate::Document& d) {
  Panes p;
  workspaceJoinProof proof;
  proof.documentID = d.ID;
  proof.processGeneration = 5;
  proof.ownerRevision = 6;
  proof.settled = true;
  proof.historical = CapturedSnapshot();
  proof.historical.ContextGeneration = d.Epoch;
  proof.historical.Sessions = p.sessions;
  proof.historical.Owned = p.rows;
  return proof;
}

}  // namespace kiv::clients::workspace::testing
