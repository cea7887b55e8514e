#include "clients/devicelibrary/invariants.h"

#include <map>
#include <set>
#include <string>

#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/stream_migration.h"

namespace kiv::clients::devicelibrary {

namespace {

auto Bad() { return Fail(ErrInvalidState()); }

// Code points of a text, an invalid byte counted as one.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    bool ok = i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

bool ZeroRevision(const Revision& r) { return r.WallTime.empty() && r.Counter == 0 && r.ActorID.empty(); }

// The type, a zero byte and the id of a record that can be written; none otherwise.
std::optional<std::string> RecordKey(const SyncRecord& record) {
  Result<std::string> text = EncodeDeviceRecord(record);
  if (!text) return std::nullopt;
  Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
  Wipe(*text);
  if (!e) return std::nullopt;
  return IdentityKey(e->type, e->id);
}

Status SizeError(const Error& err) {
  if (Is(err, ErrFull())) return Fail(ErrFull());
  return Bad();
}

Status CheckSync(const SyncSnapshot& sync) {
  if (!sync.Baseline.has_value()) return Ok();
  const NativeBaselineInstall& b = sync.Baseline.value();
  if (b.Body.size() > 1048576 || b.Generation > kMaxCounter || b.ConfigEpoch > kMaxCounter) return Bad();
  if (b.Empty) {
    if (!b.Body.empty()) return Bad();
    return Ok();
  }
  if (!validateDeviceMetadataSchema(AsText(b.Body), kSyncBlobSchema, 1048576)) return Bad();
  return Ok();
}

Status CheckCompartment(const DeviceSnapshot& snapshot, const std::string& key, const DeviceCompartment& c,
                        std::set<std::string>& handles) {
  std::set<std::string> mapped;
  // 3.1
  if (!ValidDevicePrincipal(key) || c.Principal != key || !ValidHex64(c.ScopeKey)) return Bad();
  // 3.2 - 3.4
  if (c.Dirty.value().size() > 1024) return Bad();
  if (c.StageCursor > snapshot.Sequence || c.UploadResolvedCursor > c.StageCursor) return Bad();
  if (!c.Candidates.has_value()) return Bad();
  // 3.5
  std::map<std::string, std::string> affiliation;
  for (const DeviceMapping& m : c.Mappings.value()) {
    if (!m.TagName.empty() && (m.Identity.Kind != "tag" || CodePoints(m.TagName) > 64)) return Bad();
    if (m.Identity.ID.empty() || !KnownRecordKind(m.Identity.Kind)) return Bad();
    if (m.Handle.empty() || !ValidDevicePrincipal(m.Affiliation)) return Bad();
    if (m.CreatedSequence > snapshot.Sequence) return Bad();
    if (key != kUnassigned && m.Affiliation != key) return Bad();
    if (!mapped.insert(m.Identity.Key()).second || !handles.insert(m.Handle).second) return Bad();
    affiliation[m.Identity.Key()] = m.Affiliation;
  }
  // 3.6
  const std::map<std::string, DeviceIdentity>& reverse = c.ReverseMappings.value();
  if (reverse.size() != c.Mappings.value().size()) return Bad();
  for (const DeviceMapping& m : c.Mappings.value()) {
    auto found = reverse.find(m.Handle);
    if (found == reverse.end() || !(found->second == m.Identity)) return Bad();
  }
  // 3.7
  if (c.ImportError.size() > 256) return Bad();
  // 3.8
  if (c.Graph.has_value()) {
    if (!validateDeviceGraph(c.ScopeKey, c.Graph.value())) return Bad();
    Result<std::vector<DeviceIdentity>> ids = graphIdentities(c.Graph.value());
    if (!ids) return Bad();
    for (const DeviceIdentity& id : *ids) {
      if (!mapped.count(id.Key())) return Bad();
    }
  }
  // 3.9
  if (c.Legacy.has_value()) {
    Result<GraphV2> projected = deviceLegacyGraph(c.Legacy.value());
    if (!projected || !validateDeviceClosure(*projected)) return Bad();
    Result<std::vector<DeviceIdentity>> ids = legacyIdentities(c.Legacy.value());
    if (!ids) return Bad();
    for (const DeviceIdentity& id : *ids) {
      if (!mapped.count(id.Key())) return Bad();
    }
  }
  // 3.10, 3.11
  if (c.LegacyQuarantine.has_value() && !deviceLegacyGraph(c.LegacyQuarantine.value())) return Bad();
  if (c.Quarantine.has_value() && !validateDeviceGraphRecords(c.ScopeKey, c.Quarantine.value())) return Bad();
  // 3.12
  for (const DeviceConflict& conflict : c.Conflicts.value()) {
    if (!mapped.count(conflict.Identity.Key())) return Bad();
    if (!validateDeviceRecord(conflict.Left, c.ScopeKey)) {
      std::optional<SyncRecordFields> left = deviceFields(conflict.Left);
      if (!left || !ZeroRevision(left->Revision) || !validateDeviceCandidateRecord(conflict.Left)) return Bad();
    }
    if (!validateDeviceRecord(conflict.Right, c.ScopeKey)) return Bad();
    if (RecordKey(conflict.Left) != conflict.Identity.Key() || RecordKey(conflict.Right) != conflict.Identity.Key()) {
      return Bad();
    }
  }
  // 3.13
  for (const auto& [stage_key, stage] : c.Stages.value()) {
    if (stage.SourceGeneration > snapshot.Generation) return Bad();
    if (!stage.SourceDigest.empty() && !ValidHex64(stage.SourceDigest)) return Bad();
    auto candidate = c.Candidates.value().find(stage_key);
    if (candidate != c.Candidates.value().end() && candidate->second.Sequence == stage.Sequence &&
        !stage.SourceDigest.empty()) {
      Result<std::string> digest = digestDevice(candidate->second);
      if (!digest || *digest != stage.SourceDigest) return Bad();
    }
    std::optional<std::string> record_key = RecordKey(stage.Record);
    if (!record_key || *record_key != stage_key || !mapped.count(stage_key)) return Bad();
    if (stage.Sequence == 0 || stage.Sequence > snapshot.Sequence || stage.Sequence > c.StageCursor) return Bad();
    if (!validateDeviceRecord(stage.Record, c.ScopeKey)) return Bad();
    if (stage.Actor.empty() || stage.CredentialEpoch > kMaxCounter) return Bad();
  }
  // 3.14
  for (const auto& [recovery_key, candidate] : c.Recovery.value()) {
    if (!mapped.count(recovery_key)) return Bad();
    if (candidate.Sequence == 0 || candidate.Sequence > snapshot.Sequence) return Bad();
    if (!canonicalDeviceTime(candidate.EditedAt) || !validDeviceCandidateBase(candidate.BaseRevision)) return Bad();
    if (!validateDeviceCandidateRecord(candidate.Record)) return Bad();
  }
  // 3.15
  for (const auto& [hold_key, text] : c.Holds.value()) {
    if (!mapped.count(hold_key) || text.size() > 128) return Bad();
  }
  // 3.16
  if (!ZeroRevision(c.Issuing)) {
    if (!canonicalDeviceTime(c.Issuing.WallTime) || c.Issuing.Counter < 0 ||
        static_cast<std::uint64_t>(c.Issuing.Counter) > kMaxCounter || c.Issuing.ActorID.empty()) {
      return Bad();
    }
  }
  // 3.17
  for (const auto& [candidate_key, candidate] : c.Candidates.value()) {
    std::optional<std::string> record_key = RecordKey(candidate.Record);
    if (!record_key) return Bad();
    if (candidate.Sequence == 0 || candidate.Sequence > snapshot.Sequence) return Bad();
    if (!canonicalDeviceTime(candidate.EditedAt) || !validDeviceCandidateBase(candidate.BaseRevision)) return Bad();
    if (*record_key != candidate_key || !mapped.count(candidate_key)) return Bad();
    if (!validateDeviceCandidateRecord(candidate.Record)) return Bad();
  }
  // 3.18
  for (const SyncRecord& r : c.SourcePending.value()) {
    if (!validateDeviceRecord(r, c.ScopeKey)) return Bad();
  }
  for (const SyncRecord& r : c.QuarantinePending.value()) {
    if (!validateDeviceRecord(r, c.ScopeKey)) return Bad();
  }
  // 3.19
  if (!CheckSync(c.SourceSync) || !CheckSync(c.QuarantineSync)) return Bad();
  // 3.20
  Result<std::optional<GraphV2>> effective = deviceEffectiveGraph(c);
  if (!effective) return Bad();
  if (effective->has_value()) {
    if (!validateDeviceEffectiveClosure(**effective)) return Bad();
    Result<ReverseReferenceMap> refs = deviceReverseReferences(**effective);
    if (!refs) return Bad();
    if (!c.ReverseReferences.has_value() || *refs != c.ReverseReferences.value()) return Bad();
    for (const auto& [target, referrers] : *refs) {
      auto owner = affiliation.find(target);
      if (owner == affiliation.end()) return Bad();
      for (const DeviceIdentity& r : referrers) {
        auto by = affiliation.find(r.Key());
        if (by == affiliation.end() || by->second != owner->second) return Bad();
      }
    }
  }
  // 3.21
  for (const auto& [logical, device] : c.CredentialReferences.value()) {
    if (!mapped.count(IdentityKey("credentialMetadata", logical))) return Bad();
    if (device.empty() || device.size() > 255) return Bad();
  }
  // 3.22
  std::set<std::string> operations;
  for (const CloneRuri& link : c.CloneLinks.value()) {
    if (link.OperationID.empty() || link.OperationID.size() > 255 || !operations.insert(link.OperationID).second) {
      return Bad();
    }
    if (link.DestinationScope != c.ScopeKey || !ValidHex64(link.SourceScope) || !ValidHex64(link.SourceDigest) ||
        !ValidHex64(link.DestinationDigest)) {
      return Bad();
    }
    if (link.SourceGeneration > kMaxCounter || link.DestinationGeneration > kMaxCounter) return Bad();
    std::set<std::pair<std::string, std::string>> seen;
    for (const CloneMapping& m : link.Mappings.value()) {
      if (!KnownRecordKind(m.Kind) || m.SourceID.empty() || m.DestinationID.empty()) return Bad();
      if (!seen.insert({m.Kind, m.SourceID}).second) return Bad();
    }
  }
  // 3.23
  for (const DeviceImportReceipt& r : c.Imports.value()) {
    if (!ValidHex64(r.Scope) || !ValidHex64(r.Digest) || r.DestinationSequence > snapshot.Sequence ||
        r.Generation > kMaxCounter) {
      return Bad();
    }
  }
  // 3.24
  Result<std::size_t> size = deviceEncodedSize(c);
  if (!size) return SizeError(size.error());
  if (*size > kCompartmentTarget) return Fail(ErrFull());
  return Ok();
}

}  // namespace

bool validDeviceCandidateBase(const json::Field<Revision>& base) {
  if (!base.has_value()) return true;
  const Revision& r = base.value();
  return canonicalDeviceTime(r.WallTime) && r.Counter >= 0 && static_cast<std::uint64_t>(r.Counter) <= kMaxCounter &&
         !r.ActorID.empty() && r.ActorID.size() <= 255;
}

Status validateDeviceSnapshot(const DeviceSnapshot& snapshot) {
  if (Status s = validateDeviceStreamMigration(snapshot); !s) return s;
  if (snapshot.Schema != 2 || snapshot.Generation > kMaxCounter || snapshot.Sequence > kMaxCounter ||
      !snapshot.Compartments.has_value()) {
    return Bad();
  }
  std::set<std::string> handles;
  for (const auto& [key, c] : snapshot.Compartments.value()) {
    if (Status s = CheckCompartment(snapshot, key, c, handles); !s) return s;
  }
  // 4
  std::uint64_t previous = 0;
  for (const DeviceAdoption& a : snapshot.Adoptions.value()) {
    if (!ValidAccountPrincipal(a.Principal) || a.ThroughSequence > snapshot.Sequence || a.ThroughSequence < previous) {
      return Bad();
    }
    previous = a.ThroughSequence;
  }
  // 5
  const std::map<std::string, DeviceCompartment>& compartments = snapshot.Compartments.value();
  for (const DeviceAlias& alias : snapshot.Aliases.value()) {
    if (!ValidAccountPrincipal(alias.Principal) || !ValidHex64(alias.SourceScope)) return Bad();
    if (alias.Source.Kind != alias.Destination.Kind || !KnownRecordKind(alias.Source.Kind) || alias.Source.ID.empty() ||
        alias.Destination.ID.empty()) {
      return Bad();
    }
    auto destination = compartments.find(alias.Principal);
    if (destination == compartments.end()) return Bad();
    bool found = false;
    for (const DeviceMapping& m : destination->second.Mappings.value()) found = found || m.Identity == alias.Destination;
    if (!found) return Bad();
    bool source = false;
    for (const auto& [key, c] : compartments) {
      (void)key;
      if (c.ScopeKey != alias.SourceScope) continue;
      for (const DeviceMapping& m : c.Mappings.value()) {
        source = source || (m.Identity == alias.Source && m.Affiliation == alias.Principal);
      }
    }
    if (!source) return Bad();
  }
  // 6
  Result<std::size_t> size = deviceEncodedSize(snapshot);
  if (!size) return SizeError(size.error());
  if (*size > kStoredFileLimit) return Fail(ErrFull());
  return Ok();
}

}  // namespace kiv::clients::devicelibrary
