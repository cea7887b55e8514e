#include "host/custody/statestore.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/enumtext/enumtext.h"
#include "host/custody/internal.h"
#include "host/custody/records.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/bootid/bootid.h"
#include "platform/files/files.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;
using platform::PinnedHandle;

namespace {

constexpr std::array<std::string_view, 12> kPublishNames = {
    "policy.json",          "maintenance.json",        "migration.json",       "unattended-boot.json",
    "rdp-paused-boot.json", "rdp-preference.json",     "sas-policy-receipt.json", "updates.json",
    "updates.pending.json", "updates-policy.json",     "updates-status.json",  "updates-credential.json",
};

template <class R>
Status DecodeStrict(const Bytes& bytes, R& out, size_t limit) {
  return machineservice::StrictJSON(bytes, out, limit);
}

template <class R>
std::string Encode(const R& r) {
  return EncodeDurable(r, R::JsonTable());
}

}  // namespace

namespace {

using M = MaintenancePhase;
constexpr auto kMaintenancePhases = enumtext::MakeTable<MaintenancePhase>({
    {M::kOff, "off"},
    {M::kRecovering, "recovering"},
    {M::kRemoving, "removing"},
    {M::kMaintenancePending, "maintenance-pending"},
    {M::kKept, "kept"},
    {M::kRemoved, "removed"},
});
static_assert(static_cast<size_t>(MaintenancePhase::kRemoved) + 1 == kMaintenancePhases.size());

}  // namespace

std::string_view MaintenancePhaseText(MaintenancePhase phase) { return kMaintenancePhases.TextOf(phase); }

std::optional<MaintenancePhase> MaintenancePhaseOf(std::string_view text) { return kMaintenancePhases.ParseOf(text); }

bool LeftByUninstall(std::string_view phase) {
  std::optional<MaintenancePhase> p = MaintenancePhaseOf(phase);
  return p == MaintenancePhase::kKept || p == MaintenancePhase::kRemoved;
}

// ---- Records --------------------------------------------------------------------------------

