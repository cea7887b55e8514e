// Process-wide tables of the contract boundary, installed once at start (the security schemas'
// documents decoded on first use).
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

// Decodes the numeric policy and lists the security schemas of a contract set (the registry
// decoded, every asset present, no id twice) and installs them as the process's tables; the
// source is kept for the schemas' decode. The first call decides: later calls return its outcome
// again. A table written at build time from the set's policy file, where given, stands for
// decoding that file.
Status InitializeBoundary(const contractset::FileSource& files, const PolicyTable* policy_table = nullptr);

// The installed schemas, their documents decoded by the first call: empty before the tables are
// installed, or when a document does not decode (so every security check refuses).
const SecuritySchemas& ProcessSecuritySchemas();

}  // namespace kiv::contract::boundary
