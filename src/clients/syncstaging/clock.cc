// Clock recovery: once the device clock agrees with the service clock again (within 240 seconds),
// edits stamped beyond the staging horizon and never staged are re-stamped to the service time,
// the edit as it was kept aside in Recovery; an edit whose head moved on becomes a conflict.
#include <algorithm>
#include <vector>

#include "clients/devicelibrary/records.h"
#include "clients/syncstaging/staging.h"
#include "clients/syncstaging/staging_internal.h"

namespace kiv::clients::syncstaging {

namespace dl = devicelibrary;

namespace {

bool SameSession(const DeviceStagingInspection& a, const DeviceStagingInspection& b) {
  return a.Principal == b.Principal && a.ActorID == b.ActorID && a.CredentialEpoch == b.CredentialEpoch;
}

// Whether some candidate needs recovery under horizon h.
bool RecoveryNeeded(const DeviceCompartment& c, const std::string& h) {
  if (!c.Candidates.has_value()) return false;
  for (const auto& [key, n] : c.Candidates.value()) {
    if ((n.EditedAt > h && c.StageCursor < n.Sequence) || DeviceRestampBlocked(key, c)) return true;
  }
  return false;
}

}  // namespace

std::pair<DeviceConflict, bool> deviceClockConflict(const std::map<std::string, SyncRecord>& head,
                                                    const std::string& key, const std::string& actor,
                                                    const std::string& horizon, const DeviceCompartment& c,
                                                    const DeviceCandidate& n) {
  if (RecordType(n.Record) == "credentialMetadata" || FindStage(c, key)) return {DeviceConflict{}, false};
  auto it = head.find(key);
  if (it == head.end()) return {DeviceConflict{}, false};
  const SyncRecord& f = it->second;
  const Revision fr = RecordRevision(f);
  if (fr.ActorID == actor || fr.WallTime > horizon) return {DeviceConflict{}, false};
  if (n.BaseRevision.has_value() && !RevisionLess(n.BaseRevision.value(), fr)) return {DeviceConflict{}, false};
  std::optional<profile::SyncRecordFields> fields = dl::deviceFields(f);
  if (!fields) return {DeviceConflict{}, false};
  return {DeviceConflict{dl::DeviceIdentity{fields->Type, fields->ID}, normalizedDeviceRecord(n.Record), f}, true};
}

Status RecoverDeviceClock(DeviceRepository& repo, const Context& ctx, const NativeDeviceStagingAuthority& authority,
                          DeviceTime local_now) {
  return recoverDeviceClock(repo, ctx, local_now, [&authority](const Context&) {
    return InspectDeviceStagingAuthority(authority);
  });
}

Status recoverDeviceClock(DeviceRepository& repo, const Context& ctx, DeviceTime local_now,
                          const DeviceInspection& inspect) {
  // 1
  Result<DeviceStagingInspection> first = inspect(ctx);
  if (!first) return Fail(first.error());
  const DeviceStagingInspection session = *first;
  // 2
  Result<DeviceSnapshot> snapshot = repo.Snapshot();
  if (!snapshot) return Fail(snapshot.error());
  DeviceCompartment empty;
  const DeviceCompartment* pre = &empty;
  if (snapshot->Compartments.has_value()) {
    auto it = snapshot->Compartments.value().find(session.Principal);
    if (it != snapshot->Compartments.value().end()) pre = &it->second;
  }
  // 3
  if (!RecoveryNeeded(*pre, FormatDeviceTime(session.Now + kStagingLead))) return Ok();
  // 4
  DeviceCurrentness currentness = [&](const Context& c) -> Status {
    Result<DeviceStagingInspection> again = inspect(c);
    if (!again) return Fail(again.error());
    if (!SameSession(*again, session)) return Fail(ErrSyncAuthentication());
    return Ok();
  };
  Status result = repo.transactGuarded(ctx, snapshot->Generation, false, currentness, [&](DeviceSnapshot& s) -> Status {
    // 5
    Result<DeviceStagingInspection> again = inspect(ctx);
    if (!again) return Fail(again.error());
    if (!SameSession(*again, session)) return Fail(ErrSyncAuthentication());
    const DeviceTime service_now = again->Now;
    const std::string h = FormatDeviceTime(service_now + kStagingLead);
    // 6
    if (!s.Compartments.has_value()) return Fail(ErrNoEligibleClockRecovery());
    auto found = s.Compartments.mutable_value()->find(session.Principal);
    if (found == s.Compartments.mutable_value()->end() || !found->second.Graph.has_value()) {
      return Fail(ErrNoEligibleClockRecovery());
    }
    if (local_now > service_now + kStagingLead || local_now < service_now - kStagingLead) {
      return Fail(ErrNoEligibleClockRecovery());
    }
    DeviceCompartment c = found->second;
    if (!c.SourceSync.Baseline.has_value()) return Fail(ErrNoEligibleClockRecovery());
    // 7
    Result<std::map<std::string, SyncRecord>> head = dl::deviceRecords(c.Graph.value());
    if (!head) return Fail(head.error());
    // 8
    std::size_t changes = 0;
    std::vector<std::string> keys;
    if (c.Candidates.has_value()) {
      for (const auto& [key, n] : c.Candidates.value()) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    auto try_conflict = [&](const std::string& key, const DeviceCandidate& n) {
      auto [conflict, made] = deviceClockConflict(*head, key, session.ActorID, h, c, n);
      if (!made) return;
      if (!c.Conflicts.has_value()) c.Conflicts.Set({});
      c.Conflicts.mutable_value()->push_back(std::move(conflict));
      ++changes;
    };
    for (const std::string& key : keys) {
      const DeviceCandidate n = c.Candidates.value().at(key);
      // 8.1
      if (HasConflict(c, key)) continue;
      // 8.2
      if (deviceRestamped(key, c)) {
        if (!deviceRestampHeadAllowed(key, c, n)) try_conflict(key, n);
        continue;
      }
      // 8.3
      if (!(n.EditedAt > h && c.StageCursor < n.Sequence)) continue;
      const SyncRecord* f = nullptr;
      if (auto it = head->find(key); it != head->end()) f = &it->second;
      if (f && RecordRevision(*f).ActorID == session.ActorID && deviceContentEqual(*f, n.Record)) continue;
      if ((n.BaseRevision.has_value() && n.BaseRevision.value().WallTime > h) ||
          (f && RecordRevision(*f).WallTime > h)) {
        continue;
      }
      const DeviceCandidate* p = FindRecovery(c, key);
      bool restamp = true;
      if (p) {
        if (p->Sequence > n.Sequence) {
          restamp = false;
        } else if (p->Sequence == n.Sequence) {
          restamp = *p == n;
        }
      }
      if (!restamp) continue;
      // 8.3.4
      if (deviceHeadIsBase(key, c, n)) {
        if (!c.Recovery.has_value()) c.Recovery.Set({});
        std::map<std::string, DeviceCandidate>& recovery = *c.Recovery.mutable_value();
        auto kept = recovery.find(key);
        if (kept == recovery.end() || kept->second.Sequence < n.Sequence) recovery[key] = n;
        DeviceCandidate stamped = n;
        stamped.EditedAt = FormatDeviceTime(service_now);
        (*c.Candidates.mutable_value())[key] = std::move(stamped);
        ++changes;
      } else {
        try_conflict(key, n);
      }
    }
    // 9
    if (changes == 0) return Fail(ErrNoEligibleClockRecovery());
    found->second = std::move(c);
    return Ok();
  });
  if (!result && Is(result.error(), ErrNoEligibleClockRecovery())) return Ok();
  return result;
}

}  // namespace kiv::clients::syncstaging
