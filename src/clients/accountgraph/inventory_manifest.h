// The relationship inventory compiled into the client and the build's constants it is checked
// against: the SHA-256 of its exact bytes, the digest of the classification policy it follows, and
// the contract schemas it was made from with their digests (written by tools/generate_inventory.py).
#pragma once

#include <array>
#include <string_view>

namespace kiv::clients::accountgraph::manifest {

struct SchemaDigest {
  std::string_view schema_id;
  std::string_view sha256;
};

extern const std::string_view kInventoryManifest;
extern const std::string_view kInventoryDigest;
extern const std::string_view kPolicyDigest;
extern const std::array<SchemaDigest, 13> kSchemaDigests;

}  // namespace kiv::clients::accountgraph::manifest
