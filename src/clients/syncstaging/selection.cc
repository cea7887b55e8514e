// Stage selection, the outgoing blob and the sent marks.
#include <algorithm>
#include <set>
#include <vector>

#include "base/secret/secret.h"
#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/stream_migration.h"
#include "clients/profile/migration/predecessor_set.h"
#include "clients/syncstaging/staging.h"
#include "clients/syncstaging/staging_internal.h"
#include "contract/validation/registry.h"

namespace kiv::clients::syncstaging {

namespace dl = devicelibrary;

namespace {

auto Bad() { return Fail(dl::ErrInvalidState()); }

Result<std::size_t> RecordSize(const SyncRecord& record) {
  Result<std::string> text = dl::EncodeDeviceRecord(record);
  if (!text) return Fail(text.error());
  std::size_t size = text->size();
  Wipe(*text);
  return size;
}

SyncBlobV1 Frame(std::string_view generated_at, std::string_view device_id, std::uint64_t library_version) {
  SyncBlobV1 blob;
  blob.V = 1;
  blob.GeneratedAt = std::string(generated_at);
  blob.DeviceID = std::string(device_id);
  blob.LibraryVersion = static_cast<profile::NonNegativeInt>(library_version);
  return blob;
}

}  // namespace

Result<std::size_t> BlobFrameSize(std::string_view generated_at, std::string_view device_id,
                                  std::uint64_t library_version) {
  Result<std::string> text = dl::EncodeDeviceJSON(Frame(generated_at, device_id, library_version));
  if (!text) return Fail(text.error());
  return text->size();
}

std::size_t BlobSize(std::size_t frame, std::size_t record_bytes, std::size_t record_count) {
  return frame + record_bytes + (record_count > 1 ? record_count - 1 : 0);
}

Status selectDeviceStages(DeviceCompartment& c, std::uint64_t generation, const std::string& actor, DeviceTime now) {
  if (!c.Graph.has_value()) return Bad();
  // 1
  Result<std::map<std::string, SyncRecord>> head = dl::deviceRecords(c.Graph.value());
  if (!head) return Fail(head.error());
  // 2
  if (!c.Stages.has_value()) c.Stages.Set({});
  if (!c.Holds.has_value()) c.Holds.Set({});
  const std::map<std::string, DeviceStage>& stages = c.Stages.value();
  std::map<std::string, std::string>& holds = *c.Holds.mutable_value();
  dl::GraphV2 staged = dl::NewDeviceGraph(c.ScopeKey);
  for (const auto& [key, stage] : stages) {
    if (Status s = dl::devicePut(staged, stage.Record); !s) return s;
  }
  // 3
  Result<dl::ReverseReferenceMap> head_refs = dl::deviceReverseReferences(c.Graph.value());
  if (!head_refs) return Fail(head_refs.error());
  Result<dl::ReverseReferenceMap> stage_refs = dl::deviceReverseReferences(staged);
  if (!stage_refs) return Fail(stage_refs.error());
  // 4
  std::set<std::string> blocked;
  for (const auto& [key, text] : holds) blocked.insert(key);
  if (c.Conflicts.has_value()) {
    for (const DeviceConflict& x : c.Conflicts.value()) blocked.insert(x.Identity.Key());
  }
  std::map<std::string, std::vector<std::string>> links;
  // 5
  for (const dl::ReverseReferenceMap* refs : {&*head_refs, &*stage_refs}) {
    for (const auto& [target, referrers] : *refs) {
      auto target_stage = stages.find(target);
      for (const dl::DeviceIdentity& referrer : referrers) {
        const std::string from = referrer.Key();
        const bool from_staged = stages.count(from) != 0;
        if (target_stage != stages.end() && from_staged) {
          links[target].push_back(from);
          links[from].push_back(target);
        }
        if (blocked.count(target) && from_staged) blocked.insert(from);
        if (target_stage != stages.end() && RecordDeleted(target_stage->second.Record) && !from_staged &&
            head->count(from)) {
          blocked.insert(target);
        }
      }
    }
  }
  // 6
  Result<std::size_t> frame = BlobFrameSize(FormatDeviceTime(now), actor, generation);
  if (!frame) return Fail(frame.error());
  std::map<std::string, std::size_t> sizes;
  std::size_t record_bytes = 0;
  for (const auto& [key, record] : *head) {
    Result<std::size_t> size = RecordSize(record);
    if (!size) return Fail(size.error());
    sizes[key] = *size;
    record_bytes += *size;
  }
  std::size_t count = head->size();
  std::size_t total = BlobSize(*frame, record_bytes, count);
  c.CloudCapacityReached = total > kCloudBudget;
  std::map<std::string, std::size_t> stage_sizes;
  for (const auto& [key, stage] : stages) {
    Result<std::size_t> size = RecordSize(stage.Record);
    if (!size) return Fail(size.error());
    stage_sizes[key] = *size;
  }
  // 7
  std::vector<std::string> order;
  for (const auto& [key, stage] : stages) {
    if (RecordDeleted(stage.Record)) order.push_back(key);
  }
  for (const auto& [key, stage] : stages) {
    if (!RecordDeleted(stage.Record)) order.push_back(key);
  }
  // 8
  std::set<std::string> visited;
  std::map<std::string, DeviceStage> admitted;
  for (const std::string& start : order) {
    if (visited.count(start)) continue;
    // 8.1
    std::vector<std::string> group;
    std::vector<std::string> stack{start};
    while (!stack.empty()) {
      std::string key = std::move(stack.back());
      stack.pop_back();
      if (!visited.insert(key).second) continue;
      group.push_back(key);
      for (const std::string& next : links[key]) {
        if (!visited.count(next)) stack.push_back(next);
      }
    }
    // 8.2
    bool group_blocked = false;
    for (const std::string& key : group) group_blocked = group_blocked || blocked.count(key);
    // 8.3, counted on signed totals: a group may shrink the blob.
    long long new_total = static_cast<long long>(total);
    std::size_t new_count = count;
    for (const std::string& key : group) {
      new_total += static_cast<long long>(stage_sizes[key]);
      if (auto it = sizes.find(key); it != sizes.end()) {
        new_total -= static_cast<long long>(it->second);
      } else {
        if (new_count > 0) new_total += 1;
        ++new_count;
      }
    }
    // 8.4
    const bool over = new_total > static_cast<long long>(kCloudBudget);
    if (group_blocked || over) {
      if (!group_blocked) c.CloudCapacityReached = true;
      for (const std::string& key : group) {
        if (!holds.count(key)) holds[key] = std::string(group_blocked ? kHoldDependency : kHoldCapacity);
        const DeviceStage& stage = stages.at(key);
        if (stage.Sent) admitted[key] = stage;
      }
      continue;
    }
    // 8.5
    for (const std::string& key : group) {
      admitted[key] = stages.at(key);
      sizes[key] = stage_sizes[key];
    }
    total = static_cast<std::size_t>(new_total);
    count = new_count;
  }
  // 9
  c.Stages.Set(std::move(admitted));
  return Ok();
}

bool FitsDeviceCloudBudget(const SyncBlobV1& blob) {
  Result<std::string> text = dl::EncodeDeviceJSON(blob);
  if (!text) return false;
  bool fits = [&] {
    if (text->size() > kCloudBudget) return false;
    Result<json::Value> value = contract::validation::DecodeJSONValue(*text);
    if (!value) return false;
    Result<const contract::validation::Registry*> registry = contract::validation::DefaultRegistry();
    bool valid = false;
    if (registry) {
      std::string id = profile::migration::ShippedSchemaSource().IDBase + std::string(dl::kSyncBlobSchema);
      valid = (*registry)->Validate(id, *value).OK;
    }
    json::WipeTexts(*value);
    return valid;
  }();
  Wipe(*text);
  return fits;
}

std::pair<SyncBlobV1, Status> DeviceOutbound(DeviceRepository& repo, const std::string& principal,
                                             const std::string& actor, DeviceTime now) {
  // 1
  Result<DeviceSnapshot> snapshot = repo.Snapshot();
  if (!snapshot) return {SyncBlobV1{}, Fail(snapshot.error())};
  // 2
  if (!snapshot->Compartments.has_value()) return {SyncBlobV1{}, Bad()};
  auto found = snapshot->Compartments.value().find(principal);
  if (found == snapshot->Compartments.value().end() || !found->second.Graph.has_value()) return {SyncBlobV1{}, Bad()};
  const DeviceCompartment& c = found->second;
  // 3
  Result<std::map<std::string, SyncRecord>> records = dl::deviceRecords(c.Graph.value());
  if (!records) return {SyncBlobV1{}, Fail(records.error())};
  // 4
  std::set<std::string> excluded;
  if (c.Holds.has_value()) {
    for (const auto& [key, text] : c.Holds.value()) excluded.insert(key);
  }
  if (c.Conflicts.has_value()) {
    for (const DeviceConflict& x : c.Conflicts.value()) excluded.insert(x.Identity.Key());
  }
  if (c.Candidates.has_value()) {
    for (const auto& [key, candidate] : c.Candidates.value()) {
      if (DeviceRestampBlocked(key, c)) excluded.insert(key);
    }
  }
  if (c.Stages.has_value()) {
    for (const auto& [key, stage] : c.Stages.value()) {
      if (stage.Actor != actor) excluded.insert(key);
    }
  }
  // 5
  Result<std::optional<dl::GraphV2>> effective = dl::deviceEffectiveGraph(c);
  if (!effective) return {SyncBlobV1{}, Fail(effective.error())};
  if (effective->has_value()) {
    Result<dl::ReverseReferenceMap> refs = dl::deviceReverseReferences(**effective);
    if (!refs) return {SyncBlobV1{}, Fail(refs.error())};
    // Each excluded key passes the exclusion on to its referrers once: the set reached is the
    // fixed point of whole passes over the map, in time that does not depend on the order of ids.
    std::vector<std::string> work(excluded.begin(), excluded.end());
    while (!work.empty()) {
      const std::string target = std::move(work.back());
      work.pop_back();
      auto found = refs->find(target);
      if (found == refs->end()) continue;
      for (const dl::DeviceIdentity& r : found->second) {
        std::string key = r.Key();
        if (excluded.insert(key).second) work.push_back(std::move(key));
      }
    }
  }
  // 6
  const std::string horizon = FormatDeviceTime(now + kOutboundLead);
  // 7
  if (c.Stages.has_value()) {
    for (const auto& [key, stage] : c.Stages.value()) {
      if (!excluded.count(key)) (*records)[key] = stage.Record;
    }
  }
  // 8
  Result<std::optional<dl::deviceStreamMigration>> migration = dl::DecodeStreamMigration(*snapshot);
  if (!migration) return {SyncBlobV1{}, Fail(migration.error())};
  if (migration->has_value() && (*migration)->Applied && (*migration)->Pending.has_value()) {
    for (const dl::deviceStreamPending& p : (*migration)->Pending.value()) {
      if (p.Principal != principal) continue;
      const DeviceCandidate* n = FindCandidate(c, p.Key);
      const DeviceStage* st = FindStage(c, p.Key);
      if (!n || !st) return {SyncBlobV1{}, Bad()};
      Result<std::string> digest = dl::digestDevice(*n);
      if (!digest || st->Sequence != n->Sequence || st->SourceDigest != *digest || excluded.count(p.Key) ||
          st->Actor != actor || st->Sequence < p.Sequence || !RevisionLess(p.Base, RecordRevision(st->Record))) {
        return {SyncBlobV1{}, Bad()};
      }
    }
  }
  // 9
  SyncBlobV1 blob = Frame(FormatDeviceTime(now), actor, snapshot->Generation);
  // 10
  for (auto& [key, record] : *records) {
    if (RecordRevision(record).WallTime > horizon) return {std::move(blob), Fail(ErrClockNeedsCorrection())};
    blob.Records.push_back(std::move(record));
  }
  // 11
  if (!FitsDeviceCloudBudget(blob)) return {std::move(blob), Fail(ErrCapacityReached())};
  return {std::move(blob), Ok()};
}

Status MarkDeviceSent(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                      const SyncBlobV1& blob) {
  Result<DeviceSnapshot> snapshot = repo.Snapshot();
  if (!snapshot) return Fail(snapshot.error());
  return repo.transactGuarded(ctx, snapshot->Generation, true, nullptr, [&](DeviceSnapshot& s) -> Status {
    if (!s.Compartments.has_value()) return Bad();
    auto found = s.Compartments.mutable_value()->find(principal);
    // A principal without a compartment has nothing to mark.
    if (found == s.Compartments.mutable_value()->end()) return Ok();
    DeviceCompartment& c = found->second;
    if (!c.Stages.has_value()) return Ok();
    for (const SyncRecord& r : blob.Records) {
      auto it = c.Stages.mutable_value()->find(RecordKey(r));
      if (it == c.Stages.mutable_value()->end()) continue;
      // Member by member, the revision included: a stage staged again since holds another record.
      if (normalizedDeviceRecord(it->second.Record) == normalizedDeviceRecord(r) &&
          RecordRevision(it->second.Record) == RecordRevision(r)) {
        it->second.Sent = true;
      }
    }
    return Ok();
  });
}

}  // namespace kiv::clients::syncstaging
