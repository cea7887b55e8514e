// The join's test rig: the producer's rig (the real canvas coordinator on a fake backend) with a
// document bound to presentation sources, and join sources that answer what the runtime's
// session manager, focus arbiter and chrome reservation would: two connected RDP sessions with
// their handles, the focused pane holding the custody's lease through a granted gate and the
// other pane fenced. The native stage turns of the batch are played by the rig: each pane gets
// one prepare, mapping and reveal stage in the execution, whose outcomes the focus side of the
// canvas snapshot reports on the pane (the coordinator does not carry native stage outcomes).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clients/workspace/join.h"
#include "clients/workspace/producer_testing.h"

namespace kiv::clients::workspace::testing {

struct CountedHold final : nativeconnect::NativeInputLifetimeHold {
  int* released;
  explicit CountedHold(int* r) : released(r) {}
  void Release() override { ++*released; }
};

struct FakeJoinSources final : WorkspaceJoinSources {
  BatchRig* rig = nullptr;
  WorkspaceProjectionRuntime runtime{true, {true, {"rdp", "stream", "ssh", "vnc"}}, true};
  std::map<Frontier, std::shared_ptr<currentstate::Frontier>> frontiers{{Frontier::kRuntimeSource, currentstate::NewFrontier()},
                                                                        {Frontier::kRuntimeRDP, currentstate::NewFrontier()},
                                                                        {Frontier::kSessionManager, currentstate::NewFrontier()},
                                                                        {Frontier::kFocusArbiter, currentstate::NewFrontier()},
                                                                        {Frontier::kChromeLease, currentstate::NewFrontier()}};
  std::set<Frontier> missing;
  bool coordinator = true;
  bool chrome_owner = false;
  bool physical_input = false;
  bool framework_holds = true;
  int presentations = 0, framework_released = 0;
  sessions::OwnedSnapshot inventory;
  focus::CustodySnapshot custody;
  std::map<std::string, WorkspaceSessionMeta> metadata;
  std::set<std::string> canvas_eligible{"s0", "s1", "s2", "s3"};
  // Native stage outcomes by resource id: prepare, mapping and reveal operation ids.
  struct Staged {
    uint64_t prepared = 0, mapped = 0, revealed = 0;
  };
  std::map<uint64_t, Staged> staged;
  // Changes applied to what each answer would be.
  std::function<void(workspacePresentationSample&)> sample_change;
  std::function<void(CanvasFocusSnapshot&)> canvas_change;
  std::function<void(v3::ChromeEvidence&)> chrome_change;
  std::optional<Error> sessions_err;
  // Runs while a capture reads the canvas (after its stamps were taken).
  std::function<void()> during_capture;

  explicit FakeJoinSources(BatchRig* r, int sessions_count) : rig(r) {
    inventory.DocumentID = "doc";
    inventory.DocumentEpoch = 4;
    inventory.InventoryRevision = 3;
    inventory.CoverageComplete = inventory.BookkeepingComplete = true;
    for (int i = 0; i < sessions_count; ++i) {
      std::string id = "s" + std::to_string(i);
      sessions::Snapshot s;
      s.AttemptOrder = uint64_t(i);
      s.ID = id;
      s.Generation = 1;
      s.State = "connected";
      s.Surface = std::string(engine::kSurfaceCanvas);
      s.Capabilities.Canvas = s.Capabilities.Input = true;
      inventory.Sessions.push_back(s);
      inventory.ActiveHandles.push_back({"doc", 4, id, 1, uint64_t(100 + i)});
      metadata[id] = {id, true, "doc", 4, "rdp", "pane " + id, "default", false};
    }
    custody.Revision = 5;
    custody.Foreground = true;
    custody.ProtectionCycle = 9;
  }

  sessions::ResourceIdentity Lease(const CanvasResourceIdentity& pane) const { return {pane.DocumentID, pane.DocumentEpoch, pane.SessionID, 1, 77}; }
  // The custody's lease sits on this pane.
  void FocusOn(const CanvasResourceIdentity& pane) {
    custody.Active = Lease(pane);
    custody.ActiveTracked = true;
  }

