// The access-device manager: the host's single authority over its enrolled access devices while
// the link runtime runs. Every enrolment, revocation, listing, reconciliation and remote
// management request goes through it, and so does the device check of every served session.
//
// Device management and serving exclude each other: management starts only while no session is
// reserved with the manager, and no session is reserved while management runs. The rule lives in
// one place, AccessGate(), which every entry point asks before it changes anything.
//
// Lock order: the manager's mu_, then a caller's mutation fence, then the paired store's file
// lock (HostAccessStore). Operations named ...Locked expect mu_ held. sessionAuthority() holds
// mu_ while the caller's operation runs; that operation must not call back into the manager.
#pragma once

#include <array>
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

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/outbound/policy.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/window.h"
#include "p2p/pairing/hostinfo.h"
#include "p2p/registry/ledgerrecords.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/hostaccess.h"
#include "p2p/ruri/localadmission.h"
#include "p2p/ruri/paired.h"
#include "p2p/ruri/streambootstrap.h"
#include "p2p/signal/messages.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::sigwire {
class Wire;
}

namespace kiv::p2p::ruri {

// "End remote sessions, then manage devices on the Host."
const Error& ErrManagementBlocked();
// "ruri: reconcile pending Host access before opening another device code"
const Error& ErrReconcilePending();
// "ruri: unfinished expired chain requires local reconciliation"
const Error& ErrUnfinishedExpiredChain();
// "ruri: expired recovery chain exceeds ceremony budget"
const Error& ErrExpiredChainBudget();
// "ruri: reissue single-use invitation"
const Error& ErrReissueInvitation();
// "ruri: enrollment signaling lost; durable outbox retained"
const Error& ErrEnrollmentSignalingLost();
// "ruri: access-device upgrade required or window refused"
const Error& ErrWindowRefused();

// The lines the process log gets when reconciliation fails before serving or before enrolment.
inline constexpr std::string_view kSyncPendingServing =
    "ruri: Host access synchronization pending; retained committed devices remain authoritative";
inline constexpr std::string_view kSyncPendingEnrollment =
    "ruri: Host access synchronization pending; new enrollment retains outbox checks";

inline constexpr std::string_view kBaselineLegacy = "legacy-m1c";
inline constexpr std::string_view kBaselineV3 = "v3";

// The most expired-abort chains one enrolment's commit carries.
inline constexpr std::size_t kMaxExpiredChains = 8;
// The most remote-management challenges outstanding at once.
inline constexpr std::size_t kMaxRemoteChallenges = 256;
// How often unsettled revocations are retried while serving.
inline constexpr Duration kRevocationRepairEvery = std::chrono::seconds(30);

class AccessDeviceManager;
class AccessDeviceAdmissionV3;
class StreamDeviceRevoke;

// The most sessions reserved with the manager at once when a v3 device admission begins.
inline constexpr std::size_t kMaxReservedSessions = 64;

// A 16-byte presence identity of the broker's revoke request.
using PresenceID = std::array<std::uint8_t, 16>;

// What a stream credential provider may offer to quiesce one presence while a stream device
// revoke holds device management.
class StreamPresenceQuiescer {
 public:
  virtual ~StreamPresenceQuiescer() = default;
  virtual Status QuiesceForPresence(const Context& ctx, const PresenceID& presence) = 0;
};
// The most a provider gets to quiesce a presence.
inline constexpr Duration kPresenceQuiesceTimeout = std::chrono::seconds(3);
// Below this much credential time a stream credential exchange is refused as expired.
inline constexpr Duration kStreamCredentialMinimum = std::chrono::milliseconds(1);

// Runs one durable change of the paired store; returns the change's error (or its own).
using AccessMutationFence = std::function<Status(const std::function<Status()>& mutation)>;
// Runs the enrolment's durable commit step once under the commit context.
using EnrollmentCommitFenceFn =
    std::function<Status(const Context&, const pairing::AccessDeviceRequest&, const std::function<Status()>& step)>;

// What the manager reads of the host configuration (the serving loop's `HostConfig` holds these
// members under the same names). Copies share the manager.
struct AccessDeviceConfig {
  std::shared_ptr<const Secret> HostPriv;  // the 64-byte Ed25519 host key
  std::string PairedPath;
  std::string ServingBaseline;  // "legacy-m1c", "v3" or empty
  bool DisableAccessDevices = false;
  bool LegacyDevMode = false;
  // The lease trust key; it also verifies the service's receipts and pairing-window proofs.
  struct LeaseTrust {
    Bytes Pub;
  } Lease;
  std::string SignalURL;
  outbound::Policy OutboundPolicy;  // every outbound connection, the ceremony's and reconciliation's too
  std::string ApprovalPolicy;
  Clock* clock = nullptr;  // the system clock when unset
  AccessMutationFence AccessDeviceMutationFence;
  std::function<void(std::string_view)> ObserveEnrollmentStage;
  Time EnrollmentDeadline;  // zero: 600 s from the ceremony's start
  EnrollmentCommitFenceFn EnrollmentCommitFence;
  // The V3 admission source's ConfigureAccessDevicesV3; absent when the source lacks it.
  std::function<Status(AccessDeviceManager&)> ConfigureAccessDevicesV3;
  // The process log; lines are dropped when unset.
  std::function<void(std::string_view)> log;
  // The root context the manager's attachments live under (the background context when unset).
  std::optional<Context> Root;
  // The stream credential provider's presence quiescing; absent when it offers none.
  std::shared_ptr<StreamPresenceQuiescer> StreamCredentials;

