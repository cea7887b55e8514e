// The presentation side of one document's workspace chrome: the protected overlay (prepare, ack,
// revoke, state and the input gate of its map), the pairing overlay owner and the task-return
// overlay with the check that an AI task answer's surface is current.
//
// It runs only while a native session engine is eligible: the chrome owner is made for a document
// with a chrome lease, a canvas coordinator, a native command processor and a placement record.
// What it needs of those (and of the presentation owners and the manager owner capture) it reaches
// through `PresentationNeighbours`; the focus arbiter, the document and the chrome lease are the
// real ones.
//
// Locks: the manager mode's `ownerMu` is try-locked here, except by `revokeManager`, which takes it alone. `pairingMu` is taken before a pairing
// owner's `mu`. The protected mode's `mu` only copies or replaces its three fields. The final seal
// takes, all by try-lock: the owner's seal, then the placement lock, then `ownerMu`, then the
// processor's fence; it never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/worker_group.h"
#include "clients/desktopstate/document.h"
#include "clients/focus/arbiter.h"
#include "clients/kivsession/chrome_lease.h"
#include "clients/contract/workspacev3/protected.h"
#include "clients/presentation/manager_sample.h"
#include "clients/presentation/overlay.h"
#include "clients/presentation/presentation_owners.h"

namespace kiv::clients::presentation {

namespace app = shell::application;

// The page regions committed as bounded controls: 1 to 32 regions with unique ids of 1 to 256
// bytes, role "reserved" ("transient" only where allowed), no allocation, a kind of the controls'
// table, each inside the sample's bounds and not the whole of them, at zoom 1. Any failure is
// "native RDP canvas unavailable".
Result<std::vector<app::EmbeddedChromeRegion>> boundedControls(const std::vector<wv3::ChromeRegion>& regions,
                                                               bool transient_allowed,
                                                               const app::EmbeddedChromeSample& sample);

// A manager map over the sample: geometry epoch and chrome revision both `revision`, the
// sample's epochs, the regions, no protected boundary and `before_input` as its input hook.
app::EmbeddedChromeCommit ManagerMapCommit(const app::EmbeddedChromeSample& sample, std::uint64_t revision,
                                           std::vector<app::EmbeddedChromeRegion> regions,
                                           std::function<Status()> before_input);

// A local withdrawal receipt kept on the placement record.
struct LocalWithdrawalReceipt {
  std::string ReceiptID;
  std::uint64_t ControlGeneration = 0;
  std::uint64_t RetiredThroughIntent = 0;
};

// What the protected overlay reads of the document's placement record.
struct PlacementView {
  bool activeMutation = false;
  bool pendingMutations = false;
  bool reservation = false;
  bool withdrawal = false;
  std::uint64_t retiredThroughIntent = 0;
  std::uint64_t rendererIntentFloor = 0;
  wv3::Head head;
  std::vector<LocalWithdrawalReceipt> localRetirements;
};

// A captured native workspace fence of the UI document.
struct NativeFence {
  std::uint64_t controlGeneration = 0;
  std::shared_ptr<const void> capture;  // the processor's own capture
};

// One capture of the owners of the hidden manager rows.
struct workspaceManagerCapture {
  std::uint64_t protectionCycle = 0;  // the custody's cycle at capture time
  wv3::Head head;
  std::vector<wv3::OwnedDisposition> owned;
  std::vector<wv3::SessionProjection> sessions;
  std::vector<std::string> pending_certificate_opens;
  std::shared_ptr<const void> sources;  // what the hold is taken on
};

// The pending RDP certificate decision of the document.
struct CertificatePrompt {
  std::string PromptID;
  std::string SessionID;
  std::uint64_t Generation = 0;
  std::string AttemptID;
  std::string Protocol;         // of the certificate request
  bool has_certificate = false;  // the prompt carries a certificate request
  // The prompts broker's seal: runs fn only while the prompt is pending; false when busy.
  std::function<bool(const std::function<bool()>&)> TryWithPendingCertificate;
};

// The task automation that holds a task prompt's protection.
class TaskPromptAutomation {
 public:
  virtual ~TaskPromptAutomation() = default;
  // The automation is still current.
  virtual bool current() = 0;
  // Serialises the changes of protectionHeld by return and restore.
  virtual std::mutex& protectionMu() = 0;
  // Read and written only inside withPending (under the automation's lock).
  virtual bool protectionHeld() = 0;
  virtual void SetProtectionHeld(bool held) = 0;
};

// The task prompt owner captured at one moment.
struct workspaceTaskCapture {
  const void* execution = nullptr;  // the execution's identity
  std::shared_ptr<TaskPromptAutomation> input;
  std::string runID;
  std::string promptID;
  std::string token;
  std::string session;
  std::uint64_t generation = 0;
  // The task runtime's gate: runs fn only while the captured prompt is still pending (every lock
  // tried, never waited for); false otherwise.
  std::function<bool(const std::function<bool()>&)> pending;

