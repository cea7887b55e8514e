// The workspace host: the placement side of the desktop composition's DomainHost. It keeps the
// placement records, serves the page's workspace commands ("workspace.ack", "workspace.withdraw",
// the arrangement commands and "workspace.accept"), publishes workspace events, and is the gate
// through which the canvas coordinator passes every physical operation of a multi-pane batch.
//
// It runs only while a native session engine is eligible: otherwise it is never made
// (`InstallWorkspaceHost` answers none) and every workspace command is refused with
// "WORKSPACE_DISABLED" before any state of the workspace exists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/canvas/coordinator.h"
#include "clients/contract/workspacev3/records.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/focus/arbiter.h"
#include "clients/kivsession/chrome_lease.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/workspace/execution.h"
#include "clients/workspace/placement.h"

namespace kiv::clients::workspace {

// What the host asks of the Runtime.
class PlacementRuntime {
 public:
  virtual ~PlacementRuntime() = default;
  virtual bool nativeEngineEligible() = 0;
  virtual Status admit(const std::shared_ptr<desktopstate::Document>& document) = 0;
  // Whether the Runtime names `host` as its placement host.
  virtual bool PlacementHostIs(const void* host) = 0;
  // The Runtime's focus arbiter; none without one.
  virtual focus::FocusArbiter* Arbiter() { return nullptr; }
};

// The desktop Runtime behind that interface: its eligibility, its admission, and its
// `placement` host read under `domainHostMu`.
class RuntimePlacement final : public PlacementRuntime {
 public:
  explicit RuntimePlacement(desktopstate::Runtime& runtime) : runtime_(runtime) {}
  bool nativeEngineEligible() override { return runtime_.nativeEngineEligible(); }
  Status admit(const std::shared_ptr<desktopstate::Document>& document) override { return runtime_.admit(document); }
  bool PlacementHostIs(const void* host) override;
  focus::FocusArbiter* Arbiter() override { return runtime_.Focus.get(); }

 private:
  desktopstate::Runtime& runtime_;
};

// A publication on "desktop.workspace".
struct WorkspacePublication {
  std::string Topic;
  std::string Event;
  std::variant<v3::Offer, v3::Withdrawal> Data;
  bool Prompt = false;
};
using WorkspacePublisher = std::function<Status(const std::shared_ptr<uiprocessor::NativeDocument>&, const WorkspacePublication&)>;
// The UI command processor's control generation of a workspace command: (generation, granted).
using WorkspaceControlSource =
    std::function<std::pair<uint64_t, bool>(const Context&, const std::shared_ptr<uiprocessor::NativeDocument>&, std::string_view command)>;

// A page's arrangement or acceptance command: its name and whichever request member it carries.
struct WorkspaceCommand {
  std::string name;
  std::optional<v3::MutationRequest> WorkspaceMutation;
  std::optional<v3::AcceptRequest> WorkspaceAccept;
};

// A historical snapshot captured with the document's presentation binding (when it has one)
// and that binding's presentation vector.
struct WorkspaceAdmissionSnapshot {
  v3::HistoricalSnapshot snapshot;
  bool has_binding = false;
  nativeconnect::PresentationVector vector;
};

// The captures an arrangement's admission rests on, taken before the admission step.
class WorkspaceAdmissionSources {
 public:
  virtual ~WorkspaceAdmissionSources() = default;
  // The document's historical snapshot with its presentation binding and vector.
  virtual Result<WorkspaceAdmissionSnapshot> Snapshot(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document) = 0;
  // The ordinary presentation sample: whether it can present, or its error.
  virtual Result<bool> Presentation(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document) = 0;
  // The native workspace fence of the command's document.
  virtual Result<uiprocessor::NativeWorkspaceFence> Fence(const std::shared_ptr<desktopstate::Document>& document,
                                                          const std::shared_ptr<placementMutation>& mutation) = 0;
};

// What the admission hands an admitted arrangement or acceptance to.
struct WorkspaceProducers {
  std::function<Result<v3::HistoricalReceipt>(const Context&, const std::shared_ptr<desktopstate::Document>&, const std::shared_ptr<placementMutation>&,
                                              const std::shared_ptr<workspaceLayoutExecution>&)>
      produce;
  std::function<Result<v3::HistoricalReceipt>(const Context&, const std::shared_ptr<desktopstate::Document>&, const std::shared_ptr<placementMutation>&,
                                              const std::string& nonce, const v3::AcceptanceIntent&)>
      accept;
};

// The context key of a page command's placement ticket.
Context WithPlacementTicket(const Context& parent, std::shared_ptr<placementMutation> mutation);
std::shared_ptr<placementMutation> PlacementTicket(const Context& ctx);

// The complete-layout rule: arrangement, ratio, focus, canvases and regions against the sessions.
bool validCompleteWorkspaceLayout(const std::vector<v3::SessionProjection>& sessions, const v3::Layout& layout);
// Whether the admitted arrangement's proposal is valid against the snapshot.
Result<workspaceMutationProposal> validateWorkspaceArrangementProposal(std::string_view command, const v3::HistoricalSnapshot& snapshot,
                                                                       const v3::MutationIntent& intent);

class PlacementHost : public std::enable_shared_from_this<PlacementHost> {
 public:
  // `identity` is the DomainHost this host is the placement side of; the Runtime must name it.
  PlacementHost(std::shared_ptr<PlacementRuntime> runtime, const void* identity);
  PlacementHost(const PlacementHost&) = delete;
  PlacementHost& operator=(const PlacementHost&) = delete;
  ~PlacementHost();

