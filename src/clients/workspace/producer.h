// The workspace layout producer: it carries one admitted "sessions.arrange" mutation from its
// execution to a committed layout, or stops it. It captures and binds the batch basis, builds
// one pane per canvas of the proposed layout, applies the batch through the canvas coordinator
// and freezes it, reconciles the native preparation replay, waits for the native stages, commits
// the layout chrome and commits the join candidate. Every failure goes through the one stop.
//
// It runs on the thread of the command; it never holds placementMu across a wait, a coordinator
// call, a capture or a fence call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/canvas/coordinator.h"
#include "clients/contract/workspacev3/records.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/workspace/execution.h"
#include "clients/workspace/host.h"
#include "clients/workspace/placement.h"

namespace kiv::clients::workspace {

// What the producer reads of an execution, taken under placementMu.
struct workspaceExecutionCopy {
  std::optional<v3::ChromeEvidence> chromeEvidence;
  std::shared_ptr<workspaceLayoutExecution> execution;
  std::shared_ptr<placementRecord> record;
  std::optional<workspaceCommittedLayout> previousCommitted;
  workspaceMutationProposal proposal;
  uint64_t processGeneration = 0;
  uint64_t version = 0;
  v3::Head head;
  uint64_t intent = 0;
  uint64_t layoutGeneration = 0;
  uint64_t gateVersion = 0;
  uint64_t controlGeneration = 0;
  uint64_t retiredThroughIntent = 0;
  uint64_t geometryEpoch = 0;
  uint64_t preparationGeometryRevision = 0;
  double preparationBackingScale = 0;
  double preparationCSSToPointRatio = 0;
  std::optional<uiprocessor::NativeWorkspaceFence> fence;
  // The presentation binding the copy acts for, with its vector.
  std::shared_ptr<nativeconnect::PresentationBinding> presentationBinding;
  nativeconnect::PresentationVector presentationVector;
};

struct workspaceBatchBasis {
  canvas::CanvasOwnedSnapshot snapshot;
  std::vector<currentstate::Stamp> stamps;
  uint64_t geometryRevision = 0;
  std::vector<CanvasResourceIdentity> owners;  // ascending resource id, no duplicates
};

using canvas::canvasPendingPreparationRequest;

// A join candidate: the layout as the client would commit it.
struct workspaceJoinCandidate {
  std::optional<workspaceCommittedLayout> previousCommitted;
  workspaceCommittedLayout committedLayout;
  std::shared_ptr<workspaceJoinProof> joined;
  v3::Head base_head;
  v3::Head new_head;
  uint64_t record_version = 0;
  uint64_t gateVersion = 0;
  uint64_t rendererIntentFloor = 0;
  uint64_t retiredThroughIntent = 0;
  uint64_t layoutGeneration = 0;
  uint64_t geometryEpoch = 0;
  uint64_t frame_revision = 0, mapping_revision = 0, nativePresentationRevision = 0;
  workspaceNativePresentationSample nativePresentation;
  std::vector<workspaceFactCanvas> frame_facts, mapping_facts;
  std::optional<v3::ChromeEvidence> chromeEvidence;  // the snapshot's chrome evidence
  const desktopstate::Document* proof_document = nullptr;
  bool canPresent = false;
  bool valid = false;
};

// What the producer stands on where the native session engine, the presentation capture, the
// chrome owner and the join sources answer.
class WorkspaceProducerPlatform {
 public:
  virtual ~WorkspaceProducerPlatform() = default;
  // The runtime's RDP state when it is a canvas coordinator of this runtime, else none.
  virtual canvas::canvasCoordinator* Coordinator() = 0;
  // The native processor exists, its workspace profile is 2 or 3 and what it reports for this
  // host, and its presentation sources are the host's.
  virtual Status NativeProcessorUsable() = 0;
  // Runs fn inside the processor's native workspace fence; false when it did not run fn or fn
  // answered false.
  virtual bool WithNativeWorkspaceFence(const std::function<bool()>& fn, const uiprocessor::NativeWorkspaceFence& fence) = 0;
  // Holds the candidate's sources and runs fn inside the workspace mutation fence of the
  // mutation's continuation, with the document's native stage readers taken (a busy journal, a
  // source hold or readers not taken at once run nothing). Called with placementMu held.
  virtual bool WithCommitFence(const placementMutation& mutation, const workspaceJoinCandidate& candidate,
                               const std::optional<uiprocessor::NativeWorkspaceFence>& fence, const std::function<bool()>& fn) = 0;
  // The presentation sample of the copy's binding: whether it can present, with its core stamps.
  struct Presentation {
    bool canPresent = false;
    std::vector<currentstate::Stamp> stamps;
  };
  virtual Result<Presentation> CapturePresentation(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                   const workspaceExecutionCopy& copy) = 0;
  // The source stamps of a canvas capture, held once and released: proves nothing moved.
  virtual Status HoldSourcesOnce(const canvas::WorkspaceCanvasCapture& capture, const std::vector<currentstate::Stamp>& presentation) = 0;
  // The platform's pane-resource resolution: one identity per spec, in spec order.
  virtual Result<std::vector<CanvasResourceIdentity>> ResolvePaneResources(const std::shared_ptr<desktopstate::Document>& document,
                                                                         const std::vector<canvas::canvasWorkspacePaneSpec>& specs) = 0;
  // The document's workspace chrome owner.
  virtual bool HasChromeOwner(const std::shared_ptr<desktopstate::Document>& document) = 0;
  virtual void RevokeManager(const std::shared_ptr<desktopstate::Document>& document) = 0;
  virtual Result<v3::ChromeEvidence> CommitLayoutChrome(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                        uint64_t geometry_epoch, const v3::Layout& layout) = 0;
  virtual void RestrictChromeLease(const std::shared_ptr<desktopstate::Document>& document) = 0;
  // The native workspace fence of the mutation's native document.
  virtual Result<uiprocessor::NativeWorkspaceFence> CaptureNativeWorkspaceFence(const std::shared_ptr<placementMutation>& mutation) = 0;
  // Captures the join sources and builds the join candidate with this new head (the copy has no
  // execution when an acceptance rebuilds the committed layout's candidate).
  virtual Result<workspaceJoinCandidate> JoinCandidate(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                       const v3::Head& new_head, const workspaceExecutionCopy& copy) = 0;
};

// The rectangle rule: finite origin, finite and strictly positive size.
bool validWorkspaceRect(double left, double top, double width, double height);

// The pane specs of a proposal (1 to 4 native canvases of distinct selected, eligible, connected
// RDP or Stream sessions), checked for the platform "windows".
Result<std::vector<canvas::canvasWorkspacePaneSpec>> workspacePaneSpecs(const workspaceMutationProposal& proposal);
// One placement per resource, resource i for canvas i.
Result<std::vector<canvas::canvasWorkspacePanePlacement>> workspacePanePlacements(const std::vector<CanvasResourceIdentity>& resources,
                                                                                  const workspaceMutationProposal& proposal);
Status validateWorkspaceBatchSpecsMustMatch(const std::vector<CanvasResourceIdentity>& resources, const workspaceMutationProposal& proposal);

class WorkspaceLayoutProducer {
 public:
  WorkspaceLayoutProducer(std::shared_ptr<PlacementHost> host, std::shared_ptr<WorkspaceProducerPlatform> platform);