  WorkspaceProjectionRuntime Runtime() override { return runtime; }
  Status Admit(const std::shared_ptr<desktopstate::Document>& d) override {
    if (!d || !d->Current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    return Ok();
  }
  Result<workspacePresentationSample> CapturePresentation(const std::shared_ptr<desktopstate::Document>& d) override {
    ++presentations;
    workspacePresentationSample s;
    s.document = d;
    s.binding = d->PresentationBinding();
    if (s.binding) s.vector = s.binding->Vector();
    nativeconnect::BindingLifetimeCapture lifetime;
    lifetime.framework = {this, this, 1};
    s.lifetime = lifetime;
    Result<canvas::CanvasPlacedGeometry> snap = rig->coordinator.PlacedGeometry(rig->canvas_document);
    if (snap) s.geometry = s.placementGeometry = snap->NativeGeometry, s.geometryRevision = snap->GeometryRevision;
    s.custody = custody;
    s.ownerEpoch = 1;
    if (sample_change) sample_change(s);
    return s;
  }
  std::optional<currentstate::Stamp> SourceStamp(Frontier f, const std::shared_ptr<desktopstate::Document>&) override {
    if (missing.count(f)) return std::nullopt;
    return frontiers[f]->Capture();
  }
  bool HasChromeOwner(const std::shared_ptr<desktopstate::Document>&) override { return chrome_owner; }
  canvas::canvasCoordinator* CanvasCoordinator() override { return coordinator ? &rig->coordinator : nullptr; }
  Result<canvas::canvasGeometry> WindowGeometry(const std::shared_ptr<desktopstate::Document>&) override { return rig->backend->geometry; }
  CanvasFocusSnapshot FocusObservations(const canvas::CanvasOwnedSnapshot& snapshot) override {
    if (during_capture) during_capture();
    CanvasFocusSnapshot out{snapshot.DocumentID, snapshot.DocumentEpoch, snapshot.CoverageComplete, {}};
    for (const canvas::CanvasOwnedAllocation& a : snapshot.Allocations) {
      CanvasFocusAllocation fa;
      fa.allocation = a;
      auto st = staged.find(a.Identity.ResourceID);
      if (st != staged.end()) {
        fa.allocation.Outcome.Prepared = {st->second.prepared, 2, std::nullopt};
        fa.allocation.Outcome.Mapped = {st->second.mapped, 2, std::nullopt};
        fa.allocation.Outcome.Revealed = {st->second.revealed, 2, std::nullopt};
        fa.allocation.Outcome.Geometry.Visible = true;
      }
      if (custody.Active && custody.Active->Session == a.Identity.SessionID) {
        GrantFocus(fa, *custody.Active, a.Revision);
      } else {
        fa.FocusGate.Qualified = true;
        fa.FocusGate.Revision = 3;
        fa.FocusGate.State = 1;
      }
      out.Allocations.push_back(std::move(fa));
    }
    if (canvas_change) canvas_change(out);
    return out;
  }
  Result<sessions::OwnedSnapshot> OwnedSessions(const std::shared_ptr<desktopstate::Document>&) override {
    if (inventory_err) return Fail(*inventory_err);
    return inventory;
  }
  // Runs after each custody read (the arbiter moving between two reads).
  std::function<void()> after_custody;
  focus::CustodySnapshot Custody(const std::shared_ptr<desktopstate::Document>&) override {
    focus::CustodySnapshot c = custody;
    if (after_custody) after_custody();
    return c;
  }
  std::optional<Error> inventory_err;
  Result<std::map<std::string, WorkspaceSessionMeta>> SessionRecords(const std::shared_ptr<desktopstate::Document>&) override {
    if (sessions_err) return Fail(*sessions_err);
    return metadata;
  }
  bool CanvasEligible(const std::shared_ptr<desktopstate::Document>&, const sessions::Snapshot& s) override { return canvas_eligible.count(s.ID) != 0; }
  std::unique_ptr<nativeconnect::NativeInputLifetimeHold> HoldInputLifetime(const nativeconnect::NativeInputLifetimeStamp&) override {
    if (!framework_holds) return nullptr;
    return std::make_unique<CountedHold>(&framework_released);
  }
  bool ChromeRequiresPhysicalInput(const std::shared_ptr<desktopstate::Document>&) override { return physical_input; }
  Result<v3::ChromeEvidence> ReserveChrome(uint64_t epoch, uint64_t revision, uint64_t owner_epoch, const canvas::CanvasNativeGeometry& g, double,
                                           const v3::Layout& layout) override {
    v3::ChromeEvidence e;
    e.Status = "known";
    e.TransientMode = "composited";
    e.MaxVisibleNativePanes = layout.Canvases.size();
    e.ChromeRevision = revision;
    e.GeometryEpoch = epoch;
    e.OwnerEpoch = owner_epoch;
    e.Viewport = v3::Rect{0, 0, g.WebWidth, g.WebHeight};
    if (chrome_change) chrome_change(e);
    return e;
  }
  std::optional<LeaseSample> lease;
  Result<LeaseSample> SampleChromeLease(const std::shared_ptr<desktopstate::Document>&) override {
    if (!lease) return Fail(Error::New("no lease"));
    return *lease;
  }
};

// A producer platform whose join candidate is captured and built on the join sources.
struct JoinPlatform : FakePlatform {
  FakeJoinSources* sources = nullptr;
  std::function<void()> before_candidate;
  // When set, the candidate is built from a capture handed in, changed by this first.
  std::function<void(workspaceSourceCapture&)> hand_in;
  Result<workspaceJoinCandidate> JoinCandidate(const Context&, const std::shared_ptr<desktopstate::Document>& document, const v3::Head& head,
                                               const workspaceExecutionCopy& copy) override {
    if (before_candidate) before_candidate();
    if (hand_in) {
      WorkspaceJoinCaptureRequest request;
      request.head = copy.head;
      request.rendererIntentFloor = copy.intent;
      request.committed = copy.previousCommitted;
      request.layout = copy.proposal.intent.Layout;
      request.binding = copy.presentationBinding;
      request.vector = copy.presentationVector;
      Result<workspaceSourceCapture> captured = captureWorkspaceJoinSources(*sources, document, request);
      if (!captured) return Fail(captured.error());
      hand_in(*captured);
      return buildWorkspaceJoinCandidate(*rig->host, *sources, document, head, copy, std::move(*captured));
    }
    return JoinCandidateFromSources(*rig->host, *sources, document, head, copy);
  }
};

// `canvases` enrolled panes, the first `proposed` arranged "1x2" (or "tabs" for one), focused on
// "s0", with a document bound to presentation sources.
struct JoinRig : ProducerRig {
  Bindings bindings;
  FakeJoinSources sources{this, 4};
  std::shared_ptr<JoinPlatform> join = std::make_shared<JoinPlatform>();
  WorkspaceLayoutProducer joiner{host, join};
  uint64_t next_stage = 500;

