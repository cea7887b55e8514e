// Live canvas frames and physical focus against a fake host: the live execution and physical pane
// tests row by row, the read holds released on every way out, the click's operation and lease
// checks, invalid sources and the live admission notice.
#include "clients/presentation/live_canvas.h"

#include <gtest/gtest.h>

#include "clients/presentation/native_stage_testing.h"

namespace kiv::clients::presentation {
namespace {

using kivsession::canvasFrameReference;

struct liveSurface : kivsession::CanvasNativeStageSurface,
                     kivsession::CanvasNativeLiveFrameSource,
                     canvas::RepaintInputSurface {
  int notified = 0, restored = 0;
  kivsession::CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const CanvasNativeStageRequest&) override {
    return {};
  }
  kivsession::CanvasNativeStageReceipt ExecuteNativeStage(const CanvasNativeStageRequest&) override { return {}; }
  kivsession::CanvasPreparationStepReceipt PreparePinnedFrameStep(const kivsession::CanvasPreparationStepRequest&) override {
    return {};
  }
  void NotifyLiveFrameAdmission() override { ++notified; }
  void RestoreInputAfterRepaint() override { ++restored; }
};

const CanvasSurfaceIdentity kIdentity{"doc-1", 4, "s-1", 2, 11, 21};
const canvas::CanvasResourceIdentity kResource{"doc-1", 4, "s-1", 2, 11};

// A joined, accepted layout whose execution holds the canvas as its focused resource, with
// composited chrome.
LivePlacementView LiveRecord() {
  LivePlacementView r;
  r.document = "doc-1";
  r.head = {5, 5, 9};
  r.rendererIntentFloor = 7;
  r.retiredThroughIntent = 6;
  r.geometryEpoch = 12;
  r.committed_geometry_revision = 30;
  wv3::ChromeEvidence e;
  e.Status = "known";
  e.TransientMode = "composited";
  e.GeometryEpoch = 12;
  e.ChromeRevision = 3;
  e.OwnerEpoch = 8;
  r.chromeEvidence = e;
  LivePlacementView::Execution x;
  x.stagesSettled = true;
  x.stageResultState = 2;
  x.intent = 7;
  x.controlGeneration = 5;
  x.resources = {{11, kResource}};
  x.focused_resource = kResource;
  r.admittedExecution = x;
  r.reservation = LivePlacementView::Reservation{true, 7, {5, 5, 9}};
  r.join_proof_head = wv3::Head{5, 5, 9};
  return r;
}

struct fakeLiveHost : LiveCanvasHost {
  bool generation = true;
  Result<LivePresentationSample> sample = LivePresentationSample{true, true, true, false, 8, 3, 30};
  bool registry = true;
  std::optional<LivePlacementView> record = LiveRecord();
  uint64_t control = 5;
  bool presentation = true;
  bool readers_free = true;
  int readers = 0, released = 0;
  LiveAllocationView alloc;
  bool map_current = true;
  std::optional<uint64_t> sampled = 3;
  int clicks = 0;
  uint64_t clicked_reveal = 0;
  const nativeCanvasRegistration* registered = nullptr;
  std::optional<Status> owner_change = Ok();
  std::vector<std::string> close_errors;
  std::vector<nativeCanvasRegistration*> active;

  fakeLiveHost() {
    alloc.present = true;
    alloc.documents_allocation = true;
    alloc.points_back = true;
    alloc.identity = kResource;
    alloc.role = 1;
    alloc.reveal_operation = 44;
    alloc.operations = {{42, 1, 2}, {43, 2, 5}, {44, 3, 6}};
  }

