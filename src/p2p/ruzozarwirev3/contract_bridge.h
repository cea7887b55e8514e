// The two steps of the codec that stand on the embedded contract set and its schema registry:
// validation of a frame against the exact schema, and the exact decode of a document against a
// contract entry. Until the registry is part of the build both refuse every input; neither ever
// accepts without validating.
#pragma once

#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "contract/contractset/files.h"
#include "contract/validation/jsonschema.h"

namespace kiv::p2p::ruzozarwirev3::internal {

// Builds the exact schema from a contract set: the four link documents under their own ids, then
// the framing document under its fixed id, with every outside reference refused.
Result<std::shared_ptr<const contract::validation::CompiledSchema>> BuildExactSchema(
    const contract::contractset::FileSource& files);
// Validates one frame against a built schema (or returns the build's error).
Status ValidateExact(const Result<std::shared_ptr<const contract::validation::CompiledSchema>>& built,
                     std::string_view frame);

// True once the process's exact schema has been built from the embedded contract set.
bool ExactSchemaAvailable();

// Validates one frame against the exact schema (one of the 39 closed frame shapes).
Status ExactSchema(std::string_view frame);

// The exact decode of a JSON document against a contract entry under an operation name:
// raw limits, schema, strict decode. Refuses with "INVALID_SCHEMA" while no registry is built.
Status ContractDecodeExact(std::string_view entry, std::string_view operation, std::string_view bytes);

}  // namespace kiv::p2p::ruzozarwirev3::internal
