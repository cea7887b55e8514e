// The neighbours of a document's workspace chrome owner over the desktop Runtime: the placement
// host's record of the document, the native engine's command processor (its only seam) for the
// document's fence, the Runtime's canvas coordinator for the chrome effects of the document's
// native surfaces, the join sources for the manager owner capture and the focus-owned rows, the
// Runtime's session records and interaction flag, and the chrome owner itself from
// `ChromeLeaseOwners`. What belongs to parts not in the Runtime (the prompts broker, the task
// runtime, the recovery controls, the diagnostic and sample writers) comes in its seams. Made
// only where the workspace runs (a native session engine eligible).
//
// Locks: placementMu is the placement host's own; nothing here takes it but `placementMu()`'s
// callers. The coordinator's effects and the join source capture are made with it released. The
// chrome owner's pairing and protected-mode locks are only tried (the owner capture is refused
// "owner-capture" while either is taken).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clients/canvas/coordinator.h"
#include "clients/desktopstate/runtime.h"
#include "clients/presentation/chrome_owner.h"
#include "clients/workspace/host.h"
#include "clients/workspace/runtime_platform.h"
#include "clients/workspace/runtime_sources.h"

namespace kiv::clients::workspace {

// The members of the record the chrome owner reads (placementMu held).
presentation::PlacementView PresentationPlacementViewLocked(const placementRecord& record);

// What the neighbours take from parts the Runtime does not hold; an empty seam answers nothing.
struct PresentationNeighbourSeams {
  // The prompts broker's pending prompts of the document.
  std::function<std::vector<presentation::CertificatePrompt>()> prompts;
  // The broker holds a pending prompt of the document (left empty, the owner capture counts one
  // pending, so no pairing or task owner is captured); captures a prompt's pending certificate.
  std::function<bool(const desktopstate::Document&)> prompt_pending;
  std::function<bool(const presentation::CertificatePrompt&)> capture_pending_certificate;
  // The task runtime's current task prompt owner of a run.
  std::function<std::shared_ptr<presentation::workspaceTaskCapture>(const std::string& run_id)> task;
  // The chrome owner's recovery controls for a session pane (the session already checked).
  std::function<bool(const std::string& session, std::uint64_t generation)> recovery;
  std::function<void(const presentation::ManagerDiagnosticLine&)> manager_diagnostics;
  std::function<void(const std::string&)> engine_diagnostics;
  presentation::ManagerRenderingSamples* samples = nullptr;
};

class RuntimePresentationNeighbours final : public presentation::PresentationNeighbours {
 public:
  using Seams = PresentationNeighbourSeams;

  // `engine` none: no fence is captured, so nothing that needs one passes. `backend` is the
  // coordinator's (the hide of the document's canvas runs through its dispatch).
  RuntimePresentationNeighbours(desktopstate::Runtime& runtime, std::shared_ptr<canvas::canvasBackend> backend,
                                std::shared_ptr<PlacementHost> placement,
                                std::shared_ptr<WorkspaceJoinSources> sources, std::shared_ptr<ChromeLeaseOwners> owners,
                                std::shared_ptr<NativeWorkspaceEngine> engine, std::shared_ptr<desktopstate::Document> document,
                                Seams seams = {});

  Result<presentation::NativeFence> CaptureNativeWorkspaceFence() override;
  bool WithNativeWorkspaceFence(const std::function<bool()>& fn, const presentation::NativeFence& fence) override;
  std::mutex& placementMu() override;
  std::optional<presentation::PlacementView> PlacementForDocumentLocked() override;
  // The owner the capture is for is the chrome owner's open pairing owner, else the document's
  // pending protected certificate, else the task owner its protected overlay holds; none of them
  // makes it a capture of the local owners alone.
  std::pair<std::string, presentation::workspaceManagerCapture> captureTaskChromeOwners(const v3::Head& head,
                                                                                       std::uint64_t floor) override;
  bool hiddenManagerCapture(const std::vector<v3::OwnedDisposition>& rows,
                            const presentation::workspaceManagerCapture& capture) override;
  Result<std::vector<v3::OwnedDisposition>> managerHiddenRows(const presentation::workspaceManagerCapture& capture) override;
  std::function<void()> tryHoldManagerOwners(const presentation::workspaceManagerCapture& capture) override;
  Status setChromeProtection(bool on, bool revoke_manager) override;
  Status fenceChromeInput() override;
  Status hideProtectedChrome() override;
  std::vector<presentation::CertificatePrompt> PendingPrompts() override;
  bool CanvasSessionOfDocument(const std::string& session) override;
  std::shared_ptr<presentation::workspaceTaskCapture> captureWorkspaceTask(const std::string& run_id) override;
  Result<std::string> newPlacementID(const std::string& label) override;
  void ManagerOperationDiagnostic(const presentation::ManagerDiagnosticLine& line) override;
  // The coordinator's measured geometry of the document dropped (its currentness advances); false
  // without a coordinator.
  bool DropCachedNativeGeometry() override;
  bool FocusOwnedComplete() override;
  presentation::ManagerRenderingSamples* RenderingSamples() override;
  bool HasCanvasCoordinator() override;
  Status HideNativeCanvas(const std::function<bool()>& current) override;
  void EngineDiagnostic(const std::string& line) override;
  bool interacting() override;
  bool requestWorkspaceRecovery(const std::string& session, std::uint64_t generation) override;

 private:
  std::shared_ptr<canvas::canvasCoordinator> Coordinator();
  // The session's record is the document's (with provider "rdp" or "stream" when `canvas_only`).
  bool OwnsSession(const std::string& session, bool canvas_only);
  canvas::CanvasDocument CanvasDocument() const { return {document_->ID, document_->Epoch}; }

  desktopstate::Runtime& runtime_;
  const std::shared_ptr<canvas::canvasBackend> backend_;
  const std::shared_ptr<PlacementHost> placement_;
  const std::shared_ptr<WorkspaceJoinSources> sources_;
  // Weak: the table holds the chrome owner, which holds these neighbours.
  const std::weak_ptr<ChromeLeaseOwners> owners_;
  const std::shared_ptr<NativeWorkspaceEngine> engine_;
  const std::shared_ptr<desktopstate::Document> document_;
  const Seams seams_;
};

}  // namespace kiv::clients::workspace
