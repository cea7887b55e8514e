// The layout producer's platform over the desktop Runtime: the coordinator, the presentation
// sample, the batch basis hold and the join candidate on `RuntimeJoinSources`, the panes resolved
// from the coordinator's owned snapshot, and the layout chrome through the document's chrome owner
// (`presentation::workspaceChromeOwner`, registered in `ChromeLeaseOwners`). What only a native
// session engine answers (its command processor's usability and fences) is `NativeWorkspaceEngine`;
// without one every step that needs it refuses.
//
// It is made only where the workspace runs (a native session engine eligible); nothing in the
// product makes it while no engine exists.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "clients/workspace/producer.h"
#include "clients/workspace/runtime_sources.h"

namespace kiv::clients::workspace {

// The native session engine's command processor as the producer reaches it.
class NativeWorkspaceEngine {
 public:
  virtual ~NativeWorkspaceEngine() = default;
  // The native processor exists, its workspace profile is 2 or 3 and what it reports for this host,
  // and its presentation sources are the host's.
  virtual Status ProcessorUsable() = 0;
  // Runs fn inside the processor's native workspace fence; false when it did not run fn or fn
  // answered false.
  virtual bool WithNativeWorkspaceFence(const std::function<bool()>& fn, const uiprocessor::NativeWorkspaceFence& fence) = 0;
  // Runs fn inside the workspace mutation fence of the mutation's continuation with the document's
  // native stage readers taken (taken at once or not at all).
  virtual bool WithMutationFence(const placementMutation& mutation, const std::optional<uiprocessor::NativeWorkspaceFence>& fence,
                                 const std::function<bool()>& fn) = 0;
  // The native workspace fence of the mutation's native document.
  virtual Result<uiprocessor::NativeWorkspaceFence> CaptureFence(const std::shared_ptr<placementMutation>& mutation) = 0;
  // The native workspace fence of the native document as the processor holds it now, outside any
  // mutation (a live frame or click is checked against it).
  virtual Result<uiprocessor::NativeWorkspaceFence> CaptureDocumentFence(const std::shared_ptr<uiprocessor::NativeDocument>& native) = 0;
};

class RuntimeProducerPlatform : public WorkspaceProducerPlatform {
 public:
  // `engine` may be none (no step needing it runs); `owners` is the table `sources` reads its
  // chrome from.
  RuntimeProducerPlatform(std::shared_ptr<PlacementHost> host, std::shared_ptr<RuntimeJoinSources> sources,
                          std::shared_ptr<ChromeLeaseOwners> owners, std::shared_ptr<NativeWorkspaceEngine> engine);

  canvas::canvasCoordinator* Coordinator() override;
  Status NativeProcessorUsable() override;
  bool WithNativeWorkspaceFence(const std::function<bool()>& fn, const uiprocessor::NativeWorkspaceFence& fence) override;
  bool WithCommitFence(const placementMutation& mutation, const workspaceJoinCandidate& candidate,
                       const std::optional<uiprocessor::NativeWorkspaceFence>& fence, const std::function<bool()>& fn) override;
  Result<Presentation> CapturePresentation(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                           const workspaceExecutionCopy& copy) override;
  Status HoldSourcesOnce(const canvas::WorkspaceCanvasCapture& capture, const std::vector<currentstate::Stamp>& presentation) override;
  Result<std::vector<CanvasResourceIdentity>> ResolvePaneResources(const std::shared_ptr<desktopstate::Document>& document,
                                                                 const std::vector<canvas::canvasWorkspacePaneSpec>& specs) override;
  bool HasChromeOwner(const std::shared_ptr<desktopstate::Document>& document) override;
  void RevokeManager(const std::shared_ptr<desktopstate::Document>& document) override;
  Result<v3::ChromeEvidence> CommitLayoutChrome(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                uint64_t geometry_epoch, const v3::Layout& layout) override;
  void RestrictChromeLease(const std::shared_ptr<desktopstate::Document>& document) override;
  Result<uiprocessor::NativeWorkspaceFence> CaptureNativeWorkspaceFence(const std::shared_ptr<placementMutation>& mutation) override;
  Result<workspaceJoinCandidate> JoinCandidate(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                               const v3::Head& new_head, const workspaceExecutionCopy& copy) override;

 private:
  std::shared_ptr<PlacementHost> host_;
  std::shared_ptr<RuntimeJoinSources> sources_;
  std::shared_ptr<ChromeLeaseOwners> owners_;
  std::shared_ptr<NativeWorkspaceEngine> engine_;
};

}  // namespace kiv::clients::workspace