  bool CanvasGenerationCurrent(const std::string& s, uint64_t g) override { return generation && s == "s-1" && g == 2; }
  Result<LivePresentationSample> CapturePresentation() override { return sample; }
  bool RegistryAndFence(const nativeCanvasRegistration&,
                        const std::function<bool(const LivePlacementView*, uint64_t)>& fenced) override {
    return registry && fenced(record ? &*record : nullptr, control);
  }
  bool PresentationCurrent(const nativeCanvasRegistration&) override { return presentation; }
  std::function<void()> TryDocumentReaders() override {
    if (!readers_free) return nullptr;
    ++readers;
    return [this] { ++released; };
  }
  LiveAllocationView allocation(const nativeCanvasRegistration&) override { return alloc; }
  bool ChromeInputMapCurrent() override { return map_current; }
  std::optional<uint64_t> SampledChromeRevision() override { return sampled; }
  bool withWorkspaceCanvasClick(uint64_t reveal, const std::function<bool()>& fn) override {
    ++clicks;
    clicked_reveal = reveal;
    return fn();
  }
  const nativeCanvasRegistration* hostRegistration(uint64_t id) override { return id == 21 ? registered : nullptr; }
  int owner_changes = 0;
  std::optional<Status> ownerChanging() override {
    ++owner_changes;
    return owner_change;
  }
  void recordCloseError(const Error& err) override { close_errors.push_back(err.Text()); }
  std::vector<nativeCanvasRegistration*> ActiveRegistrations() override { return active; }
};

struct liveWorld {
  std::shared_ptr<liveSurface> surface = std::make_shared<liveSurface>();
  nullStageHost stages;
  nativeCanvasRegistration registration{kIdentity, surface, std::make_shared<NativeStageMaps>(), stages};
  fakeLiveHost host;
  PinnedCanvasFrameReference frame;
  int runs = 0;
  std::function<bool()> fn = [this] {
    ++runs;
    return true;
  };