  bool withPending(const std::function<bool()>& fn) const { return pending && pending(fn); }
  bool withCurrent(const std::function<bool()>& fn) const {
    return withPending([&] { return input && input->protectionHeld() && fn(); });
  }
};

// What the chrome owner needs of the document's neighbours.
class PresentationNeighbours {
 public:
  virtual ~PresentationNeighbours() = default;

  // The UI command processor.
  virtual Result<NativeFence> CaptureNativeWorkspaceFence() = 0;
  virtual bool WithNativeWorkspaceFence(const std::function<bool()>& fn, const NativeFence& fence) = 0;

  // The placement record, read under placementMu; none when the document has none.
  virtual std::mutex& placementMu() = 0;
  virtual std::optional<PlacementView> PlacementForDocumentLocked() = 0;

  // The manager owner capture.
  virtual std::pair<std::string, workspaceManagerCapture> captureTaskChromeOwners(const wv3::Head& head,
                                                                                 std::uint64_t floor) = 0;
  virtual bool hiddenManagerCapture(const std::vector<wv3::OwnedDisposition>& rows,
                                    const workspaceManagerCapture& capture) = 0;
  virtual Result<std::vector<wv3::OwnedDisposition>> managerHiddenRows(const workspaceManagerCapture& capture) = 0;
  // The release of a hold taken without waiting; none when it could not be taken.
  virtual std::function<void()> tryHoldManagerOwners(const workspaceManagerCapture& capture) = 0;

  // The canvas coordinator, for the document's native surfaces.
  virtual Status setChromeProtection(bool on, bool revoke_manager) = 0;
  virtual Status fenceChromeInput() = 0;
  virtual Status hideProtectedChrome() = 0;

  // The prompts broker's pending prompts of the document, and whether a session belongs to the
  // document with provider "rdp" or "stream".
  virtual std::vector<CertificatePrompt> PendingPrompts() = 0;
  virtual bool CanvasSessionOfDocument(const std::string& session) = 0;

  // The task runtime's current task prompt owner for the run; none otherwise.
  virtual std::shared_ptr<workspaceTaskCapture> captureWorkspaceTask(const std::string& run_id) = 0;

  // A new placement id with the label ("protected-hidden-" and 32 lower-case hex digits).
  virtual Result<std::string> newPlacementID(const std::string& label) = 0;

  virtual void ManagerOperationDiagnostic(const ManagerDiagnosticLine& line) = 0;

  // Drops the coordinator's cached native geometry of the document under its source lock (which
  // advances its currentness); false without a coordinator.
  virtual bool DropCachedNativeGeometry() = 0;
  // The document's focus-owned dispositions succeed and report the focus complete.
  virtual bool FocusOwnedComplete() = 0;
  // The process's manager rendering sample writer; none when there is none.
  virtual ManagerRenderingSamples* RenderingSamples() = 0;
  // The chrome owner has a canvas coordinator.
  virtual bool HasCanvasCoordinator() = 0;
  // On the window's UI thread through the coordinator's dispatch: unless `current` fails
  // (DOCUMENT_AUTHORITY_REVOKED), revokes the input authority of the document's canvas entry, gives
  // its surface an invisible 1 x 1 frame at 0,0 and marks it hidden.
  virtual Status HideNativeCanvas(const std::function<bool()>& current) = 0;
  // One line through the session engine's diagnostic writer (dropped when none is installed).
  virtual void EngineDiagnostic(const std::string& line) = 0;
  // The Runtime's native interaction is running.
  virtual bool interacting() = 0;
  // The document host's workspace recovery of a session pane.
  virtual bool requestWorkspaceRecovery(const std::string& session, std::uint64_t generation) = 0;
};

// The protected overlay's state of one chrome owner.
struct workspaceProtectedMode {
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<bool> enabled{false};
  std::atomic<bool> busy{false};
  std::mutex mu;
  OverlayManagerReceipt receipt;                // guarded by mu
  std::string screenCommit;                     // guarded by mu
  std::shared_ptr<workspaceTaskCapture> task;   // guarded by mu
};

// One open pairing owner.
struct workspacePairingAdmission {
  std::string id;
  std::atomic<bool> active{false};
  std::mutex mu;
  bool held = false;              // guarded by mu
  std::function<void()> stop;     // set once at creation, before the owner is published

