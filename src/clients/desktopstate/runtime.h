// The desktop client's service graph (one per process) and its record of each session. The
// Runtime is built by newRuntime (the desktop composition) and closed once at shutdown; every
// document-facing operation of the composition admits its Document here first.
//
// Field groups follow the services that use them; `mu` (the source lock, a currentness-tracked
// lock) guards the fields after it and, among those before it, `suspended` as admission reads
// it, the library scope selector, the device authority, the sync-account custody, the
// unavailable-protocol texts, the link pairing runtime and exposures, and the login write fields.
//
// Lock order: the device install lock before the source lock; the link vault lock before the
// source lock; the source lock before a document's retirement lock; a per-credential lock only
// once the source lock is released; the RDP lock never together with the source lock; the
// background lock and the session-lifetime lock before the source lock. The device install lock,
// the link vault lock and the source lock are ranked (kDeviceInstallLockRank, kLinkVaultLockRank,
// kSourceLockRank: below every other ranked lock of the client, which may be taken under them),
// so in debug builds taking one of them under a ranked lock of the client aborts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/tracked_lock.h"
#include "clients/engine/diagnostic.h"
#include "clients/focus/arbiter.h"
#include "clients/localattach/terminal/server.h"
#include "clients/localattach/vnc/server.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/sessions/manager.h"
#include "clients/streamsecretpolicy/policy.h"
#include "clients/vault/certtrust/certtrust.h"
#include "clients/vault/service/service.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::kivsession {
class KeyboardRecovery;
}

namespace kiv::clients::desktop {
class DomainHost;
}

namespace kiv::clients::desktopstate {

// A background resume offer.
struct ResumeOffer {
  std::string ID;
  std::string ProfileID;
  std::string Protocol;
  std::uint64_t PriorGeneration = 0;
};

// The Runtime's record of one session, kept under its session id.
struct sessionMeta {
  std::shared_ptr<kivsession::KeyboardRecovery> keyboardRecovery;
  std::atomic<bool> audioMuted{false};
  bool streamStopped = false;
  bool streamStopping = false;
  std::mutex streamDispatch;
  std::shared_ptr<void> stream;  // the link stream control connection (set by the stream sessions)
  engine::SessionDiagnostic diagnostic;
  std::optional<Context> connectionTrace;
  bool diagnosticSelected = false;
  bool ruri = false;
  bool workspaceCanvasEligible = false;
  std::shared_ptr<void> reconnect;  // the link reconnect cycle (set when a cycle starts)
  std::shared_ptr<void> ruriWork;   // the current link attempt (set by the session connect)
  std::string profile;
  std::string name;
  std::string provider;  // "rdp", "vnc", "ssh" or "stream"
  std::shared_ptr<Document> document;
  std::atomic<std::int64_t> expected{0};
  std::string id;
};

// The ranks of the Runtime's outermost locks.
inline constexpr int kDeviceInstallLockRank = 10;
inline constexpr int kLinkVaultLockRank = 20;
inline constexpr int kSourceLockRank = 30;

class Runtime {
 public:
  // The source lock and the RDP lock on frontiers the caller made (in that order).
  Runtime(std::shared_ptr<currentstate::Frontier> source, std::shared_ptr<currentstate::Frontier> rdp);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Orderly shutdown, once; later calls do nothing. Close errors go to CloseError.
  void Close();
  // Joins err into the close errors (an absent error is ignored).
  void recordCloseError(const std::optional<Error>& err);
  // The joined close errors, none after a clean close.
  Status CloseError();
  // Admits the document for a document-facing operation: "DOCUMENT_AUTHORITY_REVOKED" when the
  // Runtime is closed or suspended, the document is not current or is a ninth one; a failure to
  // capture its retirement access is passed on.
  Status admit(const std::shared_ptr<Document>& document);
  // admit for a caller that holds the source lock.
  Status admitLocked(const std::shared_ptr<Document>& document);
  // Ends everything the Runtime holds for the document.
  void Revoke(const std::shared_ptr<Document>& document);
  // A stamp of the source lock's frontier; none while a writer holds it.
  std::optional<currentstate::Stamp> CurrentnessStamp() const { return mu.Frontier()->Capture(); }

  // ---- library reads ----
  // A library read runs on its caller's task, which may be one a session's close started or a
  // page's projection: each is held open from its start to its end, and Close waits for those
  // under way and refuses later ones, so that none runs on past it.
  class LibraryReadHold {
   public:
    LibraryReadHold(LibraryReadHold&& o) noexcept : runtime_(std::exchange(o.runtime_, nullptr)) {}
    LibraryReadHold(const LibraryReadHold&) = delete;
    LibraryReadHold& operator=(const LibraryReadHold&) = delete;
    LibraryReadHold& operator=(LibraryReadHold&&) = delete;
    ~LibraryReadHold();

