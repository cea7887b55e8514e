#include "clients/devicelibrary/import.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/clock/clock.h"
#include "clients/devicelibrary/editor.h"
#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/repository.h"

namespace kiv::clients::devicelibrary {

namespace {

auto Bad() { return Fail(ErrInvalidState()); }

DeviceCompartment* Find(DeviceSnapshot& s, const std::string& principal) {
  auto& all = *s.Compartments.mutable_value();
  auto found = all.find(principal);
  return found == all.end() ? nullptr : &found->second;
}

// An empty compartment: no graph, legacy or source state, its lists and maps empty.
DeviceCompartment EmptyCompartment(const std::string& principal, const std::string& scope) {
  DeviceCompartment c = NewDeviceCompartment(principal, scope);
  c.Imports.Set({});
  c.CloneLinks.Set({});
  c.Dirty.Set({});
  return c;
}

Result<std::string> FreshHandle() { return NewID(SystemClock().Now()); }

Status MergeCloneLinks(DeviceCompartment& c, const std::vector<CloneRuri>& incoming, const std::string& scope,
                       std::uint64_t graph_generation) {
  std::map<std::string, std::size_t> by_operation;
  if (!c.CloneLinks.has_value()) c.CloneLinks.Set({});
  std::vector<CloneRuri>& links = *c.CloneLinks.mutable_value();
  for (std::size_t i = 0; i < links.size(); ++i) by_operation[links[i].OperationID] = i;
  for (const CloneRuri& link : incoming) {
    if (link.DestinationScope != scope || !ValidHex64(link.SourceScope) || !ValidHex64(link.SourceDigest) ||
        !ValidHex64(link.DestinationDigest) || link.DestinationGeneration > graph_generation) {
      return Bad();
    }
    auto known = by_operation.find(link.OperationID);
    if (known == by_operation.end()) {
      by_operation[link.OperationID] = links.size();
      links.push_back(link);
    } else if (!(links[known->second] == link)) {
      return Bad();
    }
  }
  return Ok();
}

}  // namespace

const json::LenientMembers<MetadataSnapshot>& MetadataSnapshot::Members() {
  static const json::LenientMembers<MetadataSnapshot> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&MetadataSnapshot::Graph>("Graph"),
          json::Plain<&MetadataSnapshot::Sync>("Sync"),
          json::Plain<&MetadataSnapshot::PendingRecords>("PendingRecords"),
          json::Plain<&MetadataSnapshot::CloneLinks>("CloneLinks"),
      }};
  return t;
}

const json::LenientMembers<DeviceImport>& DeviceImport::Members() {
  static const json::LenientMembers<DeviceImport> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&DeviceImport::Principal>("Principal"),
          json::Plain<&DeviceImport::Scope>("Scope"),
          json::Plain<&DeviceImport::SourceKind>("SourceKind"),
          json::ThreeStateAlways<&DeviceImport::Managed>("Managed"),
          json::ThreeStateAlways<&DeviceImport::Legacy>("Legacy"),
      }};
  return t;
}

Result<SyncRecord> normalizedDeviceRecord(const SyncRecord& record) {
  Result<std::string> text = EncodeDeviceRecord(record);
  if (!text) return Bad();
  Result<SyncRecord> copy = DecodeDeviceRecord(*text);
  Wipe(*text);
  if (!copy) return Bad();
  auto clear = [](auto& branch) {
    if (branch) static_cast<SyncRecordFields&>(*branch).Revision = Revision{};
  };
  clear(copy->Profile);
  clear(copy->Folder);
  clear(copy->Tag);
  clear(copy->Favorite);
  clear(copy->Template);
  clear(copy->Broker);
  clear(copy->CredentialMetadata);
  clear(copy->ProviderFolderOverlay);
  return copy;
}

bool accountHasLiveRecords(const DeviceCompartment& c) {
  if (!c.Graph.has_value()) return false;
  Result<std::map<std::string, SyncRecord>> records = deviceRecords(c.Graph.value());
  if (!records) return true;
  for (const auto& [key, record] : *records) {
    (void)key;
    std::optional<SyncRecordFields> f = deviceFields(record);
    if (!f || !f->Deleted) return true;
  }
  return false;
}

