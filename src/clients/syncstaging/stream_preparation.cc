#include "clients/syncstaging/stream_preparation.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/json/value.h"
#include "base/secret/secret.h"
#include "clients/devicelibrary/admission.h"
#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/invariants.h"
#include "clients/devicelibrary/records.h"
#include "clients/profile/library.h"
#include "clients/profile/metadata.h"
#include "clients/profile/migration/migration.h"
#include "clients/profile/migration/predecessor_set.h"
#include "clients/syncstaging/staging.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::syncstaging {

namespace dl = devicelibrary;
namespace pf = vault::privatefile;

namespace {

auto Bad() { return Fail(dl::ErrInvalidState()); }

const profile::migration::Planner& Planner() {
  static const profile::migration::Planner* planner =
      new profile::migration::Planner(profile::migration::ShippedSchemaSource());
  return *planner;
}

std::string HexSha256(std::string_view bytes) {
  crypto::Sha256Digest d = crypto::Sha256(AsBytes(bytes));
  return encoding::HexEncode(ByteView(d.data(), d.size()));
}

// The "doc" member of a record as written.
struct DocPart {
  json::Raw doc;
  static const json::LenientMembers<DocPart>& Members() {
    static const json::LenientMembers<DocPart> t{{json::Plain<&DocPart::doc>("doc")}};
    return t;
  }
};
struct IdPart {
  std::string id;
  static const json::LenientMembers<IdPart>& Members() {
    static const json::LenientMembers<IdPart> t{{json::Plain<&IdPart::id>("id")}};
    return t;
  }
};

json::LenientLimits Limits() {
  json::LenientLimits limits;
  limits.max_bytes = dl::kSnapshotJSONLimit;
  limits.max_list_elements = 0;
  return limits;
}

using CleanupKey = std::tuple<std::string, std::string, std::string>;

// One preparation over a lineage and a snapshot.
class Builder {
 public:
  Builder(const dl::DeviceLineage& lineage, const DeviceSnapshot& snapshot) : lineage_(lineage), snapshot_(snapshot) {}

  std::vector<dl::deviceStreamImage> images;
  std::map<CleanupKey, dl::deviceStreamCleanup> cleanup;

  Status Seed(const dl::deviceStreamMigration& old) {
    for (const dl::deviceStreamCleanup& c : old.Cleanup.value()) cleanup[{c.Principal, c.Scope, c.LogicalID}] = c;
    return Ok();
  }

  Status Compartment(const std::string& principal, const DeviceCompartment& c) {
    if (c.Graph.has_value()) {
      if (Status s = Graph(principal, c, "graph", c.Graph.value()); !s) return s;
    }
    if (c.Quarantine.has_value()) {
      if (Status s = Graph(principal, c, "quarantine", c.Quarantine.value()); !s) return s;
    }
    if (c.Legacy.has_value()) {
      if (Status s = Legacy(principal, c, "legacy", c.Legacy.value()); !s) return s;
    }
    if (c.LegacyQuarantine.has_value()) {
      if (Status s = Legacy(principal, c, "legacy-quarantine", c.LegacyQuarantine.value()); !s) return s;
    }
    if (c.SourcePending.has_value()) {
      for (std::size_t i = 0; i < c.SourcePending.value().size(); ++i) {
        if (Status s = Record(principal, c, "source-pending", std::to_string(i), c.SourcePending.value()[i]); !s) return s;
      }
    }
    if (c.QuarantinePending.has_value()) {
      for (std::size_t i = 0; i < c.QuarantinePending.value().size(); ++i) {
        if (Status s = Record(principal, c, "quarantine-pending", std::to_string(i), c.QuarantinePending.value()[i]);
            !s) {
          return s;
        }
      }
    }
    if (c.Candidates.has_value()) {
      for (const auto& [key, n] : c.Candidates.value()) {
        if (Status s = Record(principal, c, "candidate", key, n.Record); !s) return s;
      }
    }
    if (c.Recovery.has_value()) {
      for (const auto& [key, n] : c.Recovery.value()) {
        if (Status s = Record(principal, c, "recovery", key, n.Record); !s) return s;
      }
    }
    if (c.Stages.has_value()) {
      for (const auto& [key, st] : c.Stages.value()) {
        if (Status s = Record(principal, c, "stage", key, st.Record); !s) return s;
      }
    }
    if (c.Conflicts.has_value()) {
      for (std::size_t i = 0; i < c.Conflicts.value().size(); ++i) {
        const DeviceConflict& x = c.Conflicts.value()[i];
        if (Status s = Record(principal, c, "conflict-left", std::to_string(i), x.Left); !s) return s;
        if (Status s = Record(principal, c, "conflict-right", std::to_string(i), x.Right); !s) return s;
      }
    }
    if (Status s = Baseline(principal, c, "baseline", c.SourceSync); !s) return s;
    return Baseline(principal, c, "quarantine-baseline", c.QuarantineSync);
  }

