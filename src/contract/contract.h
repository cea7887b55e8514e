// The contract component's start-up: every program except the two native helpers calls
// InitializeContracts first in main. It installs the numeric policy and lists the security schema
// set of the embedded contract set (and builds the rule tables), so that no inbound check ever
// runs against a half-built table; an entry's policy rows and the schema documents are built on
// their first use. A failure means the program image carries a malformed set:
// the program prints the error and stops with its failure code.
#pragma once

#include "base/error/error.h"

namespace kiv::contract {

Status InitializeContracts();

}  // namespace kiv::contract
