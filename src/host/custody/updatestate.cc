#include "host/custody/updatestate.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <regex>
#include <utility>

#include "base/enumtext/enumtext.h"
#include "base/timefmt/timefmt.h"
#include "host/authority/memberforms.h"
#include "host/custody/internal.h"
#include "host/custody/records.h"
#include "host/machineservice/refusal.h"
#include "platform/pinned/pinned.h"
#include "platform/process/process.h"
#include "platform/process/spawn.h"
#include "platform/roots/roots.h"
#include "platform/service/control.h"

namespace kiv::host::custody {

using authority::UpdateSettings;
using authority::UpdateStatus;
using machineservice::ErrAuthorityRefused;
using platform::PinnedHandle;

namespace {

template <class R>
json::Table<R> Strict(std::vector<json::FieldSpec<R>> fields) {
  return json::Table<R>{std::move(fields), json::UnknownMembers::kRefuse, json::NameMatch::kAsciiCaseInsensitive};
}

template <class R>
Result<R> DecodeWith(const json::Table<R>& table, ByteView bytes, size_t limit) {
  Result<json::Value> v = machineservice::StrictJSONValue(bytes, limit);
  if (!v) return Fail(v.error());
  R out{};
  if (Status s = json::DecodeWithTable(table, *v, out, json::Path()); !s) {
    return Fail(ErrAuthorityRefused().WithPayload(s.error()));
  }
  return out;
}

// A required member holding a time in the form the authority's records give it.
template <class R>
json::FieldSpec<R> TimeText(std::string name, Time R::*member) {
  json::FieldSpec<R> spec = authority::TimeMember(std::move(name), member);
  spec.required = true;
  return spec;
}

}  // namespace

// ---- Records --------------------------------------------------------------------------------

const json::Table<UpdateSettings>& UpdateSettingsTable() {
  static const json::Table<UpdateSettings> table = Strict<UpdateSettings>({
      json::Required("Version", &UpdateSettings::Version),
      FixedBytes("InstallationID", &UpdateSettings::InstallationID),
      json::Required("Revision", &UpdateSettings::Revision),
      json::Required("Channel", &UpdateSettings::Channel),
      json::Required("AutoCheck", &UpdateSettings::AutoCheck),
      json::Required("AutoDownload", &UpdateSettings::AutoDownload),
      json::Required("Install", &UpdateSettings::Install),
      json::Required("Principal", &UpdateSettings::Principal),
      json::Required("BetaConsentVersion", &UpdateSettings::BetaConsentVersion),
  });
  return table;
}

const json::Table<UpdateStatus>& UpdateStatusTable() {
  static const json::Table<UpdateStatus> table = [] {
    json::FieldSpec<UpdateStatus> settings;
    settings.name = "Settings";
    settings.required = true;
    settings.decode = [](const json::Value& in, UpdateStatus& out, const json::Path& at) {
      return json::DecodeWithTable(UpdateSettingsTable(), in, out.Settings, at);
    };
    settings.encode = [](const UpdateStatus& in) { return json::EncodeWithTable(UpdateSettingsTable(), in.Settings); };
    settings.is_empty = [](const UpdateStatus&) { return false; };
    return Strict<UpdateStatus>({
        json::Required("Version", &UpdateStatus::Version),
        FixedBytes("InstallationID", &UpdateStatus::InstallationID),
        settings,
        json::Required("InstalledVersion", &UpdateStatus::InstalledVersion),
        json::Required("CandidateID", &UpdateStatus::CandidateID),
        json::Required("CandidateVersion", &UpdateStatus::CandidateVersion),
        json::Required("Phase", &UpdateStatus::Phase),
        json::Required("Reason", &UpdateStatus::Reason),
        json::Required("LiveSessions", &UpdateStatus::LiveSessions),
        json::Required("Suspended", &UpdateStatus::Suspended),
        json::Required("Verified", &UpdateStatus::Verified),
        json::Required("DownloadedBytes", &UpdateStatus::DownloadedBytes),
        json::Required("TotalBytes", &UpdateStatus::TotalBytes),
        TimeText("NoticeUntil", &UpdateStatus::NoticeUntil),
        TimeText("LastCheck", &UpdateStatus::LastCheck),
        json::Required("Release", &UpdateStatus::Release),
    });
  }();
  return table;
}

UpdateSettings DefaultUpdateSettings(const ID16& installation) {
  return UpdateSettings{1, installation, 1, "beta", true, true, "ask", "", 0};
}

const json::Table<TxInstance>& TxInstance::JsonTable() {
  static const json::Table<TxInstance> table =
      Strict<TxInstance>({json::Required("PID", &TxInstance::PID), json::Required("Start", &TxInstance::Start)});
  return table;
}

const json::Table<FeedArtifact>& FeedArtifact::JsonTable() {
  static const json::Table<FeedArtifact> table{{
      json::Required("path", &FeedArtifact::path),
      json::Required("size", &FeedArtifact::size),
      json::Required("sha256", &FeedArtifact::sha256),
  }};
  return table;
}

const json::Table<UpdateSCMPath>& UpdateSCMPath::JsonTable() {
  static const json::Table<UpdateSCMPath> table = Strict<UpdateSCMPath>({
      json::Required("Name", &UpdateSCMPath::Name),
      json::Required("Path", &UpdateSCMPath::Path),
      json::Required("Account", &UpdateSCMPath::Account),
      json::Required("Type", &UpdateSCMPath::Type),
  });
  return table;
}

const json::Table<UpdateTransaction>& UpdateTransaction::JsonTable() {
  using T = UpdateTransaction;
  static const json::Table<T> table = Strict<T>({
      json::Required("ScratchProductCode", &T::ScratchProductCode),
      json::Required("Helper", &T::Helper),
      json::Required("Version", &T::Version),
      FixedBytes("ID", &T::ID),
      FixedBytes("InstallationID", &T::InstallationID),
      json::Required("Phase", &T::Phase),
      json::Required("Old", &T::Old),
      json::Required("Next", &T::Next),
      json::Required("Release", &T::Release),
      json::Required("Artifact", &T::Artifact),
      json::Required("InventorySHA256", &T::InventorySHA256),
      json::Required("Floors", &T::Floors),
      json::Required("SCM", &T::SCM),
      json::Required("PolicyRevision", &T::PolicyRevision),
      json::Required("OffRevision", &T::OffRevision),
      json::Required("UpdatePolicyRevision", &T::UpdatePolicyRevision),
      json::Required("Generation", &T::Generation),
      json::Required("StreamConsentVersion", &T::StreamConsentVersion),
      json::Required("UnattendedConsentVersion", &T::UnattendedConsentVersion),
      json::Required("Mode", &T::Mode),
      json::Required("ResumeNativeRDP", &T::ResumeNativeRDP),
      json::Required("UnattendedStream", &T::UnattendedStream),
      json::Required("Serving", &T::Serving),
      json::Required("Committed", &T::Committed),
      json::Required("CreatedAt", &T::CreatedAt),
      json::Required("Failure", &T::Failure),
  });
  return table;
}

// ---- Update state store ---------------------------------------------------------------------

Result<std::unique_ptr<UpdateStateStore>> UpdateStateStore::Open(StoreDeps deps, const std::string& data_root,
                                                               const ID16& installation) {
  if (Status s = RequireMaintenanceToken(deps.env); !s) return Fail(s.error());
  if (AllZero(installation)) return Fail(ErrAuthorityRefused());
  std::unique_ptr<UpdateStateStore> store(new UpdateStateStore(std::move(deps), BrokerFolder(data_root), installation));
  Result<PinnedHandle> data = Pin(store->deps_.env, platform::CleanPath(data_root), true, true, "");
  if (!data) return Fail(data.error());
  store->held_.push_back(std::move(*data));
  Result<PinnedHandle> broker = Pin(store->deps_.env, store->root_, true, false, kSystem);
  if (!broker) return Fail(broker.error());
  store->held_.push_back(std::move(*broker));
  return store;
}

void UpdateStateStore::Close() {
  for (PinnedHandle& h : held_) h.Close();
  held_.clear();
}

Result<PinnedHandle> UpdateStateStore::Lock(const Context& ctx, bool create) {
  if (held_.empty()) return Fail(ErrUpdateStateCorrupt());
  std::string path = root_ + "/updates.lock";
  if (create) {
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kBrokerStateSDDL);
    if (!sd) return Fail(sd.error());
    Result<durable::UniqueFd> fd = platform::CreateFileWithSecurity(path, *sd, 0, deps_.env.ids);
    if (!fd && durable::Errno(fd.error()) != EEXIST) return Fail(Error::Join({ErrUpdateStateCorrupt(), fd.error()}));
  }
  Result<PinnedHandle> pinned = Pin(deps_.env, path, false, false, kSystem);
  if (!pinned) return Fail(Error::Join({ErrUpdateStateCorrupt(), pinned.error()}));
  if (pinned->opened().size != 0) return Fail(ErrUpdateStateCorrupt());
  // An exclusive OFD lock needs write access: reopen the pinned file for writing and prove it is
  // the same object.
  Result<PinnedHandle> lock = PinnedHandle::Open(path, false, PinnedHandle::Access::kReadWrite);
  if (!lock) return Fail(Error::Join({ErrUpdateStateCorrupt(), lock.error()}));
  if (!platform::SameObject(lock->opened(), pinned->opened())) {
    return Fail(ErrUpdateStateCorrupt());
  }
  for (;;) {
    if (std::optional<Error> e = ctx.Err()) return Fail(*e);
    Status s = lock->LockByte0(true);
    if (s) return std::move(*lock);
    if (!platform::IsWinError(s.error(), platform::kErrorLockViolation)) return Fail(s.error());
    if (Status waited = ctx.Sleep(kUpdateLockRetry); !waited) return Fail(waited.error());
  }
}