  // Set by ConfigureHostAccessDevices.
  PairedStore Paired;
  std::shared_ptr<AccessDeviceManager> AccessDevices;
  std::function<Status(const Context&, AccessDeviceManager&)> AccessDeviceSetup;

  Time Now() const;
  Clock& TheClock() const;
};

// Makes the configuration's manager when its baseline uses access devices (migrating a first-form
// paired store once); a configuration that already has one, or has access devices disabled, is
// left alone.
Status ConfigureHostAccessDevices(AccessDeviceConfig& cfg, const pairing::HostInfo& info);

// Runs one device command against a manager of a private copy of the configuration while the host
// is not serving: configured, attached, used once, detached.
Status WithStoppedAccessDeviceManager(const std::optional<Context>& ctx,
                                      const std::function<Status(AccessDeviceManager&)>& fn,
                                      const AccessDeviceConfig& cfg, const pairing::HostInfo& info);

// Shows the device code of one invitation and its expiry to the owner.
using DisplayFn = std::function<Status(const pairing::DisplayCode&, Time invitation_expiry)>;
// Asks the owner to approve the device the claim names.
using ApprovalFn = std::function<Status(const Context&, const pairing::AccessDeviceRequest&)>;

// Adds one access device while the host is not serving.
Status EnrollAccessDevice(const Context& ctx, const AccessDeviceConfig& cfg, const pairing::HostInfo& info,
                          const DisplayFn& display, const ApprovalFn& approval);

// The part of a served session that the manager reads and binds: who it is, which device it was
// admitted with, and how to stop it. The serving loop's session record holds one.
struct AccessSession {
  std::string sid;
  std::string principal;
  std::string deviceID;
  std::string enrollmentID;
  std::string proto;
  Bytes devicePub;  // the key the session proved (the legacy open's resolved key)
  // Stops the session (outside every manager lock); may be absent in tests.
  std::function<void()> stop;
  // Read under the served record's own lock: the error its stream retirement left, and its local
  // admission with its lease deadline. Absent: none.
  std::function<std::optional<Error>()> streamRetireErr;
  struct LocalAdmissionState {
    std::shared_ptr<LocalAdmissionLease> lease;
    Time deadline;
  };
  std::function<LocalAdmissionState()> localAdmission;
  // A Stream session's publication gate: runs the effect only while the served record still
  // holds its authority for the setup (the serving loop's hostStreamPublication). Absent: refused.
  std::function<Status(const Context&, const streamcredentialv1::Setup&, const std::function<Status()>&)>
      stream_publication;
  // A v3 session: its device is the one its attempt's device admission authorized (absent: none).
  bool v3 = false;
  std::shared_ptr<DeviceAdmissionV3> deviceAdmission;