  // "WORKSPACE_DISABLED" while no native session engine is eligible.
  Status WorkspaceEnabled();
  // The Runtime's admission of the document.
  Status Admit(const std::shared_ptr<desktopstate::Document>& document) { return runtime_->admit(document); }
  // The command processor's control generation of a workspace command: (generation, granted).
  std::pair<uint64_t, bool> controlGeneration(const Context& ctx, const std::shared_ptr<uiprocessor::NativeDocument>& native, std::string_view command);

  Result<std::shared_ptr<placementRecord>> placementForDocument(const std::shared_ptr<desktopstate::Document>& document);
  // Makes a page command's mutation and queues it on the document's record; the answer's `ready`
  // is closed once it is active.
  Result<std::shared_ptr<placementMutation>> BeginPageCommandMutation(const std::shared_ptr<desktopstate::Document>& document, std::string command,
                                                                      std::shared_ptr<PlacementContinuation> continuation);
  void finishPlacementMutation(const std::shared_ptr<placementMutation>& mutation);

  Status publishWorkspace(const std::shared_ptr<uiprocessor::NativeDocument>& native, const std::string& event, std::variant<v3::Offer, v3::Withdrawal> data);
  Result<v3::ControlReceipt> applyWorkspaceAck(const Context& ctx, const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                               const std::shared_ptr<desktopstate::Document>& document, const std::optional<v3::AckRequest>& request);
  Result<v3::LocalWithdrawalReceipt> applyLocalWorkspaceWithdrawal(const Context& ctx, const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                                                   const std::shared_ptr<desktopstate::Document>& document,
                                                                   const std::optional<v3::LocalWithdrawalRequest>& request);

  // ---- arrangement admission ----
  Result<v3::HistoricalReceipt> workspaceHistoricalReceipt(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                           const WorkspaceCommand& command);

  // ---- the batch gate ----
  bool registerWorkspaceBatchOperation(const Context& ctx, const std::shared_ptr<placementMutation>& mutation,
                                       const std::shared_ptr<desktopstate::Document>& document, canvas::canvasCoordinator* coordinator,
                                       uint64_t operation, CanvasOperationKind kind);
  bool beginWorkspaceBatchEffect(const Context& ctx, const std::shared_ptr<placementMutation>& mutation,
                                 const std::shared_ptr<desktopstate::Document>& document, uint64_t operation);
  bool settleWorkspaceBatchOperation(const std::shared_ptr<placementMutation>& mutation, uint64_t operation, CanvasCompletionState state,
                                     const std::optional<Error>& err);
  // The canvas coordinator's view of an arrangement's mutation for one batch.
  std::shared_ptr<canvas::placementMutation> BatchGate(const std::shared_ptr<placementMutation>& mutation,
                                                       const std::shared_ptr<desktopstate::Document>& document, canvas::canvasCoordinator* coordinator);

