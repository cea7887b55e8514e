// The update state files in the broker folder (settings, status, credential, the update lock)
// and the update transaction in the install root, with the broker's checks at service start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/secret/secret.h"
#include "host/custody/custody.h"
#include "host/custody/deps.h"
#include "host/custody/records.h"
#include "host/custody/statestore.h"
#include "host/custody/updatefeed.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/verifier.h"
#include "platform/service/service.h"

namespace kiv::host::custody {

inline constexpr size_t kTransactionLimit = 32768;
// How often the update lock is tried again while held elsewhere.
inline constexpr Duration kUpdateLockRetry = std::chrono::milliseconds(25);

const json::Table<authority::UpdateSettings>& UpdateSettingsTable();
const json::Table<authority::UpdateStatus>& UpdateStatusTable();

// The settings a fresh installation starts with.
authority::UpdateSettings DefaultUpdateSettings(const ID16& installation);

// A record as read and the outcome of reading it. The record counts even when the read fails: it
// is what the file held when that decoded but broke a rule, or the default when nothing decoded.
template <typename T>
struct RecordRead {
  T record;
  Status status;
};

// updates-credential.json: the update service's access key, sealed for this machine and bound to
// the installation id.
struct UpdateCredential {
  uint32_t Version = 0;
  ID16 InstallationID{};
  Time ExpiresAt;
  Bytes Cipher;
  bool operator==(const UpdateCredential&) const = default;
  static const json::Table<UpdateCredential>& JsonTable();
};
inline constexpr size_t kCredentialLimit = 4096;
// An installed release proven against its signed identity (the feed's authentication).
using AuthenticatedInstallation = p2p::updatefeed::AuthenticatedInstallation;
inline constexpr size_t kCredentialCipherLimit = 8192;
// How far ahead an enrolled credential may expire.
inline constexpr Duration kCredentialLifetime = std::chrono::seconds(7'776'000);


// The one feed target the host keeps state for.
inline constexpr std::string_view kHostUpdateTarget = "kiv-host/windows/amd64";

// An edit of the durable feed state: the current state in, the next out.
using FeedStateEdit = std::function<Result<FeedState>(const FeedState&)>;

class UpdateStateStore {
 public:
  // Refused without a maintenance token or for a zero installation id.
  static Result<std::unique_ptr<UpdateStateStore>> Open(StoreDeps deps, const std::string& data_root,
                                                       const ID16& installation);
  ~UpdateStateStore() { Close(); }

  // Takes the exclusive lock on byte 0 of updates.lock, trying again every 25 ms until ctx ends.
  // With create, makes the lock file first when it does not exist.
  Result<platform::PinnedHandle> Lock(const Context& ctx, bool create);
  static void Unlock(platform::PinnedHandle& lock);

  RecordRead<authority::UpdateSettings> Settings() const;
  // Takes the update lock bounded by ctx (the request's deadline), checks the change and
  // publishes the next settings.
  Status CommitSettings(const Context& ctx, const authority::UpdateSettings& next, const machineservice::Peer& peer);
  // Publishes the default settings when none exist yet; other outcomes of reading pass unchanged.
  Status EnsureSettings(const Context& ctx);
  // The status with the settings in force in place of the file's, and the settings' error when
  // only they fail.
  RecordRead<authority::UpdateStatus> ReadStatus() const;
  // Publishes the status as updates-status.json; refused for another installation's status.
  Status PublishStatus(const authority::UpdateStatus& status);

  // Seals the credential for this machine and installation and publishes it with its expiry. The
  // caller's bytes are wiped on every way out.
  Status EnrollCredential(Bytes& credential, Time expires);
  // The enrolled credential while it has not expired; every failure is ErrAuthorityRefused.
  Result<Secret> Credential(const Context& ctx) const;

  // The feed's durable state store: under the update lock, finishes an interrupted write, checks
  // the floors, applies the edit and writes its result through updates.pending.json when it
  // differs and moves forward.
  Status Update(const Context& ctx, std::string_view key, const FeedStateEdit& edit);
  // Binds the store to the authenticated installed package the first time; again with the same
  // floors it does nothing. `services` tells whether the package's owned services are stopped.
  Status Initialize(const Context& ctx, const Package* package, const AuthenticatedInstallation* installation,
                    const platform::ServiceManager& services);
  // Runs fn under the machine-wide update work lock, tried once.
  Status WithWork(const Context& ctx, const std::function<Status()>& fn);
  // Completes or refuses an interrupted write of updates.json; the caller holds the update lock.
  Status recover();
  // The stored record, valid and of this installation.
  Result<UpdateRecord> read() const;
  // Publishes updates.json or updates.pending.json.
  template <class R>
  Status publish(std::string_view name, const R& value);
  // Whether the floors reach the broker's own policy and maintenance floors.
  Status legacyAllows(const FeedFloors& floors) const;

