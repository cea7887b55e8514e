// The built-in rule tables of the security stage: which entries an operation may be checked
// against, which operations need authenticated contexts, which message arm an IPC document must
// carry, where forbidden schema nodes are allowed and from which value origin, and which
// operations may carry local-only data. Filled once at start, read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::contract::boundary {

// The message arm an IPC document of an operation must carry.
struct IpcArm {
  std::string messageType;    // required value of the top-level "messageType"
  std::string discriminator;  // top-level member that selects the arm
  std::vector<std::string> values;
};

// Admits a forbidden schema node at the pointers its pattern matches, for its operation only.
struct Allowance {
  std::string operation;
  std::string pattern;
  std::string origin;  // empty: no origin demanded
};

// True when the operation has a row in the operation table.
bool IsKnownInboundOperation(std::string_view operation);

namespace rules {

// Full entry ids (contract base included) the operation may be checked against; null when the
// operation is unknown.
const std::vector<std::string>* OperationEntries(std::string_view operation);
// Every operation of the table (for tests and start-up checks).
std::vector<std::string> Operations();
bool ProvenanceRequired(std::string_view operation);
const IpcArm* OperationArm(std::string_view operation);
bool ArmCheckedEntry(std::string_view entry_id);
// The first row of the table for the operation whose pattern matches pointer, or null.
const Allowance* SensitiveAllowance(std::string_view operation, std::string_view pointer);
const Allowance* StructuralAllowance(std::string_view operation, std::string_view pointer);
// The rows of each table for one operation, in table order (empty for an operation with none).
const std::vector<const Allowance*>& SensitiveAllowances(std::string_view operation);
const std::vector<const Allowance*>& StructuralAllowances(std::string_view operation);
bool ForbiddenOrigin(std::string_view origin);
bool LocalRetention(std::string_view operation);

}  // namespace rules
}  // namespace kiv::contract::boundary
