// Staging: each candidate of the signed-in account's compartment is issued a revision and turned
// into a stage, or held back with a text. One guarded transaction; the counter tables belong to
// the run.
#include "clients/syncstaging/staging.h"

#include <algorithm>
#include <set>
#include <vector>

#include "clients/devicelibrary/records.h"
#include "clients/syncstaging/staging_internal.h"

namespace kiv::clients::syncstaging {

namespace dl = devicelibrary;

namespace {

auto Bad() { return Fail(dl::ErrInvalidState()); }

// The highest counter seen per wall time in one run; revisions beyond the horizon are not seen.
class CounterTable {
 public:
  explicit CounterTable(std::string horizon) : horizon_(std::move(horizon)) {}
  void Observe(const Revision& r) {
    if (r.WallTime > horizon_) return;
    auto [it, fresh] = highest_.try_emplace(r.WallTime, r.Counter);
    if (!fresh && r.Counter > it->second) it->second = r.Counter;
  }
  // The highest counter observed at a wall time, if any.
  std::optional<std::int64_t> At(const std::string& wall) const {
    auto it = highest_.find(wall);
    if (it == highest_.end()) return std::nullopt;
    return it->second;
  }
  void Record(const std::string& wall, std::int64_t counter) { highest_[wall] = counter; }

