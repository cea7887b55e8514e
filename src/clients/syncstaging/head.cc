// Pulled heads: installing the verified head of the service as a compartment's graph, settling the
// sent stages it confirms, recording conflicts, and resolving them.
#include <algorithm>
#include <set>
#include <vector>

#include "base/json/lenient.h"
#include "base/secret/secret.h"
#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/stream_migration.h"
#include "clients/syncstaging/staging.h"
#include "clients/syncstaging/staging_internal.h"

namespace kiv::clients::syncstaging {

namespace dl = devicelibrary;

namespace {

auto Bad() { return Fail(dl::ErrInvalidState()); }

constexpr std::string_view kImportReferencesUnavailable = "Library import references unavailable";

// A deep copy through the canonical device JSON.
Result<DeviceCompartment> CloneCompartment(const DeviceCompartment& c) {
  Result<std::string> text = dl::EncodeDeviceJSON(c);
  if (!text) return Fail(text.error());
  json::LenientLimits limits;
  limits.max_bytes = dl::kSnapshotJSONLimit;
  limits.max_list_elements = 0;
  DeviceCompartment copy;
  Status read = json::DecodeLenient(*text, copy, limits);
  Wipe(*text);
  if (!read) return Bad();
  return copy;
}

Result<SyncBlobV1> ReadHead(const NativeBaselineInstall& install) {
  SyncBlobV1 blob;
  if (install.Empty) {
    blob.V = 1;
    return blob;
  }
  std::string_view body = AsText(install.Body);
  if (!dl::validateDeviceMetadataSchema(body, dl::kSyncBlobSchema, kCloudBudget)) return Bad();
  json::LenientLimits limits;
  limits.max_bytes = kCloudBudget;
  limits.max_list_elements = 0;
  if (!json::DecodeLenient(body, blob, limits)) return Bad();
  return blob;
}

// Whether a pulled credential record leaves the device credential bound to its id standing.
bool CredentialBindingStands(const SyncRecord& pulled, const DeviceCompartment& d) {
  if (RecordDeleted(pulled)) return false;
  if (!d.Graph.has_value()) return true;
  const dl::Map<SyncRecord>& creds = d.Graph.value().Records.CredentialMetadata;
  if (!creds.has_value() || !pulled.CredentialMetadata) return true;
  auto it = creds.value().find(pulled.CredentialMetadata->ID);
  if (it == creds.value().end() || !it->second.CredentialMetadata) return true;
  const profile::CredentialMetadataSyncRecord& e = *it->second.CredentialMetadata;
  const profile::CredentialMetadataSyncRecord& r = *pulled.CredentialMetadata;
  if (e.Deleted) return false;
  if (e.Doc.has_value() != r.Doc.has_value()) return false;
  if (e.Doc.has_value() && !(e.Doc.value().Kind == r.Doc.value().Kind)) return false;
  return e.Restore == r.Restore;
}

}  // namespace

void settleDeviceStreamPending(DeviceSnapshot& snapshot, const std::string& principal, const std::string& key,
                               const DeviceCandidate& candidate, const DeviceStage& stage) {
  Result<std::optional<dl::deviceStreamMigration>> record = dl::DecodeStreamMigration(snapshot);
  if (!record || !record->has_value() || !(*record)->Applied || !(*record)->Pending.has_value()) return;
  Result<std::string> digest = dl::digestDevice(candidate);
  if (!digest || *digest != stage.SourceDigest) return;
  std::vector<dl::deviceStreamPending>& pending = *(*record)->Pending.mutable_value();
  const Revision issued = RecordRevision(stage.Record);
  auto removed = std::remove_if(pending.begin(), pending.end(), [&](const dl::deviceStreamPending& p) {
    return p.Principal == principal && p.Key == key && p.Sequence <= stage.Sequence && RevisionLess(p.Base, issued);
  });
  if (removed == pending.end()) return;
  pending.erase(removed, pending.end());
  (void)dl::StoreStreamMigration(snapshot, **record);
}

Status InstallDeviceHead(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                         const std::string& scope_key, bool settle, const NativeBaselineInstall& install,
                         const DeviceNewID& new_id) {
  // 1
  Result<DeviceSnapshot> snapshot = repo.Snapshot();
  if (!snapshot) return Fail(snapshot.error());
  // 2
  Result<SyncBlobV1> head = ReadHead(install);
  if (!head) return Fail(head.error());
  // 3
  return repo.transactGuarded(ctx, snapshot->Generation, true, nullptr, [&](DeviceSnapshot& s) -> Status {
    if (!s.Compartments.has_value()) return Bad();
    std::map<std::string, DeviceCompartment>& compartments = *s.Compartments.mutable_value();
    // 4
    auto found = compartments.find(principal);
    const bool existed = found != compartments.end();
    const DeviceCompartment original = existed ? found->second : dl::NewDeviceCompartment(principal, scope_key);
    Result<DeviceCompartment> copy = CloneCompartment(original);
    if (!copy) return Fail(copy.error());
    DeviceCompartment d = std::move(*copy);
    // 5
    if (d.SourceSync.Baseline.has_value()) {
      const NativeBaselineInstall& installed = d.SourceSync.Baseline.value();
      if (installed.Generation > install.Generation || installed.ConfigEpoch > install.ConfigEpoch) {
        return Fail(dl::ErrGenerationChanged());
      }
      // An equal head is installed again, but only as the same bytes: a strong tag names one
      // body, and a head under the installed tag and generation with another body is not the
      // service's (installing it would push its changes back as this device's).
      if (installed.ETag == install.ETag && installed.Generation == install.Generation &&
          installed.ConfigEpoch == install.ConfigEpoch &&
          (installed.Empty != install.Empty || installed.Body != install.Body)) {
        return Bad();
      }
    }
    // 6
    dl::GraphV2 g = dl::NewDeviceGraph(scope_key);
    g.GraphGeneration = s.Generation;
    std::set<std::string> mapped;
    if (!d.Mappings.has_value()) d.Mappings.Set({});
    for (const dl::DeviceMapping& m : d.Mappings.value()) mapped.insert(m.Identity.Key());
    // 7
    std::map<std::string, SyncRecord> pulled;
    for (const SyncRecord& r : head->Records) {
      std::optional<profile::SyncRecordFields> fields = dl::deviceFields(r);
      if (!fields) return Bad();
      const std::string key = dl::IdentityKey(fields->Type, fields->ID);
      pulled[key] = r;
      if (fields->Type == "credentialMetadata" && d.CredentialReferences.has_value() &&
          !CredentialBindingStands(r, d)) {
        d.CredentialReferences.mutable_value()->erase(fields->ID);
      }
      if (!mapped.count(key)) {
        Result<std::string> handle = new_id();
        if (!handle) return Fail(handle.error());
        dl::DeviceMapping m;
        m.Identity = dl::DeviceIdentity{fields->Type, fields->ID};
        m.Handle = std::move(*handle);
        m.Affiliation = principal;
        m.CreatedSequence = s.Sequence;
        d.Mappings.mutable_value()->push_back(std::move(m));
        mapped.insert(key);
      }
      if (Status put = dl::devicePut(g, r); !put) return put;
    }
    // 8; the stream migration's pending list is put back when the head is quarantined.
    const json::Field<json::Raw> migration_before = s.StreamMigration;
    if (d.Stages.has_value()) {
      std::map<std::string, DeviceStage>& stages = *d.Stages.mutable_value();
      for (auto it = stages.begin(); it != stages.end();) {
        const std::string& q = it->first;
        const DeviceStage& x = it->second;
        auto r = pulled.find(q);
        const bool exists = r != pulled.end();
        if (exists && RecordRevision(r->second) == RecordRevision(x.Record) && !(r->second == x.Record)) {
          if (!HasConflict(d, q)) {
            if (!d.Conflicts.has_value()) d.Conflicts.Set({});
            std::optional<profile::SyncRecordFields> f = dl::deviceFields(r->second);
            d.Conflicts.mutable_value()->push_back(
                DeviceConflict{dl::DeviceIdentity{f->Type, f->ID}, x.Record, r->second});
          }
          ++it;
          continue;
        }
        if (settle && x.Sent && exists && !RevisionLess(RecordRevision(r->second), RecordRevision(x.Record))) {
          if (d.Candidates.has_value()) {
            auto n = d.Candidates.mutable_value()->find(q);
            if (n != d.Candidates.mutable_value()->end() && n->second.Sequence == x.Sequence) {
              settleDeviceStreamPending(s, principal, q, n->second, x);
              d.Candidates.mutable_value()->erase(n);
            }
          }
          it = stages.erase(it);
          continue;
        }
        ++it;
      }
    }
    // 9
    std::uint64_t cursor = d.StageCursor;
    if (d.Candidates.has_value()) {
      for (const auto& [key, n] : d.Candidates.value()) {
        if (n.Sequence <= cursor) cursor = n.Sequence == 0 ? 0 : n.Sequence - 1;
      }
    }
    d.UploadResolvedCursor = std::max(d.UploadResolvedCursor, cursor);
    // 10
    if (d.Dirty.has_value()) {
      std::vector<dl::DeviceIdentity> kept;
      for (const dl::DeviceIdentity& id : d.Dirty.value()) {
        if (FindCandidate(d, id.Key())) kept.push_back(id);
      }
      d.Dirty.Set(std::move(kept));
    }
    // 11
    const bool no_candidates = !d.Candidates.has_value() || d.Candidates.value().empty();
    const bool no_stages = !d.Stages.has_value() || d.Stages.value().empty();
    if (no_candidates && no_stages) d.RescanRequired = false;
    // 12
    if (dl::validateDeviceClosure(g)) {
      // 13
      d.Graph.Set(std::move(g));
      d.ScopeKey = scope_key;
      d.SourceSync.Baseline.Set(install);
      d.ImportError.clear();
      d.Quarantine = json::Field<dl::GraphV2>();
      d.QuarantineSync = dl::SyncSnapshot{};
      if (Status r = dl::rebuildDeviceIndexes(d); !r) return r;
      compartments[principal] = std::move(d);
      // The adoption of the principal is reconciled by the import and adoption layer of the
      // library once it holds this compartment.
      return Ok();
    }
    // 14
    s.StreamMigration = migration_before;
    DeviceCompartment q = original;
    if (existed && !q.Candidates.has_value()) q.Candidates.Set({});
    q.Quarantine.Set(std::move(g));
    q.QuarantineSync.Baseline.Set(install);
    q.ImportError = std::string(kImportReferencesUnavailable);
    q.Mappings = d.Mappings;
    if (Status r = dl::rebuildDeviceIndexes(q); !r) return r;
    compartments[principal] = std::move(q);
    return Ok();
  });
}

std::pair<DeviceCandidate, bool> DeviceConflictNewerLocal(const DeviceCompartment& c, const DeviceConflict& x) {
  const DeviceCandidate* n = FindCandidate(c, x.Identity.Key());
  if (!n) return {DeviceCandidate{}, false};
  bool newer = !deviceContentEqual(n->Record, x.Left) && !deviceContentEqual(n->Record, x.Right);
  return {*n, newer};
}

Status ResolveDeviceConflict(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                             const std::string& handle, bool keep_local, std::uint64_t expected_generation) {
  return repo.transactGuarded(ctx, expected_generation, true, nullptr, [&](DeviceSnapshot& s) -> Status {
    // 2
    if (!s.Compartments.has_value()) return Bad();
    auto found = s.Compartments.mutable_value()->find(principal);
    if (found == s.Compartments.mutable_value()->end()) return Bad();
    DeviceCompartment& c = found->second;
    std::string q;
    if (c.Mappings.has_value()) {
      for (const dl::DeviceMapping& m : c.Mappings.value()) {
        if (m.Handle == handle) q = m.Identity.Key();
      }
    }
    // 3
    if (q.empty() || !c.Conflicts.has_value()) return Bad();
    std::vector<DeviceConflict>& conflicts = *c.Conflicts.mutable_value();
    auto x = std::find_if(conflicts.begin(), conflicts.end(),
                          [&](const DeviceConflict& e) { return e.Identity.Key() == q; });
    if (x == conflicts.end()) return Bad();
    if (keep_local) {
      // 4
      if (x->Identity.Kind == "credentialMetadata") return Bad();
      SyncRecord record;
      std::string edited;
      if (const DeviceCandidate* n = FindCandidate(c, q)) {
        record = n->Record;
        edited = n->EditedAt;
      } else {
        record = x->Left;
        edited = deviceEditTime(x->Left);
      }
      Revision base = RecordRevision(x->Right);
      if (c.Graph.has_value()) {
        Result<std::map<std::string, SyncRecord>> head = dl::deviceRecords(c.Graph.value());
        if (!head) return Fail(head.error());
        if (auto it = head->find(q); it != head->end() && RevisionLess(base, RecordRevision(it->second))) {
          base = RecordRevision(it->second);
        }
      }
      if (!dl::canonicalDeviceTime(edited)) edited = base.WallTime;
      DeviceCandidate fresh;
      fresh.BaseRevision.Set(base);
      fresh.Sequence = s.Sequence;
      fresh.EditedAt = edited;
      fresh.Record = normalizedDeviceRecord(record);
      if (!c.Candidates.has_value()) c.Candidates.Set({});
      (*c.Candidates.mutable_value())[q] = std::move(fresh);
    } else {
      // 5
      if (DeviceConflictNewerLocal(c, *x).second && x->Identity.Kind != "credentialMetadata") {
        return Fail(ErrNewerLocalEdit());
      }
      if (c.Candidates.has_value()) c.Candidates.mutable_value()->erase(q);
    }
    // 6
    if (c.Stages.has_value()) c.Stages.mutable_value()->erase(q);
    if (c.Holds.has_value()) c.Holds.mutable_value()->erase(q);
    conflicts.erase(x);
    // 7
    return dl::rebuildDeviceIndexes(c);
  });
}

}  // namespace kiv::clients::syncstaging
