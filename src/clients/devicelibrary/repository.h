// The device library file and its repository: store-v3/device-library/state.json under a client
// data root, with state.json.lock beside it, credential-lineage.json and purge-intents.json.
//
// state.json is, outermost first: with a wrapping key, "KIV-DEVICE-LIBRARY-V1\0", a fresh
// 12-byte nonce and the AES-256-GCM seal of the payload (the 22 magic bytes as additional data);
// without one, the payload itself. The payload is "KIV-DEVICE-LIBRARY-GZIP-V1\0" and a level-1
// gzip stream of the snapshot's canonical device JSON (a payload without that framing is read as
// the JSON itself).
//
// Downgrade window: an unwrapped file is accepted by a repository with a key until that
// repository has used its cipher. The open with a key rewrites an unwrapped file in wrapped form
// at once, so the window is the open itself; a repository that has read or written the wrapped
// form refuses an unwrapped file from then on.
//
// One DeviceRepository per opened data root serialises every operation: its lock first, then the
// exclusive lease on state.json.lock, taken without waiting and held for one operation only;
// another holder makes the operation fail at once ("vault already open or recovery required").
// Every change is one guarded transaction (transactGuarded). Callbacks run under the lock and the
// lease and must not call back into the repository.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "clients/devicelibrary/model.h"
#include "clients/devicelibrary/import.h"
#include "clients/devicelibrary/purge.h"

namespace kiv::clients::devicelibrary {

// The function of a context that yields the 32-byte wrapping key. Empty: the file is stored
// unwrapped and no lineage is kept.
using DeviceWrappingKey = std::function<Result<Secret>(const Context&)>;
// A currentness check of a guarded operation, run before publication and once more after it,
// both under the repository's lock: it must not take a lock that is held around calls into the
// repository.
using DeviceCurrentness = std::function<Status(const Context&)>;
using DeviceMutation = std::function<Status(DeviceSnapshot&)>;

inline constexpr std::string_view kWrapMagic{"KIV-DEVICE-LIBRARY-V1\0", 22};
inline constexpr std::string_view kLineageMagic{"KIV-DEVICE-LINEAGE-V1\0", 22};
inline constexpr std::size_t kLineageLimit = 1u << 20;  // 1,048,576
inline constexpr std::size_t kMaxLostBindings = 2048;
inline constexpr std::size_t kGrowthCap = 3932160;
inline constexpr std::size_t kCompartmentReserve = 262144;
inline constexpr std::size_t kWrapOverhead = 50;

// The size checks of a transaction on measured sizes: each compartment's payload size now and
// before (an absent compartment measured as the empty one), and the whole snapshot's. "Device
// library full" when the snapshot plus each compartment's reserve (what it lacks to 4 MiB, at
// most 256 KiB) plus the wrapping overhead exceeds 64 MiB, or when a compartment above 3,932,160
// bytes grew.
struct CompartmentSizes {
  std::size_t now = 0;
  std::size_t before = 0;
};
Status DeviceSizeChecks(std::size_t snapshot_size, const std::vector<CompartmentSizes>& compartments);

// ---- Credential lineage ----------------------------------------------------------------------------

struct DeviceLostBinding {
  std::string Principal;
  std::string LogicalID;
  std::string DeviceCredentialID;
  std::uint64_t Sequence = 0;
  bool operator==(const DeviceLostBinding&) const = default;
  static const json::LenientMembers<DeviceLostBinding>& Members();
};

struct DeviceLineage {
  std::int64_t V = 1;
  std::uint64_t Since = 0;
  List<DeviceLostBinding> Lost;  // null when empty
  bool operator==(const DeviceLineage&) const = default;
  static const json::LenientMembers<DeviceLineage>& Members();
};

// Principal to the set of identifiers that denote one device credential (members map to true).
using DeviceAliases = std::map<std::string, std::map<std::string, bool>>;

Result<DeviceLineage> decodeDeviceLineage(std::string_view json_text);
// The bindings that `after` drops from `before`'s credential references, sorted by principal,
// then logical id; each with sequence 0.
std::vector<DeviceLostBinding> deviceLostBindings(const DeviceSnapshot& before, const DeviceSnapshot& after);
// Adds to `aliases` every identifier the lineage and the snapshot tie to device credential `id`.
void DeviceLineageAliases(DeviceAliases& aliases, const DeviceLineage& lineage, const std::string& id,
                          const DeviceSnapshot& snapshot);

struct PurgeAudit {
  DeviceSnapshot Snapshot;
  DeviceLineage Lineage;
};

// ---- The repository -------------------------------------------------------------------------------

class DeviceRepository {
 public:
  // Opens (and creates when absent) the library under an absolute data root. The lease is held
  // for the open only.
  static Result<std::unique_ptr<DeviceRepository>> Open(const Context& ctx, const std::string& data_root,
                                                        DeviceWrappingKey key);

