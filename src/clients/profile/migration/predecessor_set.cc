#include "clients/profile/migration/predecessor_set.h"

#include <string>

#include "contract/contractset/contractset.h"
#include "contract/contractset/files.h"
#include "clients/profile/migration/predecessor_embedded.h"

namespace kiv::clients::profile::migration {

SchemaSource ShippedSchemaSource() {
  SchemaSource s;
  s.IDBase = contract::contractset::ContractId("/contracts/client/");
  s.ReadFile = [](std::string_view path) -> Result<std::string> {
    for (std::size_t i = 0; i < internal::kEmbeddedFileCount; ++i) {
      const internal::EmbeddedFile& f = internal::kEmbeddedFiles[i];
      if (path == f.path) return std::string(f.data, f.size);
    }
    return Fail(Error::New("predecessor set: no file " + std::string(path)));
  };
  s.PinnedManifestSHA256 = std::string(kPinnedManifestSHA256);
  std::optional<std::string_view> stream = contract::contractset::Find("schemas/profile/v2/stream.schema.json");
  if (stream) s.CurrentStreamSchema = std::string(*stream);
  return s;
}

}  // namespace kiv::clients::profile::migration
