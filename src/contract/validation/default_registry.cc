#include "contract/contractset/contractset.h"
#include "contract/validation/registry.h"

namespace kiv::contract::validation {

kiv::Result<const Registry*> DefaultRegistry() {
  static RegistryOnce registry(contractset::Embedded());
  return registry.Get();
}

}  // namespace kiv::contract::validation
