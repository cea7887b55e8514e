// The embedded contract set's numeric policy as a table, generated at build time from the set's
// policy file (scripts/contracts/policy-table.py).
#pragma once

#include "contract/boundary/policy_table.h"

namespace kiv::contract::internal {

extern const boundary::PolicyTable kEmbeddedPolicyTable;

}  // namespace kiv::contract::internal
