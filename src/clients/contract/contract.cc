#include "clients/contract/contract.h"

#include "clients/contract/boundary/state.h"
#include "clients/contract/contractset/contractset.h"

namespace kiv::clients::contract {

Status InitializeContracts() { return boundary::InitializeBoundary(contractset::Embedded()); }

}  // namespace kiv::clients::contract