  // The producer as the admission hands it an admitted arrangement; a stop's error carries its
  // receipt as payload. (Acceptance is not produced here.)
  WorkspaceProducers Producers();

  WorkspaceProducerAnswer produceWorkspaceLayout(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                 const std::shared_ptr<placementMutation>& mutation,
                                                 const std::shared_ptr<workspaceLayoutExecution>& execution);

  Result<workspaceExecutionCopy> copyWorkspaceExecution(const std::shared_ptr<placementMutation>& mutation,
                                                        const std::shared_ptr<workspaceLayoutExecution>& execution);
  Result<workspaceBatchBasis> captureAndBindWorkspaceBatchBasis(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                                const std::shared_ptr<placementMutation>& mutation, const workspaceExecutionCopy& copy);
  Status freezeWorkspaceBatch(const std::shared_ptr<placementMutation>& mutation, const std::shared_ptr<workspaceLayoutExecution>& execution,
                              const std::vector<CanvasResourceIdentity>& resources, const canvas::workspaceCanvasBatchResult& receipt,
                              const canvas::CanvasOwnedSnapshot& snapshot);
  Status reconcileWorkspaceReplay(const std::shared_ptr<placementMutation>& mutation, const std::shared_ptr<workspaceLayoutExecution>& execution,
                                  const std::vector<CanvasResourceIdentity>& resources, const std::vector<canvasPendingPreparationRequest>& requests);
  Status awaitWorkspaceStagesAndExits(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                      const std::shared_ptr<placementMutation>& mutation, const std::shared_ptr<workspaceLayoutExecution>& execution);
  WorkspaceProducerAnswer finishWorkspaceCandidate(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                   const std::shared_ptr<placementMutation>& mutation,
                                                   const std::shared_ptr<workspaceLayoutExecution>& execution, const workspaceJoinCandidate& candidate);
  // "workspace.accept": rebuilds the committed layout's candidate, checks it against the page's
  // acceptance intent, reserves the offer on the record and publishes it.
  WorkspaceProducerAnswer acceptWorkspace(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                          const std::shared_ptr<placementMutation>& mutation, const std::string& nonce,
                                          const v3::AcceptanceIntent& intent);

 private:
  std::shared_ptr<PlacementHost> host_;
  std::shared_ptr<WorkspaceProducerPlatform> platform_;
};

// The commit's checks and its install (placementMu held).
bool preflightWorkspaceCommitLocked(const placementRecord* record, const workspaceJoinCandidate& candidate);
void installWorkspaceCommitLocked(placementRecord* record, workspaceLayoutExecution* execution, const workspaceJoinCandidate& candidate);

}  // namespace kiv::clients::workspace