   private:
    friend class Runtime;
    explicit LibraryReadHold(Runtime& runtime) : runtime_(&runtime) {}
    Runtime* runtime_;
  };
  // The hold of a read that starts now; none once Close has begun.
  std::optional<LibraryReadHold> BeginLibraryRead();

  // ---- native engine availability ----
  // Whether a native session engine may run: false in the product; tests may set it.
  bool nativeEngineEligible() const;
  void SetNativeEngineEligibleForTesting(bool eligible);
  struct RDPStateResult {
    bool usable = false;  // rdpEnabled and nativeEngineAdmitted
    std::shared_ptr<CanvasHost> canvas;
  };
  RDPStateResult RDPState() const;
  // Installs the canvas host: the one way one is installed.
  void SetRDPCanvas(std::shared_ptr<CanvasHost> canvas);
  // Removes the canvas host and RDP, records `message` as RDP's unavailability (and Stream's as
  // "KIV Stream unavailable: native engine is missing"), retires the link pairing exposures,
  // disconnects the running RDP and Stream sessions and closes the removed canvas host.
  void DisableRDP(const std::string& message);
  // The non-empty texts of "rdp" then "vnc", then "stream" when the provider set allows Stream and
  // the native engine admission is required or RDP has a text.
  std::vector<std::string> SessionUnavailableMessages();

  // The shutdown's stop of the overlay-manager renewals: every admitted Document with a workspace
  // chrome owner stops its renewal, then each answered signal is waited for through `wait`, in
  // order; the first wait error is answered. Without a chrome owner it answers at once.
  using RenewalWait = std::function<Status(const Context&, sync::Signal&)>;
  Status StopManagerRenewals(const Context& ctx, const RenewalWait& wait);

  // Stops automatic unlock, waiting for a pending unlock when wait is set.
  void retireVaultAuto(bool wait);
  // The automatic-unlock reset of Close, with the source lock held.
  std::shared_ptr<sync::Signal> retireVaultAutoLocked();

  // ---- stream clipboard, session lifetime [presentation recovery] ----
  std::optional<StreamClipboardOptions> streamClipboard;
  std::mutex lifetimeMu;
  // The window's hooks of a retained presentation's recovery, guarded by lifetimeMu: the gap's
  // end, and the web document a lost viewer's recovery revoked.
  std::function<void()> recoveryDeadline;
  std::function<void(const std::shared_ptr<uiprocessor::NativeDocument>&)> recoveryRestriction;
  std::shared_ptr<SessionLifetime> sessionLifetime;  // guarded by lifetimeMu
  bool retainSessionPresentation = false;
  std::atomic<bool> workspaceSelected{false};

  // ---- the DomainHost ----
  std::mutex domainHostMu;
  desktop::DomainHost* placement = nullptr;  // guarded by domainHostMu

  // ---- background and resume ----
  std::mutex backgroundMu;
  bool suspended = false;  // guarded by backgroundMu and, as admission reads it, mu
  std::function<Status()> backgroundJoin;
  std::shared_ptr<sync::Signal> backgroundFinished;
  std::optional<Error> backgroundError;
  bool backgroundResumeSuppressed = false;
  std::uint64_t backgroundOffersEpoch = 0;
  std::vector<ResumeOffer> backgroundOffers;

  // ---- link sessions (never available here) ----
  std::function<Status(const Context&, Duration)> reconnectWait;
  std::function<std::pair<std::shared_ptr<sync::Signal>, std::function<void()>>(Duration)> reconnectTimer;
  std::shared_ptr<void> ruzOzarPairingRuntime;                          // guarded by mu
  std::set<std::shared_ptr<RuzOzarPairingExposure>> ruzOzarExposures;  // guarded by mu
  sync::RankedMutex ruzOzarVaultMu{kLinkVaultLockRank, "desktop.link-vault"};
  // The link sessions' own tasks (stream watch, secure attention, drain): they reach into this
  // Runtime, so Close stops and joins them before it returns.
  sync::WorkerGroup link_session_tasks;
  // The tasks a session's end starts (a VNC handle's close once its viewer has gone, the end of
  // a viewer's attachment, an AI task's close of the handle it drove): they reach into this
  // Runtime and its sessions, so Close stops and joins them, after the sessions, before it
  // returns. A task refused because Close has begun is left undone: the close ends its session.
  sync::WorkerGroup session_end_tasks;