 private:
  Status Graph(const std::string& principal, const DeviceCompartment& c, std::string_view kind, const dl::GraphV2& g) {
    Result<std::map<std::string, SyncRecord>> records = dl::deviceRecords(g);
    if (!records) return Bad();
    for (const auto& [key, r] : *records) {
      if (Status s = Record(principal, c, kind, key, r); !s) return s;
    }
    return Ok();
  }

  Status Record(const std::string& principal, const DeviceCompartment& c, std::string_view kind,
                const std::string& key, const SyncRecord& r) {
    std::optional<profile::SyncRecordFields> f = dl::deviceFields(r);
    if (!f) return Bad();
    if (f->Deleted) return Ok();
    std::string_view entry;
    if (f->Type == "profile") {
      entry = "profile/v1/sync#/$defs/SyncConnectionProfile";
    } else if (f->Type == "template") {
      entry = "profile/v1/sync#/$defs/SyncTemplate";
    } else if (f->Type == "folder") {
      entry = "profile/v1/sync#/$defs/SyncFolder";
    } else {
      return Ok();
    }
    Result<std::string> text = dl::EncodeDeviceRecord(r);
    if (!text) return Bad();
    DocPart part;
    Status read = json::DecodeLenient(*text, part, Limits());
    Wipe(*text);
    if (!read) return Bad();
    Status s = Image(principal, c, kind, key, entry, part.doc.bytes);
    Wipe(part.doc.bytes);
    return s;
  }

  Status Legacy(const std::string& principal, const DeviceCompartment& c, std::string_view kind,
                const dl::LegacyMetadata& legacy) {
    struct Source {
      const dl::List<json::Raw>* list;
      std::string_view type;
      std::string_view entry;
    } sources[] = {{&legacy.Profiles, "profile", "profile/v1/library#/$defs/SafeConnectionProfile"},
                   {&legacy.Templates, "template", "profile/v1/library#/$defs/_SafeTemplate"},
                   {&legacy.Folders, "folder", "profile/v1/library#/$defs/_SafeFolder"}};
    for (const Source& source : sources) {
      if (!source.list->has_value()) continue;
      for (const json::Raw& doc : source.list->value()) {
        IdPart id;
        if (!json::DecodeLenient(doc.bytes, id, Limits()) || id.id.empty()) return Bad();
        if (Status s = Image(principal, c, kind, dl::IdentityKey(source.type, id.id), source.entry, doc.bytes); !s) {
          return s;
        }
      }
    }
    return Ok();
  }

  Status Baseline(const std::string& principal, const DeviceCompartment& c, std::string_view kind,
                  const dl::SyncSnapshot& sync) {
    if (!sync.Baseline.has_value() || sync.Baseline.value().Empty) return Ok();
    return Image(principal, c, kind, "body", dl::kSyncBlobSchema, AsText(sync.Baseline.value().Body));
  }

  Status Image(const std::string& principal, const DeviceCompartment& c, std::string_view kind, const std::string& key,
               std::string_view entry, std::string_view document) {
    Result<profile::migration::Plan> plan = Planner().Prepare(document, entry);
    if (!plan) return Bad();
    Status result = [&]() -> Status {
      for (const std::string& logical : plan->cleanup().Candidates) {
        if (Status s = Responsibility(principal, c, logical); !s) return s;
      }
      if (plan->changed()) {
        std::optional<std::string> view = plan->View();
        if (!view) return Bad();
        dl::deviceStreamImage image;
        image.Principal = principal;
        image.Kind = std::string(kind);
        image.Key = key;
        image.Entry = dl::StreamContractBase() + std::string(entry);
        image.SourceDigest = HexSha256(document);
        image.View.bytes = std::move(*view);
        images.push_back(std::move(image));
        if (images.size() > dl::kMaxStreamImages) return Fail(dl::ErrFull());
      }
      return Ok();
    }();
    plan->Close();
    return result;
  }

