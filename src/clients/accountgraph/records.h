// The record layer under every purpose transaction of a managed graph vault: one sync record of
// the graph by kind and id, its copy, its common fields and its content without its revision;
// the revision clock; the sync repository record "sync/v1/repository" and its baseline body; the
// bounded strict reading of managed entries; record fingerprints. Plain functions over a record
// map or decoded values: the callers hold the vault store's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "clients/accountgraph/graph.h"
#include "clients/profile/sync.h"
#include "clients/vault/store/store.h"

namespace kiv::contract::boundary {
struct BoundedStats;
}  // namespace kiv::contract::boundary

namespace kiv::clients::accountgraph {

const Error& ErrUnavailable();        // "managed account graph unavailable"
const Error& ErrReadOnly();           // "managed account graph is read-only"
const Error& ErrGenerationChanged();  // "managed account graph generation changed"
// "managed vault requires account graph coordinator": every refusal of a stored managed entry.
// The vault store's own sentinel, so that both are one error.
const Error& ErrMalformed();

inline constexpr std::size_t kManagedEntryMaxBytes = 1u << 20;
inline constexpr std::size_t kMaxRecordIdBytes = 255;

inline constexpr std::string_view kGraphKey = "graph/v2";
inline constexpr std::string_view kRepositoryKey = "sync/v1/repository";
inline constexpr std::string_view kBaselineBodyKey = "sync/v1/baseline-body";
inline constexpr std::string_view kBindingIndexKey = "bindings/v2/index";
inline constexpr std::string_view kModeKey = "meta/mode";
inline constexpr std::string_view kScopeRecordKey = "meta/scope";
inline constexpr std::string_view kFormatKey = "meta/format";
inline constexpr std::string_view kSecretPrefix = "secret/";

inline constexpr std::string_view kRepositorySchema = "entries/local/graph-v2-repository";
inline constexpr std::string_view kBindingIndexSchema = "entries/local/graph-v2-binding-index";
inline constexpr std::string_view kSyncBlobSchema = "entries/v1/sync-blob";

// The writer's options of every record of the store: "<", ">", "&", U+2028 and U+2029 escaped.
inline constexpr json::WriteOptions kRecordWrite{.short_escapes = true, .escape_html = true,
                                                 .escape_line_separators = true};

struct managedClockV2 {
  std::optional<std::string> LastWallTime;  // null until the first revision
  std::uint64_t Counter = 0;
  bool operator==(const managedClockV2&) const = default;
  static const json::Table<managedClockV2>& JsonTable();
};

struct managedPendingV2 {
  std::uint64_t Sequence = 0;
  std::uint64_t GraphGeneration = 0;
  json::Value Record;  // the sync record as written to the graph
  bool operator==(const managedPendingV2&) const = default;
  static const json::Table<managedPendingV2>& JsonTable();
};

struct managedBaselineV2 {
  std::string Etag;
  std::uint64_t Generation = 0;
  std::uint64_t ConfigEpoch = 0;
  std::string Digest;
  bool Empty = false;
  std::uint64_t AcknowledgedThrough = 0;
  bool operator==(const managedBaselineV2&) const = default;
  static const json::Table<managedBaselineV2>& JsonTable();
};

struct managedRepositoryV2 {
  std::int64_t V = 0;
  std::string Scope;
  std::string ActorId;
  std::uint64_t GraphGeneration = 0;
  managedClockV2 Clock;
  std::uint64_t NextSequence = 0;
  std::vector<managedPendingV2> Pending;
  bool RescanRequired = false;
  std::optional<managedBaselineV2> Baseline;
  bool operator==(const managedRepositoryV2&) const = default;
  static const json::Table<managedRepositoryV2>& JsonTable();
};

struct managedModeRecord {
  std::string Mode;
  std::uint64_t LifecycleEpoch = 0;
  static const json::Table<managedModeRecord>& JsonTable();
};

// What a prepared change remembers of one record key.
struct cloneRecordFingerprint {
  bool present = false;
  crypto::Sha256Digest digest{};
  bool operator==(const cloneRecordFingerprint&) const = default;
};
cloneRecordFingerprint Fingerprint(const vault::Records& records, std::string_view key);
cloneRecordFingerprint Fingerprint(const vault::RecordSet& set, std::string_view key);

// The bytes of a record, or none; a null record reads as absent.
std::optional<std::string> RecordBytes(const vault::Records& records, std::string_view key);
// The same bytes where the record holds them (valid while the record is), without a copy.
std::optional<std::string_view> RecordView(const vault::Records& records, std::string_view key);
// The same of the records a store holds (read under its lock).
std::optional<std::string> RecordBytes(const vault::RecordSet& set, std::string_view key);
std::optional<std::string_view> RecordView(const vault::RecordSet& set, std::string_view key);
// Sets a record to a copy of bytes.
void PutRecordBytes(vault::Records& records, std::string_view key, std::string_view bytes);
// Removes a record, its bytes wiped first; an absent key is no change.
void EraseRecord(vault::Records& records, std::string_view key);
// A deep copy of a record map (every value copied into secret memory of its own).
vault::Records CopyRecords(const vault::RecordSet& set);
vault::Records CopyRecords(const vault::Records& records);
// The same of a set but for the records under `skipped` (which the caller replaces).
vault::Records CopyRecordsExcept(const vault::RecordSet& set, std::span<const std::string_view> skipped);

// The UTC millisecond timestamp of t: YYYY-MM-DDTHH:MM:SS.mmmZ, cut to the millisecond.
std::string MillisecondTimestamp(Time t);

// The common fields of a sync record's one kind, and the kind's name.
struct RecordFields {
  profile::SyncRecordFields* fields = nullptr;
  std::string_view kind;
};
Result<RecordFields> syncRecordFields(profile::SyncRecord& record);
Result<profile::SyncRecord> cloneSyncRecord(const profile::SyncRecord& record);
// The record of that kind and id in the graph, in a record whose only member is that kind.
struct FoundRecord {
  profile::SyncRecord record;
  bool found = false;
};
FoundRecord recordAt(std::string_view kind, std::string_view id, const GraphV2& graph);
void putRecord(accountgraph::Records& records, std::string_view kind, std::string_view id,
               const profile::SyncRecord& record);
Status setRecordUpdatedAt(profile::SyncRecord& record, std::string_view value);
Result<profile::SyncRecord> recordWithoutRevision(const profile::SyncRecord& record);
// A sync record's JSON (the record kind's own form).
Result<std::string> EncodeSyncRecord(const profile::SyncRecord& record);

// A sync record read strictly from a generic value: the envelope's declared members only, then
// the record kind's reader; ErrUnavailable unless that succeeds.
Result<profile::SyncRecord> StrictDecodeSyncRecord(const json::Value& value);

// Issues the next local change's revision and advances the repository's clock in place.
Result<profile::Revision> nextManagedRevision(managedRepositoryV2& repository, std::string_view actor_id, Time now);

// The bounded strict reading of one managed entry: into `target` with the strict reader, or,
// without one, checked against the schema of that id in the contract registry.
// With `stats`, the bounded scan's counts of `bytes` (filled whether it passed or not).
template <class T>
Status decodeManagedEntry(std::string_view bytes, std::string_view schema_id, std::size_t limit, T* target,
                          ::kiv::contract::boundary::BoundedStats* stats = nullptr);
Status DecodeManagedEntryAgainstSchema(std::string_view bytes, std::string_view schema_id, std::size_t limit);
// The bounded scan and strict generic read of decodeManagedEntry, for typed readers.
Result<json::Value> ScanManagedEntry(std::string_view bytes, std::size_t limit,
                                     ::kiv::contract::boundary::BoundedStats* stats = nullptr);

// A repository record checked together with the baseline body stored beside it (absent and empty
// differ).
Result<managedRepositoryV2> decodeManagedRepository(std::string_view repository,
                                                    const std::optional<std::string>& baseline_body,
                                                    std::string_view scope_key,
                                                    ::kiv::contract::boundary::BoundedStats* stats = nullptr);
// The repository the next local change builds on: the stored one, checked and of this actor, or
// a new one.
Result<managedRepositoryV2> currentManagedRepository(const vault::Records& records, std::string_view scope_key,
                                                     std::string_view actor_id);
Result<managedRepositoryV2> currentManagedRepository(const vault::RecordSet& set, std::string_view scope_key,
                                                     std::string_view actor_id);
std::string EncodeRepository(const managedRepositoryV2& repository);

// A repository record known to pass the repository check beside its baseline body: the bytes,
// their SHA-256, what the check decoded, and where each pending entry lies in the bytes (none when
// they are not known).
struct CheckedRepository {
  std::string bytes;
  std::optional<std::string> body;
  crypto::Sha256Digest digest{};
  managedRepositoryV2 repository;
  std::vector<std::pair<std::size_t, std::size_t>> pending;
  // What the pending entries add to the bounded scan's counts of `bytes` (object members, array
  // elements), when known: the whole document's counts less those of its members around them.
  struct ScanCounts {
    std::int64_t members = 0;
    std::int64_t elements = 0;
  };
  std::optional<ScanCounts> pending_counts;
};
// The bytes of `repository` (EncodeRepository's) with the repository check beside `body`, as a
// CheckedRepository. With `known`, whose pending entries `repository` continues (the same entries
// first, then more), the check reads again only the new entries: the whole bytes are scanned as
// the check scans them (as the scan of the repository with only the new entries, with the
// known entries' counts added, when `known` has them: those entries' bytes passed it in place),
// and the repository with only the new entries is checked whole; the
// entries kept read as they read in `known`, and hold to the check there because the sequence,
// generation and clock they are held to have not moved back and the new entries come after them.
// Anything else is checked whole. With `known_pending_taken`, the first entries of `repository`
// are `known`'s own pending entries, moved out of it (everything else of it stays), and are not
// compared with it again. Without `digest`, `digest` is left zero for the caller to fill.
Result<CheckedRepository> EncodeCheckedRepository(managedRepositoryV2 repository, const std::optional<std::string>& body,
                                                  std::string_view scope_key, const CheckedRepository* known,
                                                  bool known_pending_taken = false, bool digest = true);

// A strict read of a record of the store (unknown members refused, names matched without regard
// to case, one value only): ErrMalformed for anything after the value, the reader's error else.
template <class T>
Result<T> strictDecode(std::string_view bytes);

bool ValidScopeKey(std::string_view key);
bool ValidActorId(std::string_view id);

// ---- templates ----

template <class T>
Status decodeManagedEntry(std::string_view bytes, std::string_view, std::size_t limit, T* target,
                          ::kiv::contract::boundary::BoundedStats* stats) {
  Result<json::Value> value = ScanManagedEntry(bytes, limit, stats);
  if (!value) return Fail(ErrMalformed());
  Result<T> typed = json::FromValue<T>(*value);
  json::WipeTexts(*value);
  if (!typed) return Fail(ErrMalformed());
  *target = std::move(*typed);
  return Ok();
}

Result<json::Value> StrictRecordValue(std::string_view bytes);

template <class T>
Result<T> strictDecode(std::string_view bytes) {
  Result<json::Value> value = StrictRecordValue(bytes);
  if (!value) return Fail(value.error());
  Result<T> typed = json::FromValue<T>(*value);
  json::WipeTexts(*value);
  return typed;
}

}  // namespace kiv::clients::accountgraph