  // Runs fn only while the owner is active and its mu is free.
  bool withCurrent(const std::function<bool()>& fn);
};

// The owner a protected request resolved to.
struct ProtectedOwner {
  enum class Kind { kNone, kTask, kPairing, kCertificate } kind = Kind::kNone;
  std::uint64_t cycle = 0;
  std::string boundary_id;
  std::uint32_t successor = 0;
  OverlayProtectedProof pending;
  std::shared_ptr<workspaceTaskCapture> task;
  std::shared_ptr<workspacePairingAdmission> pairing;
  std::optional<CertificatePrompt> certificate;
};

class workspaceChromeOwner : public std::enable_shared_from_this<workspaceChromeOwner> {
 public:
  workspaceChromeOwner(std::shared_ptr<desktopstate::Document> document, focus::FocusArbiter& arbiter,
                       kivsession::ChromeLease& lease, std::shared_ptr<presentationOwners> owners,
                       std::shared_ptr<PresentationNeighbours> neighbours);
  ~workspaceChromeOwner();
  workspaceChromeOwner(const workspaceChromeOwner&) = delete;
  workspaceChromeOwner& operator=(const workspaceChromeOwner&) = delete;

  // The page's "protected-" requests.
  OverlayManagerReceipt workspaceProtectedNative(const OverlayManagerRequest& request);
  // The page's "pairing-" requests.
  OverlayManagerReceipt workspacePairingNative(const OverlayManagerRequest& request);
  // "protected-task-return", "protected-task-restore" and "protected-task-restore-state".
  OverlayManagerReceipt workspaceTaskReturnNative(const OverlayManagerRequest& request);

  // Commits the layout's chrome over the native panes as a session turn of the presentation
  // owners (sequence the geometry epoch) and answers its composited evidence. The overlay manager
  // is revoked first; a failure after the turn began fails the turn with "preparation".
  Result<wv3::ChromeEvidence> commitLayoutChrome(const Context& ctx, std::uint64_t geometry_epoch,
                                                 const std::vector<wv3::OwnedDisposition>& owned,
                                                 const wv3::Layout& layout);
  // Commits the protected chrome map (the action's boundary and the layout's regions) and waits
  // for it; "native RDP canvas unavailable" when the lease's sample does not fit the action.
  Result<wv3::ChromeEvidence> commitProtected(const Context& ctx, const wv3::ProtectedChromeAction& action,
                                              const wv3::Layout& layout);
  // The check the shell makes before a native input under a committed chrome map: the document is
  // current and the owners' current turn is ready at the lease's revision watermark; an admitted
  // input fences the chrome input of the document's surfaces. DOCUMENT_AUTHORITY_REVOKED otherwise.
  Status beforeInput();
  // The overlay manager's owner state. Revocation disables the manager (a new version and
  // invalidation, blocked at the counting bound, the protected overlay off) and restricts the
  // lease, unless it is already disabled over a restricted lease; an owner change suspends the
  // presentation owners and blocks the owner. Both publish the owner state.
  bool admitManagerSequence(std::uint64_t sequence);
  void revokeManager();
  void managerOwnerChanging();
  OverlayManagerOwnerState managerOwnerState();
  void publishManagerInvalidation();
  // Re-admits a session surface (or the placeholder 38): the coordinator's cached geometry is
  // dropped and the geometry callback called.
  void refreshSessionAdmission(std::uint64_t surface);
  // Emits the "manager-input" line and answers the embedded-chrome input refusal.
  Error managerInputRefusal(const std::string& reason, std::uint64_t sequence, std::uint64_t invalidation,
                            std::uint64_t revision);
  // Closes the manager (the desktop client's shutdown, for every live document): the start-up
  // observer stopped with "close", `closing` set (the owner changed once, by the first call), any
  // pairing owner closed, both preparation gates stopped. The signal fires once the manager, the
  // owners' effects and the start-up observer have all ended.
  std::shared_ptr<sync::Signal> stopManagerRenewal();
  void SetManagerStartupObserver(std::shared_ptr<managerStartupObserver> observer);
  void cancelManagerStartupObserver(const std::string& reason);
  // `then` once the start-up observer (if any) has finished too; `then` itself without one.
  std::shared_ptr<sync::Signal> joinManagerStartupObserver(std::shared_ptr<sync::Signal> then);

  // The callbacks of the geometry refresh and the owner state's publication.
  void SetManagerCallbacks(std::function<void()> notify_geometry,
                           std::function<void(const OverlayManagerOwnerState&)> notify_manager);