void reconcileDeviceAdoption(DeviceSnapshot& s, const std::string& principal, const DeviceCompartment& account) {
  if (!s.Adoptions.has_value()) s.Adoptions.Set({});
  std::vector<DeviceAdoption>& adoptions = *s.Adoptions.mutable_value();
  DeviceCompartment* local = Find(s, std::string(kUnassigned));
  if (adoptions.empty()) {
    if (local) {
      for (DeviceMapping& m : *local->Mappings.mutable_value()) {
        if (m.Affiliation == kUnassigned) m.Affiliation = principal;
      }
    }
    adoptions.push_back(DeviceAdoption{principal, s.Sequence, false, false});
  }
  const bool known = account.Graph.has_value() && account.ImportError.empty();
  for (DeviceAdoption& a : adoptions) {
    if (a.Principal == principal) a.InventoryKnown = known;
  }
  if (adoptions.front().Principal != principal || !local) return;

  std::map<std::string, std::string> destination;
  std::set<std::string> ambiguous;
  for (const CloneRuri& link : account.CloneLinks.value()) {
    if (link.SourceScope != local->ScopeKey) continue;
    for (const CloneMapping& m : link.Mappings.value()) {
      const std::string key = IdentityKey(m.Kind, m.SourceID);
      auto [at, added] = destination.try_emplace(key, m.DestinationID);
      if (!added && at->second != m.DestinationID) ambiguous.insert(key);
    }
  }
  auto alias_key = [](const std::string& scope, const DeviceIdentity& source) {
    return scope + std::string(1, '\0') + source.Kind + std::string(1, '\0') + source.ID;
  };
  if (!s.Aliases.has_value()) s.Aliases.Set({});
  std::set<std::string> present;
  for (const DeviceAlias& alias : s.Aliases.value()) present.insert(alias_key(alias.SourceScope, alias.Source));
  bool needs_review = false;
  for (const DeviceMapping& m : local->Mappings.value()) {
    if (!m.Historical || m.Reviewed || m.Affiliation != principal) continue;
    const std::string key = m.Identity.Key();
    auto to = destination.find(key);
    if (to != destination.end() && !ambiguous.count(key)) {
      const std::string present_key = alias_key(local->ScopeKey, m.Identity);
      if (present.insert(present_key).second) {
        s.Aliases.mutable_value()->push_back(
            DeviceAlias{false, local->ScopeKey, m.Identity, principal, DeviceIdentity{m.Identity.Kind, to->second}});
      }
    } else if (accountHasLiveRecords(account)) {
      needs_review = true;
    }
  }
  s.Adoptions.mutable_value()->front().NeedsReview = needs_review;
}

// ---- Repository operations ------------------------------------------------------------------------

Status DeviceRepository::Import(const Context& ctx, const DeviceImport& source) {
  return ImportGuarded(ctx, nullptr, source);
}

