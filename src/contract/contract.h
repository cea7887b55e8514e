// The contract component's start-up: every program except the two native helpers calls
// InitializeContracts first in main. It decodes the numeric policy and loads the security schema
// set from the embedded contract set (and builds the rule tables), so that no inbound check ever
// runs against a half-built table. A failure means the program image carries a malformed set:
// the program prints the error and stops with its failure code.
#pragma once

#include "base/error/error.h"

namespace kiv::contract {

Status InitializeContracts();

}  // namespace kiv::contract
