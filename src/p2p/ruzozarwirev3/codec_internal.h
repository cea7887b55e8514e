// Internal stages of the codec, exposed for the component's own tests and Parts that build on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "p2p/ruzozarwirev3/message.h"

namespace kiv::p2p::ruzozarwirev3::internal {

// Steps 1 to 7 of Decode: size, raw scan, kind, kind limits, exact schema. Gives the kind.
Result<std::string> Preflight(std::string_view frame);
// The typed decode of one kind with its content check; "invalid json" on any failure.
Result<Payload> DecodeKind(std::string_view kind, std::string_view frame);
// The bytes Encode writes for a payload under a kind, before any check.
Result<std::string> WritePayload(std::string_view kind, const Payload& p);

}  // namespace kiv::p2p::ruzozarwirev3::internal
