#include "contract/contract.h"

#include "contract/boundary/state.h"
#include "contract/contractset/contractset.h"

namespace kiv::contract {

Status InitializeContracts() { return boundary::InitializeBoundary(contractset::Embedded()); }

}  // namespace kiv::contract
