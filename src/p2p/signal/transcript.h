// The offer transcript codec: a signed session transcript as the "transcript" member of an offer
// or answer, and back. Exactly one byte form decodes for a given transcript, so the bytes a peer
// sent, the claims it signed and the canonical bytes a verifier checks cannot disagree. The
// signature is not verified here.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "p2p/session/transcript.h"

namespace kiv::p2p::signal {

inline constexpr std::size_t kTranscriptSignatureBytes = 64;

// {"sid": the claims' session id, "c": the canonical claims after their 22-byte prefix,
// "sig": the signature in standard padded base64}, written with no white space.
Result<std::string> EncodeTranscript(const session::Transcript& transcript);

// The transcript the bytes carry, accepted only in the form EncodeTranscript writes. A non-empty
// envelope_sid must equal the transcript's session id.
Result<session::Transcript> DecodeTranscript(std::string_view bytes, std::string_view envelope_sid);

}  // namespace kiv::p2p::signal
