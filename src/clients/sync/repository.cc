#include "clients/sync/repository.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/secret/secret.h"
#include "base/timefmt/timefmt.h"
#include "clients/credentials/records.h"
#include "clients/sync/projection.h"
#include "clients/sync/rebase.h"
#include "clients/sync/transport.h"

namespace kiv::clients::sync {

namespace {

constexpr std::size_t kMaxStateBytes = 1'048'576;
constexpr Duration kClockSetBack = std::chrono::seconds(300);

Error Unavailable() { return ErrRepositoryUnavailable(); }

const json::WriteOptions& SyncJSON() {
  static const json::WriteOptions options{.short_escapes = true, .escape_html = true, .escape_line_separators = true};
  return options;
}

const json::Limits& StateLimits() {
  static const json::Limits limits(kMaxStateBytes, 64,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return limits;
}

std::optional<uint64_t> Unsigned(const json::Value& v, uint64_t max = kMaxSafeInteger) {
  if (!v.is_number()) return std::nullopt;
  auto n = v.ToUint64();
  if (!n || *n > max) return std::nullopt;
  return *n;
}

json::Value RevisionJSON(const profile::Revision& r) {
  return json::Value(json::Object{{"wallTime", json::Value(r.WallTime)},
                                  {"counter", json::Value(r.Counter)},
                                  {"actorId", json::Value(r.ActorID)}});
}

std::optional<profile::Revision> RevisionOf(const json::Value& v) {
  const json::Object* o = v.if_object();
  if (!o || o->size() != 3) return std::nullopt;
  profile::Revision r;
  for (const json::Member& m : *o) {
    if (m.name == "wallTime" && m.value.is_string()) {
      r.WallTime = *m.value.if_string();
    } else if (m.name == "counter") {
      auto c = m.value.ToInt64();
      if (!m.value.is_number() || !c) return std::nullopt;
      r.Counter = *c;
    } else if (m.name == "actorId" && m.value.is_string()) {
      r.ActorID = *m.value.if_string();
    } else {
      return std::nullopt;
    }
  }
  return r;
}

struct BaselineMeta {
  std::string etag;
  uint64_t generation = 0;
  uint64_t config_epoch = 0;
  std::array<std::byte, 32> digest{};
  bool empty = false;
};

// A strong ETag: 3 to 512 bytes, quoted, printable ASCII without a quote between.
bool StrongETag(std::string_view e) {
  if (e.size() < 3 || e.size() > 512 || e.front() != '"' || e.back() != '"') return false;
  return std::all_of(e.begin() + 1, e.end() - 1, [](char c) { return c >= 0x21 && c <= 0x7e && c != '"'; });
}

}  // namespace

struct Repository::repositoryState {
  std::string scope;
  std::string actorId;
  std::string last_wall_time;
  int64_t counter = 0;
  uint64_t next_sequence = 0;
  std::vector<PendingRecord> pending;
  bool rescan_required = false;
  std::optional<BaselineMeta> baseline;
};

Repository::Repository(vault::Store* store, std::shared_ptr<LibraryEditor> library, std::string scope,
                       std::string actor_id, std::function<Time()> clock, int pending_limit)
    : store_(store),
      library_(std::move(library)),
      scope_(std::move(scope)),
      actorID_(std::move(actor_id)),
      clock_(std::move(clock)),
      pending_limit_(std::min(pending_limit, kMaxPendingRecords)) {}

// ---- State ------------------------------------------------------------------------------------

Result<Repository::repositoryState> Repository::decode(ByteView raw) const {
  auto doc = json::DecodeStrict(AsText(raw), StateLimits());
  if (!doc || !doc->is_object()) return Fail(Unavailable());
  repositoryState st;
  bool has_v = false, has_scope = false, has_actor = false, has_counter = false, has_next = false,
       has_pending = false, has_rescan = false;
  for (const json::Member& m : *doc->if_object()) {
    const json::Value& v = m.value;
    if (m.name == "v") {
      auto n = v.ToInt64();
      if (!v.is_number() || !n || *n != 1) return Fail(Unavailable());
      has_v = true;
    } else if (m.name == "scope" && v.is_string()) {
      st.scope = *v.if_string();
      has_scope = true;
    } else if (m.name == "actorId" && v.is_string()) {
      st.actorId = *v.if_string();
      has_actor = true;
    } else if (m.name == "lastWallTime" && v.is_string()) {
      st.last_wall_time = *v.if_string();
    } else if (m.name == "counter") {
      auto c = Unsigned(v);
      if (!c) return Fail(Unavailable());
      st.counter = static_cast<int64_t>(*c);
      has_counter = true;
    } else if (m.name == "nextSequence") {
      auto n = Unsigned(v);
      if (!n) return Fail(Unavailable());
      st.next_sequence = *n;
      has_next = true;
    } else if (m.name == "pending" && v.is_array()) {
      has_pending = true;
      if (v.if_array()->size() > kMaxPendingRecords) return Fail(Unavailable());
      uint64_t previous = 0;
      for (const json::Value& item : *v.if_array()) {
        const json::Object* o = item.if_object();
        if (!o || o->size() != 3) return Fail(Unavailable());
        PendingRecord p;
        bool seq = false, rev = false, rec = false;
        for (const json::Member& f : *o) {
          if (f.name == "sequence") {
            auto n = Unsigned(f.value);
            if (!n) return Fail(Unavailable());
            p.Sequence = *n;
            seq = true;
          } else if (f.name == "revision") {
            auto r = RevisionOf(f.value);
            if (!r) return Fail(Unavailable());
            p.Revision = *r;
            rev = true;
          } else if (f.name == "record" && f.value.is_object() && !f.value.if_object()->empty()) {
            p.Record = json::Encode(f.value, SyncJSON());
            rec = true;
          } else {
            return Fail(Unavailable());
          }
        }
        // The bound by "nextSequence" is judged once every member is read.
        if (!seq || !rev || !rec || p.Sequence < 1 || p.Sequence <= previous || p.Revision.ActorID.empty()) {
          return Fail(Unavailable());
        }
        previous = p.Sequence;
        st.pending.push_back(std::move(p));
      }
    } else if (m.name == "rescanRequired" && v.is_bool()) {
      st.rescan_required = *v.if_bool();
      has_rescan = true;
    } else if (m.name == "baseline" && v.is_object()) {
      BaselineMeta b;
      const json::Object& o = *v.if_object();
      if (o.size() != 5) return Fail(Unavailable());
      for (const json::Member& f : o) {
        if (f.name == "etag" && f.value.is_string()) {
          b.etag = *f.value.if_string();
        } else if (f.name == "generation" && Unsigned(f.value)) {
          b.generation = *Unsigned(f.value);
        } else if (f.name == "configEpoch" && Unsigned(f.value)) {
          b.config_epoch = *Unsigned(f.value);
        } else if (f.name == "digest" && f.value.is_array() && f.value.if_array()->size() == 32) {
          for (std::size_t i = 0; i < 32; ++i) {
            auto byte = Unsigned((*f.value.if_array())[i], 255);
            if (!byte) return Fail(Unavailable());
            b.digest[i] = static_cast<std::byte>(*byte);
          }
        } else if (f.name == "empty" && f.value.is_bool()) {
          b.empty = *f.value.if_bool();
        } else {
          return Fail(Unavailable());
        }
      }
      st.baseline = std::move(b);
    } else {
      return Fail(Unavailable());
    }
  }
  if (!has_v || !has_scope || !has_actor || !has_counter || !has_next || !has_pending || !has_rescan ||
      st.scope != scope_ || st.actorId != actorID_ || st.last_wall_time.empty() != (st.counter == 0)) {
    return Fail(Unavailable());
  }
  for (const PendingRecord& p : st.pending) {
    if (p.Sequence > st.next_sequence) return Fail(Unavailable());
  }
  return st;
}

Result<Repository::repositoryState> Repository::load(vault::Tx& tx) const {
  auto raw = tx.Get(kRepositoryKey);
  if (!raw) {
    repositoryState fresh;
    fresh.scope = scope_;
    fresh.actorId = actorID_;
    return fresh;
  }
  auto st = decode(raw->bytes.View());
  raw->bytes.Wipe();
  return st;
}

Status Repository::save(vault::Tx& tx, const repositoryState& st) const {
  json::Object o{{"v", json::Value(1)}, {"scope", json::Value(st.scope)}, {"actorId", json::Value(st.actorId)}};
  if (!st.last_wall_time.empty()) o.push_back({"lastWallTime", json::Value(st.last_wall_time)});
  o.push_back({"counter", json::Value(st.counter)});
  o.push_back({"nextSequence", json::Value(static_cast<int64_t>(st.next_sequence))});
  json::Array pending;
  for (const PendingRecord& p : st.pending) {
    auto record = json::DecodeStrict(p.Record, StateLimits());
    if (!record) return Fail(Unavailable());
    pending.emplace_back(json::Object{{"sequence", json::Value(static_cast<int64_t>(p.Sequence))},
                                      {"revision", RevisionJSON(p.Revision)},
                                      {"record", std::move(*record)}});
  }
  o.push_back({"pending", json::Value(std::move(pending))});
  o.push_back({"rescanRequired", json::Value(st.rescan_required)});
  if (st.baseline) {
    json::Array digest;
    for (std::byte b : st.baseline->digest) digest.emplace_back(static_cast<int64_t>(b));
    o.push_back({"baseline", json::Value(json::Object{
                                 {"etag", json::Value(st.baseline->etag)},
                                 {"generation", json::Value(static_cast<int64_t>(st.baseline->generation))},
                                 {"configEpoch", json::Value(static_cast<int64_t>(st.baseline->config_epoch))},
                                 {"digest", json::Value(std::move(digest))},
                                 {"empty", json::Value(st.baseline->empty)}})});
  }
  std::string bytes = json::Encode(json::Value(std::move(o)), SyncJSON());
  if (bytes.size() > kMaxStateBytes) {
    Wipe(bytes);
    return Fail(Unavailable());
  }
  Status put = tx.Put(kRepositoryKey, AsBytes(bytes));
  Wipe(bytes);
  return put;
}

Result<profile::Revision> Repository::nextRevision(const repositoryState& st) const {
  const Time now = clock_();
  const std::string text = FormatTimestamp(now);
  if (!st.last_wall_time.empty()) {
    if (!CanonicalTimestamp(st.last_wall_time)) return Fail(Unavailable());
    auto last = timefmt::Parse(st.last_wall_time);
    if (!last || *last - Time::FromUnixMillis(now.UnixMillis()) > kClockSetBack) return Fail(Unavailable());
  }
  if (st.last_wall_time.empty() || text > st.last_wall_time) return profile::Revision{text, 1, actorID_};
  if (static_cast<uint64_t>(st.counter) >= kMaxSafeInteger) return Fail(Unavailable());
  return profile::Revision{st.last_wall_time, st.counter + 1, actorID_};
}

// ---- Records ----------------------------------------------------------------------------------

namespace {

template <class R>
Result<std::string> Normalized(const json::Ref<R>& ref, std::string_view kind, const profile::Revision& revision) {
  R copy = *ref;
  if (copy.Type != kind || copy.ID.empty() || copy.ID.size() > 255) return Fail(Unavailable());
  copy.Revision = revision;
  profile::SyncRecord out;
  if constexpr (std::is_same_v<R, profile::ProfileSyncRecord>) out.Profile = json::Ref<R>(std::move(copy));
  if constexpr (std::is_same_v<R, profile::FolderSyncRecord>) out.Folder = json::Ref<R>(std::move(copy));
  if constexpr (std::is_same_v<R, profile::TagSyncRecord>) out.Tag = json::Ref<R>(std::move(copy));
  if constexpr (std::is_same_v<R, profile::FavoriteSyncRecord>) out.Favorite = json::Ref<R>(std::move(copy));
  if constexpr (std::is_same_v<R, profile::TemplateSyncRecord>) out.Template = json::Ref<R>(std::move(copy));
  if constexpr (std::is_same_v<R, profile::BrokerSyncRecord>) out.Broker = json::Ref<R>(std::move(copy));
  if constexpr (std::is_same_v<R, profile::CredentialMetadataSyncRecord>) {
    out.CredentialMetadata = json::Ref<R>(std::move(copy));
  }
  if constexpr (std::is_same_v<R, profile::ProviderFolderOverlaySyncRecord>) {
    out.ProviderFolderOverlay = json::Ref<R>(std::move(copy));
  }
  auto bytes = json::EncodeCanonical(out);
  if (!bytes || bytes->size() > kMaxStateBytes) return Fail(Unavailable());
  return bytes;
}

}  // namespace

Result<std::string> normalizeRecord(const Mutation& r, const profile::Revision& revision) {
  if (r.Profile) return Normalized(r.Profile, "profile", revision);
  if (r.Folder) return Normalized(r.Folder, "folder", revision);
  if (r.Tag) return Normalized(r.Tag, "tag", revision);
  if (r.Favorite) return Normalized(r.Favorite, "favorite", revision);
  if (r.Template) return Normalized(r.Template, "template", revision);
  if (r.Broker) return Normalized(r.Broker, "broker", revision);
  if (r.CredentialMetadata) return Normalized(r.CredentialMetadata, "credentialMetadata", revision);
  if (r.ProviderFolderOverlay) return Normalized(r.ProviderFolderOverlay, "providerFolderOverlay", revision);
  return Fail(Unavailable());
}

// ---- Operations -------------------------------------------------------------------------------

Status Repository::Mutate(const MutationFunction& fn) { return transact(fn, false); }

Status Repository::Edit(const EditFunction& fn) {
  if (!fn) return Fail(Unavailable());
  return transact(
      [&fn](profile::LibrarySnapshot& snapshot, vault::Tx& tx,
            const profile::Revision&) -> Result<std::vector<Mutation>> {
        Result<Projection> before = projectSnapshot(snapshot);
        if (!before) return Fail(before.error());
        if (Status edited = fn(snapshot, tx); !edited) return Fail(edited.error());
        Result<Projection> after = projectSnapshot(snapshot);
        if (!after) return Fail(after.error());
        return projectionDelta(*before, *after, [&tx](const std::string& id) {
          return credentials::MetadataInTransaction(&tx, id);
        });
      },
      true);
}

Status Repository::transact(const MutationFunction& fn, bool empty_records_nothing) {
  if (!store_ || !library_ || !fn || !clock_) return Fail(Unavailable());
  bool recorded = false;
  Status s = library_->Edit(*store_, [&](profile::LibrarySnapshot& snapshot, vault::Tx& tx) -> Status {
    auto st = load(tx);
    if (!st) return Fail(st.error());
    auto revision = nextRevision(*st);
    if (!revision) return Fail(revision.error());
    auto mutations = fn(snapshot, tx, *revision);
    if (!mutations) return Fail(mutations.error());
    if (mutations->empty()) return empty_records_nothing ? Ok() : Fail(Unavailable());
    const std::size_t before = st->pending.size();
    for (const Mutation& m : *mutations) {
      auto record = normalizeRecord(m, *revision);
      if (!record) return Fail(record.error());
      if (st->next_sequence >= kMaxSafeInteger) return Fail(Unavailable());
      ++st->next_sequence;
      if (st->pending.size() < static_cast<std::size_t>(std::max(pending_limit_, 0))) {
        st->pending.push_back(PendingRecord{st->next_sequence, *revision, std::move(*record)});
      } else {
        st->rescan_required = true;
      }
    }
    st->last_wall_time = revision->WallTime;
    st->counter = revision->Counter;
    if (Status saved = save(tx, *st); !saved) {
      // Too much to keep: the queue as it was, and a rescan owed instead.
      st->pending.resize(before);
      st->rescan_required = true;
      if (Status again = save(tx, *st); !again) return again;
    }
    recorded = true;
    return Ok();
  });
  if (!s) return s;
  if (recorded) {
    std::function<void()> notify;
    {
      std::shared_lock lock(notifier_mu_);
      notify = notifier_;
    }
    if (notify) notify();
  }
  return Ok();
}

Status Repository::SetMutationNotifier(std::function<void()> notifier) {
  if (!store_) return Fail(Unavailable());
  std::unique_lock lock(notifier_mu_);
  notifier_ = std::move(notifier);
  return Ok();
}

Result<PendingSnapshot> Repository::Pending() {
  if (!store_) return Fail(Unavailable());
  PendingSnapshot out;
  bool present = false;
  Status s = store_->View(kRepositoryKey, [&](ByteView raw) -> Status {
    present = true;
    auto st = decode(raw);
    if (!st) return Fail(st.error());
    out.Through = st->next_sequence;
    out.Records = std::move(st->pending);
    out.RescanRequired = st->rescan_required;
    return Ok();
  });
  if (!s) {
    if (!present && Is(s.error(), vault::ErrRecordMissing())) return PendingSnapshot{};
    return Fail(s.error());
  }
  return out;
}

Status Repository::Acknowledge(uint64_t through) {
  if (!store_ || through > kMaxSafeInteger) return Fail(Unavailable());
  return store_->Update([&](vault::Tx& tx) -> Status {
    auto st = load(tx);
    if (!st) return Fail(st.error());
    if (st->next_sequence < through) return Fail(Unavailable());
    std::erase_if(st->pending, [&](const PendingRecord& p) { return p.Sequence <= through; });
    return save(tx, *st);
  });
}

Status Repository::validateBaseline(ByteView blob) const {
  if (blob.empty() || blob.size() > kMaxBlobBytes) return Fail(Unavailable());
  ActorSession context{"", scope_, "baseline", "", actorID_, 0, nullptr};
  if (Status s = validate(blob, "sync.download", context, "baseline"); !s) return Fail(Unavailable());
  // The whole blob must read as the record model's document too.
  profile::SyncBlobV1 decoded;
  if (!json::DecodeLenient(AsText(blob), decoded)) return Fail(Unavailable());
  return Ok();
}

Result<sync::Baseline> Repository::GetBaseline() {
  if (!store_) return Fail(Unavailable());
  const std::vector<std::string> keys = {std::string(kRepositoryKey), std::string(kBaselineBodyKey)};
  sync::Baseline out;
  Status s = store_->ViewMany(keys, [&](const vault::Records& records) -> Status {
    auto state = records.find(std::string(kRepositoryKey));
    if (state == records.end()) return Fail(Unavailable());
    auto st = decode(state->second.bytes.View());
    if (!st || !st->baseline) return Fail(Unavailable());
    out.ETag = st->baseline->etag;
    out.Generation = st->baseline->generation;
    out.ConfigEpoch = st->baseline->config_epoch;
    out.Empty = st->baseline->empty;
    auto body = records.find(std::string(kBaselineBodyKey));
    if (out.Empty) return body == records.end() ? Ok() : Fail(Unavailable());
    if (body == records.end()) return Fail(Unavailable());
    const ByteView bytes = body->second.bytes.View();
    const auto digest = crypto::Sha256(bytes);
    if (!std::equal(digest.begin(), digest.end(), st->baseline->digest.begin())) return Fail(Unavailable());
    if (Status valid = validateBaseline(bytes); !valid) return valid;
    out.Blob.assign(bytes.begin(), bytes.end());
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Status Repository::InstallBaseline(const BaselineInstall& install) {
  if (!store_) return Fail(Unavailable());
  const sync::Baseline& b = install.Baseline;
  if (!StrongETag(b.ETag) || b.Generation > kMaxSafeInteger || b.ConfigEpoch > kMaxSafeInteger ||
      install.acknowledged_through > kMaxSafeInteger) {
    return Fail(Unavailable());
  }
  if (b.Empty ? !b.Blob.empty() : !validateBaseline(b.Blob)) return Fail(Unavailable());
  Bytes copy = b.Blob;
  const auto digest = crypto::Sha256(copy);
  Status s = store_->Update([&](vault::Tx& tx) -> Status {
    auto st = load(tx);
    if (!st) return Fail(st.error());
    if (st->next_sequence < install.acknowledged_through) return Fail(Unavailable());
    BaselineMeta meta{b.ETag, b.Generation, b.ConfigEpoch, {}, b.Empty};
    std::copy(digest.begin(), digest.end(), meta.digest.begin());
    if (st->baseline) {
      const BaselineMeta& old = *st->baseline;
      if (b.Generation < old.generation || b.ConfigEpoch < old.config_epoch) return Fail(Unavailable());
      if (b.Generation == old.generation && (old.etag != meta.etag || old.empty != meta.empty || old.digest != meta.digest)) {
        return Fail(Unavailable());
      }
    }
    st->baseline = meta;
    std::erase_if(st->pending, [&](const PendingRecord& p) { return p.Sequence <= install.acknowledged_through; });
    if (install.clears_rescan && install.acknowledged_through == st->next_sequence) st->rescan_required = false;
    if (b.Empty) {
      tx.Delete(kBaselineBodyKey);
    } else if (Status put = tx.Put(kBaselineBodyKey, copy); !put) {
      return put;
    }
    return save(tx, *st);
  });
  Wipe(copy);
  return s;
}

}  // namespace kiv::clients::sync