  // ---- services ----
  std::unique_ptr<vault::Service> Vault;
  std::unique_ptr<sessions::Manager> Sessions;
  std::unique_ptr<prompts::Broker> Prompts;
  std::unique_ptr<localattach::terminal::Server> Terminal;
  std::unique_ptr<localattach::vnc::Server> VNC;
  // The VNC attach server's lookup and failure, installed by the VNC session operations.
  std::mutex vnc_attach_mu;
  localattach::vnc::Lookup vnc_lookup;    // guarded by vnc_attach_mu
  localattach::vnc::Failure vnc_failure;  // guarded by vnc_attach_mu
  std::shared_ptr<CanvasHost> Canvas;  // guarded by rdpMu; installed only by SetRDPCanvas
  std::unique_ptr<focus::FocusArbiter> Focus;

  // ---- AI tasks ----
  std::shared_ptr<TaskRuntime> tasks;
  std::function<std::pair<std::shared_ptr<void>, bool>(std::shared_ptr<void>)> targetFor;
  std::shared_ptr<void> taskRouter;

  // ---- providers and engine custody ----
  providers::ProviderSet providers;
  std::unique_ptr<providers::CustodyGateway> providerGateway;
  providers::CustodyAuthority providerAuthority;

  // ---- native engine availability ----
  mutable workspaceSourceRWMutex rdpMu;
  bool nativeEngineAdmitted = false;           // guarded by rdpMu
  bool nativeEngineAdmissionRequired = false;  // guarded by rdpMu
  bool rdpEnabled = false;                     // guarded by rdpMu
  bool native_engine_eligible = false;        // guarded by rdpMu; set only by tests
  std::shared_ptr<void> ruzOzar;               // never set here

  // ---- stream-secret custody ----
  std::shared_ptr<streamsecretpolicy::Policy> streamSecretPolicy;
  std::string streamCustodyReason;
  std::mutex streamProtectionMu;
  std::shared_ptr<sync::Signal> streamProtectionChanged;  // guarded by streamProtectionMu

  // ---- options and custody ----
  std::map<std::string, std::string> sessionUnavailable;  // guarded by mu
  bool managerOnly = false;
  platform::secureinput::SecureControls* controls = nullptr;
  std::shared_ptr<VaultAutoRuntime> vaultAuto;
  std::shared_ptr<LocalVaultCustody> localVaultCustody;
  providers::Router router;
  std::shared_ptr<vault::certtrust::Verifier> certificateVerifier;
  std::string opensshPath;
  std::string vaultPath;
  std::shared_ptr<LibraryScopes> libraryScopes;  // guarded by mu
  // The write side the composition gives an installed selector that does not offer one itself;
  // none: such a selector has no write side.
  std::function<std::shared_ptr<LibraryScopes>(const std::shared_ptr<LibraryScopes>&)> library_write_side;  // guarded by mu
  sync::RankedMutex deviceInstallMu{kDeviceInstallLockRank, "desktop.device-install"};
  std::shared_ptr<DeviceAuthority> device;                  // guarded by mu
  std::shared_ptr<SyncAccountCustody> permissionsMetadata;  // guarded by mu
  bool loginWriteRequired = false;                          // guarded by mu
  std::shared_ptr<void> loginWriteSource;                   // guarded by mu
  std::string libraryIdentity;                              // guarded by mu
  std::function<void()> retireLoginWrites;                  // guarded by mu
  std::atomic<bool> interacting{false};
  std::atomic<std::int64_t> updateWork{0};
  // The vault epoch whose first library read ran the purge recovery (0: none yet).
  std::atomic<std::uint64_t> purge_recovered_epoch{0};
  // The services of the account composition the Runtime opened and closes.
  CustodyServices* custody = nullptr;

  // ---- the source lock and what it guards ----
  mutable workspaceSourceMutex mu;
  std::map<std::string, std::shared_ptr<sessionMeta>> records;
  std::map<std::string, bool> deleting;
  std::map<std::string, std::shared_ptr<std::mutex>> credentialGates;
  std::set<std::shared_ptr<Document>> documents;
  std::shared_ptr<DevicePurgeWorker> devicePurge;
  bool closed = false;
  std::optional<Error> closeErr;

 private:
  std::mutex reads_mu_;
  std::condition_variable reads_ended_;
  int reads_under_way_ = 0;      // guarded by reads_mu_
  bool reads_closed_ = false;   // guarded by reads_mu_
  void EndLibraryRead();
  void CloseLibraryReads();
};

// At most this many admitted documents.
inline constexpr std::size_t kMaxAdmittedDocuments = 8;

}  // namespace kiv::clients::desktopstate