  // ---- the end of a layout execution ----
  // Stops the producer: cancels the execution, keeps the first producer error, settles the stages
  // when none was registered, completes the execution if it can and finishes the mutation.
  // Answers "stale" with the joined "workspace owner join incomplete" and the cause ("rejected"
  // with "WORKSPACE_MUTATION_NOT_ADMITTED" and the cause without a mutation, execution or record).
  WorkspaceProducerAnswer stopWorkspaceProducer(const std::shared_ptr<desktopstate::Document>& document,
                                                const std::shared_ptr<placementMutation>& mutation,
                                                const std::shared_ptr<workspaceLayoutExecution>& execution, std::string_view phase,
                                                const Error& cause);
  // Completes a finished execution whose stages settled and whose turns all exited.
  void reconcileStoppedWorkspaceExecutionAfterTurnExit(const std::shared_ptr<workspaceLayoutExecution>& execution);
  // The finish after a commit (state 2, no error).
  void finishWorkspaceExecution(const std::shared_ptr<workspaceLayoutExecution>& execution, CanvasCompletionState state,
                                const std::optional<Error>& err);

  // ---- installed by the composition ----
  void SetPublisher(WorkspacePublisher publish);
  void SetControlSource(WorkspaceControlSource control);
  void SetAdmissionSources(std::shared_ptr<WorkspaceAdmissionSources> sources, WorkspaceProducers producers);
  // Told, after placementMu is released, when the page accepted an offer: the transient mode
  // and chrome revision of the offer's chrome evidence.
  void SetAcceptedObserver(std::function<void(const std::shared_ptr<desktopstate::Document>&, const std::string&, uint64_t)> observer);
  // The chrome lease of the document's chrome owner, which a "chrome-protection" ack is checked
  // against; none: no document has a chrome owner, and every such ack is "stale".
  using ChromeLeaseSource = std::function<std::shared_ptr<kivsession::ChromeLease>(const std::shared_ptr<desktopstate::Document>&)>;
  void SetChromeLeaseSource(ChromeLeaseSource leases);
  // Replaces the random source of placement ids (tests).
  void SetRandomForTesting(std::function<Status(std::span<std::byte>)> random);

  // The document's record when it has one (takes placementMu).
  std::shared_ptr<placementRecord> RecordFor(const std::shared_ptr<desktopstate::Document>& document);
  // The same with placementMu held by the caller.
  std::shared_ptr<placementRecord> RecordForLocked(const std::shared_ptr<desktopstate::Document>& document);

  // ---- what tests read ----
  size_t record_count();

  std::mutex placementMu;

 private:
  void retire(const std::weak_ptr<placementRecord>& weak);
  // Drops a retired record once nothing of it is in flight (placementMu held).
  void PruneRetiredLocked(const std::shared_ptr<placementRecord>& record);
  bool InFlightLocked(const placementRecord& record) const;
  // The "chrome-protection" ack of the document's record, taken with placementMu released.
  v3::ControlReceipt AcknowledgeChromeProtection(const std::shared_ptr<desktopstate::Document>& document,
                                                 const std::shared_ptr<placementRecord>& record, const v3::Ack& ack,
                                                 v3::ControlReceipt receipt);

  std::shared_ptr<PlacementRuntime> runtime_;
  const void* identity_;
  std::map<std::shared_ptr<desktopstate::Document>, std::shared_ptr<placementRecord>> placements;  // guarded by placementMu

  std::mutex nativeMu;
  WorkspacePublisher publish;                           // guarded by nativeMu
  WorkspaceControlSource control_;                      // guarded by nativeMu
  std::shared_ptr<WorkspaceAdmissionSources> sources_;  // guarded by nativeMu
  WorkspaceProducers producers_;                        // guarded by nativeMu
  std::function<void(const std::shared_ptr<desktopstate::Document>&, const std::string&, uint64_t)> accepted_;  // guarded by nativeMu
  std::function<Status(std::span<std::byte>)> random_;  // guarded by nativeMu
  ChromeLeaseSource leases_;                            // guarded by nativeMu
};

// Makes the workspace host for the DomainHost `domain_host` of the Runtime, or none while no
// native session engine is eligible.
std::shared_ptr<PlacementHost> InstallWorkspaceHost(desktopstate::Runtime& runtime, const void* domain_host);

}  // namespace kiv::clients::workspace