  DeviceRepository(const DeviceRepository&) = delete;
  DeviceRepository& operator=(const DeviceRepository&) = delete;

  // A deep copy of the current snapshot, reloaded first when the file changed.
  Result<DeviceSnapshot> Snapshot();
  Status Refresh(const Context& ctx);
  // The one general write transaction (see the file comment of repository.cc for its steps).
  Status transactGuarded(const Context& ctx, std::uint64_t expected_generation, bool skip_size_checks,
                         const DeviceCurrentness& currentness, const DeviceMutation& mutation);
  // The snapshot and the lineage read under one lock and one lease.
  Result<PurgeAudit> PurgeAuditSnapshot(const Context& ctx);
  // Always succeeds; a second call does nothing.
  Status Close();

  const std::string& path() const { return path_; }
  std::string lineagePath() const;
  // The count of loads from disk that passed validation (a diagnostic).
  std::uint64_t validation_loads() const;

  // ---- Imports, adoptions and local edits (import.cc) -------------------------------------------
  Status Import(const Context& ctx, const DeviceImport& source);
  // Copies one source library into the compartment of its principal: mappings for every record
  // identity it brings, the graph (or legacy library) installed when its references are complete
  // and quarantined otherwise, an account's unconfirmed records as sent stages, its clone links,
  // and a receipt, so that the same content imported again changes nothing.
  Status ImportGuarded(const Context& ctx, const DeviceCurrentness& currentness, const DeviceImport& source);
  Status RecordImportFailure(const Context& ctx, const std::string& principal, const std::string& scope);
  Status RecordImportFailureMessage(const Context& ctx, const std::string& principal, const std::string& scope,
                                    const std::string& message);
  Status RecordAdoption(const Context& ctx, const std::string& principal);
  // Records that an account took over the signed-out library's records not yet affiliated.
  Status RecordAdoptionGuarded(const Context& ctx, const std::string& principal, const DeviceCurrentness& currentness);
  // Stores one local edit as a candidate of the principal's compartment.
  Status SaveCandidate(const Context& ctx, std::uint64_t expected_generation, const std::string& principal,
                       const std::string& edited_at, const SyncRecord& record);

  // ---- Purge intents (purge.cc) --------------------------------------------------------------------
  // Records one intent before the deletion it waits for is published; idempotent per handle (a
  // repeat with an equal or higher generation succeeds and keeps the recorded one).
  Status PutPurgeIntent(const Context& ctx, const DevicePurgeIntent& intent);
  Result<std::vector<DevicePurgeIntent>> PurgeIntents(const Context& ctx);
  // Removes the first recorded intent equal to the given one; none recorded: nothing happens.
  Status RemovePurgeIntent(const Context& ctx, const DevicePurgeIntent& intent);
  // The same, only while DeviceIntentCommitted judges the intent live against the current state;
  // a recorded intent that is not live is kept and refused ("invalid device library state").
  Status RemoveLivePurgeIntent(const Context& ctx, const DevicePurgeIntent& intent);
  // Records what DeviceRemoteDeleteIntents derives from `before` to the current state, within
  // 512 intents and 512 KiB sealed; intents past those bounds are not kept anywhere.
  Status RecordRemoteDeleteIntents(const Context& ctx, const std::string& principal, const DeviceSnapshot& before);
  // Runs the callback under the lock and the lease only while the library's generation is still
  // `generation`; otherwise "device library generation changed" and the callback does not run.
  Status WithGenerationFence(const Context& ctx, std::uint64_t generation, const std::function<Status()>& callback);
  std::string purgePath() const;