  Status Responsibility(const std::string& principal, const DeviceCompartment& c, const std::string& logical) {
    CleanupKey k{principal, c.ScopeKey, logical};
    dl::deviceStreamCleanup r;
    if (auto it = cleanup.find(k); it != cleanup.end()) {
      r = it->second;
    } else {
      r.Principal = principal;
      r.Scope = c.ScopeKey;
      r.LogicalID = logical;
    }
    std::set<std::string> ids;
    if (r.DeviceIDs.has_value()) ids.insert(r.DeviceIDs.value().begin(), r.DeviceIDs.value().end());
    const std::string* device = nullptr;
    if (c.CredentialReferences.has_value()) {
      auto it = c.CredentialReferences.value().find(logical);
      if (it != c.CredentialReferences.value().end() && !it->second.empty()) device = &it->second;
    }
    if (device) {
      ids.insert(*device);
    } else {
      r.Unknown = true;
    }
    if (c.Mappings.has_value()) {
      for (const dl::DeviceMapping& m : c.Mappings.value()) {
        if (m.Identity.Kind == "credentialMetadata" && m.Identity.ID == logical && m.CreatedSequence <= lineage_.Since) {
          r.Unknown = true;
        }
      }
    }
    if (lineage_.Lost.has_value()) {
      for (const dl::DeviceLostBinding& b : lineage_.Lost.value()) {
        if (b.Principal == principal && b.LogicalID == logical) ids.insert(b.DeviceCredentialID);
        if (b.Principal == dl::kUnassigned && snapshot_.Aliases.has_value()) {
          for (const dl::DeviceAlias& a : snapshot_.Aliases.value()) {
            if (a.Principal == principal && a.Source.Kind == "credentialMetadata" && a.Source.ID == b.LogicalID &&
                a.Destination.Kind == "credentialMetadata" && a.Destination.ID == logical) {
              ids.insert(b.DeviceCredentialID);
            }
          }
        }
      }
    }
    r.DeviceIDs.Set(std::vector<std::string>(ids.begin(), ids.end()));
    cleanup[k] = std::move(r);
    if (cleanup.size() > dl::kMaxStreamCleanup) return Fail(dl::ErrFull());
    return Ok();
  }

  const dl::DeviceLineage& lineage_;
  const DeviceSnapshot& snapshot_;
};

Result<std::string> SnapshotDigest(const DeviceSnapshot& s) {
  DeviceSnapshot without = dl::cloneDeviceSnapshot(s);
  without.StreamMigration = json::Field<json::Raw>();
  Result<std::string> d = dl::digestDevice(without);
  if (!d) return Bad();
  return d;
}

// The repository's guarded section: its lock, the lease, the snapshot refreshed, the cipher ready.
template <class F>
auto Guarded(DeviceRepository& repo, const Context& ctx, F body) -> decltype(body()) {
  std::lock_guard<std::mutex> lock(repo.mu());
  if (repo.unusable() || ctx.Done()) return Bad();
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(repo.path());
  if (!lease) return Fail(lease.error());
  auto result = [&]() -> decltype(body()) {
    if (Status r = repo.refresh(ctx); !r) return Fail(r.error());
    if (!repo.has_key()) return Bad();
    if (Status c = repo.ensureCipher(ctx); !c) return Fail(c.error());
    return body();
  }();
  (void)lease->Close();
  return result;
}

Status Call(const dl::DeviceCurrentness& current, const Context& ctx) { return current ? current(ctx) : Ok(); }

}  // namespace

Result<dl::deviceStreamMigration> prepareDeviceStreamImages(const dl::DeviceLineage& lineage,
                                                           const DeviceSnapshot& snapshot) {
  // 1
  if (Status v = dl::validateDeviceSnapshot(snapshot); !v) return Fail(v.error());
  // 2
  dl::deviceStreamMigration r;
  r.V = 1;
  r.SourceGeneration = snapshot.Generation;
  r.SourceSequence = snapshot.Sequence;
  // 3
  Result<std::string> digest = SnapshotDigest(snapshot);
  if (!digest) return Fail(digest.error());
  r.SourceDigest = std::move(*digest);
  Result<std::string> lineage_digest = dl::digestDevice(lineage);
  if (!lineage_digest) return Bad();
  r.LineageDigest = std::move(*lineage_digest);
  // 4
  Builder builder(lineage, snapshot);
  Result<std::optional<dl::deviceStreamMigration>> old = dl::DecodeStreamMigration(snapshot);
  if (!old) return Fail(old.error());
  if (old->has_value()) builder.Seed(**old);
  // 5
  for (const auto& [principal, c] : snapshot.Compartments.value()) {
    if (Status s = builder.Compartment(principal, c); !s) return Fail(s.error());
  }
  // 6, 7
  std::vector<dl::deviceStreamImage> images = std::move(builder.images);
  std::sort(images.begin(), images.end(),
            [](const dl::deviceStreamImage& a, const dl::deviceStreamImage& b) { return a.key() < b.key(); });
  std::vector<dl::deviceStreamCleanup> cleanup;
  for (auto& [k, c] : builder.cleanup) cleanup.push_back(std::move(c));  // the map's order is the sort order
  r.Images.Set(std::move(images));
  r.Cleanup.Set(std::move(cleanup));
  // 8
  DeviceSnapshot with = dl::cloneDeviceSnapshot(snapshot);
  if (Status s = dl::StoreStreamMigration(with, r); !s) return Fail(s.error());
  if (Status v = dl::validateDeviceStreamMigration(with); !v) return Fail(v.error());
  return r;
}

