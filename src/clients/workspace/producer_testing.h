// The layout producer's test rig: the real canvas coordinator on a fake backend with enrolled
// panes, an admitted arrangement prepared on the coordinator's geometry, and a platform that
// fakes the native engine's seams (pane resolution, pending stages, presentation, chrome owner,
// join sources).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "clients/workspace/batch_testing.h"
#include "clients/workspace/producer.h"

namespace kiv::clients::workspace::testing {

struct FakePlatform : WorkspaceProducerPlatform {
  BatchRig* rig = nullptr;
  bool coordinator = true;
  bool fence_runs = true;
  bool commit_fence_runs = true;
  bool chrome_owner = false;
  std::optional<Error> chrome_err;
  int revoked = 0, restricted = 0;
  std::vector<CanvasResourceIdentity> resolved;  // when set, answered as is
  // Runs before the first pane answers its pending stages (the native stage turns of the batch).
  std::function<void()> stages;
  // Runs inside the commit fence after the commit step.
  std::function<void()> after_commit;

  canvas::canvasCoordinator* Coordinator() override { return coordinator ? &rig->coordinator : nullptr; }
  Status NativeProcessorUsable() override { return Ok(); }
  bool WithNativeWorkspaceFence(const std::function<bool()>& fn, const uiprocessor::NativeWorkspaceFence&) override { return fence_runs && fn(); }
  bool WithCommitFence(const placementMutation&, const workspaceJoinCandidate&, const std::optional<uiprocessor::NativeWorkspaceFence>&,
                       const std::function<bool()>& fn) override {
    if (!commit_fence_runs) return false;
    bool ok = fn();
    if (after_commit) after_commit();
    return ok;
  }
  Result<Presentation> CapturePresentation(const Context&, const std::shared_ptr<desktopstate::Document>&, const workspaceExecutionCopy&) override {
    return Presentation{true, {}};
  }
  Status HoldSourcesOnce(const canvas::WorkspaceCanvasCapture&, const std::vector<currentstate::Stamp>&) override { return Ok(); }
  Result<std::vector<CanvasResourceIdentity>> ResolvePaneResources(const std::shared_ptr<desktopstate::Document>&,
                                                                 const std::vector<canvas::canvasWorkspacePaneSpec>& specs) override {
    // This producer's batch asks the panes for their stages next.
    if (rig) rig->pending_stages = [this] {
      if (stages) stages();
    };
    if (!resolved.empty()) return resolved;
    std::vector<CanvasResourceIdentity> out;
    for (const auto& s : specs) {
      for (size_t i = 0; i < rig->entries.size(); ++i) {
        if (rig->entries[i]->sessionID == s.SessionID) out.push_back(rig->Identity(int(i)));
      }
    }
    return out;
  }
  bool HasChromeOwner(const std::shared_ptr<desktopstate::Document>&) override { return chrome_owner; }
  void RevokeManager(const std::shared_ptr<desktopstate::Document>&) override { ++revoked; }
  Result<v3::ChromeEvidence> CommitLayoutChrome(const Context&, const std::shared_ptr<desktopstate::Document>&, uint64_t epoch,
                                                const v3::Layout&) override {
    if (chrome_err) return Fail(*chrome_err);
    v3::ChromeEvidence e;
    e.Status = "known";
    e.GeometryEpoch = epoch;
    return e;
  }
  void RestrictChromeLease(const std::shared_ptr<desktopstate::Document>&) override { ++restricted; }
  std::optional<Error> fence_err;
  Result<uiprocessor::NativeWorkspaceFence> CaptureNativeWorkspaceFence(const std::shared_ptr<placementMutation>& m) override {
    if (fence_err) return Fail(*fence_err);
    uiprocessor::NativeWorkspaceFence f;
    f.controlGeneration = m && m->continuation ? m->continuation->controlGeneration() : 0;
    return f;
  }
  // When set, answers the acceptance's candidate (the copy has no execution).
  std::function<Result<workspaceJoinCandidate>(const v3::Head&, const workspaceExecutionCopy&)> accepted;
  Result<workspaceJoinCandidate> JoinCandidate(const Context&, const std::shared_ptr<desktopstate::Document>& document, const v3::Head& head,
                                               const workspaceExecutionCopy& copy) override {
    if (!copy.execution && accepted) return accepted(head, copy);
    workspaceJoinCandidate c;
    c.previousCommitted = copy.previousCommitted;
    c.committedLayout.head = head;
    c.committedLayout.layout = copy.proposal.intent.Layout;
    c.joined = std::make_shared<workspaceJoinProof>();
    c.joined->historical.Head = head;
    c.base_head = copy.head;
    c.new_head = head;
    {
      std::lock_guard lock(rig->host->placementMu);
      c.record_version = copy.record->version;
    }
    c.gateVersion = copy.gateVersion;
    c.rendererIntentFloor = copy.intent;
    c.retiredThroughIntent = copy.retiredThroughIntent;
    c.layoutGeneration = copy.layoutGeneration;
    c.geometryEpoch = copy.geometryEpoch;
    c.frame_revision = c.mapping_revision = c.nativePresentationRevision = 1;
    c.chromeEvidence = copy.chromeEvidence;
    c.proof_document = document.get();
    c.canPresent = true;
    c.valid = true;
    return c;
  }
};

// An arrangement of `proposed` of `canvases` enrolled panes, prepared on the coordinator's
// geometry, with its producer.
struct ProducerRig : BatchRig {
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  WorkspaceLayoutProducer producer{host, platform};
  std::pair<Context, Canceler> call = WithCancel(Context::Background(clock));

