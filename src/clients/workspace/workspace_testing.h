// What the workspace tests build on: a Runtime that admits current documents, a page command's
// continuation, a host, a valid snapshot and intent, and an admitted arrangement execution.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "clients/desktopstate/document.h"
#include "clients/uiprocessor/processor_testing.h"
#include "clients/workspace/host.h"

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

inline std::shared_ptr<uiprocessor::NativeDocument> NewNative(const std::string& id, uint64_t epoch) {
  uiprocessor::NativeDocumentOptions o;
  o.ContextID = id;
  o.ProcessGeneration = 1;
  o.ContextGeneration = epoch;
  o.SubscriptionGeneration = 1;
  return *uiprocessor::newNativeDocumentForTarget(std::make_shared<uiprocessor::testing::FakeWindow>(7, "main"), "", o);
}

struct Rig {
  int tag = 0;
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<PlacementHost> host;
  std::shared_ptr<uiprocessor::NativeDocument> native = NewNative("doc", 4);
  std::shared_ptr<desktopstate::Document> document = desktopstate::DocumentForNative(native);
  uint64_t granted_control = 3;

  Rig() {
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

}  // namespace kiv::clients::workspace::testing
