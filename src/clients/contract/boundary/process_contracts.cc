#include "clients/contract/boundary/inbound.h"
#include "clients/contract/boundary/raw_check.h"

namespace kiv::clients::contract::boundary {

Contracts ProcessContracts() {
  return Contracts{validation::DefaultRegistry(), &ProcessNumericPolicy(), &ProcessSecuritySchemas()};
}

}  // namespace kiv::clients::contract::boundary
