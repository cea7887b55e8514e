#include "clients/accountcomposition/sync_presentation.h"

#include <algorithm>
#include <map>

#include "base/encoding/casefold.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "clients/accountcomposition/sync_session.h"
#include "clients/displaytext/display.h"
#include "clients/syncstaging/affiliated.h"
#include "clients/syncstaging/staging.h"

namespace kiv::clients::accountcomposition {

namespace {

namespace dl = devicelibrary;

constexpr std::string_view kConflictName = "Sync conflict: record versions disagree · ";
constexpr std::string_view kEpoch = "1970-01-01T00:00:00.000Z";

const json::Value* Member(const json::Value& v, std::string_view name) {
  const json::Object* o = v.if_object();
  if (o == nullptr) return nullptr;
  for (const json::Member& m : *o) {
    if (encoding::EqualAsciiFold(m.name, name)) return &m.value;
  }
  return nullptr;
}

std::optional<json::Value> RecordJSON(const profile::SyncRecord& record) {
  Result<std::string> text = dl::EncodeDeviceRecord(record);
  if (!text) return std::nullopt;
  Result<json::Value> v = json::DecodeStrict(
      *text, json::Limits(std::size_t{64} << 20, 64, {json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::map<std::string, const dl::DeviceMapping*> AffiliatedMappings(const dl::DeviceCompartment& c,
                                                                   const std::string& principal) {
  std::map<std::string, const dl::DeviceMapping*> out;
  for (const dl::DeviceMapping& m : c.Mappings.value()) {
    if (m.Affiliation == principal) out[m.Identity.Key()] = &m;
  }
  return out;
}

const std::vector<std::string> kBothActions = {"repairConflict", "abandonConflict"};

}  // namespace

Result<dl::DeviceSnapshot> deviceSnapshot(SyncCustodyPort* custody, const std::string& /*principal*/) {
  if (custody == nullptr) return Fail(ErrGraphUnavailable());
  dl::DeviceSnapshot out;
  Status s = custody->withDeviceMetadata(Context::Background(), [&](dl::DeviceRepository& repository) -> Status {
    Result<dl::DeviceSnapshot> snapshot = repository.Snapshot();
    if (!snapshot) return Fail(snapshot.error());
    out = std::move(*snapshot);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

std::string safeDeviceName(const profile::SyncRecord& record, const std::string& fallback) {
  std::string name;
  if (std::optional<json::Value> v = RecordJSON(record)) {
    if (const json::Value* doc = Member(*v, "doc")) {
      if (const json::Value* n = Member(*doc, "name")) {
        if (const std::string* s = n->if_string()) name = *s;
      }
    }
  }
  return displaytext::boundedDisplay(name, fallback, kSafeNameBound);
}

profile::Revision syncRecordRevision(const profile::SyncRecord& record) { return syncstaging::RecordRevision(record); }

profile::SyncRecord devicePresentationRecord(const std::string& kind, const std::string& id,
                                             const dl::DeviceCompartment& compartment) {
  const auto& candidates = compartment.Candidates.value();
  if (auto it = candidates.find(dl::IdentityKey(kind, id)); it != candidates.end()) return it->second.Record;
  if (compartment.Graph.has_value()) {
    if (const dl::Map<profile::SyncRecord>* records = compartment.Graph.value().Records.ForKind(kind)) {
      if (auto it = records->value().find(id); it != records->value().end()) return it->second;
    }
  }
  return profile::SyncRecord{};
}

std::vector<SyncV3ConflictSummary> deviceConflictSummaries(const std::string& principal,
                                                           const dl::DeviceSnapshot& snapshot) {
  std::vector<SyncV3ConflictSummary> out;
  const auto& compartments = snapshot.Compartments.value();
  for (const auto& [key, c] : compartments) {
    const auto mapped = AffiliatedMappings(c, principal);
    for (const dl::DeviceConflict& conflict : c.Conflicts.value()) {
      auto m = mapped.find(conflict.Identity.Key());
      if (m == mapped.end()) continue;
      const std::string type = conflict.Identity.Kind;
      SyncV3ConflictSummary s;
      s.ID = m->second->Handle;
      s.Kind = "concurrent";
      s.CreatedAt = syncRecordRevision(conflict.Right).WallTime;
      s.RecordType = type;
      s.DisplayName = std::string(kConflictName) + safeDeviceName(conflict.Left, type);
      s.AllowedActions = kBothActions;
      if (type == "credentialMetadata") {
        s.AllowedActions = {"abandonConflict"};
      } else if (auto [candidate, newer] = syncstaging::DeviceConflictNewerLocal(c, conflict); newer) {
        s.AllowedActions = {"repairConflict"};
        s.DisplayName = std::string(kConflictName) + safeDeviceName(candidate.Record, type) + " · newer local edit kept";
      }
      out.push_back(std::move(s));
    }
  }

  static const dl::DeviceCompartment kNone = dl::NewDeviceCompartment("", "");
  auto find = [&](const std::string& p) -> const dl::DeviceCompartment& {
    auto it = compartments.find(p);
    return it == compartments.end() ? kNone : it->second;
  };
  const dl::DeviceCompartment& u = find(std::string(dl::kUnassigned));
  const dl::DeviceCompartment& p = find(principal);
  const std::map<std::string, bool> pending = syncstaging::DeviceMigrationReviewPendingMappings(snapshot, u);
  for (const dl::DeviceMapping& m : u.Mappings.value()) {
    if (m.Affiliation != principal) continue;
    auto it = pending.find(m.Identity.Key());
    if (it == pending.end() || !it->second) continue;
    SyncV3ConflictSummary s;
    s.review_kind = "migration";
    s.Kind = "graph";
    s.CreatedAt = std::string(kEpoch);
    s.ID = m.Handle;
    s.RecordType = m.Identity.Kind;
    s.DisplayName = "Mapping review · " +
                    safeDeviceName(devicePresentationRecord(m.Identity.Kind, m.Identity.ID, u),
                                   m.Identity.Kind + " · " + m.Identity.ID);
    s.AllowedActions = kBothActions;
    for (const dl::DeviceMapping& t : p.Mappings.value()) {
      if (t.Identity.Kind != m.Identity.Kind) continue;
      s.mapping_targets.push_back(
          {t.Handle, safeDeviceName(devicePresentationRecord(t.Identity.Kind, t.Identity.ID, p), t.Identity.ID)});
    }
    std::sort(s.mapping_targets.begin(), s.mapping_targets.end(),
              [](const SyncV3MappingTarget& a, const SyncV3MappingTarget& b) { return a.ID < b.ID; });
    if (s.mapping_targets.size() > kMaxMappingTargets) s.mapping_targets.resize(kMaxMappingTargets);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SyncV3ConflictSummary& a, const SyncV3ConflictSummary& b) { return a.ID < b.ID; });
  return out;
}

Result<dl::SyncSnapshot> deviceSyncReader::SyncSnapshot() {
  Result<dl::DeviceSnapshot> snapshot = deviceSnapshot(custody_, principal_);
  if (!snapshot) return Fail(snapshot.error());
  dl::SyncSnapshot out;
  out.GraphGeneration = snapshot->Generation;
  out.PendingThrough = snapshot->Sequence;
  const auto& compartments = snapshot->Compartments.value();
  if (auto it = compartments.find(principal_); it != compartments.end()) {
    out.RescanRequired = it->second.RescanRequired;
    out.Baseline = it->second.SourceSync.Baseline;
  }
  std::vector<dl::SyncPendingSummary> pending;
  for (const auto& [key, c] : compartments) {
    const auto mapped = AffiliatedMappings(c, principal_);
    for (const auto& [identity, candidate] : c.Candidates.value()) {
      auto m = mapped.find(identity);
      if (m == mapped.end()) continue;
      dl::SyncPendingSummary s;
      s.Sequence = candidate.Sequence;
      s.GraphGeneration = 0;
      s.ID = m->second->Handle;
      s.RecordType = syncstaging::RecordType(candidate.Record);
      s.Operation = syncstaging::RecordDeleted(candidate.Record) ? "delete" : "upsert";
      s.UpdatedAt = candidate.EditedAt;
      pending.push_back(std::move(s));
    }
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [](const dl::SyncPendingSummary& a, const dl::SyncPendingSummary& b) { return a.ID < b.ID; });
  out.Pending.Set(std::move(pending));
  return out;
}

Result<sync::ConflictSnapshot> deviceSyncReader::Snapshot() {
  Result<dl::DeviceSnapshot> snapshot = deviceSnapshot(custody_, principal_);
  if (!snapshot) return Fail(snapshot.error());
  sync::ConflictSnapshot out;
  out.Generation = snapshot->Generation;
  for (const SyncV3ConflictSummary& s : deviceConflictSummaries(principal_, *snapshot)) {
    out.Conflicts.push_back({s.ID, s.Kind, s.RecordType, s.DisplayName, s.AllowedActions, s.CreatedAt});
  }
  return out;
}

}  // namespace kiv::clients::accountcomposition
