#include "clients/syncstaging/affiliated.h"

#include <set>
#include <vector>

#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/import.h"
#include "clients/devicelibrary/records.h"
#include "clients/syncstaging/staging_internal.h"

namespace kiv::clients::syncstaging {

namespace dl = devicelibrary;

namespace {

auto Bad() { return Fail(dl::ErrInvalidState()); }

bool HasAlias(const DeviceSnapshot& s, const std::string& scope, const dl::DeviceIdentity& source) {
  if (!s.Aliases.has_value()) return false;
  for (const dl::DeviceAlias& a : s.Aliases.value()) {
    if (a.SourceScope == scope && a.Source == source) return true;
  }
  return false;
}

}  // namespace

DeviceLiveSet deviceLiveIdentities(const DeviceCompartment& c) {
  DeviceLiveSet out;
  if (!c.ImportError.empty() || c.Quarantine.has_value() || c.LegacyQuarantine.has_value()) return out;
  Result<std::optional<dl::GraphV2>> graph = dl::deviceEffectiveGraph(c);
  if (!graph || !graph->has_value()) return out;
  Result<std::map<std::string, SyncRecord>> records = dl::deviceRecords(**graph);
  if (!records) return out;
  for (const auto& [key, r] : *records) out.live[key] = !RecordDeleted(r);
  out.known = true;
  return out;
}

bool deviceReviewPendingLive(const DeviceLiveSet& live, const DeviceSnapshot& s, const DeviceCompartment& c,
                             const dl::DeviceMapping& m) {
  if (!m.Historical || m.Reviewed) return false;
  if (HasAlias(s, c.ScopeKey, m.Identity)) return false;
  bool adoption = false;
  if (s.Adoptions.has_value()) {
    for (const dl::DeviceAdoption& a : s.Adoptions.value()) adoption = adoption || (a.Principal == m.Affiliation && a.NeedsReview);
  }
  if (!adoption) return false;
  if (!live.known) return true;
  auto it = live.live.find(m.Identity.Key());
  return it != live.live.end() && it->second;
}

bool deviceReviewPending(const DeviceSnapshot& s, const DeviceCompartment& c, const dl::DeviceMapping& m) {
  return deviceReviewPendingLive(deviceLiveIdentities(c), s, c, m);
}

std::map<std::string, bool> DeviceMigrationReviewPendingMappings(const DeviceSnapshot& s, const DeviceCompartment& c) {
  DeviceLiveSet live = deviceLiveIdentities(c);
  std::map<std::string, bool> out;
  if (!c.Mappings.has_value()) return out;
  for (const dl::DeviceMapping& m : c.Mappings.value()) out[m.Identity.Key()] = deviceReviewPendingLive(live, s, c, m);
  return out;
}

Status ReconcileAffiliated(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                           const std::string& scope_key, const DeviceNewID& new_id) {
  Result<DeviceSnapshot> snapshot = repo.Snapshot();
  if (!snapshot) return Fail(snapshot.error());
  return repo.transactGuarded(ctx, snapshot->Generation, false, nullptr, [&](DeviceSnapshot& s) -> Status {
    if (!s.Compartments.has_value()) return Bad();
    std::map<std::string, DeviceCompartment>& compartments = *s.Compartments.mutable_value();
    // 1
    const bool existed = compartments.count(principal) != 0;
    DeviceCompartment account =
        existed ? compartments.at(principal) : dl::NewDeviceCompartment(principal, scope_key);
    if (!account.Graph.has_value()) account.Graph.Set(dl::NewDeviceGraph(scope_key));
    account.ScopeKey = scope_key;
    account.Graph.mutable_value()->ScopeKey = scope_key;
    if (!account.Mappings.has_value()) account.Mappings.Set({});
    if (!account.Candidates.has_value()) account.Candidates.Set({});
    // 2
    auto local_it = compartments.find(std::string(dl::kUnassigned));
    if (local_it == compartments.end()) {
      compartments[principal] = std::move(account);
      return Ok();
    }
    DeviceCompartment local = local_it->second;
    // 3
    Result<std::optional<dl::GraphV2>> effective = dl::deviceEffectiveGraph(local);
    if (!effective) return Fail(effective.error());
    if (!effective->has_value()) {
      compartments[principal] = std::move(account);
      return Ok();
    }
    Result<std::map<std::string, SyncRecord>> local_records = dl::deviceRecords(**effective);
    if (!local_records) return Fail(local_records.error());
    DeviceLiveSet live = deviceLiveIdentities(local);
    // 4
    std::set<std::string> taken;
    for (const dl::DeviceMapping& m : account.Mappings.value()) taken.insert(m.Identity.Key());
    // 5
    if (!s.Aliases.has_value()) s.Aliases.Set({});
    const std::size_t aliases_before = s.Aliases.value().size();
    bool review_pending = false;
    dl::TypedMapping remap;
    for (const dl::DeviceMapping& m : local.Mappings.value()) {
      if (m.Affiliation != principal) continue;
      if (deviceReviewPendingLive(live, s, local, m)) {
        review_pending = true;
        continue;
      }
      const dl::DeviceAlias* alias = nullptr;
      for (const dl::DeviceAlias& a : s.Aliases.value()) {
        if (a.SourceScope == local.ScopeKey && a.Source == m.Identity) {
          alias = &a;
          break;
        }
      }
      if (m.Historical && !alias && live.known) {
        auto it = live.live.find(m.Identity.Key());
        if (it == live.live.end() || !it->second) continue;
      }
      std::string destination;
      if (alias) {
        destination = alias->Destination.ID;
      } else {
        destination = m.Identity.ID;
        if (taken.count(dl::IdentityKey(m.Identity.Kind, destination))) {
          Result<std::string> fresh = new_id();
          if (!fresh) return Fail(fresh.error());
          destination = std::move(*fresh);
        }
        s.Aliases.mutable_value()->push_back(dl::DeviceAlias{false, local.ScopeKey, m.Identity, principal,
                                                             dl::DeviceIdentity{m.Identity.Kind, destination}});
        taken.insert(dl::IdentityKey(m.Identity.Kind, destination));
      }
      remap[dl::RecordRef{m.Identity.Kind, m.Identity.ID}] = destination;
    }
    // 6
    if (review_pending) {
      s.Aliases.mutable_value()->resize(aliases_before);
      return Ok();
    }
    // 7
    Result<std::map<std::string, SyncRecord>> listed = dl::deviceRecords(account.Graph.value());
    std::map<std::string, SyncRecord> account_records = listed ? std::move(*listed) : std::map<std::string, SyncRecord>{};
    // 8
    for (dl::DeviceMapping& m : *local.Mappings.mutable_value()) {
      if (m.Affiliation != principal) continue;
      auto r = remap.find(dl::RecordRef{m.Identity.Kind, m.Identity.ID});
      if (r == remap.end()) continue;
      std::string destination = r->second;
      // 8.1
      if (m.Identity.Kind == "favorite") {
        auto profile = remap.find(dl::RecordRef{"profile", m.Identity.ID});
        if (profile != remap.end()) {
          destination = profile->second;
          r->second = destination;
        }
      }
      // 8.2, 8.3
      const std::string own_key = m.Identity.Key();
      auto record = local_records->find(own_key);
      if (record == local_records->end()) continue;
      Result<SyncRecord> rewritten = dl::rewriteDeviceRecord(record->second, remap);
      if (!rewritten) return Fail(rewritten.error());
      const std::string dest_key = dl::IdentityKey(m.Identity.Kind, destination);
      const dl::DeviceIdentity dest_identity{m.Identity.Kind, destination};
      // 8.4
      bool mapped = false;
      for (const dl::DeviceMapping& am : account.Mappings.value()) mapped = mapped || am.Identity == dest_identity;
      if (!mapped) {
        Result<std::string> handle = new_id();
        if (!handle) return Fail(handle.error());
        dl::DeviceMapping moved;
        moved.Handle = m.Handle;
        m.Handle = std::move(*handle);
        moved.Identity = dest_identity;
        moved.Affiliation = principal;
        moved.CreatedSequence = s.Sequence;
        moved.TagName = m.TagName;
        if (moved.TagName.empty() && m.Identity.Kind == "tag") {
          moved.TagName = m.Identity.ID;
          for (const dl::DeviceAlias& a : s.Aliases.value()) {
            if (a.Principal == local.Principal && a.Destination == m.Identity) {
              moved.TagName = a.Source.ID;
              break;
            }
          }
        }
        account.Mappings.mutable_value()->push_back(std::move(moved));
      }
      // 8.5
      const dl::DeviceAlias* last = nullptr;
      for (const dl::DeviceAlias& a : s.Aliases.value()) {
        if (a.SourceScope == local.ScopeKey && a.Source == m.Identity) last = &a;
      }
      if (last && last->Applied) continue;
      // 8.6
      auto held = account_records.find(dest_key);
      if (local.CredentialReferences.has_value()) {
        auto ref = local.CredentialReferences.value().find(m.Identity.ID);
        if (ref != local.CredentialReferences.value().end() && !ref->second.empty()) {
          bool copy = held == account_records.end();
          if (!copy && !RecordDeleted(held->second)) {
            std::optional<profile::SyncRecordFields> a = dl::deviceFields(held->second);
            std::optional<profile::SyncRecordFields> b = dl::deviceFields(*rewritten);
            copy = a && b && a->Restore == b->Restore;
          }
          if (copy) {
            if (!account.CredentialReferences.has_value()) account.CredentialReferences.Set({});
            (*account.CredentialReferences.mutable_value())[destination] = ref->second;
          }
        }
      }
      // 8.7
      for (dl::DeviceAlias& a : *s.Aliases.mutable_value()) {
        if (a.SourceScope == local.ScopeKey && a.Source == m.Identity) a.Applied = true;
      }
      // 8.8
      if (FindCandidate(account, dest_key) || FindStage(account, dest_key)) continue;
      const DeviceCandidate* local_candidate = FindCandidate(local, own_key);
      // 8.9
      if (held != account_records.end() && !local_candidate && !RecordDeleted(held->second) &&
          !deviceContentEqual(held->second, *rewritten) && !HasConflict(account, dest_key)) {
        if (!account.Conflicts.has_value()) account.Conflicts.Set({});
        account.Conflicts.mutable_value()->push_back(DeviceConflict{dest_identity, *rewritten, held->second});
      }
      // 8.10
      if (held != account_records.end() && !local_candidate) continue;
      // 8.11
      DeviceCandidate n;
      if (local_candidate) {
        n.Sequence = local_candidate->Sequence;
        n.EditedAt = local_candidate->EditedAt;
      } else {
        n.Sequence = s.Sequence;
        n.EditedAt = deviceEditTime(*rewritten);
      }
      n.Record = normalizedDeviceRecord(*rewritten);
      (*account.Candidates.mutable_value())[dest_key] = std::move(n);
      if (local_candidate) local.Candidates.mutable_value()->erase(own_key);
    }
    // 9
    if (Status r = dl::rebuildDeviceIndexes(account); !r) return r;
    if (Status r = dl::rebuildDeviceIndexes(local); !r) return r;
    compartments[principal] = std::move(account);
    compartments[std::string(dl::kUnassigned)] = std::move(local);
    return Ok();
  });
}

Status ReviewMigrationIdentity(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                               const std::string& handle, const std::string& destination_handle,
                               std::uint64_t expected_generation) {
  return repo.transactGuarded(ctx, expected_generation, true, nullptr, [&](DeviceSnapshot& s) -> Status {
    if (!s.Compartments.has_value()) return Bad();
    std::map<std::string, DeviceCompartment>& compartments = *s.Compartments.mutable_value();
    auto local = compartments.find(std::string(dl::kUnassigned));
    if (local == compartments.end() || !local->second.Mappings.has_value()) return Bad();
    dl::DeviceMapping* target = nullptr;
    for (dl::DeviceMapping& m : *local->second.Mappings.mutable_value()) {
      if (m.Handle == handle && m.Affiliation == principal && deviceReviewPending(s, local->second, m)) target = &m;
    }
    if (!target) return Bad();
    auto account = compartments.find(principal);
    if (account == compartments.end()) return Bad();
    if (!destination_handle.empty()) {
      const dl::DeviceMapping* destination = nullptr;
      if (account->second.Mappings.has_value()) {
        for (const dl::DeviceMapping& m : account->second.Mappings.value()) {
          if (m.Handle == destination_handle && m.Identity.Kind == target->Identity.Kind) destination = &m;
        }
      }
      if (!destination) return Bad();
      if (!s.Aliases.has_value()) s.Aliases.Set({});
      s.Aliases.mutable_value()->push_back(
          dl::DeviceAlias{false, local->second.ScopeKey, target->Identity, principal, destination->Identity});
    }
    target->Reviewed = true;
    // The first adoption's NeedsReview is recomputed: deciding the last pending review clears it.
    dl::reconcileDeviceAdoption(s, principal, account->second);
    return Ok();
  });
}

}  // namespace kiv::clients::syncstaging
