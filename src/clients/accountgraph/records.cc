#include "clients/accountgraph/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/json/shape.h"
#include "base/timefmt/timefmt.h"
#include "contract/boundary/bounded_scan.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

namespace kiv::clients::accountgraph {

using json::Folded;

KIV_DEFINE_SENTINEL(ErrUnavailable, "managed account graph unavailable")
KIV_DEFINE_SENTINEL(ErrReadOnly, "managed account graph is read-only")
KIV_DEFINE_SENTINEL(ErrGenerationChanged, "managed account graph generation changed")
const Error& ErrMalformed() { return vault::ErrManaged(); }

namespace {

template <class R>
json::Table<R> StrictTable(std::vector<json::FieldSpec<R>> fields) {
  json::Table<R> table;
  table.fields = std::move(fields);
  table.unknown = json::UnknownMembers::kRefuse;
  table.names = json::NameMatch::kAsciiCaseInsensitive;
  return table;
}

// The typed records of a managed entry stay within the integers JSON carries exactly.
bool Exact(std::uint64_t n) { return n <= kMaxJsonInteger; }

}  // namespace

const json::Table<managedClockV2>& managedClockV2::JsonTable() {
  static const json::Table<managedClockV2> table = StrictTable<managedClockV2>({
      json::Optional("lastWallTime", &managedClockV2::LastWallTime),
      json::Optional("counter", &managedClockV2::Counter),
  });
  return table;
}

const json::Table<managedPendingV2>& managedPendingV2::JsonTable() {
  static const json::Table<managedPendingV2> table = StrictTable<managedPendingV2>({
      json::Optional("sequence", &managedPendingV2::Sequence),
      json::Optional("graphGeneration", &managedPendingV2::GraphGeneration),
      json::Optional("record", &managedPendingV2::Record),
  });
  return table;
}

const json::Table<managedBaselineV2>& managedBaselineV2::JsonTable() {
  static const json::Table<managedBaselineV2> table = StrictTable<managedBaselineV2>({
      json::Optional("etag", &managedBaselineV2::Etag),
      json::Optional("generation", &managedBaselineV2::Generation),
      json::Optional("configEpoch", &managedBaselineV2::ConfigEpoch),
      json::Optional("digest", &managedBaselineV2::Digest),
      json::Optional("empty", &managedBaselineV2::Empty),
      json::Optional("acknowledgedThrough", &managedBaselineV2::AcknowledgedThrough),
  });
  return table;
}

const json::Table<managedRepositoryV2>& managedRepositoryV2::JsonTable() {
  static const json::Table<managedRepositoryV2> table = StrictTable<managedRepositoryV2>({
      json::Optional("v", &managedRepositoryV2::V),
      json::Optional("scope", &managedRepositoryV2::Scope),
      json::Optional("actorId", &managedRepositoryV2::ActorId),
      json::Optional("graphGeneration", &managedRepositoryV2::GraphGeneration),
      json::Optional("clock", &managedRepositoryV2::Clock),
      json::Optional("nextSequence", &managedRepositoryV2::NextSequence),
      json::Optional("pending", &managedRepositoryV2::Pending),
      json::Optional("rescanRequired", &managedRepositoryV2::RescanRequired),
      json::Optional("baseline", &managedRepositoryV2::Baseline),
  });
  return table;
}

const json::Table<managedModeRecord>& managedModeRecord::JsonTable() {
  static const json::Table<managedModeRecord> table = StrictTable<managedModeRecord>({
      json::Optional("mode", &managedModeRecord::Mode),
      json::Optional("lifecycleEpoch", &managedModeRecord::LifecycleEpoch),
  });
  return table;
}

bool ValidScopeKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidActorId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxRecordIdBytes && id.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::optional<std::string> RecordBytes(const vault::Records& records, std::string_view key) {
  auto it = records.find(std::string(key));
  if (it == records.end() || it->second.null) return std::nullopt;
  ByteView v = it->second.bytes.View();
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

std::optional<std::string_view> RecordView(const vault::Records& records, std::string_view key) {
  auto it = records.find(std::string(key));
  if (it == records.end() || it->second.null) return std::nullopt;
  return AsText(it->second.bytes.View());
}

std::optional<std::string_view> RecordView(const vault::RecordSet& set, std::string_view key) {
  const vault::RecordSet::Entry* entry = set.Find(key);
  if (entry == nullptr || entry->null) return std::nullopt;
  return AsText(set.ValueOf(*entry));
}

std::optional<std::string> RecordBytes(const vault::RecordSet& set, std::string_view key) {
  std::optional<std::string_view> view = RecordView(set, key);
  if (!view) return std::nullopt;
  return std::string(*view);
}

void PutRecordBytes(vault::Records& records, std::string_view key, std::string_view bytes) {
  vault::RecordValue value{Secret(ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size())), false};
  auto it = records.find(std::string(key));
  if (it != records.end()) {
    it->second.bytes.Wipe();
    it->second = std::move(value);
  } else {
    records.emplace(std::string(key), std::move(value));
  }
}

void EraseRecord(vault::Records& records, std::string_view key) {
  auto it = records.find(std::string(key));
  if (it == records.end()) return;
  it->second.bytes.Wipe();
  records.erase(it);
}

vault::Records CopyRecords(const vault::RecordSet& set) {
  vault::Records out;
  for (const vault::RecordSet::Item& item : set.Items()) {
    out.emplace(std::string(item.key), vault::RecordValue{Secret(item.value), item.null});
  }
  return out;
}

vault::Records CopyRecordsExcept(const vault::RecordSet& set, std::span<const std::string_view> skipped) {
  vault::Records out;
  for (const vault::RecordSet::Item& item : set.Items()) {
    if (std::find(skipped.begin(), skipped.end(), item.key) != skipped.end()) continue;
    out.emplace(std::string(item.key), vault::RecordValue{Secret(item.value), item.null});
  }
  return out;
}

vault::Records CopyRecords(const vault::Records& records) {
  vault::Records out;
  for (const auto& [key, value] : records) out.emplace(key, value.Clone());
  return out;
}

cloneRecordFingerprint Fingerprint(const vault::Records& records, std::string_view key) {
  cloneRecordFingerprint fp;
  auto it = records.find(std::string(key));
  if (it == records.end() || it->second.null) return fp;
  fp.present = true;
  fp.digest = crypto::Sha256(it->second.bytes.View());
  return fp;
}

cloneRecordFingerprint Fingerprint(const vault::RecordSet& set, std::string_view key) {
  cloneRecordFingerprint fp;
  const vault::RecordSet::Entry* entry = set.Find(key);
  if (entry == nullptr || entry->null) return fp;
  fp.present = true;
  fp.digest = crypto::Sha256(set.ValueOf(*entry));
  return fp;
}

std::string MillisecondTimestamp(Time t) {
  std::int64_t ms = t.UnixMillis();
  Time whole = Time::FromUnixMillis(ms);
  std::string seconds = timefmt::FormatSeconds(whole);  // ...SSZ
  std::int64_t fraction = ms % 1000;
  if (fraction < 0) fraction += 1000;
  return seconds.substr(0, seconds.size() - 1) + fmt::format(".{:03d}Z", fraction);
}

// ---- sync records ----

namespace {

// Calls fn with the common fields, kind name and document field of every kind that is set.
template <class Fn>
int EachKind(profile::SyncRecord& r, Fn&& fn) {
  int n = 0;
  auto one = [&](auto& ref, std::string_view kind) {
    if (ref) {
      ++n;
      fn(*ref, kind);
    }
  };
  one(r.Profile, "profile");
  one(r.Folder, "folder");
  one(r.Tag, "tag");
  one(r.Favorite, "favorite");
  one(r.Template, "template");
  one(r.Broker, "broker");
  one(r.CredentialMetadata, "credentialMetadata");
  one(r.ProviderFolderOverlay, "providerFolderOverlay");
  return n;
}

}  // namespace

Result<RecordFields> syncRecordFields(profile::SyncRecord& record) {
  RecordFields out;
  int n = EachKind(record, [&](auto& member, std::string_view kind) {
    out.fields = &member;
    out.kind = kind;
  });
  if (n != 1 || out.fields->Type != out.kind || out.fields->ID.empty() || out.fields->ID.size() > kMaxRecordIdBytes) {
    return Fail(ErrUnavailable());
  }
  return out;
}

Result<std::string> EncodeSyncRecord(const profile::SyncRecord& record) {
  Result<std::string> bytes = json::EncodeCanonical(record);
  if (!bytes) return Fail(ErrUnavailable());
  return bytes;
}

Result<profile::SyncRecord> StrictDecodeSyncRecord(const json::Value& value) {
  if (!CheckEnvelopeShape(value, "/")) return Fail(ErrUnavailable());
  std::string text = json::Encode(value, kRecordWrite);
  profile::SyncRecord record;
  Status read = json::DecodeLenient(text, record);
  std::fill(text.begin(), text.end(), '\0');
  if (!read) return Fail(ErrUnavailable());
  return record;
}

Result<profile::SyncRecord> cloneSyncRecord(const profile::SyncRecord& record) {
  Result<std::string> bytes = EncodeSyncRecord(record);
  if (!bytes) return Fail(ErrUnavailable());
  profile::SyncRecord copy;
  Status read = json::DecodeLenient(*bytes, copy);
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (!read) return Fail(ErrUnavailable());
  return copy;
}

FoundRecord recordAt(std::string_view kind, std::string_view id, const GraphV2& graph) {
  FoundRecord out;
  const accountgraph::Records& r = graph.Records;
  auto look = [&](const auto& map, auto& ref) {
    if (!map) return;
    auto it = map->find(std::string(id));
    if (it == map->end()) return;
    ref.emplace(it->second);
    out.found = true;
  };
  if (kind == "profile") look(r.Profiles, out.record.Profile);
  if (kind == "folder") look(r.Folders, out.record.Folder);
  if (kind == "tag") look(r.Tags, out.record.Tag);
  if (kind == "favorite") look(r.Favorites, out.record.Favorite);
  if (kind == "template") look(r.Templates, out.record.Template);
  if (kind == "broker") look(r.Brokers, out.record.Broker);
  if (kind == "credentialMetadata") look(r.CredentialMetadata, out.record.CredentialMetadata);
  if (kind == "providerFolderOverlay") look(r.ProviderFolderOverlays, out.record.ProviderFolderOverlay);
  return out;
}

void putRecord(accountgraph::Records& r, std::string_view kind, std::string_view id,
               const profile::SyncRecord& record) {
  auto put = [&](auto& map, const auto& ref) {
    if (!ref) return;
    if (!map) map.emplace();
    map->insert_or_assign(std::string(id), *ref);
  };
  if (kind == "profile") put(r.Profiles, record.Profile);
  if (kind == "folder") put(r.Folders, record.Folder);
  if (kind == "tag") put(r.Tags, record.Tag);
  if (kind == "favorite") put(r.Favorites, record.Favorite);
  if (kind == "template") put(r.Templates, record.Template);
  if (kind == "broker") put(r.Brokers, record.Broker);
  if (kind == "credentialMetadata") put(r.CredentialMetadata, record.CredentialMetadata);
  if (kind == "providerFolderOverlay") put(r.ProviderFolderOverlays, record.ProviderFolderOverlay);
}

namespace {

// Stamps the one set branch of a profile or template union in place (the unions of both forms
// name their branches alike); anything but exactly one set branch is refused, as an edit of the
// record's metadata refuses it.
template <class U>
Status StampOneBranch(U& u, std::string_view value) {
  int set = !!u.RDP + !!u.VNC + !!u.SSH + !!u.Stream + !!u.Proxmox + !!u.AVD + !!u.Windows365 +
            !!u.NativePredecessorStream;
  if (set != 1) return Fail(ErrUnavailable());
  auto stamp = [&](auto& branch) { branch->UpdatedAt.assign(value.data(), value.size()); };
  if (u.RDP) stamp(u.RDP);
  else if (u.VNC) stamp(u.VNC);
  else if (u.SSH) stamp(u.SSH);
  else if (u.Stream) stamp(u.Stream);
  else if (u.Proxmox) stamp(u.Proxmox);
  else if (u.AVD) stamp(u.AVD);
  else if (u.Windows365) stamp(u.Windows365);
  else stamp(u.NativePredecessorStream);
  return Ok();
}

}  // namespace

Status setRecordUpdatedAt(profile::SyncRecord& r, std::string_view value) {
  if (r.Profile) {
    auto* doc = r.Profile->Doc.mutable_value();
    if (!doc) return Ok();
    return StampOneBranch(*doc, value);
  }
  if (r.Template) {
    auto* doc = r.Template->Doc.mutable_value();
    if (!doc) return Ok();
    return StampOneBranch(*doc, value);
  }
  std::string text(value);
  auto doc_of = [&](auto& ref) {
    if (auto* doc = ref->Doc.mutable_value()) doc->UpdatedAt = text;
  };
  if (r.Folder) doc_of(r.Folder);
  else if (r.Tag) doc_of(r.Tag);
  else if (r.Favorite) doc_of(r.Favorite);
  else if (r.CredentialMetadata) doc_of(r.CredentialMetadata);
  else if (r.ProviderFolderOverlay) {
    if (auto* doc = r.ProviderFolderOverlay->Doc.mutable_value()) {
      if (doc->Proxmox) doc->Proxmox->UpdatedAt = text;
      else if (doc->AVD) doc->AVD->UpdatedAt = text;
      else if (doc->Windows365) doc->Windows365->UpdatedAt = text;
    }
  } else if (!r.Broker) {
    return Fail(ErrUnavailable());
  }
  return Ok();
}

Result<profile::SyncRecord> recordWithoutRevision(const profile::SyncRecord& record) {
  Result<profile::SyncRecord> copy = cloneSyncRecord(record);
  if (!copy) return copy;
  EachKind(*copy, [](auto& member, std::string_view) { member.Revision = profile::Revision{}; });
  if (Status s = setRecordUpdatedAt(*copy, ""); !s) return Fail(s.error());
  return copy;
}

// ---- revision clock ----

Result<profile::Revision> nextManagedRevision(managedRepositoryV2& repository, std::string_view actor_id, Time now) {
  std::string t = MillisecondTimestamp(now);
  std::string wall;
  std::uint64_t counter = 0;
  if (repository.Clock.LastWallTime && t <= *repository.Clock.LastWallTime) {
    if (repository.Clock.Counter > kMaxJsonInteger - 1) return Fail(ErrUnavailable());
    wall = *repository.Clock.LastWallTime;
    counter = repository.Clock.Counter + 1;
  } else {
    wall = t;
  }
  repository.Clock.LastWallTime = wall;
  repository.Clock.Counter = counter;
  profile::Revision revision;
  revision.WallTime = wall;
  revision.Counter = static_cast<profile::RevisionCounter>(counter);
  revision.ActorID = std::string(actor_id);
  return revision;
}

// ---- managed entries ----

Result<json::Value> ScanManagedEntry(std::string_view bytes, std::size_t limit,
                                     contract::boundary::BoundedStats* stats) {
  contract::boundary::BoundedLimits limits;
  limits.MaxBytes = static_cast<std::int64_t>(limit);
  limits.MaxDepth = 128;
  limits.MaxObjectMembers = 65536;
  limits.MaxArrayElements = 65536;
  limits.MaxStringBytes = 1 << 20;
  if (Status s = contract::boundary::ScanBoundedJSON(bytes, limits, stats); !s) return Fail(ErrMalformed());
  Result<json::Value> value = contract::validation::DecodeJSONValue(bytes);
  if (!value) return Fail(ErrMalformed());
  return value;
}

Status DecodeManagedEntryAgainstSchema(std::string_view bytes, std::string_view schema_id, std::size_t limit) {
  Result<json::Value> value = ScanManagedEntry(bytes, limit);
  if (!value) return Fail(ErrMalformed());
  Result<const contract::validation::Registry*> registry = contract::validation::DefaultRegistry();
  bool valid = registry && (*registry)->Validate(contract::contractset::ContractId("/contracts/client/" + std::string(schema_id)), *value).OK;
  json::WipeTexts(*value);
  if (!valid) return Fail(ErrMalformed());
  return Ok();
}

Result<json::Value> StrictRecordValue(std::string_view bytes) {
  json::Limits limits(vault::kMaxValueSize, 128, json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  Result<json::Value> value = json::DecodeStrict(bytes, limits);
  if (!value) {
    if (Is(value.error(), json::ErrTrailingData())) return Fail(ErrMalformed());
    return Fail(value.error());
  }
  return value;
}

// ---- repository ----

namespace {

// The revision a pending entry's record carries, read as the lenient reader of sync records reads
// it: the wall time a text (null or absent leaves it empty), the counter an exact integer.
Result<profile::Revision> PendingRevision(const json::Value& record) {
  profile::Revision out;
  if (!record.is_object()) return Fail(ErrMalformed());
  const json::Value* revision = Folded(record, "revision");
  if (!revision || revision->is_null()) return out;
  if (!revision->is_object()) return Fail(ErrMalformed());
  if (const json::Value* wall = Folded(*revision, "wallTime"); wall && !wall->is_null()) {
    if (!wall->is_string()) return Fail(ErrMalformed());
    out.WallTime = *wall->if_string();
  }
  if (const json::Value* counter = Folded(*revision, "counter"); counter) {
    if (!counter->is_number()) return Fail(ErrMalformed());
    Result<std::int64_t> n = json::ExactInt64Number(*counter->if_number());
    if (!n) return Fail(ErrMalformed());
    out.Counter = *n;
  }
  if (const json::Value* actor = Folded(*revision, "actorId"); actor && !actor->is_null() && !actor->is_string()) {
    return Fail(ErrMalformed());
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  crypto::Sha256Digest d = crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  return encoding::HexEncode(ByteView(d));
}

}  // namespace

Result<managedRepositoryV2> decodeManagedRepository(std::string_view repository,
                                                    const std::optional<std::string>& baseline_body,
                                                    std::string_view scope_key,
                                                    contract::boundary::BoundedStats* stats) {
  if (!ValidScopeKey(scope_key)) return Fail(ErrMalformed());
  managedRepositoryV2 repo;
  if (!decodeManagedEntry(repository, kRepositorySchema, kManagedEntryMaxBytes, &repo, stats)) {
    return Fail(ErrMalformed());
  }
  if (repo.Scope != scope_key) return Fail(ErrMalformed());
  if (!Exact(repo.GraphGeneration) || !Exact(repo.NextSequence) || !Exact(repo.Clock.Counter)) {
    return Fail(ErrMalformed());
  }
  std::uint64_t previous = 0;
  for (const managedPendingV2& p : repo.Pending) {
    if (p.Sequence <= previous || p.Sequence > repo.NextSequence) return Fail(ErrMalformed());
    previous = p.Sequence;
    if (p.GraphGeneration < 1 || p.GraphGeneration > repo.GraphGeneration) return Fail(ErrMalformed());
    Result<profile::Revision> read = PendingRevision(p.Record);
    if (!read) return Fail(ErrMalformed());
    const profile::Revision& r = *read;
    if (r.Counter < 0) return Fail(ErrMalformed());
    if (!repo.Clock.LastWallTime) {
      if (!r.WallTime.empty() || r.Counter != 0) return Fail(ErrMalformed());
    } else if (!(r.WallTime < *repo.Clock.LastWallTime ||
                 (r.WallTime == *repo.Clock.LastWallTime &&
                  static_cast<std::uint64_t>(r.Counter) <= repo.Clock.Counter))) {
      return Fail(ErrMalformed());
    }
  }
  if (repo.Baseline) {
    const managedBaselineV2& b = *repo.Baseline;
    if (repo.NextSequence < b.AcknowledgedThrough) return Fail(ErrMalformed());
    if (b.Digest != Sha256Hex(baseline_body ? std::string_view(*baseline_body) : std::string_view())) {
      return Fail(ErrMalformed());
    }
    if (b.Empty) {
      if (baseline_body) return Fail(ErrMalformed());
    } else {
      if (!baseline_body || baseline_body->empty()) return Fail(ErrMalformed());
      if (!DecodeManagedEntryAgainstSchema(*baseline_body, kSyncBlobSchema, kManagedEntryMaxBytes)) {
        return Fail(ErrMalformed());
      }
    }
  } else if (baseline_body) {
    return Fail(ErrMalformed());
  }
  return repo;
}

template <class Held>
Result<managedRepositoryV2> CurrentRepositoryOf(const Held& records, std::string_view scope_key,
                                                std::string_view actor_id) {
  std::optional<std::string> stored = RecordBytes(records, kRepositoryKey);
  if (!stored) {
    managedRepositoryV2 repo;
    repo.V = 2;
    repo.Scope = std::string(scope_key);
    repo.ActorId = std::string(actor_id);
    return repo;
  }
  Result<managedRepositoryV2> repo =
      decodeManagedRepository(*stored, RecordBytes(records, kBaselineBodyKey), scope_key);
  if (!repo) return Fail(ErrUnavailable());
  if (repo->ActorId != actor_id) return Fail(ErrUnavailable());
  return repo;
}

Result<managedRepositoryV2> currentManagedRepository(const vault::Records& records, std::string_view scope_key,
                                                     std::string_view actor_id) {
  return CurrentRepositoryOf(records, scope_key, actor_id);
}

Result<managedRepositoryV2> currentManagedRepository(const vault::RecordSet& set, std::string_view scope_key,
                                                     std::string_view actor_id) {
  return CurrentRepositoryOf(set, scope_key, actor_id);
}

std::string EncodeRepository(const managedRepositoryV2& repository) {
  return json::EncodeRecord(repository, kRecordWrite);
}

namespace {

// Whether the clock `later` is at or past `earlier`: a revision held to `earlier` is held to it.
bool ClockNotBack(const managedClockV2& earlier, const managedClockV2& later) {
  if (!earlier.LastWallTime) return true;
  if (!later.LastWallTime) return false;
  return *earlier.LastWallTime < *later.LastWallTime ||
         (*earlier.LastWallTime == *later.LastWallTime && earlier.Counter <= later.Counter);
}

}  // namespace

Result<CheckedRepository> EncodeCheckedRepository(managedRepositoryV2 repository, const std::optional<std::string>& body,
                                                  std::string_view scope_key, const CheckedRepository* known,
                                                  bool known_pending_taken, bool digest) {
  CheckedRepository out;
  out.body = body;
  // The repository's members around its pending list, and each entry in turn.
  std::vector<managedPendingV2> pending = std::move(repository.Pending);
  repository.Pending.clear();
  const std::string frame = EncodeRepository(repository);
  constexpr std::string_view kList = "\"pending\":[]";
  const std::size_t list = frame.find(kList);  // no text before it can hold an unescaped quote
  std::size_t kept = 0;
  if (known && known_pending_taken) {
    if (list != std::string::npos && known->repository.Pending.empty() && known->pending.size() <= pending.size()) {
      kept = known->pending.size();
    }
  } else if (known && list != std::string::npos && known->pending.size() == known->repository.Pending.size() &&
             known->repository.Pending.size() <= pending.size()) {
    while (kept < known->repository.Pending.size() && pending[kept] == known->repository.Pending[kept]) ++kept;
    if (kept != known->repository.Pending.size()) kept = 0;
  }
  auto assemble = [&](std::size_t from, std::vector<std::pair<std::size_t, std::size_t>>* spans) {
    std::string bytes = frame.substr(0, list + kList.size() - 1);
    if (from == 0 && known) bytes.reserve(known->bytes.size() + 4096);
    for (std::size_t i = from; i < pending.size(); ++i) {
      if (i > from) bytes += ',';
      std::size_t begin = bytes.size();
      if (i < kept) {
        const auto& [at, size] = known->pending[i];
        bytes.append(known->bytes, at, size);
      } else {
        bytes += json::EncodeRecord(pending[i], kRecordWrite);
      }
      if (spans) spans->push_back({begin, bytes.size() - begin});
    }
    bytes.append(frame, list + kList.size() - 1, std::string::npos);
    return bytes;
  };
  if (list == std::string::npos) {
    repository.Pending = std::move(pending);
    out.bytes = EncodeRepository(repository);
  } else {
    out.bytes = assemble(0, &out.pending);
  }
  // The scan's counts of the members around the entries, which the entries' own are told from.
  contract::boundary::BoundedLimits limits;
  limits.MaxBytes = static_cast<std::int64_t>(kManagedEntryMaxBytes);
  limits.MaxDepth = 128;
  limits.MaxObjectMembers = 65536;
  limits.MaxArrayElements = 65536;
  limits.MaxStringBytes = 1 << 20;
  contract::boundary::BoundedStats frame_stats;
  const bool frame_scanned =
      list != std::string::npos && contract::boundary::ScanBoundedJSON(frame, limits, &frame_stats);
  auto counts_of = [&](const contract::boundary::BoundedStats& whole) {
    return CheckedRepository::ScanCounts{whole.ObjectMembers - frame_stats.ObjectMembers,
                                         whole.ArrayElements - frame_stats.ArrayElements};
  };
  bool checked = false;
  if (kept > 0) {
    const managedRepositoryV2& was = known->repository;
    const bool after = kept == pending.size() || pending[kept].Sequence > pending[kept - 1].Sequence;
    if (after && repository.NextSequence >= was.NextSequence && repository.GraphGeneration >= was.GraphGeneration &&
        ClockNotBack(was.Clock, repository.Clock)) {
      std::string fresh = assemble(kept, nullptr);
      // The whole bytes are the members around the entries and the new entries, as `fresh` holds
      // them at the same places, and the known entries, whose bytes passed the scan in place in
      // `known`: when the size fits, `fresh` passes and the counts with the known entries' added
      // stay within the limits, the whole passes. Otherwise the whole is scanned.
      contract::boundary::BoundedStats fresh_stats;
      bool parts_pass = false;
      if (frame_scanned && known->pending_counts && kept == known->pending.size() &&
          out.bytes.size() <= kManagedEntryMaxBytes &&
          contract::boundary::ScanBoundedJSON(fresh, limits, &fresh_stats)) {
        const std::int64_t members = fresh_stats.ObjectMembers + known->pending_counts->members;
        const std::int64_t elements = fresh_stats.ArrayElements + known->pending_counts->elements;
        parts_pass = members <= limits.MaxObjectMembers && elements <= limits.MaxArrayElements;
        if (parts_pass) {
          out.pending_counts = CheckedRepository::ScanCounts{members - frame_stats.ObjectMembers,
                                                             elements - frame_stats.ArrayElements};
        }
      }
      if (!parts_pass) {
        contract::boundary::BoundedStats whole_stats;
        if (!contract::boundary::ScanBoundedJSON(out.bytes, limits, &whole_stats)) {
          std::fill(fresh.begin(), fresh.end(), '\0');
          return Fail(ErrMalformed());
        }
        if (frame_scanned) out.pending_counts = counts_of(whole_stats);
      }
      Result<managedRepositoryV2> read = decodeManagedRepository(fresh, body, scope_key);
      std::fill(fresh.begin(), fresh.end(), '\0');
      if (!read) return Fail(read.error());
      out.repository = std::move(*read);
      std::vector<managedPendingV2> entries(std::make_move_iterator(pending.begin()),
                                            std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(kept)));
      for (managedPendingV2& p : out.repository.Pending) entries.push_back(std::move(p));
      out.repository.Pending = std::move(entries);
      checked = true;
    }
  }
  if (!checked) {
    contract::boundary::BoundedStats whole_stats;
    Result<managedRepositoryV2> read = decodeManagedRepository(out.bytes, body, scope_key, &whole_stats);
    if (!read) return Fail(read.error());
    out.repository = std::move(*read);
    if (frame_scanned) out.pending_counts = counts_of(whole_stats);
  }
  if (digest) out.digest = crypto::Sha256(AsBytes(out.bytes));
  return out;
}

}  // namespace kiv::clients::accountgraph
