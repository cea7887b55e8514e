#include "clients/contract/contractset/contractset.h"
#include "clients/contract/validation/registry.h"

namespace kiv::clients::contract::validation {

kiv::Result<const Registry*> DefaultRegistry() {
  // Built once under the static's guard; concurrent first callers wait for the one build.
  static const kiv::Result<std::unique_ptr<Registry>> built = Registry::Load(contractset::Embedded());
  if (!built) return Fail(built.error());
  return built->get();
}

}  // namespace kiv::clients::contract::validation
