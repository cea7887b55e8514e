// The task-return overlay: an AI task prompt moves between the protected overlay (the task's
// automation holds one level of protected UI) and the session surface, and an answer to it is
// accepted only while its surface is current. Every lock of the task side is tried, never waited
// for.
#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "clients/contract/workspacev3/surfaces.h"
#include "clients/presentation/chrome_owner.h"

namespace kiv::clients::presentation {

namespace {

kivsession::CssRect Css(const wv3::Rect& r) { return {r.Left, r.Top, r.Width, r.Height}; }

bool Matches(const std::shared_ptr<workspaceTaskCapture>& capture, const OverlayManagerRequest& request) {
  return capture && capture->runID == request.OwnerID && capture->promptID == request.TaskPromptID &&
         capture->session == request.TaskSessionID && capture->generation == request.TaskGeneration;
}

}  // namespace

bool workspaceChromeOwner::taskSurfaceAdmissible(const presentationOwnerState& state) {
  OverlayManagerReceipt receipt;
  std::shared_ptr<workspaceTaskCapture> stored;
  {
    std::lock_guard lock(protected_mode.mu);
    receipt = protected_mode.receipt;
    stored = protected_mode.task;
  }
  if (!receipt.ProtectedProof || receipt.ProtectedProof->OwnerKind != "task") return false;
  const OverlayProtectedProof& proof = *receipt.ProtectedProof;
  if (state.Transition != receipt.OwnerTransition || state.Revision != receipt.MapRevision) return false;
  if (!protected_mode.enabled.load() || !proof.Boundary) return false;
  if (!lease_.ProtectedMapCurrent(receipt.MapRevision, proof.Boundary->ID, proof.Boundary->ProtectionCycle,
                                  Css(proof.Boundary->VisualRect), Css(proof.Boundary->InputRect))) {
    return false;
  }
  auto fresh = neighbours_->captureWorkspaceTask(proof.OwnerID);
  const auto custody = arbiter_.CustodySnapshotForDocument(document_->ID, document_->Epoch);
  return stored && stored->withCurrent([] { return true; }) && fresh && fresh->token == stored->token &&
         fresh->promptID == proof.PromptID && fresh->session == proof.SessionID &&
         fresh->generation == proof.Generation && custody.Protected && custody.ProtectionDepth == 1 &&
         custody.ProtectionCycle == proof.ProtectionCycle;
}

OverlayManagerReceipt workspaceChromeOwner::workspaceTaskReturnNative(const OverlayManagerRequest& request) {
  const auto& doc = *document_;
  if (request.OwnerKind != "task" || request.OwnerID.empty() || request.DocumentID != doc.ID ||
      request.ContextGeneration != doc.Epoch) {
    return {};
  }
  auto fence = neighbours_->CaptureNativeWorkspaceFence();
  if (!fence || request.ControlGeneration == 0 || request.ControlGeneration != fence->controlGeneration) return {};
  auto success = [&](const char* scope) {
    OverlayManagerReceipt answer;
    answer.Scope = scope;
    answer.Ready = true;
    answer.DocumentID = doc.ID;
    answer.ContextGeneration = doc.Epoch;
    answer.Invalidation = manager.invalidation.load();
    return answer;
  };
  auto stored_task = [&] {
    std::lock_guard lock(protected_mode.mu);
    return protected_mode.task;
  };

  if (request.Operation == "protected-task-restore-state") {
    auto capture = neighbours_->captureWorkspaceTask(request.OwnerID);
    auto stored = stored_task();
    if (!Matches(capture, request) || !stored || stored->execution != capture->execution ||
        stored->promptID != capture->promptID || stored->token != capture->token || arbiter_.ProtectedUIActive()) {
      return {};
    }
    if (!capture->withPending([&] { return !capture->input->protectionHeld(); })) return {};
    return success("task-prompt-restore-v1");
  }
  if (request.Operation == "protected-task-return") {
    auto capture = neighbours_->captureWorkspaceTask(request.OwnerID);
    if (!Matches(capture, request) || !capture->input) return {};
    std::unique_lock protection(capture->input->protectionMu(), std::try_to_lock);
    if (!protection.owns_lock()) return {};
    bool raised = false;
    if (!capture->withPending([&] {
          if (!capture->input->protectionHeld()) {
            capture->input->SetProtectionHeld(true);
            raised = true;
          }
          return true;
        })) {
      return {};
    }
    if (raised) arbiter_.ProtectedUI();
    return success("task-prompt-return-v1");
  }
  if (request.Operation == "protected-task-restore") {
    if (!taskSurfaceAdmissible(owners->snapshot())) return {};
    auto capture = neighbours_->captureWorkspaceTask(request.OwnerID);
    auto stored = stored_task();
    if (!Matches(capture, request) || !capture->input || !stored || stored->promptID != capture->promptID ||
        stored->token != capture->token) {
      return {};
    }
    std::unique_lock protection(capture->input->protectionMu(), std::try_to_lock);
    if (!protection.owns_lock()) return {};
    if (!capture->withCurrent([&] {
          const auto custody = arbiter_.CustodySnapshotForDocument(doc.ID, doc.Epoch);
          if (custody.Active || !custody.Unsettled.empty() || custody.ArchivedUnproven) return false;
          capture->input->SetProtectionHeld(false);
          return true;
        })) {
      return {};
    }
    withdraw();
    arbiter_.DismissProtectedUI();
    return success("task-prompt-restore-v1");
  }
  return {};
}

bool taskResponseSurfaceCurrent(const TaskAnswerFacts& facts, workspaceChromeOwner* owner, const std::string& prompt_id,
                                const std::string& ack_token) {
  if (!facts.automation || !facts.automation->current() || !facts.target_visible) return false;
  if (!owner) return !facts.canvas_owner;
  if (facts.provider == "vnc" && facts.canvas_presentation_mode == 0) return !facts.canvas_owner;
  if (owner->arbiter().ProtectedUIActive()) return false;
  const presentationOwnerState state = owner->owners->snapshot();
  auto successor = wv3::PresentationSurfaceFor(state.Successor);
  if (!successor || successor->Validator != "session" || state.Phase != "ready") return false;
  if (!owner->lease().CanvasMapCurrent()) return false;
  std::shared_ptr<workspaceTaskCapture> stored;
  {
    std::lock_guard lock(owner->protected_mode.mu);
    stored = owner->protected_mode.task;
  }
  if (!stored || stored->execution != facts.execution || stored->promptID != prompt_id) return false;
  // The token goes back to the page that answers: compared as the run compares it.
  if (!crypto::ConstantTimeEqual(AsBytes(ack_token), AsBytes(stored->token))) return false;
  return stored->withPending([&] { return !stored->input || !stored->input->protectionHeld(); });
}

}  // namespace kiv::clients::presentation
