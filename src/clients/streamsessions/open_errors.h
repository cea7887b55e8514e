// How the failures of a Stream open become the session-engine contract's outcome errors, so the
// session manager and the UI see one closed vocabulary of stream and link codes.
//
// Each function returns an outcome error (engine::OpenError: a code and the native error, phase
// and credential numbers), a plain code, or the error it was given, unchanged. An outcome error
// that already carries a stream code passes through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::clients::streamsessions {

// "STREAM_CREDENTIAL_CUSTODY" for "none", else "STREAM_CREDENTIAL_CUSTODY_" and the reason in
// upper case with '-' made '_'.
std::string streamCustodyCode(std::string_view reason);

// Every creation and open failure of a Stream session.
Error streamOpenError(const Error& err);
// The failures of the stream credential wait: a local custody refusal and an unsupported peer.
Error streamReadyError(const Error& err);
// The link gate's stream path: the failure the stream credential attempt recorded for its
// prelude (or none), and the open's error.
Error streamPreludeOpenError(const std::optional<Error>& prelude_failure, const Error& open_error);

}  // namespace kiv::clients::streamsessions