  ProducerRig(int canvases, int proposed, const char* url = nullptr) : BatchRig(canvases, proposed, url) {
    platform->rig = this;
    for (const auto& s : surfaces) s->stamped = true;
    // The panes are the document's live, qualified canvases, so the coordinator asks their
    // surfaces for the pending stages; the first pane asked runs the batch's stage turns.
    for (const auto& e : entries) {
      auto authority = std::make_shared<canvas::ArbiterInputAuthority>(canvas_document.id, canvas_document.epoch, nullptr);
      authority->MarkInstalled();
      std::lock_guard g(coordinator.lock());
      auto a = e->allocation.lock();
      a->registration = std::make_shared<canvas::NativeCanvasRegistration>();
      a->registration->state = 2;
      e->input = authority;
    }
    for (const auto& s : surfaces) {
      s->on_pending = [this] {
        if (auto turns = std::exchange(pending_stages, nullptr)) turns();
      };
    }
    std::lock_guard lock(host->placementMu);
    mutation->native = native;
    mutation->requestNonce = "nonce-1";
    workspaceLayoutExecution& e = *execution;
    e.preparationGeometryRevision = geometry_revision;
    e.preparationBackingScale = 1;
    e.preparationCSSToPointRatio = 1;
    e.proposal.intent.NativeGeometryRevision = geometry_revision;
    e.proposal.intent.BackingScale = 1;
    e.proposal.intent.CSSToPointRatio = 1;
    e.proposal.intent.Layout.Arrangement = proposed == 1 ? "tabs" : "1x2";
    e.proposal.intent.Layout.FocusedSessionID = "s0";
  }

  // The native stage turns of the batch end at once: the stages settle in `state`.
  void SettleStages(CanvasCompletionState state) {
    platform->stages = [this, state] {
      {
        std::lock_guard lock(host->placementMu);
        execution->stagesSettled = true;
        execution->stageResultState = state;
        if (state != 2) execution->stageResultErr = Error::New("stage failed");
        execution->stageDoneClosed = true;
      }
      execution->stageDone->Fire();
    };
  }

  WorkspaceProducerAnswer Produce() {
    Context ctx = WithPlacementTicket(call.first, mutation);
    return producer.produceWorkspaceLayout(ctx, document, mutation, execution);
  }
};

}  // namespace kiv::clients::workspace::testing