  liveWorld() {
    registration.state = 2;
    auto ref = std::make_shared<canvasFrameReference>();
    ref->owner = surface;
    ref->identity = kIdentity;
    ref->frame = {9, 640, 480};
    ref->surfaceEpoch = 1;
    frame.ref = ref;
    host.registered = &registration;
  }
};

struct LiveCanvasTest : ::testing::Test, liveWorld {};

using Change = std::function<void(LivePlacementView&)>;

struct RecordCase {
  const char* name;
  Change change;
};

const RecordCase kNotLive[] = {
    {"another document", [](LivePlacementView& r) { r.document = "doc-2"; }},
    {"exhausted", [](LivePlacementView& r) { r.exhausted = true; }},
    {"withdrawal pending", [](LivePlacementView& r) { r.withdrawal = true; }},
    {"active mutation", [](LivePlacementView& r) { r.activeMutation = true; }},
    {"pending mutation", [](LivePlacementView& r) { r.pendingMutations = true; }},
    {"no execution", [](LivePlacementView& r) { r.admittedExecution.reset(); }},
    {"offer not accepted", [](LivePlacementView& r) { r.reservation->accepted = false; }},
    {"no join proof", [](LivePlacementView& r) { r.join_proof_head.reset(); }},
    {"cancelled", [](LivePlacementView& r) { r.admittedExecution->cancelled = true; }},
    {"stages unsettled", [](LivePlacementView& r) { r.admittedExecution->stagesSettled = false; }},
    {"stages failed", [](LivePlacementView& r) { r.admittedExecution->stageResultState = 3; }},
    {"stage error", [](LivePlacementView& r) { r.admittedExecution->stageResultErr = true; }},
    {"head not the proof's", [](LivePlacementView& r) { r.join_proof_head->AuthorityRevision = 10; }},
    {"head not the offer's", [](LivePlacementView& r) { r.reservation->head.CommittedGeneration = 4; }},
    {"intent not the offer's", [](LivePlacementView& r) { r.reservation->renderer_intent = 8; }},
    {"intent not the floor", [](LivePlacementView& r) { r.rendererIntentFloor = 8; }},
    {"intent retired", [](LivePlacementView& r) { r.retiredThroughIntent = 7; }},
    {"intent past the bound", [](LivePlacementView& r) {
       const uint64_t past = kMaxPageCounter + 1;
       r.admittedExecution->intent = past;
       r.reservation->renderer_intent = past;
       r.rendererIntentFloor = past;
     }},
    {"resource of another generation", [](LivePlacementView& r) { r.admittedExecution->resources[11].SessionGeneration = 3; }},
    {"resource missing", [](LivePlacementView& r) { r.admittedExecution->resources.clear(); }},
};

TEST_F(LiveCanvasTest, TheLiveExecutionTestRowByRow) {
  auto live = LiveRecord();
  EXPECT_TRUE(liveCanvasExecutionCurrent(&live, kIdentity));
  EXPECT_TRUE(physicalWorkspacePaneCurrent(&live, kIdentity));
  EXPECT_FALSE(liveCanvasExecutionCurrent(nullptr, kIdentity));
  for (const RecordCase& c : kNotLive) {
    SCOPED_TRACE(c.name);
    auto r = LiveRecord();
    c.change(r);
    EXPECT_FALSE(liveCanvasExecutionCurrent(&r, kIdentity));
    EXPECT_FALSE(physicalWorkspacePaneCurrent(&r, kIdentity));
  }
}

TEST_F(LiveCanvasTest, ThePhysicalPaneNeedsTheFocusedResourceAndCompositedUnprotectedChrome) {
  const RecordCase cases[] = {
      {"not the focused resource", [](LivePlacementView& r) { r.admittedExecution->focused_resource->SessionID = "s-2"; }},
      {"no focused resource", [](LivePlacementView& r) { r.admittedExecution->focused_resource.reset(); }},
      {"reserved chrome", [](LivePlacementView& r) { r.chromeEvidence->TransientMode = "reserved"; }},
      {"protected boundary", [](LivePlacementView& r) { r.chromeEvidence->ProtectedBoundary = wv3::ProtectedChromeBoundary{}; }},
      {"evidence of another epoch", [](LivePlacementView& r) { r.chromeEvidence->GeometryEpoch = 11; }},
      {"no evidence", [](LivePlacementView& r) { r.chromeEvidence.reset(); }},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LiveRecord();
    c.change(r);
    EXPECT_TRUE(liveCanvasExecutionCurrent(&r, kIdentity));
    EXPECT_FALSE(physicalWorkspacePaneCurrent(&r, kIdentity));
  }
}

TEST_F(LiveCanvasTest, ALiveFrameRunsOnlyForTheActivePaneAndAlwaysReleasesItsHolds) {
  EXPECT_TRUE(WithLiveCanvasFrame(registration, host, frame, fn));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(host.readers, 1);
  EXPECT_EQ(host.released, 1);

  struct Case {
    const char* name;
    std::function<void(liveWorld&)> change;
    bool holds_taken;
  };
  const Case cases[] = {
      {"registration not active", [](liveWorld& t) { t.registration.state = 1; }, false},
      {"stale frame", [](liveWorld& t) { t.frame.ref = nullptr; }, false},
      {"frame of another canvas", [](liveWorld& t) {
         auto ref = std::make_shared<canvasFrameReference>();
         ref->owner = t.surface;
         ref->identity = kIdentity;
         ref->identity.ResourceID = 12;
         ref->frame = {9, 640, 480};
         t.frame.ref = ref;
       }, false},
      {"session generation not current", [](liveWorld& t) { t.host.generation = false; }, false},
      {"cannot present", [](liveWorld& t) { t.host.sample->canPresent = false; }, false},
      {"sample error", [](liveWorld& t) { t.host.sample = Fail(Error::New("x")); }, false},
      {"fence not current", [](liveWorld& t) { t.host.registry = false; }, false},
      {"pending mutation", [](liveWorld& t) { t.host.record->pendingMutations = true; }, false},
      {"withdrawal", [](liveWorld& t) { t.host.record->withdrawal = true; }, false},
      {"control of another fence", [](liveWorld& t) { t.host.control = 6; }, false},
      {"presentation not current", [](liveWorld& t) { t.host.presentation = false; }, false},
      {"geometry revision moved", [](liveWorld& t) { t.host.sample->geometryRevision = 31; }, false},
      {"chrome revision moved", [](liveWorld& t) { t.host.sample->chromeRevision = 4; }, false},
      {"owner epoch moved", [](liveWorld& t) { t.host.sample->ownerEpoch = 9; }, false},
      {"readers busy", [](liveWorld& t) { t.host.readers_free = false; }, false},
      {"role not the active pane", [](liveWorld& t) { t.host.alloc.role = 2; }, true},
      {"coordinator closed", [](liveWorld& t) { t.host.alloc.coordinator_closed = true; }, true},
      {"allocation replaced", [](liveWorld& t) { t.host.alloc.documents_allocation = false; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    liveWorld t;
    c.change(t);
    EXPECT_FALSE(WithLiveCanvasFrame(t.registration, t.host, t.frame, t.fn));
    EXPECT_EQ(t.runs, 0);
    EXPECT_EQ(t.host.readers, c.holds_taken ? 1 : 0);
    EXPECT_EQ(t.host.released, t.host.readers);
  }
}

TEST_F(LiveCanvasTest, APhysicalClickGoesThroughThePaneClickOnlyWhileEverythingIsSettled) {
  EXPECT_TRUE(WithPhysicalCanvasFocus(registration, host, kIdentity, fn));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(host.clicked_reveal, 44u);

  struct Case {
    const char* name;
    std::function<void(liveWorld&, CanvasSurfaceIdentity&)> change;
  };
  const Case cases[] = {
      {"another registration id", [](liveWorld&, CanvasSurfaceIdentity& id) { id.RegistrationID = 22; }},
      {"canvas map not current", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.map_current = false; }},
      {"custody protected", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.sample->protected_ui = true; }},
      {"custody in the background", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.sample->foreground = false; }},
      {"geometry not focused", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.sample->focused = false; }},
      {"reserved chrome", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.record->chromeEvidence->TransientMode = "reserved"; }},
      {"protected boundary", [](liveWorld& t, CanvasSurfaceIdentity&) {
         t.host.record->chromeEvidence->ProtectedBoundary = wv3::ProtectedChromeBoundary{};
       }},
      {"257 operations", [](liveWorld& t, CanvasSurfaceIdentity&) {
         t.host.alloc.operations.assign(257, canvas::CanvasOwnedOperation{1, 1, 2});
       }},
      {"an operation pending", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.alloc.operations[1].State = 1; }},
      {"an operation failed", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.alloc.operations[1].State = 3; }},
      {"an operation unknown", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.alloc.operations[0].HadUnknown = true; }},
      {"an operation without id", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.alloc.operations[2].ID = 0; }},
      {"input release failed", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.alloc.input_release_err = true; }},
      {"owned identity differs", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.alloc.identity.ResourceID = 12; }},
      {"lease at another revision", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.sampled = 4; }},
      {"lease sample failed", [](liveWorld& t, CanvasSurfaceIdentity&) { t.host.sampled.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    liveWorld t;
    CanvasSurfaceIdentity id = kIdentity;
    c.change(t, id);
    EXPECT_FALSE(WithPhysicalCanvasFocus(t.registration, t.host, id, t.fn));
    EXPECT_EQ(t.runs, 0);
    EXPECT_EQ(t.host.clicks, 0);
  }
  // 256 settled operations are still admitted.
  liveWorld t;
  t.host.alloc.operations.assign(256, canvas::CanvasOwnedOperation{1, 1, 6});
  EXPECT_TRUE(WithPhysicalCanvasFocus(t.registration, t.host, kIdentity, t.fn));
}

