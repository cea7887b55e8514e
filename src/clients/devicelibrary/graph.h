// Derivations of a compartment's library: the legacy library as a graph, the effective graph
// (source records with the local candidates laid over them), record identities, reverse
// references and the stored indexes, and the checks a graph passes before it is stored.
//
// The relationship inventory (where each kind's document refers to other records) and the graph
// store's own encoding check belong to the account graph store; the device library reaches them
// through DeviceGraphServices, installed once per process by the composition before first use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "clients/devicelibrary/model.h"
#include "clients/profile/library.h"

namespace kiv::clients::devicelibrary {

const Error& ErrInvalidInventory();  // "invalid embedded relationship inventory"

// One place in a document that may refer to a record.
struct InventoryOccurrence {
  std::string TargetKind;  // empty when the place is no reference
  std::string TargetID;    // empty when absent or null
  bool Absent = false;
  bool Null = false;
};

struct RecordRef {
  std::string Kind;
  std::string ID;
  auto operator<=>(const RecordRef&) const = default;
};
using TypedMapping = std::map<RecordRef, std::string>;

// What the device library uses of the account graph store and its relationship inventory.
class DeviceGraphServices {
 public:
  virtual ~DeviceGraphServices() = default;
  // The graph store's Encode under an expected scope key: success or failure.
  virtual Status Encode(std::string_view expected_scope, const GraphV2& graph) const = 0;
  // The references of one live document of a kind, in row order.
  virtual Result<std::vector<InventoryOccurrence>> Enumerate(std::string_view kind,
                                                             std::string_view document) const = 0;
  // The closure of the selection of everything over a graph: no error when complete.
  virtual Status Closure(const GraphV2& graph) const = 0;
  // The document with every listed reference replaced by the mapping's value.
  virtual Result<std::string> Rewrite(std::string_view kind, std::string_view document,
                                      const TypedMapping& mapping) const = 0;
  // The library of a graph's live profiles, folders, tags, favorites, templates and overlays,
  // validated as a whole.
  virtual Result<profile::LibrarySnapshot> Library(const GraphV2& graph) const = 0;
  // The sync records an edit of the library projected from `graph` changed (sorted by kind, then
  // id; a record gone as a tombstone), then the credential metadata records of credentials that
  // changed live profiles refer to and the changes do not hold yet.
  virtual Result<std::vector<SyncRecord>> LibraryChanges(const std::vector<profile::CredentialMetadata>& credentials,
                                                         const GraphV2& graph,
                                                         const profile::LibrarySnapshot& before,
                                                         const profile::LibrarySnapshot& after) const = 0;
};

// Installs the loader that deviceRelationshipInventory runs on its first use. Later installs
// after that first use have no effect.
void InstallDeviceGraphServices(std::function<Result<const DeviceGraphServices*>()> load);
// The services, loaded on first use; the same answer for the life of the process. Without an
// installed loader, "invalid embedded relationship inventory".
Result<const DeviceGraphServices*> deviceRelationshipInventory();

// The graph store's library helpers, through the services.
Result<profile::LibrarySnapshot> managedGraphLibrary(const GraphV2& graph);
Result<std::vector<SyncRecord>> SafeLibraryChanges(const std::vector<profile::CredentialMetadata>& credentials,
                                                   const GraphV2& graph, const profile::LibrarySnapshot& before,
                                                   const profile::LibrarySnapshot& after);

Result<std::vector<DeviceIdentity>> graphIdentities(const GraphV2& graph);
Result<std::vector<DeviceIdentity>> legacyIdentities(const LegacyMetadata& legacy);
Result<GraphV2> deviceLegacyGraph(const LegacyMetadata& legacy);
// None when the compartment has neither Graph nor Legacy.
Result<std::optional<GraphV2>> deviceEffectiveGraph(const DeviceCompartment& compartment);
using ReverseReferenceMap = std::map<std::string, std::vector<DeviceIdentity>>;
Result<ReverseReferenceMap> deviceReverseReferences(const GraphV2& graph);
Status rebuildDeviceIndexes(DeviceCompartment& compartment);

Status validateDeviceGraphRecords(std::string_view scope_key, const GraphV2& graph);
Status validateDeviceClosure(const GraphV2& graph);
Status validateDeviceGraph(std::string_view scope_key, const GraphV2& graph);
Status validateDeviceEffectiveClosure(const GraphV2& graph);
Result<SyncRecord> rewriteDeviceRecord(const SyncRecord& record, const TypedMapping& mapping);

}  // namespace kiv::clients::devicelibrary
