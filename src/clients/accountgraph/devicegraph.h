// The account graph store's services to the device library: its graph encoding check, the
// relationship inventory's references of one document, the closure of the whole library and the
// rewrite of a record document, over the device library's own graph type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "clients/accountgraph/inventory.h"
#include "clients/devicelibrary/graph.h"

namespace kiv::clients::accountgraph {

class DeviceGraphAdapter final : public devicelibrary::DeviceGraphServices {
 public:
  explicit DeviceGraphAdapter(ValidatedInventory inventory) : inventory_(std::move(inventory)) {}

  Status Encode(std::string_view expected_scope, const devicelibrary::GraphV2& graph) const override;
  // The relationship places of the document (not its own identity nor outside identities).
  Result<std::vector<devicelibrary::InventoryOccurrence>> Enumerate(std::string_view kind,
                                                                    std::string_view document) const override;
  Status Closure(const devicelibrary::GraphV2& graph) const override;
  Result<std::string> Rewrite(std::string_view kind, std::string_view document,
                              const devicelibrary::TypedMapping& mapping) const override;
  // The store's library projection over the device graph, read as the store's own graph under
  // the device graph's scope key.
  Result<profile::LibrarySnapshot> Library(const devicelibrary::GraphV2& graph) const override;
  Result<std::vector<devicelibrary::SyncRecord>> LibraryChanges(
      const std::vector<profile::CredentialMetadata>& credentials, const devicelibrary::GraphV2& graph,
      const profile::LibrarySnapshot& before, const profile::LibrarySnapshot& after) const override;

 private:
  ValidatedInventory inventory_;
};

// Installs the adapter over the embedded inventory as the device library's services (loaded,
// and checked, on the device library's first use).
void InstallDeviceGraphAdapter();

}  // namespace kiv::clients::accountgraph
