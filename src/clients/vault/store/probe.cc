#include "clients/vault/store/probe.h"

#include <memory>

#include "base/bytes/bytes.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::vault {

std::string UpdateFixtureVaultPath(std::string_view folder) {
  return std::string(folder) + "/" + std::string(kUpdateFixtureVault);
}

Status ProbeUpdateCompatibility(std::string_view folder, std::uint64_t level) {
  const std::string path = UpdateFixtureVaultPath(folder);
  Result<std::unique_ptr<Store>> store = level == 0
                                             ? Store::Create(path, AsBytes(kUpdateFixturePassphrase))
                                             : Store::OpenWithMode(path, AsBytes(kUpdateFixturePassphrase), false);
  if (!store) return Fail(store.error());
  return (*store)->Close();
}

}  // namespace kiv::clients::vault
