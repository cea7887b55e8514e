#include "contract/boundary/inbound.h"
#include "contract/boundary/raw_check.h"

namespace kiv::contract::boundary {

Contracts ProcessContracts() {
  return Contracts{validation::DefaultRegistry(), &ProcessNumericPolicy(), &ProcessSecuritySchemas(),
                   ProcessNumberWalks(), ProcessShapeWalks()};
}

}  // namespace kiv::contract::boundary
