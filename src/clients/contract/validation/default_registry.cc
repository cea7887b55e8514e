#include "clients/contract/contractset/contractset.h"
#include "clients/contract/validation/registry.h"

namespace kiv::clients::contract::validation {

kiv::Result<const Registry*> DefaultRegistry() {
  static RegistryOnce registry(contractset::Embedded());
  return registry.Get();
}

}  // namespace kiv::clients::contract::validation