Result<DeviceStreamMigrationStatus> deviceStreamStatus(const dl::DeviceLineage& lineage,
                                                       const DeviceSnapshot& snapshot) {
  Result<std::optional<dl::deviceStreamMigration>> record = dl::DecodeStreamMigration(snapshot);
  if (!record) return Fail(record.error());
  DeviceStreamMigrationStatus status;
  if (!record->has_value()) return status;
  const dl::deviceStreamMigration& r = **record;
  Result<std::string> digest = SnapshotDigest(snapshot);
  Result<std::string> lineage_digest = dl::digestDevice(lineage);
  if (!digest || !lineage_digest) return Bad();
  status.Current = !r.Applied && r.SourceDigest == *digest && r.LineageDigest == *lineage_digest &&
                   r.SourceGeneration == snapshot.Generation && r.SourceSequence == snapshot.Sequence;
  status.Prepared = !r.Applied;
  status.Applied = r.Applied;
  status.Images = r.Images.has_value() ? static_cast<std::int64_t>(r.Images.value().size()) : 0;
  if (r.Cleanup.has_value()) {
    status.Candidates = static_cast<std::int64_t>(r.Cleanup.value().size());
    for (const dl::deviceStreamCleanup& c : r.Cleanup.value()) status.Unresolved += c.Unknown ? 1 : 0;
  }
  return status;
}

Status verifyDeviceStreamPreparation(const dl::DeviceLineage& lineage, const DeviceSnapshot& snapshot) {
  Result<DeviceStreamMigrationStatus> status = deviceStreamStatus(lineage, snapshot);
  if (!status || !status->Current) return Bad();
  Result<dl::deviceStreamMigration> rebuilt = prepareDeviceStreamImages(lineage, snapshot);
  if (!rebuilt) return Fail(rebuilt.error());
  // Compared in their stored form: an absent list and an empty one differ.
  Result<std::string> fresh = dl::EncodeDeviceJSON(*rebuilt);
  if (!fresh) return Bad();
  bool same = *fresh == snapshot.StreamMigration.value().bytes;
  Wipe(*fresh);
  return same ? Ok() : Bad();
}

Result<DeviceStreamMigrationStatus> StreamMigrationStatus(DeviceRepository& repo, const Context& ctx) {
  return Guarded(repo, ctx, [&]() -> Result<DeviceStreamMigrationStatus> {
    Result<dl::DeviceLineage> lineage = repo.loadLineage();
    if (!lineage) return Fail(lineage.error());
    return deviceStreamStatus(*lineage, repo.state());
  });
}

