#include "clients/workspace/runtime_platform.h"

#include <utility>

#include "clients/uiprocessor/journal.h"
#include "clients/workspace/sources.h"

namespace kiv::clients::workspace {

RuntimeProducerPlatform::RuntimeProducerPlatform(std::shared_ptr<PlacementHost> host, std::shared_ptr<RuntimeJoinSources> sources,
                                                 std::shared_ptr<ChromeLeaseOwners> owners, std::shared_ptr<NativeWorkspaceEngine> engine)
    : host_(std::move(host)), sources_(std::move(sources)), owners_(std::move(owners)), engine_(std::move(engine)) {}

canvas::canvasCoordinator* RuntimeProducerPlatform::Coordinator() { return sources_ ? sources_->CanvasCoordinator() : nullptr; }

Status RuntimeProducerPlatform::NativeProcessorUsable() {
  if (!engine_) return Fail(uiprocessor::ErrWorkspaceDisabled());
  return engine_->ProcessorUsable();
}

bool RuntimeProducerPlatform::WithNativeWorkspaceFence(const std::function<bool()>& fn, const uiprocessor::NativeWorkspaceFence& fence) {
  return engine_ && engine_->WithNativeWorkspaceFence(fn, fence);
}

bool RuntimeProducerPlatform::WithCommitFence(const placementMutation& mutation, const workspaceJoinCandidate&,
                                              const std::optional<uiprocessor::NativeWorkspaceFence>& fence, const std::function<bool()>& fn) {
  return engine_ && engine_->WithMutationFence(mutation, fence, fn);
}

Result<WorkspaceProducerPlatform::Presentation> RuntimeProducerPlatform::CapturePresentation(const Context&,
                                                                                            const std::shared_ptr<desktopstate::Document>& document,
                                                                                            const workspaceExecutionCopy& copy) {
  if (!sources_) return Fail(errWorkspaceOwnerJoinIncomplete());
  Result<workspacePresentationSample> s = captureWorkspacePresentation(*sources_, document, copy.presentationBinding);
  if (!s) return Fail(s.error());
  return Presentation{s->canPresent(), s->coreStamps};
}

Status RuntimeProducerPlatform::HoldSourcesOnce(const canvas::WorkspaceCanvasCapture& capture,
                                                const std::vector<currentstate::Stamp>& presentation) {
  std::vector<currentstate::Stamp> stamps = capture.stamps;
  stamps.insert(stamps.end(), presentation.begin(), presentation.end());
  std::optional<currentstate::Hold> held = currentstate::TryHold(stamps);
  if (!held) return Fail(ErrCanvasCurrentnessChanged());
  held->Release();
  return Ok();
}

// One allocation per pane, the one of the pane's session and generation in the document's owned
// snapshot; a pane with none, or with more than one, refuses the whole resolution.
Result<std::vector<CanvasResourceIdentity>> RuntimeProducerPlatform::ResolvePaneResources(
    const std::shared_ptr<desktopstate::Document>& document, const std::vector<canvas::canvasWorkspacePaneSpec>& specs) {
  canvas::canvasCoordinator* coordinator = Coordinator();
  if (!coordinator || !document) return Fail(canvas::OutcomeUnsupported());
  Result<canvas::CanvasOwnedSnapshot> snap = coordinator->OwnedSnapshot({document->ID, document->Epoch});
  if (!snap) return Fail(snap.error());
  std::vector<CanvasResourceIdentity> out;
  out.reserve(specs.size());
  for (const canvas::canvasWorkspacePaneSpec& spec : specs) {
    const CanvasResourceIdentity* found = nullptr;
    for (const canvas::CanvasOwnedAllocation& a : snap->Allocations) {
      if (a.Identity.SessionID != spec.SessionID || a.Identity.SessionGeneration != spec.Generation) continue;
      if (found) return Fail(errWorkspaceOwnerJoinIncomplete());
      found = &a.Identity;
    }
    if (!found) return Fail(errWorkspaceOwnerJoinIncomplete());
    out.push_back(*found);
  }
  return out;
}

bool RuntimeProducerPlatform::HasChromeOwner(const std::shared_ptr<desktopstate::Document>& document) {
  return sources_ && sources_->HasChromeOwner(document);
}

void RuntimeProducerPlatform::RevokeManager(const std::shared_ptr<desktopstate::Document>& document) {
  if (!owners_) return;
  if (std::shared_ptr<presentation::workspaceChromeOwner> owner = owners_->Owner(document)) owner->revokeManager();
}

// The layout's chrome regions carry no allocation, so the evidence check reads no owned row.
Result<v3::ChromeEvidence> RuntimeProducerPlatform::CommitLayoutChrome(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                                       uint64_t geometry_epoch, const v3::Layout& layout) {
  std::shared_ptr<presentation::workspaceChromeOwner> owner = owners_ ? owners_->Owner(document) : nullptr;
  if (!owner) return Fail(errWorkspaceOwnerJoinIncomplete());
  return owner->commitLayoutChrome(ctx, geometry_epoch, {}, layout);
}

void RuntimeProducerPlatform::RestrictChromeLease(const std::shared_ptr<desktopstate::Document>& document) {
  if (!owners_) return;
  if (std::shared_ptr<kivsession::ChromeLease> lease = owners_->LeaseOf(document)) lease->Restrict();
}

Result<uiprocessor::NativeWorkspaceFence> RuntimeProducerPlatform::CaptureNativeWorkspaceFence(const std::shared_ptr<placementMutation>& mutation) {
  if (!engine_) return Fail(uiprocessor::ErrWorkspaceDisabled());
  return engine_->CaptureFence(mutation);
}

Result<workspaceJoinCandidate> RuntimeProducerPlatform::JoinCandidate(const Context&, const std::shared_ptr<desktopstate::Document>& document,
                                                                      const v3::Head& new_head, const workspaceExecutionCopy& copy) {
  if (!host_ || !sources_) return Fail(errWorkspaceOwnerJoinIncomplete());
  return JoinCandidateFromSources(*host_, *sources_, document, new_head, copy);
}

}  // namespace kiv::clients::workspace