  const std::string& root() const { return root_; }
  const ID16& installation() const { return installation_; }

  void Close();

 private:
  UpdateStateStore(StoreDeps deps, std::string root, ID16 installation)
      : deps_(std::move(deps)), root_(std::move(root)), installation_(installation) {}
  Status PublishPolicy(std::string_view name, const std::string& encoded);
  Status PublishState(std::string_view name, const std::string& encoded);
  bool ValidRecord(const UpdateRecord& r) const;
  StoreDeps deps_;
  std::string root_;
  ID16 installation_{};
  std::vector<platform::PinnedHandle> held_;
};

template <class R>
Status UpdateStateStore::publish(std::string_view name, const R& value) {
  return PublishState(name, EncodeDurable(value, R::JsonTable()));
}

// ---- Update files ---------------------------------------------------------------------------

// The spool folder of downloaded update packages ("update-spool" in the package's broker folder),
// made when missing with entries its contents inherit; gives its path.
Result<std::string> CreateUpdateSpool(const Package& package);
// Creates path new for writing only, open to SYSTEM and Administrators; the system's error
// unchanged otherwise (an existing path is EEXIST).
Result<durable::UniqueFd> CreateUpdateFile(const Environment& env, const std::string& path);
// Gives a finished update file the protected access list of SYSTEM and Administrators, keeping
// its owner. A link or a file with a second name is refused; a folder does not open.
Status sealUpdateFile(const Environment& env, const std::string& path);

// ---- The update transaction -------------------------------------------------------------------

struct TxInstance {
  uint32_t PID = 0;
  uint64_t Start = 0;
  bool operator==(const TxInstance&) const = default;
  static const json::Table<TxInstance>& JsonTable();
};

// The release record of the update feed component, as the journal carries it.
using ReleaseCompatibility = p2p::updatefeed::Compatibility;
using DataCompatibility = p2p::updatefeed::DataCompatibility;
using FeedRelease = p2p::updatefeed::Release;

struct FeedArtifact {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const FeedArtifact&) const = default;
  static const json::Table<FeedArtifact>& JsonTable();
};

struct UpdateSCMPath {
  std::string Name, Path, Account;
  uint32_t Type = 0;
  bool operator==(const UpdateSCMPath&) const = default;
  static const json::Table<UpdateSCMPath>& JsonTable();
};

// The named phases of an update transaction, each with its one text, the one its "Phase" member
// holds. The broker writes "fencing" and "suspended"; the maintenance program writes the rest, and
// also "scm-" and a service's name before it repoints that service, which no value here names.
enum class UpdateTxPhase : uint8_t {
  kStaging,                  // "staging"
  kSuspending,               // "suspending"
  kFencing,                  // "fencing": the broker accepted the suspension and fences sharing
  kSuspended,                // "suspended": the broker suspended sharing
  kStopping,                 // "stopping"
  kSelecting,                // "selecting"
  kPublishingPointer,        // "publishing-pointer"
  kHealth,                   // "health"
  kCommitting,               // "committing"
  kCommitted,                // "committed"
  kResuming,                 // "resuming"
  kComplete,                 // "complete"
  kDeferred,                 // "deferred"
  kRestoring,                // "restoring"
  kRestored,                 // "restored"
  kFailed,                   // "failed"
  kCommittedRepairRequired,  // "committed-repair-required"
};

std::string_view UpdateTxPhaseText(UpdateTxPhase phase);
// The phase a text names, if any.
std::optional<UpdateTxPhase> UpdateTxPhaseOf(std::string_view text);