TEST_F(LiveCanvasTest, AnInvalidSourceTellsTheOwnerOnlyForTheHostsOwnRegistration) {
  EXPECT_TRUE(InvalidateCanvasSource(registration, host));
  EXPECT_TRUE(host.close_errors.empty());

  host.owner_change = Fail(Error::New("automation unavailable"));
  EXPECT_TRUE(InvalidateCanvasSource(registration, host));
  EXPECT_EQ(host.close_errors, std::vector<std::string>{"automation unavailable"});

  EXPECT_EQ(host.owner_changes, 2);

  // Another registration under the id, or an allocation that no longer points back: nothing is
  // told or restricted.
  host.owner_change = Ok();
  nativeCanvasRegistration other{kIdentity, surface, std::make_shared<NativeStageMaps>(), stages};
  host.registered = &other;
  EXPECT_FALSE(InvalidateCanvasSource(registration, host));
  host.registered = &registration;
  host.alloc.points_back = false;
  EXPECT_FALSE(InvalidateCanvasSource(registration, host));
  EXPECT_EQ(host.owner_changes, 2);

  // Without a chrome owner with a lease it answers false.
  host.alloc.points_back = true;
  host.owner_change = std::nullopt;
  EXPECT_FALSE(InvalidateCanvasSource(registration, host));
  EXPECT_EQ(host.close_errors.size(), 1u);
}

TEST_F(LiveCanvasTest, TheLiveAdmissionNoticeReachesEveryActiveCanvas) {
  notifyCanvasLiveAdmission(host, "composited");
  EXPECT_EQ(surface->notified, 0);
  host.active = {&registration};
  notifyCanvasLiveAdmission(host, "composited");
  EXPECT_EQ(surface->notified, 1);
  EXPECT_EQ(surface->restored, 1);
}

}  // namespace
}  // namespace kiv::clients::presentation