Status DeviceRepository::ImportGuarded(const Context& ctx, const DeviceCurrentness& currentness,
                                       const DeviceImport& given) {
  if (!ValidDevicePrincipal(given.Principal) || !ValidHex64(given.Scope)) return Bad();
  if (given.Managed.has_value() == given.Legacy.has_value()) return Bad();
  const bool unassigned = given.Principal == kUnassigned;
  if (given.SourceKind == "account") {
    if (unassigned || !given.Managed.has_value()) return Bad();
  } else if (given.SourceKind == "local") {
    if (!unassigned || !given.Managed.has_value()) return Bad();
  } else if (given.SourceKind == "legacy") {
    if (!unassigned || !given.Legacy.has_value()) return Bad();
  } else {
    return Bad();
  }
  Result<std::string> text = EncodeDeviceJSON(given);
  if (!text) return Bad();
  json::LenientLimits limits;
  limits.max_bytes = kSnapshotJSONLimit;
  limits.max_list_elements = 0;
  Result<DeviceImport> copy = json::DecodeLenient<DeviceImport>(*text, limits);
  Wipe(*text);
  if (!copy) return Bad();
  const DeviceImport& in = *copy;

  std::uint64_t source_generation = 0;
  Result<std::vector<DeviceIdentity>> identities = std::vector<DeviceIdentity>{};
  if (in.Managed.has_value()) {
    if (in.Managed.value().Graph.ScopeKey != in.Scope) return Bad();
    source_generation = in.Managed.value().Graph.GraphGeneration;
    identities = graphIdentities(in.Managed.value().Graph);
  } else {
    source_generation = in.Legacy.value().Generation;
    identities = legacyIdentities(in.Legacy.value());
  }
  if (!identities) return Fail(identities.error());
  Result<std::string> digest = digestDevice(in);
  if (!digest) return Fail(digest.error());
  Result<DeviceSnapshot> snapshot = Snapshot();
  if (!snapshot) return Fail(snapshot.error());
  if (const DeviceCompartment* c = Find(*snapshot, in.Principal)) {
    if (c->ScopeKey != in.Scope && !c->Imports.value().empty()) return Bad();
    for (const DeviceImportReceipt& r : c->Imports.value()) {
      if (r.Scope == in.Scope && r.SourceKind == in.SourceKind && r.Generation == source_generation &&
          r.Digest == *digest) {
        return Ok();
      }
    }
  }

  return transactGuarded(ctx, snapshot->Generation, false, currentness, [&](DeviceSnapshot& s) -> Status {
    const std::uint64_t sequence = s.Sequence;
    DeviceCompartment c;
    if (const DeviceCompartment* existing = Find(s, in.Principal)) {
      c = *existing;
    } else {
      c = EmptyCompartment(in.Principal, in.Scope);
    }
    if (c.ScopeKey != in.Scope) {
      c.ScopeKey = in.Scope;
      if (c.Graph.has_value()) c.Graph.mutable_value()->ScopeKey = in.Scope;
    }
    if (!c.Mappings.has_value()) c.Mappings.Set({});
    std::set<std::string> mapped;
    for (const DeviceMapping& m : c.Mappings.value()) mapped.insert(m.Identity.Key());
    for (const DeviceIdentity& identity : *identities) {
      if (mapped.count(identity.Key())) continue;
      Result<std::string> handle = FreshHandle();
      if (!handle) return Fail(handle.error());
      if (in.Principal == kUnassigned && identity.Kind == "credentialMetadata") {
        (*c.CredentialReferences.mutable_value())[identity.ID] = identity.ID;
      }
      const bool historical = in.Principal == kUnassigned && !s.UpgradeLocalCaptured;
      std::string affiliation = in.Principal;
      if (historical && !s.Adoptions.value().empty()) affiliation = s.Adoptions.value().front().Principal;
      DeviceMapping m;
      m.Identity = identity;
      m.Handle = std::move(*handle);
      m.Affiliation = std::move(affiliation);
      m.CreatedSequence = sequence;
      m.Historical = historical;
      c.Mappings.mutable_value()->push_back(std::move(m));
      mapped.insert(identity.Key());
    }
    if (in.Principal == kUnassigned) s.UpgradeLocalCaptured = true;
    std::stable_sort(c.Mappings.mutable_value()->begin(), c.Mappings.mutable_value()->end(),
                     [](const DeviceMapping& a, const DeviceMapping& b) { return a.Identity.Key() < b.Identity.Key(); });

    if (in.Managed.has_value()) {
      const MetadataSnapshot& managed = in.Managed.value();
      GraphV2 graph = managed.Graph;
      const bool keep_newer = in.SourceKind == "account" && c.SourceSync.Baseline.has_value() &&
                              (!managed.Sync.Baseline.has_value() ||
                               managed.Sync.Baseline.value().Generation <= c.SourceSync.Baseline.value().Generation);
      if (!validateDeviceGraph(in.Scope, graph)) {
        c.Quarantine.Set(graph);
        c.QuarantineSync = managed.Sync;
        c.QuarantinePending.Set(managed.PendingRecords);
        c.ImportError = std::string(kImportReferencesUnavailable);
      } else {
        if (!keep_newer) {
          c.Graph.Set(graph);
          c.SourceSync = managed.Sync;
        }
        c.Legacy.Clear();
        c.LegacyQuarantine.Clear();
        c.Quarantine.Clear();
        c.QuarantineSync = SyncSnapshot{};
        c.QuarantinePending.Clear();
        c.SourcePending.Set(managed.PendingRecords);
        c.ImportError.clear();
        if (in.SourceKind == "account") {
          if (!c.Stages.has_value()) c.Stages.Set({});
          for (const SyncRecord& record : managed.PendingRecords) {
            std::optional<SyncRecordFields> f = deviceFields(record);
            if (!f) return Bad();
            const std::string key = IdentityKey(f->Type, f->ID);
            if (c.Candidates.value().count(key)) continue;
            Result<SyncRecord> normalized = normalizedDeviceRecord(record);
            if (!normalized) return Fail(normalized.error());
            DeviceCandidate candidate;
            candidate.Sequence = sequence;
            candidate.EditedAt = f->Revision.WallTime;
            candidate.Record = std::move(*normalized);
            (*c.Candidates.mutable_value())[key] = std::move(candidate);
            DeviceStage stage;
            stage.Sequence = sequence;
            stage.Record = record;
            stage.Actor = f->Revision.ActorID;
            stage.Sent = true;
            (*c.Stages.mutable_value())[key] = std::move(stage);
            c.StageCursor = sequence;
          }
        }
      }
      if (Status m = MergeCloneLinks(c, managed.CloneLinks, in.Scope, graph.GraphGeneration); !m) return m;
    } else {
      const LegacyMetadata& legacy = in.Legacy.value();
      Result<GraphV2> graph = deviceLegacyGraph(legacy);
      if (!graph) return Fail(graph.error());
      if (!validateDeviceClosure(*graph)) {
        c.LegacyQuarantine.Set(legacy);
        c.ImportError = std::string(kImportReferencesUnavailable);
      } else {
        c.Legacy.Set(legacy);
        c.LegacyQuarantine.Clear();
        c.ImportError.clear();
      }
    }

    DeviceImportReceipt receipt{in.SourceKind, in.Scope, *digest, source_generation, sequence};
    if (!c.Imports.has_value()) c.Imports.Set({});
    std::vector<DeviceImportReceipt>& receipts = *c.Imports.mutable_value();
    auto same_pair = [&](const DeviceImportReceipt& r) { return r.Scope == in.Scope && r.SourceKind == in.SourceKind; };
    auto first = std::find_if(receipts.begin(), receipts.end(), same_pair);
    if (first == receipts.end()) {
      receipts.push_back(receipt);
    } else {
      *first = receipt;
      receipts.erase(std::remove_if(first + 1, receipts.end(), same_pair), receipts.end());
    }
    if (Status r = rebuildDeviceIndexes(c); !r) return r;
    (*s.Compartments.mutable_value())[in.Principal] = std::move(c);

    const DeviceCompartment& stored = *Find(s, in.Principal);
    if (in.SourceKind == "account") {
      reconcileDeviceAdoption(s, in.Principal, stored);
    } else if (!s.Adoptions.value().empty()) {
      const std::string first = s.Adoptions.value().front().Principal;
      if (const DeviceCompartment* account = Find(s, first)) reconcileDeviceAdoption(s, first, *account);
    }
    return Ok();
  });
}