Status PrepareStreamMigration(DeviceRepository& repo, const Context& ctx, std::uint64_t expectedGeneration,
                              const dl::DeviceCurrentness& current) {
  return Guarded(repo, ctx, [&]() -> Status {
    // 2, 3, 4
    if (expectedGeneration != repo.state().Generation) return Fail(dl::ErrGenerationChanged());
    if (Status c = Call(current, ctx); !c) return c;
    if (Status a = repo.admitDeviceStreamSource(ctx); !a) return a;
    // 5
    Result<std::optional<dl::deviceStreamMigration>> existing = dl::DecodeStreamMigration(repo.state());
    if (!existing) return Fail(existing.error());
    if (existing->has_value() && (*existing)->Applied) return Bad();
    // 6. A missing or damaged lineage file loads as the baseline at the current sequence, and the
    // open does not rewrite a file that exists: written down here, it stays the lineage this
    // preparation is bound to once its publication raises the sequence.
    Result<dl::DeviceLineage> lineage = repo.loadLineage();
    if (!lineage) return Fail(lineage.error());
    if (*lineage == repo.BaselineLineage()) {
      if (Status w = repo.writeLineage(*lineage); !w) return w;
    }
    // 7, 8
    Result<DeviceStreamMigrationStatus> status = deviceStreamStatus(*lineage, repo.state());
    if (!status) return Fail(status.error());
    if (status->Current) return verifyDeviceStreamPreparation(*lineage, repo.state());
    // 9
    if (expectedGeneration >= dl::kMaxCounter || repo.state().Sequence >= dl::kMaxCounter) return Bad();
    // 10
    DeviceSnapshot next = dl::cloneDeviceSnapshot(repo.state());
    next.Generation += 1;
    next.Sequence += 1;
    // 11
    Result<dl::deviceStreamMigration> record = prepareDeviceStreamImages(*lineage, next);
    if (!record) return Fail(record.error());
    // 12
    if (record->Images.value().empty() && record->Cleanup.value().empty() && next.StreamMigration.is_absent()) {
      return Ok();
    }
    // 13 - 15
    if (Status s = dl::StoreStreamMigration(next, *record); !s) return s;
    if (Status c = ctx.Check(); !c) return c;
    if (Status c = Call(current, ctx); !c) return c;
    // 16, 17
    if (Status p = repo.publish(ctx, next); !p) return p;
    repo.set_state(std::move(next));
    // 18
    return Call(current, ctx);
  });
}

Status VerifyStreamMigration(DeviceRepository& repo, const Context& ctx, std::uint64_t expectedGeneration,
                             const dl::DeviceCurrentness& current) {
  return Guarded(repo, ctx, [&]() -> Status {
    if (expectedGeneration != repo.state().Generation) return Fail(dl::ErrGenerationChanged());
    if (Status c = Call(current, ctx); !c) return c;
    if (Status a = repo.admitDeviceStreamSource(ctx); !a) return a;
    Result<dl::DeviceLineage> lineage = repo.loadLineage();
    if (!lineage) return Fail(lineage.error());
    if (Status v = verifyDeviceStreamPreparation(*lineage, repo.state()); !v) return v;
    if (Status c = ctx.Check(); !c) return c;
    return Call(current, ctx);
  });
}