  void SetAccessRetired();
  bool AccessRetired() const;

 private:
  mutable std::mutex mu_;
  bool access_retired_ = false;
};

// One row of a device listing, as it travels to the host manager.
struct AccessDeviceView {
  std::string Principal;
  std::string DeviceID;
  std::string Fingerprint;
  std::string EnrollmentID;
  std::string Label;
  json::Ref<std::string> EnrolledAt;
  bool CurrentDevice = false;
  std::string State;
  bool PendingSync = false;
  bool CanRemove = false;

  bool operator==(const AccessDeviceView&) const = default;
  static const json::LenientMembers<AccessDeviceView>& Members();
};

// The options of an enrolment run against a manager a serving runtime holds.
struct EnrollmentOptions {
  Time CeremonyDeadline;
  EnrollmentCommitFenceFn CommitFence;
  AccessMutationFence MutationFence;
  std::function<void(std::string_view)> ObserveStage;
};

// Where the manager stands, as the exclusion rule sees it.
enum class AccessPhase : std::uint8_t {
  kDetached = 0,  // not attached (or not enabled): nothing starts
  kIdle = 1,      // attached, no session reserved, no management
  kServing = 2,   // attached, at least one session reserved
  kManaging = 3,  // attached, one management operation under way
};

// What an entry point asks to do.
enum class AccessAsk : std::uint8_t {
  kReserve = 0,     // reserve a session (or begin a V3 device admission)
  kManage = 1,      // begin device management that needs no live session (add, remove, reconcile, list)
  kManageLive = 2,  // management that may run beside live sessions (remote self-revoke)
  kAttach = 3,
};

enum class AccessVerdict : std::uint8_t {
  kAccept = 0,
  kDisabled = 1,  // "ruri: Host access storage activation disabled"
  kBlocked = 2,   // "End remote sessions, then manage devices on the Host."
};

// The exclusion rule: whether `ask` may start in `phase`.
AccessVerdict AccessGate(AccessPhase phase, AccessAsk ask);

// The result of reserveSession: a refused reservation has no release.
struct SessionReservation {
  bool accepted = false;
  std::function<void()> release;  // runs its body at most once, from any task
};

// The result of the revocation primitives: the signed event (or the one already recorded) and the
// durable change's error; the event is set whenever it was built, even when recording failed.
struct RevocationResult {
  std::optional<registry::HostAccessEvent> event;
  Status status;
};

struct EnforcedRevocation {
  std::optional<registry::HostAccessEvent> event;
  std::vector<std::shared_ptr<AccessSession>> stop;  // stop these outside mu_, whatever status says
  Status status;
};

// The outcome of BeginStreamDeviceRevoke: a handle (to be closed on every way out) with or
// without an error, or no handle and an error.
struct StreamDeviceRevokeStart {
  std::shared_ptr<StreamDeviceRevoke> handle;
  Status status;
};

// What a stream credential exchange may use of its session's local admission: the lease's
// target and how long the credential may still run.
struct StreamLocalAdmissionResult {
  LocalAdmissionTarget target;
  Duration remaining{};
  Status status;
};

class AccessDeviceManager final : public AccessDeviceManagerV3 {
 public:
  AccessDeviceManager(const AccessDeviceManager&) = delete;
  AccessDeviceManager& operator=(const AccessDeviceManager&) = delete;

  // ---- Runtime binding
  Status attach(const AccessDeviceConfig& cfg);
  void detach();
  // A legacy session's reservation; refused while detached, while managing, or for a session id
  // already reserved.
  SessionReservation reserveSession(const std::string& sid);