Status DeviceRepository::RecordImportFailure(const Context& ctx, const std::string& principal,
                                             const std::string& scope) {
  return RecordImportFailureMessage(ctx, principal, scope, std::string(kImportUnavailable));
}

Status DeviceRepository::RecordImportFailureMessage(const Context& ctx, const std::string& principal,
                                                    const std::string& scope, const std::string& message) {
  if (!ValidDevicePrincipal(principal) || !ValidHex64(scope)) return Bad();
  Result<DeviceSnapshot> snapshot = Snapshot();
  if (!snapshot) return Fail(snapshot.error());
  return transactGuarded(ctx, snapshot->Generation, true, nullptr, [&](DeviceSnapshot& s) -> Status {
    DeviceCompartment c;
    if (const DeviceCompartment* existing = Find(s, principal)) {
      c = *existing;
    } else {
      c = EmptyCompartment(principal, scope);
    }
    if (c.ScopeKey != scope) return Bad();
    c.ImportError = message;
    (*s.Compartments.mutable_value())[principal] = std::move(c);
    return Ok();
  });
}

Status DeviceRepository::RecordAdoption(const Context& ctx, const std::string& principal) {
  return RecordAdoptionGuarded(ctx, principal, nullptr);
}

Status DeviceRepository::RecordAdoptionGuarded(const Context& ctx, const std::string& principal,
                                               const DeviceCurrentness& currentness) {
  if (!ValidAccountPrincipal(principal)) return Bad();
  Result<DeviceSnapshot> snapshot = Snapshot();
  if (!snapshot) return Fail(snapshot.error());
  bool left_to_affiliate = false;
  if (const DeviceCompartment* local = Find(*snapshot, std::string(kUnassigned))) {
    for (const DeviceMapping& m : local->Mappings.value()) left_to_affiliate = left_to_affiliate || m.Affiliation == kUnassigned;
  }
  if (!left_to_affiliate && !snapshot->Adoptions.value().empty() &&
      snapshot->Adoptions.value().back().Principal == principal) {
    return Ok();
  }
  const std::uint64_t through = snapshot->Sequence;
  return transactGuarded(ctx, snapshot->Generation, true, currentness, [&](DeviceSnapshot& s) -> Status {
    if (DeviceCompartment* local = Find(s, std::string(kUnassigned))) {
      for (DeviceMapping& m : *local->Mappings.mutable_value()) {
        if (m.Affiliation == kUnassigned && m.CreatedSequence <= through) m.Affiliation = principal;
      }
    }
    if (!s.Adoptions.has_value()) s.Adoptions.Set({});
    s.Adoptions.mutable_value()->push_back(DeviceAdoption{principal, through, false, false});
    if (const DeviceCompartment* account = Find(s, principal)) reconcileDeviceAdoption(s, principal, *account);
    return Ok();
  });
}

