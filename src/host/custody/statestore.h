// The broker's durable state: small JSON files in the broker folder (<data root>/broker),
// published by one atomic write-and-verify procedure, the sharing policy's store, the
// maintenance record with its crash count, the update floors that stop a rollback, and the boot
// intents with the native-RDP preference.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "host/custody/custody.h"
#include "host/authority/effects.h"
#include "host/custody/deps.h"
#include "host/custody/updatefeed.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/strictjson.h"

namespace kiv::host::custody {

inline constexpr size_t kStateFileLimit = 16384;
inline constexpr size_t kBootFileLimit = 4096;
inline constexpr size_t kSASReceiptLimit = 8192;
// The pairing-migration journal, migration.json, once encoded.
inline constexpr size_t kMigrationJournalLimit = 32768;

// The maintenance phases of MaintenanceState::Phase, each with its one text. The record keeps the
// text as it was read, so a phase written by another program survives a rewrite.
enum class MaintenancePhase : uint8_t {
  kOff,                 // "off": the default record, provisioning and repair
  kRecovering,          // "recovering": the third crash within a window
  kRemoving,            // "removing": state removal in progress
  kMaintenancePending,  // "maintenance-pending": written by the maintenance program
  kKept,                // "kept": state an uninstall left in place
  kRemoved,             // "removed": state an uninstall removed
};

std::string_view MaintenancePhaseText(MaintenancePhase phase);
// The phase a text names, if any.
std::optional<MaintenancePhase> MaintenancePhaseOf(std::string_view text);
// "kept" and "removed": the record an uninstall left behind.
bool LeftByUninstall(std::string_view phase);

struct MaintenanceState {
  uint32_t Version = 0;
  ID16 InstallationID{};
  uint32_t MinimumSchema = 0;
  uint64_t MinimumRelease = 0;
  std::string Phase;
  json::Field<Selection> Previous;  // null when there is none
  uint32_t CrashCount = 0;
  int64_t LastCrashUnix = 0;
  bool operator==(const MaintenanceState&) const = default;
  static const json::Table<MaintenanceState>& JsonTable();
};

struct UnattendedBootState {
  uint32_t Version = 0;
  ID16 InstallationID{};
  ID16 BootID{};
  bool operator==(const UnattendedBootState&) const = default;
  static const json::Table<UnattendedBootState>& JsonTable();
};

struct NativeRDPBootPause {
  uint32_t Version = 0;
  ID16 InstallationID{};
  ID16 BootID{};
  uint64_t Revision = 0;
  bool operator==(const NativeRDPBootPause&) const = default;
  static const json::Table<NativeRDPBootPause>& JsonTable();
};

struct NativeRDPPreferenceRecord {
  uint32_t Version = 0;
  ID16 InstallationID{};
  json::Field<bool> Enabled;
  bool Effective() const { return !Enabled.has_value() || Enabled.value(); }
  static const json::Table<NativeRDPPreferenceRecord>& JsonTable();
};

// What the store needs of its process.
struct StoreDeps {
  Environment env;
  Clock* clock = &SystemClock();
  std::function<Result<ID16>()> boot_id;  // the current boot id
  OffReport report;                       // may be empty
  // Test seam: called after each step of a publication ("created", "written", "closed",
  // "pinned", "moved", "verified").
  std::function<void(std::string_view step)> step_hook;
};

// Store dependencies of the running process: the process environment, the system clock and the
// kernel's boot id; reports go to `report`.
StoreDeps ProcessStoreDeps(Environment env, OffReport report);

// policy.json's content, strictly decoded (ErrAuthorityRefused on any fault).
Result<Policy> DecodePolicy(ByteView bytes);

// The folder of the broker state under a data root.
std::string BrokerFolder(const std::string& data_root);

struct OpenedPolicyStore;

class FilePolicyStore final : public authority::PolicyStore, public authority::NativeRDPBootResumeRetainer {
 public:
  // Opens the store over <data root>/broker and loads policy.json with its floors raised.
  static Result<OpenedPolicyStore> Open(StoreDeps deps, const std::string& data_root);
  // A short-lived store with an empty binding that holds no handles (first provisioning, repair).
  static std::unique_ptr<FilePolicyStore> Unbound(StoreDeps deps, const std::string& data_root,
                                                  const ID16& installation = {});

  FilePolicyStore(const FilePolicyStore&) = delete;
  FilePolicyStore& operator=(const FilePolicyStore&) = delete;
  ~FilePolicyStore() override { Close(); }

  const std::string& root() const { return root_; }
  Policy binding() const;