 private:
  std::string horizon_;
  std::map<std::string, std::int64_t> highest_;
};

}  // namespace

Status StageDeviceCandidates(DeviceRepository& repo, const Context& ctx,
                             const NativeDeviceStagingAuthority& authority) {
  Result<DeviceStagingInspection> inspected = InspectDeviceStagingAuthority(authority);
  if (!inspected) return Fail(inspected.error());
  DeviceCurrentness currentness = [&authority](const Context&) -> Status {
    Result<DeviceStagingInspection> again = InspectDeviceStagingAuthority(authority);
    if (!again) return Fail(again.error());
    return Ok();
  };
  return stageDeviceCandidates(repo, ctx, inspected->Principal, inspected->ActorID, inspected->CredentialEpoch,
                               currentness, inspected->Now);
}

Status stageDeviceCandidates(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                             const std::string& actor, std::uint64_t credential_epoch,
                             const DeviceCurrentness& currentness, DeviceTime now) {
  // 1
  if (!dl::ValidAccountPrincipal(principal) || actor.empty() || credential_epoch == 0) return Bad();
  // 2
  Result<DeviceSnapshot> snapshot = repo.Snapshot();
  if (!snapshot) return Fail(snapshot.error());
  const std::uint64_t generation = snapshot->Generation;
  // 3
  return repo.transactGuarded(ctx, generation, false, currentness, [&](DeviceSnapshot& s) -> Status {
    // 4
    if (!s.Compartments.has_value()) return Bad();
    auto found = s.Compartments.mutable_value()->find(principal);
    if (found == s.Compartments.mutable_value()->end() || !found->second.Graph.has_value()) return Bad();
    DeviceCompartment c = found->second;
    if (!c.Stages.has_value()) c.Stages.Set({});
    c.Holds.Set({});
    std::map<std::string, DeviceStage>& stages = *c.Stages.mutable_value();
    std::map<std::string, std::string>& holds = *c.Holds.mutable_value();
    auto hold = [&](const std::string& key, std::string_view text) { holds[key] = std::string(text); };
    // 5
    for (const auto& [key, stage] : stages) {
      if (stage.Sent && stage.Actor != actor) hold(key, kHoldDeliveryUnresolved);
    }
    // 6
    const std::string horizon = FormatDeviceTime(now + kStagingLead);
    Revision issuing = c.Issuing;
    if (issuing.WallTime > horizon) issuing = Revision{};
    CounterTable counters(horizon);
    // 7
    bool flattened = false;
    std::map<std::string, SyncRecord> head = HeadRecords(c, &flattened);
    counters.Observe(issuing);
    for (const auto& [key, record] : head) {
      if (RecordType(record) == "credentialMetadata" && RecordDeleted(record)) hold(key, kHoldCredentialUnavailable);
      counters.Observe(RecordRevision(record));
    }
    for (const auto& [key, stage] : stages) counters.Observe(RecordRevision(stage.Record));
    // 8
    std::vector<std::string> keys;
    if (c.Candidates.has_value()) {
      for (const auto& [key, candidate] : c.Candidates.value()) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      const DeviceCandidate n = c.Candidates.value().at(key);
      // 8.1
      if (DeviceRestampBlocked(key, c)) {
        hold(key, HasConflict(c, key) ? kHoldConflict : kHoldClock);
        continue;
      }
      // 8.2
      if (auto it = stages.find(key); it != stages.end() && it->second.Sequence == n.Sequence) {
        const DeviceStage& st = it->second;
        if (RecordRevision(st.Record).WallTime > horizon) {
          hold(key, kHoldClock);
          continue;
        }
        if (st.Actor == actor || st.Sent) continue;
        stages.erase(it);
      }
      // 8.3
      if (auto it = stages.find(key); it != stages.end()) {
        if (it->second.Sent) continue;
        stages.erase(it);
      }
      // 8.4
      if (HasConflict(c, key)) {
        hold(key, kHoldConflict);
        continue;
      }
      // 8.5
      const SyncRecord* head_record = nullptr;
      if (auto it = head.find(key); it != head.end()) head_record = &it->second;
      if (n.EditedAt > horizon || (n.BaseRevision.has_value() && n.BaseRevision.value().WallTime > horizon) ||
          (head_record && RecordRevision(*head_record).WallTime > horizon)) {
        hold(key, kHoldClock);
        continue;
      }
      // 8.6
      if (head_record && RecordType(*head_record) == "credentialMetadata" && RecordDeleted(*head_record) &&
          !RecordDeleted(n.Record)) {
        hold(key, kHoldRestoreAuthorization);
        continue;
      }
      // 8.7
      std::string wall = n.EditedAt;
      if (n.BaseRevision.has_value()) {
        counters.Observe(n.BaseRevision.value());
        if (n.BaseRevision.value().WallTime > wall) wall = n.BaseRevision.value().WallTime;
      }
      std::int64_t counter = 0;
      if (std::optional<std::int64_t> highest = counters.At(wall)) {
        if (*highest >= static_cast<std::int64_t>(dl::kMaxCounter)) {
          hold(key, kHoldClock);
          continue;
        }
        counter = *highest + 1;
      }
      Revision issued{wall, counter, actor};
      // 8.8
      SyncRecord staged = normalizedDeviceRecord(n.Record);
      SetRecordRevision(staged, issued);
      Result<SyncRecord> stamped = setDeviceUpdatedAt(staged, wall);
      if (!stamped) return Fail(stamped.error());
      Result<std::string> digest = dl::digestDevice(n);
      if (!digest) return Fail(digest.error());
      // 8.9
      DeviceStage stage;
      stage.SourceGeneration = generation;
      stage.SourceDigest = std::move(*digest);
      stage.Sequence = n.Sequence;
      stage.Record = std::move(*stamped);
      stage.Actor = actor;
      stage.CredentialEpoch = credential_epoch;
      stage.Sent = false;
      stages[key] = std::move(stage);
      counters.Record(wall, counter);
      if (RevisionLess(issuing, issued)) issuing = issued;
    }
    // 9
    if (Status sel = selectDeviceStages(c, s.Generation, actor, now); !sel) return sel;
    // 10
    for (const auto& [key, stage] : c.Stages.value()) c.StageCursor = std::max(c.StageCursor, stage.Sequence);
    // 11
    c.Issuing = issuing;
    found->second = std::move(c);
    return Ok();
  });
}

}  // namespace kiv::clients::syncstaging
