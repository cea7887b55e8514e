// Process-wide tables of the contract boundary, installed once at start.
#pragma once

#include <map>
#include <string>

#include "base/error/error.h"
#include "base/json/value.h"
#include "contract/boundary/numeric_policy.h"
#include "contract/contractset/files.h"

namespace kiv::contract::boundary {

// Resource id (as the registry file writes it) to the decoded schema document.
using SecuritySchemas = std::map<std::string, json::Value, std::less<>>;

// Loads the security schema set from a contract set: every resource of the registry file, read
// raw. Errors: "duplicate security schema", or the read or decode failure.
kiv::Result<SecuritySchemas> LoadSecuritySchemas(const contractset::FileSource& files);

// Decodes the numeric policy and loads the security schemas of a contract set and installs them
// as the process's tables. The first call decides: later calls return its outcome again. A table
// written at build time from the set's policy file, where given, stands for decoding that file.
Status InitializeBoundary(const contractset::FileSource& files, const PolicyTable* policy_table = nullptr);

const SecuritySchemas& ProcessSecuritySchemas();

}  // namespace kiv::contract::boundary