  // The exclusive region of the purge file: lock, lease, a refreshed state and (with a key) the
  // cipher; the callback reads the state directly and must not call back into the repository.
  Status withPurgeStore(const Context& ctx, const std::function<Status()>& callback);
  // Inside the region only.
  Result<std::vector<DevicePurgeIntent>> readPurgeStore();
  // The list a sealed purge file holds; "invalid device library state" without the cipher or for
  // anything that does not open and read as the list.
  Result<std::vector<DevicePurgeIntent>> OpenPurgeStore(ByteView stored) const;
  Result<Bytes> sealPurgeStore(const std::vector<DevicePurgeIntent>& intents);
  Status writeSealedPurgeStore(ByteView sealed);
  Status writePurgeStore(const std::vector<DevicePurgeIntent>& intents);

  // ---- Internal operations: the caller holds the repository's lock and the lease -----------------
  // (Other operations of the device library run them from their own guarded sections.)
  Status refresh(const Context& ctx);
  Status ensureCipher(const Context& ctx);
  Status publish(const Context& ctx, const DeviceSnapshot& snapshot);
  Status verifyPublication(ByteView stored);
  Result<Bytes> wrap(const Context& ctx, ByteView payload);
  Result<Bytes> unwrap(const Context& ctx, ByteView stored);
  Result<DeviceLineage> loadLineage();
  Result<Bytes> encodeLineage(const DeviceLineage& lineage);
  Status writeLineage(const DeviceLineage& lineage);
  Status appendLineage(const Context& ctx, const std::vector<DeviceLostBinding>& lost, std::uint64_t sequence);
  Status ensureLineageAtOpen(const Context& ctx);
  DeviceLineage BaselineLineage() const;
  // The stored file read again and admitted on its own bytes, not on the snapshot in memory: it
  // must be the file this repository last read or published (the same SHA-256; a repository that
  // knows none refuses), then it is opened, unframed and put through the payload admission.
  // "invalid device library state" for a file that is not the one last seen; the read's, the
  // cipher's, the framing's and the admission's errors unchanged. Changes nothing.
  Status admitDeviceStreamSource(const Context& ctx);
  // The mutex every public operation takes; other operations of the library take it the same way.
  std::mutex& mu() { return mu_; }
  const DeviceSnapshot& state() const { return state_; }
  void set_state(DeviceSnapshot snapshot) { state_ = std::move(snapshot); }
  bool has_key() const { return static_cast<bool>(key_); }
  bool unusable() const { return closed_ || uncertain_; }

 private:
  struct FileInfo {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
  };
  DeviceRepository(std::string path, DeviceWrappingKey key);
  Result<Bytes> Seal(const Context& ctx, std::string_view magic, ByteView plaintext);
  Status SizeChecks(const DeviceSnapshot& next) const;
  // A lineage file's bytes opened and decoded; "invalid device library state" for anything else.
  Result<DeviceLineage> OpenLineage(ByteView stored) const;

  mutable std::mutex mu_;
  std::string path_;
  DeviceWrappingKey key_;
  std::optional<FileInfo> file_info_;
  std::optional<Secret> aead_;  // the AES-256-GCM key once made
  std::uint64_t validation_loads_ = 0;
  DeviceSnapshot state_;
  bool closed_ = false;
  bool uncertain_ = false;
  crypto::Sha256Digest last_digest_{};
  bool published_ = false;
};

Result<std::unique_ptr<DeviceRepository>> OpenDeviceRepository(const Context& ctx, const std::string& data_root,
                                                               DeviceWrappingKey key);
// Whether state.json begins with the wrapping magic; the read error unchanged (a missing file:
// false and the not-exist error).
Result<bool> DeviceMetadataWrapped(const std::string& data_root);
// The path of state.json under a data root.
std::string DeviceLibraryPath(const std::string& data_root);

// A deep copy through the canonical device JSON.
DeviceSnapshot cloneDeviceSnapshot(const DeviceSnapshot& snapshot);

}  // namespace kiv::clients::devicelibrary