void UpdateStateStore::Unlock(PinnedHandle& lock) {
  if (!lock.valid()) return;
  (void)lock.UnlockByte0();
  lock.Close();
}

RecordRead<UpdateSettings> UpdateStateStore::Settings() const {
  Result<Bytes> bytes = ReadBrokerFile(deps_.env, root_, "updates-policy.json");
  if (!bytes) {
    if (machineservice::IPCCheckOf(bytes.error()).rfind("pin-", 0) == 0) {
      return {UpdateSettings{}, Fail(Error::Join({ErrAuthorityRefused(), bytes.error()}))};
    }
    return {UpdateSettings{}, Fail(Error::Join({ErrAuthorityRefused(), ErrUpdateStateCorrupt()}))};
  }
  Result<UpdateSettings> s = DecodeWith(UpdateSettingsTable(), *bytes, kStateFileLimit);
  if (!s) return {UpdateSettings{}, Fail(Error::Join({ErrAuthorityRefused(), ErrUpdateStateCorrupt()}))};
  if (!ValidSettings(*s) || s->InstallationID != installation_) return {*s, Fail(ErrAuthorityRefused())};
  return {*s, Ok()};
}

Status UpdateStateStore::PublishPolicy(std::string_view name, const std::string& encoded) {
  if (name != "updates-policy.json" && name != "updates-status.json" && name != "updates-credential.json") {
    return Fail(ErrAuthorityRefused());
  }
  if (encoded.size() > kStateFileLimit) return Fail(ErrAuthorityRefused());
  auto store = FilePolicyStore::Unbound(deps_, platform::CleanPath(root_ + "/.."));
  return store->Publish(name, AsBytes(encoded));
}