  // ---- Listing, removal and revocation
  Result<std::vector<AccessDeviceView>> ListAccessDevices();
  RevocationResult RemoveAccessDevice(const std::optional<Context>& ctx, const std::string& principal,
                                      const std::string& device_id, const std::string& enrollment_id,
                                      const std::function<Status(const AccessDeviceView&)>& confirm);
  // Revokes the device's enrolment and stops every served session of it once mu_ is released;
  // ErrStorageDisabled unless enabled, attached and not managing. The status joins the
  // revocation's error with each stopped session's stream-retirement error.
  RevocationResult EnforceDeviceRevocation(const std::string& principal, const std::string& device_id,
                                           const std::string& enrollment_id);
  // Runs `op` while holding mu_, only for a bound session whose device is still active.
  Status sessionAuthority(const std::shared_ptr<AccessSession>& session, const std::function<Status()>& op);
  // Binds a reserved session to its device authority; false when it may not hold one.
  bool bindSession(const std::shared_ptr<AccessSession>& session);

  // ---- Stream device revoke and local admission
  // Holds device management, ends every served stream session and closes pending device
  // admissions; refused while any other session is served.
  StreamDeviceRevokeStart BeginStreamDeviceRevoke(const std::optional<Context>& ctx, const std::string& principal,
                                                  const std::string& device_id, const std::string& enrollment_id);
  // Asks the stream credential provider, within 3 s, to quiesce one presence while a stream
  // device revoke holds management.
  Status QuiesceStreamForPresence(const Context& ctx, const PresenceID& presence);
  // The device listing, given beside live stream sessions.
  Result<std::vector<AccessDeviceView>> ListStreamAccessDevices();
  // The local admission of a stream credential exchange's session, and its remaining time.
  StreamLocalAdmissionResult StreamLocalAdmission(const Context& ctx, const streamcredentialv1::Setup& setup);

  // ---- Stream session authority
  // Installs the stream credential delivery and its secret-policy check once, on an attached
  // manager before any session: STREAM_CREDENTIAL_CUSTODY when either is missing,
  // STREAM_CREDENTIAL_DENIED when detached, with a session, or installed already (the first
  // stays). A delivery that quiesces presences also serves the stream device revoke.
  Status InstallStreamDelivery(std::shared_ptr<HostStreamCredentials> credentials,
                               std::function<Status(const Context&)> secret_policy_ready);
  std::shared_ptr<HostStreamCredentials> StreamCredentials() const;
  std::function<Status(const Context&)> StreamSecretPolicyReady() const;
  // Runs `effect` only while the Stream session the setup names is still current: looked up
  // under the lock, then gated outside it by the session's publication gate. No session, one of
  // another protocol or without a gate, or no effect: STREAM_CREDENTIAL_DENIED.
  Status WithStreamAuthority(const Context& ctx, const streamcredentialv1::Setup& setup,
                             const std::function<Status()>& effect);

  // ---- Reconciliation
  Status ReconcileAccessDevices(const Context& ctx);
  Status reconcileItem(const Context& ctx, const HostOutboxItem& item);
  // Retries every unsettled revocation at once and then every 30 s until ctx ends.
  void repairRevocations(const Context& ctx);

  // ---- Adding a device
  Status AddAccessDevice(const std::optional<Context>& ctx, const DisplayFn& display, const ApprovalFn& approval,
                         const std::vector<EnrollmentOptions>& options = {});

  // ---- V3 device admission: the pending admission of one v3 session open, its session id
  // reserved until the admission closes. `withdraw` runs once, after its first Close.
  Result<std::shared_ptr<DeviceAdmissionV3>> BeginDeviceAdmissionV3(Time now, const DeviceLeaseV3& lease,
                                                                   std::function<void()> withdraw) override;

  // ---- Remote management: handles one management message of the serving connection and
  // replies through `wire`.
  void remoteAccessManagement(const Context& ctx, sigwire::Wire& wire, std::string_view raw);

