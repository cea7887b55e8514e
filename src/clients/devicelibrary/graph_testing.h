// Test helpers of the device library: a stand-in for the account graph store's encoding check
// and relationship inventory, and builders of small valid records and compartments.
//
// The stand-in inventory knows three references: a folder's "parentId" (a folder), a folder's
// "defaultCredential"/"credentialId" (a credential) and a favorite's "profileId" (a profile), all
// of which must resolve to a live record for the closure to be complete; its rewrite also maps a
// document's own "id" (every kind but tags and favorites). Its library is every live record's
// document read as the library item, and its library changes compare items by their JSON.
#pragma once

#include <cstdint>
#include <string>

#include "base/secret/secret.h"
#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/model.h"
#include "clients/devicelibrary/repository.h"

namespace kiv::clients::devicelibrary::testing {

// Installs the stand-in before the first use of the services (idempotent).
void UseFakeGraphServices();

inline constexpr std::string_view kTime = "2026-03-01T09:15:00.250Z";
inline constexpr std::string_view kAccountA = "11111111-2222-3333-4444-555555555555:aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
inline constexpr std::string_view kAccountB = "11111111-2222-3333-4444-555555555555:bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee";
inline constexpr std::string_view kScope = "1111111111111111111111111111111111111111111111111111111111111111";

Revision Rev(std::string_view wall = kTime, std::int64_t counter = 1);
SyncRecord FolderRecord(const std::string& id, const std::string& parent = {}, const std::string& credential = {},
                        const Revision& revision = Rev());
SyncRecord TagRecord(const std::string& name, const Revision& revision = Rev());
SyncRecord CredentialRecord(const std::string& id, const Revision& revision = Rev());
// A live SSH profile; `credential` empty: no "credential" member, "null": an explicit null.
SyncRecord ProfileRecord(const std::string& id, const std::string& credential = {}, const Revision& revision = Rev());
SyncRecord Tombstone(std::string_view kind, const std::string& id, const Revision& revision = Rev());

// A compartment with an empty graph of kScope.
DeviceCompartment GraphCompartment(std::string principal);
// Puts a record into the compartment's graph and maps it (handle "h-" + principal + id).
void AddRecord(DeviceCompartment& c, const SyncRecord& record, std::string affiliation = {},
               std::uint64_t created = 0);
// Rebuilds the indexes, aborting the test binary on failure (a builder error).
void Rebuild(DeviceCompartment& c);

// A snapshot holding the given compartments, at a sequence high enough for their mappings.
DeviceSnapshot SnapshotWith(std::vector<DeviceCompartment> compartments, std::uint64_t sequence = 10);

// A key function giving a fixed 32-byte key on every call.
DeviceWrappingKey FixedKey(std::byte fill = std::byte{0x5a});

}  // namespace kiv::clients::devicelibrary::testing