Status UpdateStateStore::CommitSettings(const Context& ctx, const UpdateSettings& next, const machineservice::Peer& peer) {
  Result<PinnedHandle> lock = Lock(ctx, false);
  if (!lock) return Fail(lock.error());
  struct Unlocker {
    PinnedHandle& h;
    ~Unlocker() { UpdateStateStore::Unlock(h); }
  } unlocker{*lock};
  auto [current, status] = Settings();
  if (!status) return status;
  if (Status s = UpdateSettingsChange(current, next, peer); !s) return s;
  return PublishPolicy("updates-policy.json", EncodeDurable(next, UpdateSettingsTable()));
}

Status UpdateStateStore::EnsureSettings(const Context& ctx) {
  Result<PinnedHandle> lock = Lock(ctx, false);
  if (!lock) return Fail(lock.error());
  struct Unlocker {
    PinnedHandle& h;
    ~Unlocker() { UpdateStateStore::Unlock(h); }
  } unlocker{*lock};
  auto [current, status] = Settings();
  if (!status && platform::IsNotFoundError(status.error())) {
    return PublishPolicy("updates-policy.json", EncodeDurable(DefaultUpdateSettings(installation_), UpdateSettingsTable()));
  }
  return status;
}

RecordRead<UpdateStatus> UpdateStateStore::ReadStatus() const {
  Result<Bytes> bytes = ReadBrokerFile(deps_.env, root_, "updates-status.json");
  if (!bytes) return {UpdateStatus{}, Fail(Error::Join({ErrAuthorityRefused(), bytes.error()}))};
  Result<UpdateStatus> status = DecodeWith(UpdateStatusTable(), *bytes, kStateFileLimit);
  if (!status) return {UpdateStatus{}, Fail(status.error())};
  if (status->Version != 1 || status->InstallationID != installation_) return {*status, Fail(ErrAuthorityRefused())};
  auto [settings, s] = Settings();
  status->Settings = settings;
  return {*status, s};
}