  // ---- For tests and the serving loop's reports
  AccessPhase Phase() const;
  std::size_t ReservedForTest() const;
  std::size_t AuthoritiesForTest() const;
  std::size_t StreamIndexForTest(const std::string& device_id, const std::string& enrollment_id) const;
  std::size_t RemoteChallengesForTest() const;
  std::size_t V3AdmissionsForTest() const;
  const HostAccessStore& Store() const { return store_; }

  // ---- Under mu_ (callers hold it)
  RevocationResult revokeLocked(const std::string& principal, const std::string& device_id,
                                const std::string& enrollment_id);
  RevocationResult abortExpiredLocked(const PairedStore& paired, const std::string& principal,
                                      const std::string& device_id, const std::string& enrollment_id);
  EnforcedRevocation enforceDeviceRevocationLocked(const std::string& principal, const std::string& device_id,
                                                   const std::string& enrollment_id);
  Status accessMutation(const std::function<Status()>& mutation);

 private:
  friend Status ConfigureHostAccessDevices(AccessDeviceConfig& cfg, const pairing::HostInfo& info);
  friend class StreamDeviceRevoke;
  friend class AccessDeviceAdmissionV3;
  friend Status WithStoppedAccessDeviceManager(const std::optional<Context>&,
                                               const std::function<Status(AccessDeviceManager&)>&,
                                               const AccessDeviceConfig&, const pairing::HostInfo&);
  struct Invitation;

  AccessDeviceManager(HostAccessStore store, pairing::HostInfo info);

  AccessPhase PhaseLocked() const;
  // The device listing (mu_ held; no admission check).
  Result<std::vector<AccessDeviceView>> ListingLocked() const;
  std::string HostIDLocked() const;
  Time NowLocked() const;
  // Takes the management flag when the gate allows it (mu_ held): ok, or the gate's error.
  Status BeginManagingLocked(AccessAsk ask);
  void EndManaging();
  Result<registry::HostAccessEvent> SignRevokeLocked(const UserHostBinding& binding, const std::string& device_id,
                                                     const std::string& enrollment_id);
  bool sessionDeviceKeyLocked(const AccessSession& session, const registry::HostDeviceGrant& grant) const;
  void UnbindLocked(const std::string& sid);
  // Marks closed, without removing them, the v3 device admissions `which` selects (all when
  // absent); they refuse every later step.
  void CloseV3AdmissionsLocked(const std::function<bool(const AccessDeviceAdmissionV3&)>& which = nullptr);
  // Closes, once each and after mu_ is released, the v3 device admissions a revocation marked
  // closed whose authorization names this principal, device and enrolment; takes mu_ itself.
  void retireDeviceAdmissionsV3(const std::string& principal, const std::string& device_id,
                                const std::string& enrollment_id);

  // Reconciliation pieces.
  Result<signal::AccessDeviceBundle> AwaitReceipt(const Context& ctx, sigwire::Wire& wire,
                                                  const registry::HostAccessEvent& event, ByteView lease_pub);

  // Enrolment pieces.
  Status drive(const Context& ceremony, Time deadline, const DisplayFn& display, const ApprovalFn& approval,
               std::string& rendezvous, const AccessDeviceConfig& cfg);
  Result<registry::HostAccessEvent> commitEnrollment(const pairing::AccessDeviceRequest& request,
                                                     const pairing::AccessDeviceAuthorization& authorization);
  Result<registry::HostAccessAcknowledgment> commitReceipt(const Context& ctx, Time deadline,
                                                           const registry::HostAccessEvent& committed,
                                                           const signal::AccessDeviceBundle& bundle);

