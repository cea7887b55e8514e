// One consistent copy of a library's metadata: its graph, its sync state with the pending records
// in full, and its clone links derived afresh from the stored provenance and receipts. Taken
// through an open Access, or by opening for the call a managed graph vault nobody holds, named by
// a scope context or by its path, scope key and kind. A snapshot never writes the vault, and on
// any error nothing of it is returned.
#pragma once

#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "clients/accountgraph/clonerecords.h"
#include "clients/accountgraph/scope.h"
#include "clients/accountgraph/store.h"

namespace kiv::clients::accountgraph {

struct MetadataSnapshot {
  GraphV2 Graph;
  SyncSnapshot Sync;
  std::vector<profile::SyncRecord> PendingRecords;
  std::vector<CloneRuri> CloneLinks;
};

Result<MetadataSnapshot> CaptureManagedMetadata(const Access& access);
Result<MetadataSnapshot> ReadManagedMetadata(const ScopeContext& context, ByteView passphrase,
                                             const vault::StoreOptions& options = {});
Result<MetadataSnapshot> ReadManagedMetadataAt(std::string_view path, std::string_view scope_key, std::string_view kind,
                                               ByteView passphrase, const vault::StoreOptions& options = {});
// The snapshot of a store whose vault lock the caller holds.
Result<MetadataSnapshot> metadataSnapshotLocked(const managedGraphStore& store, vault::ManagedHold& hold);

}  // namespace kiv::clients::accountgraph