Status UpdateStateStore::PublishStatus(const UpdateStatus& status) {
  if (status.InstallationID != installation_) return Fail(ErrAuthorityRefused());
  return PublishPolicy("updates-status.json", EncodeDurable(status, UpdateStatusTable()));
}

// ---- Transaction ----------------------------------------------------------------------------

bool UpdateTransaction::Valid() const {
  static const std::regex kPackageID("^[a-z0-9][a-z0-9.-]{0,79}$");
  if (!std::regex_match(Old.PackageID, kPackageID) || !std::regex_match(Next.PackageID, kPackageID)) return false;
  if (!IsLowerHexSHA256(Old.ManifestSHA256) || !IsLowerHexSHA256(Next.ManifestSHA256) ||
      !IsLowerHexSHA256(Artifact.sha256) || !IsLowerHexSHA256(InventorySHA256)) {
    return false;
  }
  if (Version != 1 || AllZero(ID) || AllZero(InstallationID) || Old.InstallationID != InstallationID ||
      Next.InstallationID != InstallationID) {
    return false;
  }
  if (Old.StateSchema != Next.StateSchema || Old.Scope != Next.Scope || Old.Release >= Next.Release) return false;
  if (Release.package_id != Next.PackageID || Release.release_sequence != Next.Release) return false;
  if (Floors.release_sequence != Old.Release || Floors.package_id != Old.PackageID) return false;
  if (PolicyRevision == 0 || UpdatePolicyRevision == 0) return false;
  if (SCM.size() < 2 || SCM.size() > 3) return false;
  // The zero time of the record's writer is year 1, which the time codec refuses outright.
  return static_cast<bool>(timefmt::Parse(CreatedAt));
}

bool UpdateTransaction::ResumeAllowed(const Policy& policy) const {
  return Valid() && custody::Valid(policy) && policy.InstallationID == InstallationID &&
         policy.OffRevision == OffRevision && policy.SelectedMode == Mode &&
         policy.StreamConsentVersion == StreamConsentVersion &&
         policy.UnattendedConsentVersion == UnattendedConsentVersion && policy.ResumeNativeRDP == ResumeNativeRDP &&
         policy.UnattendedStream == UnattendedStream;
}

RecordRead<UpdateTransaction> ReadUpdateTransaction(const Package& package) {
  const Environment* env = package.environment();
  if (!env) return {UpdateTransaction{}, Fail(ErrAuthorityRefused())};
  std::string path = package.roots().Install + "/maintenance/update-transaction.json";
  Result<PinnedHandle> h = Pin(*env, path, false, true, "");
  if (!h) return {UpdateTransaction{}, Fail(h.error())};
  Result<Bytes> bytes = h->ReadPrefix(kTransactionLimit + 1);
  if (!bytes) return {UpdateTransaction{}, Fail(Error::Join({ErrAuthorityRefused(), bytes.error()}))};
  Result<UpdateTransaction> tx = DecodeWith(UpdateTransaction::JsonTable(), *bytes, kTransactionLimit);
  if (!tx) return {UpdateTransaction{}, Fail(tx.error())};
  if (!tx->Valid() || tx->InstallationID != package.installed().InstallationID) return {*tx, Fail(ErrAuthorityRefused())};
  return {*tx, Ok()};
}

namespace {
std::atomic<UpdateJournalWatch> journal_watch{nullptr};
}  // namespace

void WatchUpdateJournal(UpdateJournalWatch watch) { journal_watch.store(watch); }

Status SaveUpdateTransaction(const Package& package, const UpdateTransaction& tx) {
  const Environment* env = package.environment();
  if (!env) return Fail(ErrAuthorityRefused());
  if (Status s = RequireMaintenanceToken(*env); !s) return s;
  if (!tx.Valid() || tx.InstallationID != package.installed().InstallationID) return Fail(ErrAuthorityRefused());
  std::string bytes = EncodeDurable(tx, UpdateTransaction::JsonTable());
  if (bytes.size() > kTransactionLimit) return Fail(ErrAuthorityRefused());
  const UpdateJournalWatch watch = journal_watch.load();
  if (watch != nullptr) {
    RecordRead<UpdateTransaction> held = ReadUpdateTransaction(package);
    watch(false, held.status ? std::string_view(held.record.Phase) : std::string_view());
  }
  Status saved =
      PublishAdminFile(*env, package.roots().Install + "/maintenance/update-transaction.json", AsBytes(bytes));
  if (saved && watch != nullptr) watch(true, tx.Phase);
  return saved;
}

