#include "contract/contract.h"

#include "contract/boundary/state.h"
#include "contract/contractset/contractset.h"
#include "contract/embedded_policy.h"

namespace kiv::contract {

Status InitializeContracts() {
  return boundary::InitializeBoundary(contractset::Embedded(), &internal::kEmbeddedPolicyTable);
}

}  // namespace kiv::contract