namespace {

// The record with its "doc" member replaced, every other member kept as written.
Result<SyncRecord> WithDoc(const SyncRecord& record, std::string_view doc, std::string* source) {
  Result<std::string> text = dl::EncodeDeviceRecord(record);
  if (!text) return Bad();
  json::Limits limits(dl::kSnapshotJSONLimit, 128,
                      json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  Result<json::Value> tree = json::DecodeStrict(*text, limits);
  Wipe(*text);
  if (!tree || !tree->if_object()) return Bad();
  Result<SyncRecord> out = [&]() -> Result<SyncRecord> {
    json::Value* found = nullptr;
    for (json::Member& m : *tree->if_object()) {
      if (m.name == "doc") found = &m.value;
    }
    if (source) *source = found ? json::Encode(*found, json::WriteOptions{}) : std::string();
    Result<json::Value> replacement = json::DecodeStrict(doc, limits);
    if (!replacement) return Bad();
    if (found) {
      *found = std::move(*replacement);
    } else {
      tree->if_object()->push_back(json::Member{"doc", std::move(*replacement)});
    }
    std::string written = json::Encode(*tree, json::WriteOptions{});
    Result<SyncRecord> r = dl::NativeRecordValid(written) ? dl::DecodeDeviceRecord(written) : Bad();
    Wipe(written);
    return r;
  }();
  json::WipeTexts(*tree);
  return out;
}

// The record's "doc" member as the record writes it.
Result<std::string> DocOf(const SyncRecord& record) {
  Result<std::string> text = dl::EncodeDeviceRecord(record);
  if (!text) return Bad();
  DocPart part;
  Status read = json::DecodeLenient(*text, part, Limits());
  Wipe(*text);
  if (!read) return Bad();
  return std::move(part.doc.bytes);
}

class Apply {
 public:
  Apply(const DeviceSnapshot& before, DeviceSnapshot& next, std::string stamp)
      : before_(before), next_(next), stamp_(std::move(stamp)) {}

  std::map<std::pair<std::string, std::string>, dl::deviceStreamPending> pending;

  Status Image(const dl::deviceStreamImage& image, DeviceCompartment& c, dl::deviceStreamOriginal& original) {
    image_ = &image;
    original_ = &original;
    auto old = before_.Compartments.value().find(image.Principal);
    old_ = old == before_.Compartments.value().end() ? nullptr : &old->second;
    const std::string& kind = image.Kind;
    if (kind == "graph" || kind == "quarantine") {
      json::Field<dl::GraphV2>& graph = kind == "graph" ? c.Graph : c.Quarantine;
      if (!graph.has_value()) return Bad();
      Result<std::map<std::string, SyncRecord>> records = dl::deviceRecords(graph.value());
      if (!records) return Fail(records.error());
      auto it = records->find(image.Key);
      if (it == records->end()) return Bad();
      Result<SyncRecord> native = Rewrite(it->second);
      if (!native) return Fail(native.error());
      if (kind == "graph") {
        if (Status s = Restage(c, image.Key, *native); !s) return s;
      }
      return dl::devicePut(*graph.mutable_value(), *native);
    }
    if (kind == "stage") {
      if (!c.Stages.has_value()) return Bad();
      auto it = c.Stages.mutable_value()->find(image.Key);
      if (it == c.Stages.mutable_value()->end()) return Bad();
      original.Stage.Set(it->second);
      Result<SyncRecord> native = Rewrite(it->second.Record);
      if (!native) return Fail(native.error());
      c.Stages.mutable_value()->erase(it);
      return Ok();
    }
    if (kind == "candidate" || kind == "recovery") {
      dl::Map<DeviceCandidate>& now = kind == "candidate" ? c.Candidates : c.Recovery;
      if (!now.has_value() || !now.value().count(image.Key) || !old_) return Bad();
      const dl::Map<DeviceCandidate>& was = kind == "candidate" ? old_->Candidates : old_->Recovery;
      if (!was.has_value() || !was.value().count(image.Key)) return Bad();
      const DeviceCandidate& previous = was.value().at(image.Key);
      Result<SyncRecord> native = Rewrite(previous.Record);
      if (!native) return Fail(native.error());
      if (kind == "candidate") return Restage(c, image.Key, *native);
      DeviceCandidate kept = now.value().at(image.Key);
      kept.Record = std::move(*native);
      (*now.mutable_value())[image.Key] = std::move(kept);
      return Ok();
    }
    if (kind == "conflict-left" || kind == "conflict-right") {
      std::optional<std::size_t> i = Index(image.Key, c.Conflicts.has_value() ? c.Conflicts.value().size() : 0);
      if (!i) return Bad();
      DeviceConflict& x = c.Conflicts.mutable_value()->at(*i);
      SyncRecord& side = kind == "conflict-left" ? x.Left : x.Right;
      Result<SyncRecord> native = Rewrite(side);
      if (!native) return Fail(native.error());
      side = std::move(*native);
      return Ok();
    }
    if (kind == "source-pending" || kind == "quarantine-pending") {
      dl::List<SyncRecord>& list = kind == "source-pending" ? c.SourcePending : c.QuarantinePending;
      std::optional<std::size_t> i = Index(image.Key, list.has_value() ? list.value().size() : 0);
      if (!i) return Bad();
      SyncRecord& r = list.mutable_value()->at(*i);
      Result<SyncRecord> native = Rewrite(r);
      if (!native) return Fail(native.error());
      r = std::move(*native);
      return Ok();
    }
    if (kind == "baseline" || kind == "quarantine-baseline") {
      const dl::SyncSnapshot& sync = kind == "baseline" ? c.SourceSync : c.QuarantineSync;
      if (!sync.Baseline.has_value()) return Bad();
      original.Source = sync.Baseline.value().Body;
      return Ok();
    }
    if (kind == "legacy" || kind == "legacy-quarantine") {
      json::Field<dl::LegacyMetadata>& legacy = kind == "legacy" ? c.Legacy : c.LegacyQuarantine;
      if (!legacy.has_value()) return Bad();
      if (Status s = ReplaceLegacy(*legacy.mutable_value()); !s) return s;
      if (kind != "legacy" || c.Graph.has_value()) return Ok();
      // Without a synced graph the legacy library is the compartment's content: the native entry
      // becomes a local edit, so that sync uploads it.
      Result<dl::GraphV2> graph = dl::deviceLegacyGraph(legacy.value());
      if (!graph) return Fail(graph.error());
      Result<std::map<std::string, SyncRecord>> records = dl::deviceRecords(*graph);
      if (!records) return Fail(records.error());
      auto it = records->find(image.Key);
      if (it == records->end()) return Bad();
      return Restage(c, image.Key, it->second);
    }
    return Bad();
  }

 private:
  // Every legacy entry of the image's family and id replaced by the image's view read as an entry
  // of that type (nothing of the old entry survives); the source kept is the last match's JSON.
  // Every profile and template must give its metadata, whichever family the image names.
  Status ReplaceLegacy(dl::LegacyMetadata& legacy) {
    const std::string& key = image_->Key;
    const std::size_t zero = key.find('\0');
    if (zero == std::string::npos) return Bad();
    const std::string_view family = std::string_view(key).substr(0, zero);
    const std::string_view id = std::string_view(key).substr(zero + 1);
    bool matched = false;
    Status s = ReplaceEntries<profile::SafeConnectionProfile>(
        legacy.Profiles, family == "profile", id, matched, [](const profile::SafeConnectionProfile& p) {
          Result<profile::SafeConnectionProfileMetadata> m = profile::SafeConnectionProfileMetadataOf(&p);
          return m ? Result<std::string>(m->ID) : Result<std::string>(Fail(m.error()));
        });
    if (s) {
      s = ReplaceEntries<profile::SafeTemplate>(
          legacy.Templates, family == "template", id, matched, [](const profile::SafeTemplate& t) {
            Result<profile::SafeTemplateMetadata> m = profile::SafeTemplateMetadataOf(&t);
            return m ? Result<std::string>(m->ID) : Result<std::string>(Fail(m.error()));
          });
    }
    if (s && family == "folder") {
      s = ReplaceEntries<profile::SafeFolder>(legacy.Folders, true, id, matched,
                                              [](const profile::SafeFolder& f) { return Result<std::string>(f.ID); });
    }
    if (!s) return s;
    return matched ? Ok() : Bad();
  }

  template <class Safe, class IdOf>
  Status ReplaceEntries(dl::List<json::Raw>& list, bool family, std::string_view id, bool& matched,
                        const IdOf& id_of) {
    if (!list.has_value()) return Ok();
    for (json::Raw& entry : *list.mutable_value()) {
      Result<Safe> decoded = json::DecodeLenient<Safe>(entry.bytes, Limits());
      if (!decoded) return Bad();
      Result<std::string> entry_id = id_of(*decoded);
      if (!entry_id) return Bad();
      if (!family || *entry_id != id) continue;
      Result<Safe> fresh = json::DecodeLenient<Safe>(image_->View.bytes, Limits());
      if (!fresh) return Bad();
      Result<std::string> text = json::EncodeCanonical(*fresh);
      if (!text) return Bad();
      Wipe(original_->Source);
      original_->Source = Bytes(AsBytes(entry.bytes).begin(), AsBytes(entry.bytes).end());
      Wipe(entry.bytes);
      entry.bytes = std::move(*text);
      matched = true;
    }
    return Ok();
  }

  static std::optional<std::size_t> Index(const std::string& key, std::size_t size) {
    if (key.empty() || key.size() > 19) return std::nullopt;
    std::size_t v = 0;
    for (char ch : key) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (v >= size) return std::nullopt;
    return v;
  }

  Result<SyncRecord> Rewrite(const SyncRecord& record) {
    std::string source;
    Result<SyncRecord> native = WithDoc(record, image_->View.bytes, &source);
    if (HexSha256(source) != image_->SourceDigest) {
      Wipe(source);
      return Bad();
    }
    original_->Source = Bytes(AsBytes(source).begin(), AsBytes(source).end());
    Wipe(source);
    if (!native) return Bad();
    return native;
  }

  Status Restage(DeviceCompartment& c, const std::string& key, SyncRecord record) {
    std::pair<std::string, std::string> id{image_->Principal, key};
    if (pending.count(id)) return Ok();
    const DeviceCandidate* earlier = nullptr;
    if (old_ && old_->Candidates.has_value()) {
      auto it = old_->Candidates.value().find(key);
      if (it != old_->Candidates.value().end()) earlier = &it->second;
    }
    if (earlier && image_->Kind != "candidate") {
      Result<std::string> doc = DocOf(earlier->Record);
      if (!doc) return Bad();
      std::string_view path = dl::StreamEntryPath(image_->Entry);
      Result<profile::migration::Plan> plan = Planner().Prepare(*doc, path);
      Wipe(*doc);
      if (!plan) return Bad();
      std::optional<std::string> view = plan->View();
      plan->Close();
      if (!view) return Bad();
      Result<SyncRecord> migrated = WithDoc(earlier->Record, *view, nullptr);
      Wipe(*view);
      if (!migrated) return Bad();
      record = std::move(*migrated);
    }
    std::optional<Revision> base = deviceCandidateBase(key, c);
    if (!base) base = RecordRevision(record);
    json::Field<Revision> field;
    if (base && !ZeroRevision(*base)) field.Set(*base);
    if (!dl::validDeviceCandidateBase(field)) field = json::Field<Revision>();
    DeviceCandidate n;
    n.BaseRevision = field;
    n.Sequence = next_.Sequence;
    n.EditedAt = stamp_;
    n.Record = normalizedDeviceRecord(record);
    if (!c.Candidates.has_value()) c.Candidates.Set({});
    (*c.Candidates.mutable_value())[key] = std::move(n);
    dl::deviceStreamPending p;
    p.Principal = image_->Principal;
    p.Key = key;
    p.Sequence = next_.Sequence;
    p.Base = field.has_value() ? field.value() : Revision{};
    pending[id] = std::move(p);
    return Ok();
  }

  const DeviceSnapshot& before_;
  DeviceSnapshot& next_;
  std::string stamp_;
  const dl::deviceStreamImage* image_ = nullptr;
  dl::deviceStreamOriginal* original_ = nullptr;
  const DeviceCompartment* old_ = nullptr;
};

}  // namespace

Status ApplyStreamMigration(DeviceRepository& repo, const Context& ctx, std::uint64_t expectedGeneration,
                            const dl::DeviceCurrentness& current, const DeviceNow& now) {
  return Guarded(repo, ctx, [&]() -> Status {
    // 2 - 4
    if (expectedGeneration != repo.state().Generation) return Fail(dl::ErrGenerationChanged());
    if (Status c = Call(current, ctx); !c) return c;
    if (Status a = repo.admitDeviceStreamSource(ctx); !a) return a;
    // 5
    Result<std::optional<dl::deviceStreamMigration>> stored = dl::DecodeStreamMigration(repo.state());
    if (!stored) return Fail(stored.error());
    if (!stored->has_value()) return Bad();
    Result<dl::DeviceLineage> lineage = repo.loadLineage();
    if (!lineage) return Fail(lineage.error());
    // 6
    if ((*stored)->Applied) {
      Result<dl::deviceStreamMigration> again = prepareDeviceStreamImages(*lineage, repo.state());
      if (!again) return Fail(again.error());
      for (const dl::deviceStreamImage& image : again->Images.value()) {
        if (image.Kind != "baseline" && image.Kind != "quarantine-baseline") return Bad();
        bool recorded = false;
        for (const dl::deviceStreamOriginal& o : (*stored)->Originals) {
          recorded = recorded || (o.Image.key() == image.key() && o.Image.SourceDigest == image.SourceDigest &&
                                  o.Image.View.bytes == image.View.bytes);
        }
        if (!recorded) return Bad();
      }
      return Ok();
    }
    // 7, 8
    if (Status v = verifyDeviceStreamPreparation(*lineage, repo.state()); !v) return v;
    if (expectedGeneration >= dl::kMaxCounter || repo.state().Sequence >= dl::kMaxCounter) return Bad();
    // 9
    DeviceSnapshot next = dl::cloneDeviceSnapshot(repo.state());
    next.Generation += 1;
    next.Sequence += 1;
    dl::deviceStreamMigration record = **stored;
    record.V = 2;
    record.Applied = true;
    record.Originals.clear();
    record.Pending.Set({});
    Apply apply(repo.state(), next, FormatDeviceTime(now ? now() : std::chrono::system_clock::now()));
    // 10
    for (const dl::deviceStreamImage& image : record.Images.value()) {
      auto found = next.Compartments.mutable_value()->find(image.Principal);
      if (found == next.Compartments.mutable_value()->end()) return Bad();
      dl::deviceStreamOriginal original;
      original.Image = image;
      if (Status s = apply.Image(image, found->second, original); !s) return s;
      if (HexSha256(AsText(original.Source)) != image.SourceDigest) return Bad();
      record.Originals.push_back(std::move(original));
    }
    // 11
    for (auto& [id, p] : apply.pending) record.Pending.mutable_value()->push_back(std::move(p));
    if (Status s = dl::StoreStreamMigration(next, record); !s) return s;
    // 12
    for (auto& [principal, c] : *next.Compartments.mutable_value()) {
      if (Status r = dl::rebuildDeviceIndexes(c); !r) return r;
    }
    // 13 - 16
    if (Status c = ctx.Check(); !c) return c;
    if (Status c = Call(current, ctx); !c) return c;
    if (Status p = repo.publish(ctx, next); !p) return p;
    repo.set_state(std::move(next));
    return Call(current, ctx);
  });
}

}  // namespace kiv::clients::syncstaging