Status BeginUpdateTransaction(const Package& package, UpdateTransaction& tx) {
  auto [existing, status] = ReadUpdateTransaction(package);
  if (!status && !platform::IsNotFoundError(status.error())) return Fail(ErrAuthorityRefused());
  if (status) {
    std::optional<UpdateTxPhase> phase = existing.phase();
    if (phase != UpdateTxPhase::kComplete && phase != UpdateTxPhase::kDeferred && phase != UpdateTxPhase::kRestored) {
      return Fail(ErrAuthorityRefused());
    }
  }
  return RecordUpdatePhase(package, tx, UpdateTxPhaseText(UpdateTxPhase::kStaging));
}

Status RecordUpdatePhase(const Package& package, UpdateTransaction& tx, std::string_view phase) {
  std::string before = std::exchange(tx.Phase, std::string(phase));
  Status saved = SaveUpdateTransaction(package, tx);
  if (!saved) tx.Phase = std::move(before);
  return saved;
}

namespace {

// Each phase: its text and how it holds the service entry.
struct TxPhaseRow {
  UpdateTxPhase value;
  std::string_view text;
  UpdateEntryHold hold;
};
using TX = UpdateTxPhase;
using Hold = UpdateEntryHold;
constexpr auto kTxPhases = enumtext::MakeTable<TxPhaseRow>({
    {TX::kStaging, "staging", Hold::kFenced},
    {TX::kSuspending, "suspending", Hold::kFenced},
    {TX::kFencing, "fencing", Hold::kFenced},
    {TX::kSuspended, "suspended", Hold::kFenced},
    {TX::kStopping, "stopping", Hold::kFenced},
    {TX::kSelecting, "selecting", Hold::kFenced},
    {TX::kPublishingPointer, "publishing-pointer", Hold::kFenced},
    {TX::kHealth, "health", Hold::kWhileHelperLives},
    {TX::kCommitting, "committing", Hold::kWhileHelperLives},
    {TX::kCommitted, "committed", Hold::kWhileHelperLives},
    {TX::kResuming, "resuming", Hold::kWhileHelperLives},
    {TX::kComplete, "complete", Hold::kOpen},
    {TX::kDeferred, "deferred", Hold::kOpen},
    {TX::kRestoring, "restoring", Hold::kWhileHelperLives},
    {TX::kRestored, "restored", Hold::kOpen},
    {TX::kFailed, "failed", Hold::kRefused},
    {TX::kCommittedRepairRequired, "committed-repair-required", Hold::kFenced},
});
static_assert(static_cast<size_t>(UpdateTxPhase::kCommittedRepairRequired) + 1 == kTxPhases.size());

}  // namespace

std::string_view UpdateTxPhaseText(UpdateTxPhase phase) { return kTxPhases.TextOf(phase); }

std::optional<UpdateTxPhase> UpdateTxPhaseOf(std::string_view text) { return kTxPhases.ParseOf(text); }

UpdateEntryHold UpdateEntryHoldOf(std::string_view phase) {
  std::optional<UpdateTxPhase> named = UpdateTxPhaseOf(phase);
  return named ? kTxPhases.Find(*named)->hold : UpdateEntryHold::kFenced;
}

Result<bool> UpdateEntryFenced(const Package& package) {
  auto [tx, status] = ReadUpdateTransaction(package);
  if (!status) {
    if (platform::IsNotFoundError(status.error())) return false;
    return Fail(status.error());
  }
  UpdateEntryHold hold = UpdateEntryHoldOf(tx.Phase);
  if (hold == UpdateEntryHold::kRefused) return Fail(ErrAuthorityRefused());
  return hold != UpdateEntryHold::kOpen;
}

