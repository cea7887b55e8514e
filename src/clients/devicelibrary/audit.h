// The credential reference audits: whether any library may still refer to a device credential
// before it is purged. A document's credential references come from the relationship inventory;
// the audit class is
//   0  no audited document refers to an identifier of the set (strict: nor to any credential
//      outside it),
//   1  strict only: some document refers to a credential outside the set (not proven unused),
//   2  some document refers to an identifier of the set.
// Classes combine by their maximum. Every error ends an audit with class 0; a caller treats an
// error as not proving the credential unreferenced. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "clients/devicelibrary/model.h"
#include "clients/devicelibrary/repository.h"
#include "clients/profile/library.h"

namespace kiv::clients::devicelibrary {

using DeviceAuditClass = std::uint8_t;
// The device credential id and the logical credential ids that denote it.
using DeviceIdentifierSet = std::set<std::string, std::less<>>;

// One document of a kind. With `stream_upgrade`, a folder, profile or template is audited as the
// stream-profile migration would rewrite it ("invalid device library state" when it refuses).
Result<DeviceAuditClass> deviceDocumentAudit(std::string_view kind, std::string_view document,
                                             const DeviceIdentifierSet& ids, bool strict, bool stream_upgrade);
// The live brokers, folders, profiles, templates and overlays among `records`, then those of the
// graph when one is given; stops at the first class 2.
Result<DeviceAuditClass> deviceRecordsAuditClassified(const GraphV2* graph, const std::vector<SyncRecord>& records,
                                                      const DeviceIdentifierSet& ids, bool strict,
                                                      bool stream_upgrade);
// The records of a sync snapshot's installed head (none without one or for an empty head).
Result<std::vector<SyncRecord>> deviceBaselineRecords(const SyncSnapshot& sync);

// A managed vault's metadata: its graph, its pending records and its head's records.
Result<DeviceAuditClass> DeviceSourceAuditClassified(const DeviceIdentifierSet& ids, bool strict, bool stream_upgrade,
                                                     const MetadataSnapshot& source);
// The legacy library, not strict: true when anything refers to the set.
Result<bool> DeviceLegacyReferencesCredential(const DeviceIdentifierSet& ids, bool stream_upgrade,
                                              const LegacyMetadata& legacy);
// A library's profiles, folders, templates and overlays, every one of them audited.
Result<DeviceAuditClass> DeviceLibraryAuditClassified(const DeviceIdentifierSet& ids, bool strict, bool stream_upgrade,
                                                      const profile::LibrarySnapshot& library);

// The stream migration record's own reasons to keep device credential `device_id`, whose aliases
// (principal to identifiers, members mapped to true) are given: 1 when a cleanup responsibility
// lists it, names an aliased logical id of its principal, or is unresolved without device ids;
// each image's document audited as stored, strictly outside "unassigned", for up to 2. A snapshot
// without a record gives 0; a record that fails its invariants gives their error.
Result<DeviceAuditClass> deviceStreamPreparationAudit(const std::string& device_id, const DeviceAliases& aliases,
                                                      const DeviceSnapshot& snapshot);

// Every compartment of a device snapshot, after the stream migration record (with
// `stream_upgrade`, which needs an applied record, its cleanup responsibilities are left out): settled records leniently, what is not settled with the
// service strictly for account compartments. A compartment with an import error reached without
// an earlier class 2 is "invalid device library state".
Result<DeviceAuditClass> DeviceSnapshotAuditClassified(const std::string& device_id, const DeviceAliases& aliases,
                                                       bool stream_upgrade, const DeviceSnapshot& snapshot);

}  // namespace kiv::clients::devicelibrary
