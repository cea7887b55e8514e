// The two steps of the codec that stand on the embedded contract set and its schema registry:
// validation of a frame against the exact schema, and the exact decode of a document against a
// contract entry. Until the registry is part of the build both refuse every input; neither ever
// accepts without validating.
#pragma once

#include <string_view>

#include "base/error/error.h"

namespace kiv::p2p::ruzozarwirev3::internal {

// True once the exact schema has been built from the contract documents.
bool ExactSchemaAvailable();

// Validates one frame against the exact schema (one of the 39 closed frame shapes).
Status ExactSchema(std::string_view frame);

// The exact decode of a JSON document against a contract entry under an operation name:
// raw limits, schema, strict decode. Refuses with "INVALID_SCHEMA" while no registry is built.
Status ContractDecodeExact(std::string_view entry, std::string_view operation, std::string_view bytes);

}  // namespace kiv::p2p::ruzozarwirev3::internal