  // The overlay manager of a document that presents no session canvas: "session-map", "prepare",
  // "visible" and "revoke" after the dispatch admitted the request.
  OverlayManagerReceipt ordinaryManagerNative(const OverlayManagerRequest& request);
  // The overlay manager of a document that presents a session canvas: "revoke", "prepare" and
  // "visible", the local owners hidden and released and the placement record idle.
  OverlayManagerReceipt NativeManagerNative(const OverlayManagerRequest& request);
  // The owners' document is current and the request's sequence and invalidation the manager's.
  bool currentOwnerRequest(const OverlayManagerRequest& request);

  // The stored receipt's map still installed: the manager map at its revision (surface 0) or its
  // bounded controls' hidden-controls map (surface 38).
  bool hiddenControlsMapMatches(const OverlayManagerReceipt& stored, const app::EmbeddedChromeSample& sample);

  // Whether a presentation surface may own the presentation now, and the page's "owner-"
  // requests.
  bool presentationSurfaceAdmissible(std::uint64_t surface);
  OverlayManagerReceipt workspaceOwnerNative(const OverlayManagerRequest& request);

  std::shared_ptr<workspacePairingAdmission> pairingOwner(const std::string& id);
  bool closePairingOwner(const std::string& id);
  bool taskSurfaceAdmissible(const presentationOwnerState& state);
  // The pending certificate prompt and its protection cycle (none and 0 otherwise).
  std::pair<std::optional<CertificatePrompt>, std::uint64_t> pendingProtectedCertificate();

  const std::shared_ptr<presentationOwners> owners;
  workspaceManagerMode manager;
  workspaceProtectedMode protected_mode;
  std::mutex pairingMu;
  std::shared_ptr<workspacePairingAdmission> pairing;  // guarded by pairingMu
  std::mutex managerMu;
  OverlayManagerReceipt managerReceipt;  // guarded by managerMu: the last prepared receipt

  const std::shared_ptr<desktopstate::Document>& document() const { return document_; }
  PresentationNeighbours& neighbours() { return *neighbours_; }
  kivsession::ChromeLease& lease() { return lease_; }
  focus::FocusArbiter& arbiter() { return arbiter_; }

 private:
  struct protectedRequest;
  bool RequestCurrent(const protectedRequest& r);
  bool PlacementQuietLocked(const protectedRequest& r, const PlacementView& record);
  std::optional<ProtectedOwner> ResolveOwner(const OverlayManagerRequest& request);
  bool OwnerSeal(const ProtectedOwner& owner, const std::function<bool()>& fn);
  bool OwnerCapture(protectedRequest& r, workspaceManagerCapture& out);
  bool FinalSeal(protectedRequest& r, const workspaceManagerCapture& capture, const OverlayManagerReceipt& receipt,
                 bool enable);
  OverlayManagerReceipt prepare(protectedRequest& r);
  OverlayManagerReceipt acknowledge(protectedRequest& r);
  Status InputGate(const std::shared_ptr<protectedRequest>& r, const OverlayManagerReceipt& receipt);
  void withdraw();

  const std::shared_ptr<desktopstate::Document> document_;
  focus::FocusArbiter& arbiter_;
  kivsession::ChromeLease& lease_;
  const std::shared_ptr<PresentationNeighbours> neighbours_;
  sync::WorkerGroup tasks_;                                            // the join tasks of the stops
  std::function<void()> notifyGeometry_;                               // guarded by managerMu
  std::function<void(const OverlayManagerOwnerState&)> notifyManager_;  // guarded by managerMu
};

// A chrome owner with its presentation owners on `clock`: their deadline retry disables the
// owner's overlay manager and restricts its lease, and they count the owner usable while its
// document is current and its manager is not closing. `emit` takes their trace lines.
std::shared_ptr<workspaceChromeOwner> NewWorkspaceChromeOwner(std::shared_ptr<desktopstate::Document> document,
                                                              focus::FocusArbiter& arbiter,
                                                              kivsession::ChromeLease& lease, Clock& clock,
                                                              std::shared_ptr<PresentationNeighbours> neighbours,
                                                              std::function<void(const std::string&)> emit = {});

// The facts of a task execution that the answer check reads (the task runtime gives them).
struct TaskAnswerFacts {
  const void* execution = nullptr;
  std::shared_ptr<TaskPromptAutomation> automation;  // none: the port has no prompt automation
  bool target_visible = false;
  bool canvas_owner = false;  // the target has a task canvas owner
  std::string provider;
  std::uint32_t canvas_presentation_mode = 0;  // of the document
};

// Whether an answer (other than "reject") to the task prompt may be accepted. `owner` is the
// document's workspace chrome owner, none while native presentation is off.
bool taskResponseSurfaceCurrent(const TaskAnswerFacts& facts, workspaceChromeOwner* owner, const std::string& prompt_id,
                                const std::string& ack_token);

}  // namespace kiv::clients::presentation
