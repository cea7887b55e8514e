// The workspace's placement records: one per web document that arranges native session panes.
// A record is the single authority over its document's workspace: the head the page and the
// client agree on, the renderer-intent floors, the gate that makes stale work stale, the offer
// and withdrawal outstanding on the document's lane, the mutation ledger (one active mutation and
// a bounded first-in first-out queue), the execution admitted for the current arrangement, the
// committed layout with its join proof, and the receipts of the page's local withdrawals.
//
// The `PlacementHost` keeps the records in its table `placements` under its lock `placementMu`.
// Every operation whose name ends in `Locked` runs with `placementMu` held by its caller. Every
// change of a record runs inside one change of the record's currentness frontier. Channels
// (`ready`, `changed`) are closed only after `placementMu` is released.
//
// Lock order: the Runtime's `domainHostMu`, `nativeMu` and the canvas coordinator's lock are each
// taken and released before `placementMu`, never inside it. Inside it only a record's frontier
// (a leaf) is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/canvas/coordinator.h"
#include "clients/contract/workspacev3/records.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/kivsession/canvas.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/presentation/chrome_protection.h"
#include "clients/uiprocessor/workspace.h"

namespace kiv::clients::workspace {

namespace v3 = contract::workspacev3;
using canvas::CanvasResourceIdentity;
using kivsession::CanvasCompletionState;
using kivsession::CanvasOperationKind;

// 2^53 - 1: every counter, sequence and intent of the workspace stays at or below it.
inline constexpr uint64_t kCounterLimit = v3::kMaxCounter;
inline constexpr size_t kMaxPlacementRecords = 256;
inline constexpr size_t kMaxPendingMutations = 256;
inline constexpr size_t kMaxLocalRetirements = 256;

// Native stage kinds.
inline constexpr uint8_t kStageMapping = 1;
inline constexpr uint8_t kStageReveal = 2;
inline constexpr uint8_t kStageGeometry = 3;
inline constexpr uint8_t kStagePrepare = 4;

const Error& ErrWorkspaceMutationNotAdmitted();       // "WORKSPACE_MUTATION_NOT_ADMITTED"
const Error& errWorkspaceOwnerJoinIncomplete();       // "workspace owner join incomplete"
const Error& ErrWorkspaceMutationBasisUnavailable();  // "workspace mutation basis unavailable"

using ChangedChannel = std::shared_ptr<sync::Signal>;

struct placementRecord;
struct placementMutation;
struct workspaceLayoutExecution;

// A page command's continuation as the ledger reads it (the UI command processor's
// MutationContinuation behind it in the product).
class PlacementContinuation {
 public:
  virtual ~PlacementContinuation() = default;
  virtual const Context& context() const = 0;
  virtual const std::string& command() const = 0;
  virtual uint64_t controlGeneration() const = 0;
  // The context generation of the continuation's document identity (0 without one).
  virtual uint64_t contextGeneration() const = 0;
  virtual bool Current() const = 0;
  // Runs fn only while the continuation is current and not yet admitted; marks it admitted when
  // fn answers true. Answers whether it ran fn and fn answered true.
  virtual bool WithCurrent(const std::function<bool()>& fn) = 0;
};

// What the ledger knows of a native canvas stage turn: the document it serves, whether it has a
// registration, the mutation bound to it, and the channel closed when the turn ended.
struct NativeStageTurnBinding {
  std::shared_ptr<desktopstate::Document> document;
  bool has_registration = false;
  placementMutation* mutation = nullptr;  // guarded by placementMu
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
};

// The layout committed on a record, as far as the admission compares it.
struct workspaceCommittedLayout {
  v3::Head head;
  v3::HistoricalRendererPresentation renderer_presentation;
  v3::Layout layout;
  // The geometry it was committed on: the geometry epoch and revision, the native backing scale
  // and the ratio of CSS pixels to native points.
  uint64_t geometryEpoch = 0;
  uint64_t geometryRevision = 0;
  double backingScale = 0;
  double cssToPointRatio = 0;
};
bool SameCommittedLayout(const std::optional<workspaceCommittedLayout>& a, const std::optional<workspaceCommittedLayout>& b);
// Equal in every member, canvases and regions element by element.
bool SameWorkspaceLayout(const v3::Layout& a, const v3::Layout& b);

// The join proof of a committed layout: the document and the presentation binding it joined
// with, the binding's vector at the join, the owner coverage of the join and the historical
// snapshot of the joined layout.
struct workspaceJoinProof {
  std::shared_ptr<desktopstate::Document> document;
  std::string documentID;
  uint64_t processGeneration = 0;
  uint64_t ownerRevision = 0;
  uint64_t coverageRevision = 0;
  bool coverageComplete = false;
  bool settled = false;
  std::shared_ptr<nativeconnect::PresentationBinding> presentationBinding;
  nativeconnect::PresentationVector presentationVector;
  v3::HistoricalSnapshot historical;
};

// The native presentation installed with a commit: the sample's vector, the custody's focus
// revision, foreground (only while the sampled native geometry is visible and focused),
// protection and protection cycle, and the proposal's route.
struct workspaceNativePresentationSample {
  nativeconnect::PresentationVector vector;
  uint64_t focusRevision = 0;
  bool foreground = false;
  bool protected_ = false;
  uint64_t protectionCycle = 0;
  std::string route;
  bool operator==(const workspaceNativePresentationSample&) const = default;
};

// The fact of one pane of a committed layout: the operations of its frame, prepare, mapping and
// reveal outcomes and its frame geometry.
struct workspaceFactCanvas {
  CanvasResourceIdentity Identity;
  uint64_t Frame = 0, Prepared = 0, Mapped = 0, Revealed = 0;
  kivsession::CanvasFrameGeometry Geometry;
  bool operator==(const workspaceFactCanvas&) const = default;
};

struct acceptanceReservation {
  v3::Offer offer;
  bool accepted = false;
};

struct withdrawalPending {
  v3::Withdrawal value;
  bool attempted = false;
};

struct localRetirementKey {
  uint64_t intent = 0;
  uint64_t sequence = 0;
  uint64_t controlGeneration = 0;
  auto operator<=>(const localRetirementKey&) const = default;
};

struct workspaceExecutionStage {
  uint64_t operationID = 0;
  CanvasResourceIdentity identity;
  uint64_t registrationID = 0;
  uint8_t kind = 0;
  uint64_t sourceFrame = 0;
  kivsession::PinnedCanvasFrameReference frame;
  bool registered = false;
  bool started = false;
  bool settled = false;
  bool cleanupComplete = false;
  CanvasCompletionState state = 0;
  std::optional<Error> err;
};

// One physical canvas operation of a batch, as the gate admitted it.
struct workspaceBatchEffectRegistration {
  uint64_t operationID = 0;
  CanvasOperationKind kind = 0;
  CanvasResourceIdentity identity;
  canvas::canvasCoordinator* coordinator = nullptr;
  bool registered = false;
  bool started = false;
  bool settled = false;
  CanvasCompletionState state = 0;
  std::optional<Error> err;
};

struct workspaceMutationProposal {
  v3::MutationIntent intent;
  std::vector<v3::SessionProjection> sessions;
};

// The execution admitted for one arrangement. Guarded by placementMu.
struct workspaceLayoutExecution {
  std::weak_ptr<placementRecord> record;
  std::optional<workspaceCommittedLayout> previousCommitted;
  uint64_t intent = 0;
  uint64_t layoutGeneration = 0;
  v3::Head head;
  uint64_t gateVersion = 0;
  uint64_t controlGeneration = 0;
  uint64_t retiredThroughIntent = 0;
  bool firstJoinOpen = false;
  bool batchComplete = false;
  bool cancelled = false;
  bool producerStarted = false;
  bool producerFinished = false;
  bool stagesSettled = false;
  bool effectsJoined = false;
  bool completed = false;
  bool doneClosed = false;
  bool stageDoneClosed = false;
  CanvasCompletionState stageResultState = 0;
  std::optional<Error> stageResultErr;
  CanvasCompletionState producerResultState = 0;
  std::optional<Error> producerResultErr;
  CanvasCompletionState resultState = 0;
  std::optional<Error> resultErr;
  workspaceMutationProposal proposal;
  uint64_t geometryEpoch = 0;
  uint64_t batchOwnerRevision = 0;
  uint64_t batchCoverageRevision = 0;
  uint64_t batchGeometryRevision = 0;
  uint64_t preparationGeometryRevision = 0;
  double preparationBackingScale = 0;
  double preparationCSSToPointRatio = 0;
  std::optional<uiprocessor::NativeWorkspaceFence> fence;
  std::map<uint64_t, workspaceExecutionStage> stages;
  std::map<uint64_t, CanvasResourceIdentity> resources;
  std::map<uint64_t, CanvasResourceIdentity> ownerResources;
  std::map<uint64_t, workspaceBatchEffectRegistration> batchEffects;
  std::map<uint64_t, std::shared_ptr<NativeStageTurnBinding>> turns;
  std::map<uint64_t, Error> resourceErrors;
  std::shared_ptr<sync::Signal> stageDone = std::make_shared<sync::Signal>();
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
};

using placementMutationOrigin = uint8_t;
inline constexpr placementMutationOrigin kOriginPageCommand = 1;
inline constexpr placementMutationOrigin kOriginNativeCanvas = 2;

struct placementMutation {
  placementMutationOrigin origin = 0;
  std::string id;
  std::string command;
  std::string requestNonce;  // the command's request nonce, once admitted
  std::weak_ptr<placementRecord> record;  // set when queued
  std::shared_ptr<uiprocessor::NativeDocument> native;
  std::shared_ptr<PlacementContinuation> continuation;
  uint64_t gateVersion = 0;
  bool started = false;
  bool finished = false;
  bool rpcExited = false;
  std::string withdrawalID;
  std::shared_ptr<sync::Signal> ready = std::make_shared<sync::Signal>();
  std::shared_ptr<NativeStageTurnBinding> nativeTurn;
  std::set<uint64_t> effectStarts;
  std::shared_ptr<workspaceLayoutExecution> execution;
};

struct workspaceSourceCapture;

struct placementRecord {
  bool exhausted = false;
  // The protected-chrome cycle in progress, and the join source capture its sources were taken
  // from (the one the acknowledgement holds; its `sources->capture` is this very capture). The
  // capture points at the join sources it was taken on, which must outlive it.
  std::optional<presentation::workspaceChromeProtection> chromeProtection;
  std::shared_ptr<const workspaceSourceCapture> protection_capture;
  std::optional<v3::ChromeEvidence> chromeEvidence;
  std::shared_ptr<currentstate::Frontier> currentness;
  std::shared_ptr<desktopstate::Document> document;
  v3::Head head;
  uint64_t version = 0;
  uint64_t laneSequence = 0;
  uint64_t rendererIntentFloor = 0;
  uint64_t retiredThroughIntent = 0;
  uint64_t gateVersion = 0;
  std::optional<acceptanceReservation> reservation;
  std::shared_ptr<workspaceJoinProof> joined;  // the instance installed by the commit
  std::optional<workspaceCommittedLayout> committedLayout;
  uint64_t geometryEpoch = 0;
  std::shared_ptr<workspaceLayoutExecution> admittedExecution;
  std::optional<withdrawalPending> withdrawal;
  std::shared_ptr<placementMutation> activeMutation;
  std::vector<std::shared_ptr<placementMutation>> pendingMutations;
  ChangedChannel changed = std::make_shared<sync::Signal>();
  bool blocked = false;
  v3::Ack lastAck;
  bool hasLastAck = false;
  std::map<localRetirementKey, v3::LocalWithdrawalReceipt> localRetirements;
  // The frame and mapping facts of the committed layout with their revisions, and the native
  // presentation revision installed with it.
  uint64_t workspaceFrameRevision = 0;
  uint64_t workspaceMappingRevision = 0;
  uint64_t nativePresentationRevision = 0;
  bool hasNativePresentation = false;
  workspaceNativePresentationSample nativePresentation;
  std::vector<workspaceFactCanvas> workspaceFrameFacts;
  std::vector<workspaceFactCanvas> workspaceMappingFacts;
  // The code's own: the document has retired (its watcher ran).
  bool retired = false;
  std::function<void()> stop_watching;
};

// ---- record operations (placementMu held) ----
// The members of a record a protected chrome cycle reads and writes, and their way back.
presentation::ProtectedChromeRecord ProtectedChromeViewLocked(const placementRecord& record);
void StoreProtectedChromeViewLocked(placementRecord& record, presentation::ProtectedChromeRecord&& view);
// Advances the version, or marks the record exhausted and blocked at the counter limit.
void AdvanceVersionLocked(placementRecord& record);
void RecomputeBlockedLocked(placementRecord& record);
std::pair<currentstate::Stamp, bool> CurrentnessStamp(const placementRecord& record);
bool retireIntentLocked(placementRecord* record, uint64_t intent);
// Every stage of the execution is registered and settled in state 2 without an error.
bool ExecutionStagesSucceededLocked(const workspaceLayoutExecution& execution);
bool workspaceCommittedBasisCurrent(const placementRecord* record, const std::optional<workspaceCommittedLayout>& layout);
bool workspaceExecutionResourceCurrentLocked(const placementRecord* record, const placementMutation* mutation, const CanvasResourceIdentity& identity);
// Resource currency, preceded by the command-continuation and native workspace fence checks.
bool workspaceExecutionFenceCurrentLocked(const placementRecord* record, const placementMutation* mutation, const CanvasResourceIdentity& identity,
                                          const uiprocessor::NativeWorkspaceFence& fence);
bool registerWorkspaceExecutionStageLocked(placementRecord* record, placementMutation* mutation, uint64_t operation, uint64_t registration, uint8_t kind,
                                           uint64_t source_frame, const kivsession::PinnedCanvasFrameReference& frame,
                                           const CanvasResourceIdentity& identity);
bool settleWorkspaceExecutionStageOutcomeLocked(placementRecord* record, placementMutation* mutation, uint64_t operation, CanvasCompletionState state,
                                                const std::optional<Error>& err);

// ---- the ledger (placementMu held) ----
Result<std::string> newPlacementID(std::string_view prefix, const std::function<Status(std::span<std::byte>)>& random = nullptr);
std::shared_ptr<placementMutation> queueNativeCanvasMutationLocked(const std::shared_ptr<placementRecord>& record,
                                                                   const std::shared_ptr<placementMutation>& mutation);
// Queues a page command's mutation (origin 1): active at once on an idle ledger, otherwise
// behind the queue; the answer is the mutation when it became active.
std::shared_ptr<placementMutation> QueuePageCommandMutationLocked(const std::shared_ptr<placementRecord>& record,
                                                                  const std::shared_ptr<placementMutation>& mutation);
std::shared_ptr<placementMutation> promoteMutationLocked(placementRecord* record);
bool claimEffectStartLocked(placementMutation* mutation, uint64_t operation);
std::shared_ptr<placementMutation> finishMutationLocked(placementRecord* record, placementMutation* mutation);
bool installWithdrawalLocked(placementRecord* record, const v3::Withdrawal& withdrawal);
std::optional<v3::Withdrawal> prepareMutationWithdrawalLocked(placementRecord* record, const std::string& document_id, uint64_t context_generation,
                                                              const std::string& withdrawal_id);
bool applyAckLocked(placementRecord* record, const v3::Ack& ack);
// Equal in every field.
bool SameWorkspaceAck(const v3::Ack& a, const v3::Ack& b);
struct Acknowledgement {
  std::shared_ptr<placementMutation> promoted;
  ChangedChannel old;
  bool applied = false;
};
Acknowledgement acknowledgeMutationLocked(placementRecord* record, const v3::Ack& ack);

bool workspaceExecutionHasNoOutstandingEffects(const workspaceLayoutExecution* execution);
bool workspaceExecutionHasNoOutstandingPhysicalEffects(const workspaceLayoutExecution* execution);
// A stopped execution whose turns and effects have all ended completes: it keeps its resource
// errors with a failed result, and its mutation (when its command has exited) finishes. Answers
// the mutation promoted in its place, if any; `completed` tells whether it completed.
std::shared_ptr<placementMutation> CompleteStoppedExecutionLocked(placementRecord* record, workspaceLayoutExecution* execution, bool* completed);

// ---- the batch gate (placementMu held) ----
bool workspaceBatchExecutionCurrentLocked(const placementRecord* record, const placementMutation* mutation, const workspaceLayoutExecution* execution,
                                          const desktopstate::Document* document, bool check_basis, bool check_document);
bool workspaceBatchProposalContains(const workspaceLayoutExecution* execution, const CanvasResourceIdentity& identity, CanvasOperationKind kind);

}  // namespace kiv::clients::workspace