Status DeviceRepository::SaveCandidate(const Context& ctx, std::uint64_t expected_generation,
                                       const std::string& principal, const std::string& edited_at,
                                       const SyncRecord& record) {
  Result<std::string> text = EncodeDeviceRecord(record);
  if (!text || !canonicalDeviceTime(edited_at)) return Bad();
  Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
  Result<SyncRecord> copy = DecodeDeviceRecord(*text);
  Wipe(*text);
  if (!e || !copy) return Bad();
  return transactGuarded(ctx, expected_generation, e->deleted, nullptr, [&](DeviceSnapshot& s) -> Status {
    DeviceCompartment* found = Find(s, principal);
    if (!found) return Bad();
    if (Status v = validateDeviceCandidateRecord(*copy); !v) return Bad();
    DeviceCompartment c = *found;
    const DeviceIdentity identity{e->type, e->id};
    bool mapped = false;
    for (const DeviceMapping& m : c.Mappings.value()) mapped = mapped || m.Identity == identity;
    if (!mapped) {
      Result<std::string> handle = FreshHandle();
      if (!handle) return Fail(handle.error());
      DeviceMapping m;
      m.Identity = identity;
      m.Handle = std::move(*handle);
      m.Affiliation = principal;
      m.CreatedSequence = s.Sequence;
      if (!c.Mappings.has_value()) c.Mappings.Set({});
      c.Mappings.mutable_value()->push_back(std::move(m));
    }
    const std::string key = identity.Key();
    DeviceCandidate candidate;
    candidate.BaseRevision = deviceCandidateBase(key, c);
    candidate.Sequence = s.Sequence;
    candidate.EditedAt = edited_at;
    candidate.Record = *copy;
    (*c.Candidates.mutable_value())[key] = std::move(candidate);
    if (!c.Graph.has_value() && !c.Legacy.has_value()) return Bad();
    Result<std::optional<GraphV2>> effective = deviceEffectiveGraph(c);
    if (!effective || !effective->has_value() || !validateDeviceEffectiveClosure(**effective)) return Bad();
    if (c.Dirty.value().size() >= 1024) {
      c.RescanRequired = true;
    } else {
      if (!c.Dirty.has_value()) c.Dirty.Set({});
      c.Dirty.mutable_value()->push_back(identity);
    }
    if (Status r = rebuildDeviceIndexes(c); !r) return r;
    *found = std::move(c);
    return Ok();
  });
}

}  // namespace kiv::clients::devicelibrary