  JoinRig(int canvases, int proposed) : ProducerRig(canvases, proposed, "dravo://localhost/") {
    bindings.first.handle = document->Window;
    document->presentationBinding = bindings.Bind(bindings.first, native->TransportIdentity());
    native->SetPresentationBinding(document->presentationBinding);
    join->rig = this;
    join->sources = &sources;
    {
      std::lock_guard lock(host->placementMu);
      v3::MutationIntent& i = execution->proposal.intent;
      i.Route = "session";
      i.Foreground = true;
      i.ProtectionCycle = 9;
    }
    sources.FocusOn(Identity(0));
    // The native stage turns: one prepare, mapping and reveal per pane, all succeeded.
    join->stages = [this] {
      {
        std::lock_guard lock(host->placementMu);
        for (const auto& [id, pane] : execution->resources) AddStagesLocked(pane);
        execution->stagesSettled = true;
        execution->stageResultState = 2;
        execution->stageDoneClosed = true;
      }
      execution->stageDone->Fire();
    };
  }

  void AddStagesLocked(const CanvasResourceIdentity& pane) {
    FakeJoinSources::Staged s;
    for (auto [kind, id] : {std::pair{kStagePrepare, &s.prepared}, std::pair{kStageMapping, &s.mapped}, std::pair{kStageReveal, &s.revealed}}) {
      uint64_t op = ++next_stage;
      workspaceExecutionStage st;
      st.operationID = op;
      st.identity = pane;
      st.kind = kind;
      st.registered = st.started = st.settled = st.cleanupComplete = true;
      st.state = 2;
      execution->stages[op] = st;
      *id = op;
    }
    sources.staged[pane.ResourceID] = s;
  }

  // A further arrangement of these enrolled panes, focused on the first, admitted as the active
  // mutation once the last one finished (the admission clears the record's joined proof).
  // The page first retires the intents it holds, as its withdrawal would.
  void Arrange(const std::vector<int>& panes) {
    {
      std::shared_ptr<placementRecord> record = Record();
      std::lock_guard lock(host->placementMu);
      if (record->committedLayout && record->retiredThroughIntent < record->rendererIntentFloor) {
        EXPECT_TRUE(retireIntentLocked(record.get(), record->rendererIntentFloor));
      }
    }
    std::vector<v3::Canvas> canvases;
    for (size_t i = 0; i < panes.size(); ++i) canvases.push_back(NativeCanvas(entries[panes[i]]->sessionID, 800.0 * double(i)));
    mutation = Command("sessions.arrange");
    {
      std::lock_guard lock(host->placementMu);
      mutation->record.lock()->joined.reset();
    }
    execution = Admit(mutation, canvases);
    std::lock_guard lock(host->placementMu);
    mutation->native = native;
    mutation->requestNonce = "nonce-" + std::to_string(next_stage);
    workspaceLayoutExecution& e = *execution;
    e.previousCommitted = mutation->record.lock()->committedLayout;
    e.preparationGeometryRevision = coordinator.OwnedSnapshot(canvas_document)->GeometryRevision;
    e.preparationBackingScale = e.preparationCSSToPointRatio = 1;
    v3::MutationIntent& i = e.proposal.intent;
    i.NativeGeometryRevision = e.preparationGeometryRevision;
    i.BackingScale = i.CSSToPointRatio = 1;
    i.Layout.Arrangement = panes.size() == 1 ? "tabs" : "1x2";
    i.Layout.FocusedSessionID = canvases[0].SessionID;
    i.Route = "session";
    i.Foreground = true;
    i.ProtectionCycle = 9;
    sources.FocusOn(Identity(panes[0]));
  }

  WorkspaceProducerAnswer Join() {
    Context ctx = WithPlacementTicket(call.first, mutation);
    return joiner.produceWorkspaceLayout(ctx, document, mutation, execution);
  }
};

}  // namespace kiv::clients::workspace::testing