  // Fields, guarded by mu_ except the two set when the manager is made.
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<AccessSession>>> streamEnrollmentIndex_;
  std::map<std::string, pairing::AccessManagementChallenge> remoteChallenges_;
  std::map<std::string, std::shared_ptr<AccessDeviceAdmissionV3>> v3Admissions_;
  bool enabled_ = false;
  bool attached_ = false;
  std::optional<Context> life_;
  std::optional<Canceler> stop_;
  bool managing_ = false;
  AccessMutationFence enrollmentMutationFence_;
  std::set<std::string> sessions_;
  std::map<std::string, std::shared_ptr<AccessSession>> authorities_;
  AccessDeviceConfig cfg_;
  std::shared_ptr<HostStreamCredentials> stream_delivery_;
  std::function<Status(const Context&)> stream_secret_policy_ready_;
  const pairing::HostInfo info_;
  const HostAccessStore store_;
};

// EnforceDeviceRevocation on a possibly missing manager: without one, ErrStorageDisabled.
RevocationResult EnforceDeviceRevocation(AccessDeviceManager* manager, const std::string& principal,
                                         const std::string& device_id, const std::string& enrollment_id);

// One stream device revoke. The manager outlives the handle; both flags are guarded by the
// manager's lock.
class StreamDeviceRevoke {
 public:
  StreamDeviceRevoke(AccessDeviceManager* manager, std::string principal, std::string device, std::string enrollment);

  // Runs `final_step` and, when it passes, records the revocation; the manager's lock is held
  // throughout, so the step must not call into the manager.
  RevocationResult Commit(const std::optional<Context>& ctx, const std::function<Status()>& final_step);
  // Ends the revoke and releases device management; later calls change nothing.
  void Close();

  const std::string principal, device, enrollment;

 private:
  AccessDeviceManager* const manager_;
  bool closed_ = false;
  bool committed_ = false;
};

// The serving loop's calls, which also hold for a configuration without a manager (null): the
// reservation is then accepted with a release that does nothing, the authority check runs the
// operation, and every session may be bound.
SessionReservation reserveSession(AccessDeviceManager* manager, const std::string& sid);
Status sessionAuthority(AccessDeviceManager* manager, const std::shared_ptr<AccessSession>& session,
                        const std::function<Status()>& op);
bool bindSession(AccessDeviceManager* manager, const std::shared_ptr<AccessSession>& session);

// The completed expired-abort chains the next enrolment carries to the service.
Result<std::vector<registry::ExpiredAccessAbort>> expiredAborts(const PairedStore& paired);

// The enrolment's invitation expiry: now + 300 s rounded up to the second, refused when it would
// fall after the ceremony deadline; the window's invitation is limited to it.
Result<Time> armEnrollmentInvitation(pairing::Window& window, Time now, Time deadline);

// The enrolled device a legacy session open names, as a first-form entry.
std::optional<PairedEntry> resolveSessionDevice(const AccessDeviceConfig& cfg, const signal::SessionOpen& open);

// The signed byte strings of remote management's answers. A row's members are framed in order:
// the grant's and the enrolment event's canonical JSON, the revoke event's (an empty field when
// there is none), the label, the state and one byte 1 or 0 for "pendingSync".
Bytes remoteRowBytes(const signal::AccessManagementRow& row);
crypto::Sha256Digest remoteRowsDigest(const std::vector<signal::AccessManagementRow>& rows);
Bytes remotePageBytes(const signal::AccessManagementPage& page);
Bytes remoteRevocationBytes(const signal::AccessManagementRevocation& revocation);
// A listing cut into pages of 8 rows (one empty page for no rows), each carrying the digest of
// all rows; unsigned.
std::vector<signal::AccessManagementPage> RemoteListPages(const pairing::AccessManagementRequest& request,
                                                          const std::string& snapshot_id, std::uint64_t revision,
                                                          const Bytes& head,
                                                          const std::vector<signal::AccessManagementRow>& rows);
// Rows per page of a remote listing, and the largest page message.
inline constexpr std::size_t kRemotePageRows = 8;
inline constexpr std::size_t kRemoteMessageLimit = 65536;
// How far ahead a remote request's expiry may lie.
inline constexpr std::int64_t kRemoteRequestWindowSeconds = 30;

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string RandomTransactionID();

}  // namespace kiv::p2p::ruri