Status UpdateServiceEntry(const Package& package, bool may_recover, MaintenanceProcesses& processes) {
  Result<bool> fenced = UpdateEntryFenced(package);
  if (!fenced) return Fail(fenced.error());
  if (!*fenced) return Ok();
  auto [tx, again] = ReadUpdateTransaction(package);
  if (!again) return again;
  if (tx.Helper.PID != 0 && tx.Helper.Start != 0) {
    std::string image = package.roots().Install + "/bin/" + tx.Old.PackageID + "/KIVHostMaintenance.exe";
    if (processes.LiveMaintenance(tx.Helper, image)) {
      if (UpdateEntryHoldOf(tx.Phase) == UpdateEntryHold::kWhileHelperLives) return Ok();
      return Fail(ErrAuthorityRefused());
    }
  }
  const Environment* env = package.environment();
  if (may_recover && env && RequireMaintenanceToken(*env)) {
    Result<Package> previous = OpenPreviousPackage(*env);
    if (!previous) return Fail(previous.error());
    if (!(previous->installed() == tx.Old) || !previous->RequireMember("KIVHostMaintenance.exe")) {
      return Fail(ErrAuthorityRefused());
    }
    if (Status s = processes.StartRecovery(*previous); !s) return s;
  }
  return Fail(ErrAuthorityRefused());
}

// ---- Kernel processes -----------------------------------------------------------------------

namespace {

// How long the service manager may take to answer for a helper's image.
constexpr Duration kSupervisorImageWait = std::chrono::seconds(3);

class KernelProcesses final : public MaintenanceProcesses {
 public:
  KernelProcesses(Environment env, std::string control_path)
      : env_(std::move(env)), control_path_(std::move(control_path)) {}

  bool LiveMaintenance(const TxInstance& helper, const std::string& image) override {
    Result<platform::Process> p = platform::Process::Open(static_cast<pid_t>(helper.PID));
    if (!p || p->start() != helper.Start || !p->Alive()) return false;
    Result<platform::TokenFacts> token = platform::ReadProcessToken(env_.ids, *p);
    if (!token || token->user_sid != platform::kSystemSID || token->session != 0) return false;
    Result<std::string> path = p->ImagePath();
    if (!path) {
      // An account other than the helper's may not read its image from the kernel: the service
      // manager, which runs as root and whose credentials the channel shows, reads it instead.
      const std::string control = control_path_.empty() ? platform::ServiceControlPath() : control_path_;
      if (control.empty()) return false;
      // Bounded: a manager that does not answer makes the helper count as not live, never a hang.
      auto bounded = WithTimeout(Context::Background(), kSupervisorImageWait);
      const Context& ctx = bounded.first;
      path = platform::ProcessImageFromSupervisor(ctx, control, static_cast<int32_t>(helper.PID), helper.Start);
    }
    return path && *path == image && p->Alive();
  }

  Status StartRecovery(const Package& previous) override {
    const PinnedHandle* program = previous.Member("KIVHostMaintenance.exe");
    if (!program) return Fail(machineservice::BoundaryRefusal());
    if (Status s = program->Recheck(); !s) return s;
    // The child runs in the package folder the package holds, entered through its descriptor:
    // a folder that took its name since is refused, and one that takes it later is not where
    // the child runs.
    const PinnedHandle* folder = previous.Folder();
    if (!folder) return Fail(machineservice::BoundaryRefusal());
    platform::SpawnSpec spec;
    // Run exactly the verified bytes: execute the held descriptor, not the name.
    spec.image_fd = program->fd();
    spec.argv = {"KIVHostMaintenance.exe", "recover-update"};
    // The system folder, and what the program needs to reach this machine: the platform root it
    // works under and the control channel it restarts the services over. Nothing else of the
    // caller's environment passes.
    spec.env = {"SystemRoot=" + env_.roots.Root(),
                std::string(platform::kPlatformRootVariable) + "=" + env_.roots.Root()};
    if (!control_path_.empty()) {
      spec.env.push_back(std::string(platform::kServiceControlVariable) + "=" + control_path_);
    }
    spec.cwd_fd = folder->fd();
    spec.discard_output = true;
    Result<platform::SpawnedChild> child = platform::Spawn(spec);
    if (!child) return Fail(child.error());
    // A start that failed in the child (its folder, or exec itself) is reported through the
    // child's report pipe; the pipe's end without a report is the exec. The service entry has no
    // deadline to pass on, and needs none: the child has only its folder and exec to do, and no
    // other start's child holds its report pipe (platform::Spawn), so the end comes with the
    // child's own exec or exit.
    Status started = child->WaitExec(Context::Background(), "recover-update");
    if (!started) {
      platform::ReapChild(child->pid());
      return started;
    }
    platform::ReapInBackground(child->pid());
    return Ok();
  }

 private:
  Environment env_;
  std::string control_path_;
};

}  // namespace

std::unique_ptr<MaintenanceProcesses> KernelMaintenanceProcesses(const Environment& env, std::string control_path) {
  return std::make_unique<KernelProcesses>(env, std::move(control_path));
}

}  // namespace kiv::host::custody