struct UpdateTransaction {
  std::string ScratchProductCode;
  TxInstance Helper;
  uint32_t Version = 0;
  ID16 ID{};
  ID16 InstallationID{};
  // The phase's text as written: one no value names (an "scm-" phase) is kept as read.
  std::string Phase;
  Installed Old;
  Installed Next;
  FeedRelease Release;
  FeedArtifact Artifact;
  std::string InventorySHA256;
  FeedFloors Floors;
  std::vector<UpdateSCMPath> SCM;
  uint64_t PolicyRevision = 0;
  uint64_t OffRevision = 0;
  uint64_t UpdatePolicyRevision = 0;
  uint64_t Generation = 0;
  uint32_t StreamConsentVersion = 0;
  uint32_t UnattendedConsentVersion = 0;
  uint32_t Mode = 0;
  bool ResumeNativeRDP = false;
  bool UnattendedStream = false;
  bool Serving = false;
  bool Committed = false;
  std::string CreatedAt;  // RFC 3339; never the zero time
  std::string Failure;

  bool operator==(const UpdateTransaction&) const = default;
  static const json::Table<UpdateTransaction>& JsonTable();

  // The phase the text names, if any.
  std::optional<UpdateTxPhase> phase() const { return UpdateTxPhaseOf(Phase); }
  void SetPhase(UpdateTxPhase phase) { Phase = std::string(UpdateTxPhaseText(phase)); }

  bool Valid() const;
  bool ResumeAllowed(const Policy& policy) const;
};

using InventoryEntry = p2p::updatefeed::InventoryEntry;


// Proves that the package folder holds exactly the inventory (the primary artifact aside), each
// file read through the package's own pinned handle; else "package identity or inventory
// mismatch".
Status bindInstalledUpdateBytes(const Package& package, const AuthenticatedInstallation& installation);
// "updatefeed: package identity or inventory mismatch"
const Error& ErrUpdateIdentityMismatch();

RecordRead<UpdateTransaction> ReadUpdateTransaction(const Package& package);
Status SaveUpdateTransaction(const Package& package, const UpdateTransaction& tx);
// A watch of this process's own journal writes, for the fault runs of the end-to-end build:
// called before each with written false and the phase the journal holds then (empty when none
// reads), and after each that succeeded with written true and the phase now held. No program
// of the product sets one.
using UpdateJournalWatch = void (*)(bool written, std::string_view phase);
void WatchUpdateJournal(UpdateJournalWatch watch);
// Creates the journal of a new transaction in phase "staging". Refused while a journal is there
// that cannot be read or has not finished as "complete", "deferred" or "restored" (a "failed" one
// fences the host until it is repaired); the journal on disk then stays as it is.
Status BeginUpdateTransaction(const Package& package, UpdateTransaction& tx);
// Records the phase a step reaches, before the step acts: the whole record is saved with it. When
// the save fails the record keeps the phase the journal still holds.
Status RecordUpdatePhase(const Package& package, UpdateTransaction& tx, std::string_view phase);

// Whether an update holds back the service's entry. An error fences too: the transaction could not
// be read (other than not being there) or the update failed.
// How an update transaction's phase holds the service entry. The broker tells these apart; every
// other phase is the maintenance program's to write and read.
enum class UpdateEntryHold : uint8_t {
  kOpen,              // "complete", "deferred", "restored": not fenced
  kRefused,           // "failed": fenced, and refused outright
  kWhileHelperLives,  // "health", "resuming", "committed", "restoring", "committing": fenced, let
                      // through while the recorded maintenance process is alive
  kFenced,            // any other phase
};
UpdateEntryHold UpdateEntryHoldOf(std::string_view phase);

Result<bool> UpdateEntryFenced(const Package& package);

// How the start checks a maintenance process and starts recovery; the process implementation
// reads the kernel, tests state their own.
class MaintenanceProcesses {
 public:
  virtual ~MaintenanceProcesses() = default;
  // True when the instance runs as SYSTEM in session 0 from exactly image.
  virtual bool LiveMaintenance(const TxInstance& helper, const std::string& image) = 0;
  // Starts the maintenance program of the open previous package with "recover-update".
  virtual Status StartRecovery(const Package& previous) = 0;
};
// control_path: the service manager's control channel the recovery stops and starts the owned
// services over (passed to the program, which cannot find it otherwise); empty when none.
std::unique_ptr<MaintenanceProcesses> KernelMaintenanceProcesses(const Environment& env,
                                                                 std::string control_path = {});

Status UpdateServiceEntry(const Package& package, bool may_recover, MaintenanceProcesses& processes);

}  // namespace kiv::host::custody