const json::Table<MaintenanceState>& MaintenanceState::JsonTable() {
  static const json::Table<MaintenanceState> table{
      {
          json::Required("Version", &MaintenanceState::Version),
          FixedBytes("InstallationID", &MaintenanceState::InstallationID),
          json::Required("MinimumSchema", &MaintenanceState::MinimumSchema),
          json::Required("MinimumRelease", &MaintenanceState::MinimumRelease),
          json::Required("Phase", &MaintenanceState::Phase),
          json::Required("Previous", &MaintenanceState::Previous),
          json::Required("CrashCount", &MaintenanceState::CrashCount),
          json::Required("LastCrashUnix", &MaintenanceState::LastCrashUnix),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<UnattendedBootState>& UnattendedBootState::JsonTable() {
  static const json::Table<UnattendedBootState> table{
      {
          json::Required("Version", &UnattendedBootState::Version),
          FixedBytes("InstallationID", &UnattendedBootState::InstallationID),
          FixedBytes("BootID", &UnattendedBootState::BootID),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<NativeRDPBootPause>& NativeRDPBootPause::JsonTable() {
  static const json::Table<NativeRDPBootPause> table{
      {
          json::Required("Version", &NativeRDPBootPause::Version),
          FixedBytes("InstallationID", &NativeRDPBootPause::InstallationID),
          FixedBytes("BootID", &NativeRDPBootPause::BootID),
          json::Required("Revision", &NativeRDPBootPause::Revision),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<NativeRDPPreferenceRecord>& NativeRDPPreferenceRecord::JsonTable() {
  static const json::Table<NativeRDPPreferenceRecord> table{
      {
          json::Required("Version", &NativeRDPPreferenceRecord::Version),
          FixedBytes("InstallationID", &NativeRDPPreferenceRecord::InstallationID),
          json::Optional("Enabled", &NativeRDPPreferenceRecord::Enabled),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

StoreDeps ProcessStoreDeps(Environment env, OffReport report) {
  StoreDeps deps;
  deps.env = std::move(env);
  deps.clock = &SystemClock();
  deps.boot_id = []() -> Result<ID16> { return platform::ReadBootID(); };
  deps.report = std::move(report);
  return deps;
}

Result<Policy> DecodePolicy(ByteView bytes) {
  Result<json::Value> v = machineservice::StrictJSONValue(bytes, kStateFileLimit);
  if (!v) return Fail(v.error());
  Policy p;
  if (Status s = json::DecodeWithTable(PolicyTable(), *v, p, json::Path()); !s) {
    return Fail(ErrAuthorityRefused().WithPayload(s.error()));
  }
  return p;
}

std::string BrokerFolder(const std::string& data_root) { return platform::CleanPath(data_root + "/broker"); }

Result<Bytes> ReadBrokerFile(const Environment& env, const std::string& folder, std::string_view name, size_t limit) {
  Result<PinnedHandle> h = Pin(env, folder + "/" + std::string(name), false, false, kSystem);
  if (!h) return Fail(h.error());
  return h->ReadPrefix(limit + 1);
}

// ---- Floors ---------------------------------------------------------------------------------

Status ApplyUpdateFloors(const Environment& env, const std::string& folder, uint32_t& schema_floor,
                         uint64_t& release_floor, const ID16& installation) {
  UpdateRecord record;
  Status read = ReadUpdateFile(env, folder, "updates.json", record);
  if (!read && platform::IsNotFoundError(read.error())) {
    Result<PinnedHandle> lock = Pin(env, folder + "/updates.lock", false, false, kSystem);
    if (!lock && platform::IsNotFoundError(lock.error())) return Ok();
    return Fail(ErrUpdateStateCorrupt());
  }
  Result<PinnedHandle> pending = Pin(env, folder + "/updates.pending.json", false, false, kSystem);
  if (pending || !platform::IsNotFoundError(pending.error())) return Fail(ErrUpdateStateCorrupt());
  if (!read || record.Version != 1 || record.InstallationID != installation || !ValidateState(record.State)) {
    return Fail(ErrUpdateStateCorrupt());
  }
  if (record.State.floors.state_schema >= (uint64_t{1} << 32)) return Fail(ErrUpdateStateCorrupt());
  schema_floor = std::max<uint32_t>(schema_floor, static_cast<uint32_t>(record.State.floors.state_schema));
  release_floor = std::max(release_floor, record.State.floors.release_sequence);
  return Ok();
}

// ---- Store ----------------------------------------------------------------------------------

Result<OpenedPolicyStore> FilePolicyStore::Open(StoreDeps deps, const std::string& data_root) {
  std::string folder = BrokerFolder(data_root);
  std::unique_ptr<FilePolicyStore> store(new FilePolicyStore(std::move(deps), folder));
  const Environment& env = store->deps_.env;
  Result<PinnedHandle> data = Pin(env, platform::CleanPath(data_root), true, true, "");
  if (!data) return Fail(data.error());
  store->held_.push_back(std::move(*data));
  Result<PinnedHandle> broker = Pin(env, folder, true, false, kSystem);
  if (!broker) return Fail(broker.error());
  store->held_.push_back(std::move(*broker));

  Result<Bytes> bytes = ReadBrokerFile(env, folder, "policy.json");
  if (!bytes) {
    if (machineservice::IPCCheckOf(bytes.error()).rfind("pin-", 0) == 0) return Fail(bytes.error());
    return Fail(Error::Join({ErrAuthorityRefused(), bytes.error()}));
  }
  Result<Policy> decoded = DecodePolicy(*bytes);
  if (!decoded) return Fail(decoded.error());
  Policy policy = *decoded;
  if (!Valid(policy)) return Fail(ErrAuthorityRefused());
  if (Status s = ApplyUpdateFloors(env, folder, policy.MinimumStateSchema, policy.MinimumSecurityRelease,
                                   policy.InstallationID);
      !s) {
    return Fail(s.error());
  }
  store->binding_ = policy;
  store->LoadNativeRDPPreference();
  return OpenedPolicyStore{std::move(store), policy};
}

std::unique_ptr<FilePolicyStore> FilePolicyStore::Unbound(StoreDeps deps, const std::string& data_root,
                                                          const ID16& installation) {
  std::unique_ptr<FilePolicyStore> store(new FilePolicyStore(std::move(deps), BrokerFolder(data_root)));
  store->binding_.InstallationID = installation;
  store->binding_.Revision = 0;
  return store;
}

Policy FilePolicyStore::binding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return binding_;
}

void FilePolicyStore::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  for (PinnedHandle& h : held_) h.Close();
  held_.clear();
}

void FilePolicyStore::Report(const std::string& path, const std::optional<Error>& err) const {
  if (deps_.report) deps_.report(path, err);
}

Status FilePolicyStore::Commit(const Context& ctx, const Policy& next) {
  std::lock_guard<std::mutex> lock(mu_);
  // A store bound to a policy (loaded or committed) only moves forward. A store made for the first
  // provisioning has no binding and skips this.
  if (!AllZero(binding_.InstallationID) && binding_.Revision != 0) {
    if (next.InstallationID != binding_.InstallationID || next.OwnerSID != binding_.OwnerSID ||
        next.Revision < binding_.Revision || next.OffRevision < binding_.OffRevision ||
        next.MinimumStateSchema < binding_.MinimumStateSchema ||
        next.MinimumSecurityRelease < binding_.MinimumSecurityRelease) {
      return Fail(ErrAuthorityRefused());
    }
  }
  if (!Valid(next)) return Fail(ErrAuthorityRefused());
  std::string bytes = EncodeDurable(next, PolicyTable());
  if (Status s = PublishLocked(ctx, "policy.json", AsBytes(bytes)); !s) {
    // Once policy.json was replaced the new policy is the one a restart loads: the binding
    // follows it, and the caller is told to take it too, so disk and memory agree.
    if (!durable::Replaced(s.error())) return s;
    binding_ = next;
    return Fail(Error::Wrap("", s.error()).WithPayload(authority::PolicyInPlace{}));
  }
  binding_ = next;
  return Ok();
}

Status FilePolicyStore::Publish(std::string_view name, ByteView bytes) {
  return PublishLocked(Unbounded(), name, bytes);
}

Status FilePolicyStore::PublishLocked(const Context& ctx, std::string_view name, ByteView bytes) {
  if (std::find(kPublishNames.begin(), kPublishNames.end(), name) == kPublishNames.end()) {
    return Fail(ErrAuthorityRefused());
  }
  if (Status live = ctx.Check(); !live) return live;
  auto step = [this](std::string_view s) {
    if (deps_.step_hook) deps_.step_hook(s);
  };
  const Environment& env = deps_.env;
  std::string temp = root_ + "/policy-" + encoding::HexEncode(crypto::RandomBytes(16)) + ".tmp";
  std::string target = root_ + "/" + std::string(name);
  if (Status s = WriteNewFile(env, temp, kBrokerStateSDDL, bytes); !s) return s;
  step("closed");
  {
    Result<PinnedHandle> pinned = Pin(env, temp, false, false, kSystem);
    if (!pinned) return Fail(pinned.error());
  }
  step("pinned");
  // The last moment the context may end the publication: after the move the target holds the
  // new content, and the caller must be told so.
  if (Status live = ctx.Check(); !live) {
    (void)platform::RemoveFile(temp);
    return live;
  }
  // A failed rename leaves the target as it was. Every failure after it (the folder sync, the
  // read-back, the comparison) carries durable::TargetReplaced: the target has been replaced.
  if (Status s = durable::ReplaceWriteThrough(temp, target, platform::ErrnoError); !s) return s;
  step("moved");
  auto replaced = [](const Error& err) { return Fail(err.WithPayload(durable::TargetReplaced{})); };
  Result<PinnedHandle> back = Pin(env, target, false, false, kSystem);
  if (!back) return replaced(Error::Wrap("", back.error()));
  Result<Bytes> content = back->ReadPrefix(kPublishReadBackLimit + 1);
  if (!content) return replaced(Error::Wrap("", content.error()));
  if (!std::equal(content->begin(), content->end(), bytes.begin(), bytes.end())) {
    return replaced(Error::Wrap("", ErrAuthorityRefused()));
  }
  step("verified");
  return Ok();
}

// ---- Maintenance record ---------------------------------------------------------------------

Result<MaintenanceState> FilePolicyStore::Maintenance() const {
  const Environment& env = deps_.env;
  Result<Bytes> bytes = ReadBrokerFile(env, root_, "maintenance.json");
  if (!bytes) {
    if (machineservice::IPCCheckOf(bytes.error()).rfind("pin-", 0) == 0) return Fail(bytes.error());
    return Fail(Error::Join({ErrAuthorityRefused(), bytes.error()}));
  }
  MaintenanceState record;
  if (Status s = machineservice::StrictJSON(*bytes, record, kStateFileLimit); !s) return Fail(s.error());
  if (record.Version != 1 || AllZero(record.InstallationID) || record.MinimumSchema == 0 ||
      record.MinimumRelease == 0) {
    return Fail(ErrAuthorityRefused());
  }
  Status floors = ApplyUpdateFloors(env, root_, record.MinimumSchema, record.MinimumRelease, record.InstallationID);
  if (!floors) return Fail(floors.error());
  return record;
}

Status FilePolicyStore::CommitMaintenance(const MaintenanceState& record) {
  if (record.Version != 1 || AllZero(record.InstallationID) || record.MinimumSchema == 0 || record.MinimumRelease == 0) {
    return Fail(ErrAuthorityRefused());
  }
  std::string bytes = Encode(record);
  return Publish("maintenance.json", AsBytes(bytes));
}

Result<MaintenanceState> FilePolicyStore::EnsureMaintenance(const Policy& policy) {
  Result<MaintenanceState> read = Maintenance();
  if (!read && platform::IsNotFoundError(read.error())) {
    MaintenanceState record;
    record.Version = 1;
    record.InstallationID = policy.InstallationID;
    record.MinimumSchema = policy.MinimumStateSchema;
    record.MinimumRelease = policy.MinimumSecurityRelease;
    record.Phase = std::string(MaintenancePhaseText(MaintenancePhase::kOff));
    record.Previous = json::Field<Selection>::Null();
    if (Status s = CommitMaintenance(record); !s) return Fail(Error::Join({ErrAuthorityRefused(), s.error()}));
    return record;
  }
  if (!read) return Fail(Error::Join({ErrAuthorityRefused(), read.error()}));
  if (read->InstallationID != policy.InstallationID) return Fail(ErrAuthorityRefused());
  return read;
}

Status FilePolicyStore::RecordCrash(const Policy& policy) {
  Result<MaintenanceState> ensured = EnsureMaintenance(policy);
  if (!ensured) return Fail(ensured.error());
  MaintenanceState& record = *ensured;
  int64_t now = deps_.clock->Now().UnixSeconds();
  // The gap is taken without overflow: the record's time is whatever the file holds.
  if (record.LastCrashUnix > now || static_cast<uint64_t>(now) - static_cast<uint64_t>(record.LastCrashUnix) > 600) {
    record.CrashCount = 0;
  }
  record.LastCrashUnix = now;
  if (record.CrashCount < std::numeric_limits<uint32_t>::max()) ++record.CrashCount;
  if (record.CrashCount >= 3) record.Phase = std::string(MaintenancePhaseText(MaintenancePhase::kRecovering));
  return CommitMaintenance(record);
}

Result<Policy> FilePolicyStore::ForceMaintenanceOFF(const Policy& policy) {
  Policy next = policy;
  next.Revision = policy.Revision + 1;
  next.OffRevision = next.Revision;
  next.StreamEnabled = false;
  next.RunDirty = true;
  // Cleared as well: a native-RDP resume left set would make the removal floor refuse this very
  // policy, so a machine that shared with resume could never be uninstalled.
  next.ResumeNativeRDP = false;
  Status s = Commit(Unbounded(), next);
  // Reported whether the commit succeeded or not, with the commit's own result.
  Report("maintenance-off", s ? std::nullopt : std::optional<Error>(s.error()));
  if (!s) return Fail(s.error());
  return next;
}

// ---- Boot intents ---------------------------------------------------------------------------

Policy UnattendedPolicyForBoot(const Policy& policy, const ID16& recorded, const ID16& current) {
  if (AllZero(recorded) || AllZero(current) || recorded == current || !Valid(policy) || !policy.UnattendedStream ||
      policy.UnattendedConsentVersion != 1 || policy.Scope != kScopeUnattendedStream ||
      policy.SelectedMode != kModeStream || policy.MigrationIncomplete || policy.StreamConsentVersion != 0 ||
      policy.Revision == std::numeric_limits<uint64_t>::max()) {
    return policy;
  }
  Policy p = policy;
  p.Revision += 1;
  p.StreamConsentVersion = 1;
  p.StreamEnabled = false;
  p.RunDirty = true;
  return p;
}

Policy NativeRDPPolicyForBoot(bool preference, const Policy& policy, const NativeRDPBootPause& pause,
                              const ID16& current) {
  if (!preference || !Valid(policy) || policy.SelectedMode != kModeNativeRDP || policy.ResumeNativeRDP ||
      policy.MigrationIncomplete || pause.Version != 1 || pause.InstallationID != policy.InstallationID ||
      policy.Revision != pause.Revision || policy.Revision != policy.OffRevision || AllZero(pause.BootID) ||
      AllZero(current) || pause.BootID == current || policy.Revision == std::numeric_limits<uint64_t>::max()) {
    return policy;
  }
  Policy p = policy;
  p.Revision += 1;
  p.ResumeNativeRDP = true;
  p.RunDirty = true;
  return p;
}

Policy FilePolicyStore::RestoreUnattendedBootIntentAtStartup(const Policy& loaded) {
  Result<ID16> current = deps_.boot_id ? deps_.boot_id() : Result<ID16>(Fail(ErrAuthorityRefused()));
  if (!current) {
    Report("unattended-boot-observation", current.error());
    return loaded;
  }
  ID16 recorded{};
  Result<PinnedHandle> file = Pin(deps_.env, root_ + "/unattended-boot.json", false, false, kSystem);
  if (!file) {
    // Missing: no boot recorded yet. Any other failure to open leaves everything as it is.
    if (!platform::IsNotFoundError(file.error())) return loaded;
  } else {
    // A file that opened but cannot be read or decoded is reported.
    Result<Bytes> bytes = file->ReadPrefix(kBootFileLimit + 1);
    file->Close();
    UnattendedBootState state;
    if (!bytes || !DecodeStrict(*bytes, state, kBootFileLimit) || state.Version != 1 ||
        state.InstallationID != loaded.InstallationID || AllZero(state.BootID)) {
      Report("unattended-boot-state", ErrAuthorityRefused());
      return loaded;
    }
    recorded = state.BootID;
  }
  // The derived policy is committed before the new boot is recorded: a failed commit leaves the
  // old boot in the file, so the next start in this boot tries the re-arm again.
  Policy derived = UnattendedPolicyForBoot(loaded, recorded, *current);
  if (!(derived == loaded)) {
    if (Status s = Commit(Unbounded(), derived); !s) {
      Report("unattended-boot-policy", s.error());
      // A commit that put the derived policy in place leaves it the policy to run with.
      return authority::CommitLeftPolicyInPlace(s.error()) ? derived : loaded;
    }
  }
  if (recorded != *current) {
    UnattendedBootState next{1, loaded.InstallationID, *current};
    std::string text = Encode(next);
    if (Status s = Publish("unattended-boot.json", AsBytes(text)); !s) Report("unattended-boot-state", s.error());
  }
  return derived;
}

Status FilePolicyStore::RetainNativeRDPBootResume(const Context& ctx, const Policy& policy) {
  if (!NativeRDPPreference()) return Ok();
  if (!deps_.boot_id) return Fail(ErrAuthorityRefused());
  Result<ID16> current = deps_.boot_id();
  if (!current) return Fail(current.error());
  NativeRDPBootPause pause{1, policy.InstallationID, *current, policy.Revision};
  std::string text = Encode(pause);
  std::lock_guard<std::mutex> lock(mu_);
  return PublishLocked(ctx, "rdp-paused-boot.json", AsBytes(text));
}

Policy FilePolicyStore::RestoreNativeRDPBootResumeAtStartup(const Policy& loaded) {
  Result<Bytes> bytes = ReadBrokerFile(deps_.env, root_, "rdp-paused-boot.json", kBootFileLimit);
  if (!bytes) return loaded;
  NativeRDPBootPause pause;
  if (!DecodeStrict(*bytes, pause, kBootFileLimit)) return loaded;
  if (!deps_.boot_id) return loaded;
  Result<ID16> current = deps_.boot_id();
  if (!current) return loaded;
  Policy derived = NativeRDPPolicyForBoot(NativeRDPPreference(), loaded, pause, *current);
  if (derived == loaded) return loaded;
  if (Status s = Commit(Unbounded(), derived); !s) {
    Report("off-policy-commit", s.error());
    return authority::CommitLeftPolicyInPlace(s.error()) ? derived : loaded;
  }
  return derived;
}

Result<bool> LoadOrMigrateNativeRDPPreference(const std::optional<Bytes>& content,
                                              const std::function<Status(std::optional<bool>)>& persist,
                                              const ID16& installation) {
  if (AllZero(installation)) return Fail(ErrAuthorityRefused());
  if (content) {
    NativeRDPPreferenceRecord record;
    if (!DecodeStrict(*content, record, kBootFileLimit) || record.Version != 1 ||
        record.InstallationID != installation) {
      return Fail(ErrAuthorityRefused());
    }
    if (record.Enabled.has_value()) return record.Enabled.value();
  }
  if (Status s = persist(true); !s) return Fail(s.error());
  return true;
}

void FilePolicyStore::LoadNativeRDPPreference() {
  std::optional<Bytes> content;
  Result<Bytes> bytes = ReadBrokerFile(deps_.env, root_, "rdp-preference.json", kBootFileLimit);
  if (bytes) {
    content = std::move(*bytes);
  } else if (!platform::IsNotFoundError(bytes.error())) {
    return;
  }
  Result<bool> pref = LoadOrMigrateNativeRDPPreference(
      content, [this](std::optional<bool> v) { return SetNativeRDPPreference(v); }, binding().InstallationID);
  std::lock_guard<std::mutex> lock(mu_);
  if (!pref) {
    rdp_preference_ = false;
    Report("rdp-preference-migration", pref.error());
    return;
  }
  rdp_preference_ = *pref;
}

bool FilePolicyStore::NativeRDPPreference() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rdp_preference_;
}

Status FilePolicyStore::SetNativeRDPPreference(std::optional<bool> enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  NativeRDPPreferenceRecord record;
  record.Version = 1;
  record.InstallationID = binding_.InstallationID;
  record.Enabled = enabled ? json::Field<bool>(*enabled) : json::Field<bool>::Null();
  if (AllZero(record.InstallationID)) return Fail(ErrAuthorityRefused());
  std::string text = Encode(record);
  if (Status s = PublishLocked(Unbounded(), "rdp-preference.json", AsBytes(text)); !s) return s;
  rdp_preference_ = record.Effective();
  return Ok();
}

Status FilePolicyStore::MigrationJournal(const machineservice::PublicDetail& detail) {
  std::string text = machineservice::EncodePublicDetail(detail);
  if (text.empty() || text.size() > kMigrationJournalLimit) return Fail(ErrAuthorityRefused());
  return Publish("migration.json", AsBytes(text));
}

Result<std::optional<Bytes>> FilePolicyStore::ReadSASPolicyReceipt() const {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Bytes> bytes = ReadBrokerFile(deps_.env, root_, "sas-policy-receipt.json", kSASReceiptLimit);
  if (!bytes) {
    if (platform::IsNotFoundError(bytes.error())) return std::optional<Bytes>();
    return Fail(bytes.error());
  }
  if (bytes->size() > kSASReceiptLimit) return Fail(ErrAuthorityRefused());
  return std::optional<Bytes>(std::move(*bytes));
}

Status FilePolicyStore::CommitSASPolicyReceipt(ByteView receipt) {
  std::lock_guard<std::mutex> lock(mu_);
  if (receipt.empty() || receipt.size() > kSASReceiptLimit) return Fail(ErrAuthorityRefused());
  // Only the broker itself records the receipt.
  Result<platform::TokenFacts> token =
      deps_.env.process_token ? deps_.env.process_token() : Result<platform::TokenFacts>(Fail(ErrAuthorityRefused()));
  if (!token || !machineservice::VerifyServiceToken(*token, true, nullptr)) return Fail(ErrAuthorityRefused());
  return PublishLocked(Unbounded(), "sas-policy-receipt.json", receipt);
}

}  // namespace kiv::host::custody