  // The authority's PolicyStore operation: monotonic in installation, owner, revisions and floors.
  // The context is checked before the write begins and again just before the new file is moved
  // over policy.json, never after: once moved, the commit completes (folder sync, read-back and
  // the new binding) whatever became of the context. A step that fails after the move still fails
  // the commit, but the binding takes the new policy, the one a restart loads, and the error
  // carries authority::PolicyInPlace, so the caller's policy agrees with the disk as well.
  Status Commit(const Context& ctx, const Policy& next) override;
  // Atomic publication of one broker state file; only the broker's own names are accepted.
  Status Publish(std::string_view name, ByteView bytes);

  // The record as read; reading it raises the update floors to its minimums.
  Result<MaintenanceState> Maintenance() const;
  Status CommitMaintenance(const MaintenanceState& record);
  Result<MaintenanceState> EnsureMaintenance(const Policy& policy);
  Status RecordCrash(const Policy& policy);
  // The OFF policy for the broker's state cleanup, committed; reported as "maintenance-off".
  Result<Policy> ForceMaintenanceOFF(const Policy& policy);

  // Boot intents and the native-RDP preference.
  Policy RestoreUnattendedBootIntentAtStartup(const Policy& loaded);
  Status RetainNativeRDPBootResume(const Context& ctx, const Policy& policy) override;
  Policy RestoreNativeRDPBootResumeAtStartup(const Policy& loaded);
  bool NativeRDPPreference() const;
  Status SetNativeRDPPreference(std::optional<bool> enabled);

  // The pairing-migration journal: one public detail, at most kMigrationJournalLimit bytes once encoded.
  Status MigrationJournal(const machineservice::PublicDetail& detail);
  // The SAS policy receipt: no bytes when the file does not exist.
  Result<std::optional<Bytes>> ReadSASPolicyReceipt() const;
  Status CommitSASPolicyReceipt(ByteView receipt);

  void Close();

 private:
  FilePolicyStore(StoreDeps deps, std::string root) : deps_(std::move(deps)), root_(std::move(root)) {}
  // A context that ends before the move fails the publication with its error and removes the new
  // file; after the move it is no longer looked at.
  Status PublishLocked(const Context& ctx, std::string_view name, ByteView bytes);
  // The context of the writes that no request waits for (provisioning, start-up, maintenance):
  // they run to the end.
  Context Unbounded() const { return Context::Background(*deps_.clock); }
  void LoadNativeRDPPreference();
  void Report(const std::string& path, const std::optional<Error>& err) const;

  StoreDeps deps_;
  std::string root_;
  mutable std::mutex mu_;
  Policy binding_;
  bool rdp_preference_ = false;
  std::vector<platform::PinnedHandle> held_;
};

// An opened store and the policy it loaded, with its floors raised.
struct OpenedPolicyStore {
  std::unique_ptr<FilePolicyStore> store;
  Policy policy;
};

// Reads folder/name (pinned, owner SYSTEM) into a record: a missing file is the pin's not-found
// error, a read or decoding failure ErrUpdateStateCorrupt.
// Pins folder/name as a mutable file owned by SYSTEM and reads at most limit + 1 bytes.
Result<Bytes> ReadBrokerFile(const Environment& env, const std::string& folder, std::string_view name,
                             size_t limit = kStateFileLimit);

template <class R>
Status ReadUpdateFile(const Environment& env, const std::string& folder, std::string_view name, R& record) {
  Result<Bytes> bytes = ReadBrokerFile(env, folder, name);
  if (!bytes) {
    if (machineservice::IPCCheckOf(bytes.error()).rfind("pin-", 0) == 0) return Fail(bytes.error());
    return Fail(ErrUpdateStateCorrupt());
  }
  R decoded{};
  if (Status s = machineservice::StrictJSON(*bytes, decoded, kStateFileLimit); !s) {
    return Fail(ErrUpdateStateCorrupt().Because(s.error()));
  }
  record = std::move(decoded);
  return Ok();
}

// Raises the two floors to those of updates.json.
Status ApplyUpdateFloors(const Environment& env, const std::string& folder, uint32_t& schema_floor,
                         uint64_t& release_floor, const ID16& installation);

// Pure boot-intent derivations.
Policy UnattendedPolicyForBoot(const Policy& policy, const ID16& recorded, const ID16& current);
Policy NativeRDPPolicyForBoot(bool preference, const Policy& policy, const NativeRDPBootPause& pause,
                              const ID16& current);
// The effective preference from the file's content (absent when there is no file).
Result<bool> LoadOrMigrateNativeRDPPreference(const std::optional<Bytes>& content,
                                              const std::function<Status(std::optional<bool>)>& persist,
                                              const ID16& installation);

}  // namespace kiv::host::custody
