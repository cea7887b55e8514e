// The feed document: the envelope served as feed.json around a base64 payload, and the payload,
// which is either a no-update document or one flat release document. Both parsers are pure
// functions of their input bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/verifier.h"

namespace kiv::p2p::updatefeed {

inline constexpr size_t kMaxEnvelopeBytes = 262144;
inline constexpr size_t kMaxPayloadText = 174764;  // the base64 length of kMaxDocumentBytes
// Two documents one stream accepts never lie further apart than this.
inline constexpr int64_t kMaxValiditySeconds = 72 * 3600;

// ErrMalformedMetadata unless schema 1, the vocabularies, a sequence of at least 1 and a validity
// of more than nothing and at most 72 hours.
Status ValidateHeader(const Header& header);

// The feed body's payload: at most 256 KiB of strict JSON with format_version 1 and no
// signatures (else ErrMetadataAuthentication), whose "payload" is the canonical padded base64 of
// at most 128 KiB of UTF-8. Every other failure is ErrMalformedMetadata.
Result<Bytes> ParseEnvelope(ByteView body);

// A parsed payload: exactly one of the two is set.
struct Payload {
  std::optional<Header> NoUpdate;
  std::optional<FeedRelease> Release;
  const Header& header() const { return NoUpdate ? *NoUpdate : Release->Header; }
};

// The file name of an artifact path "/updates/artifacts/<its sha256>/<file>", when the file is
// one safe name (no "/").
std::optional<std::string_view> ArtifactFile(const Artifact& artifact);

// The payload document: "no_update" true with the header members alone, or a release document
// whose header, release (publisher `publisher_id`), artifact and inventory digest keep their
// rules; the artifact path names the artifact's digest and a file of the product's extension.
// Every failure is ErrMalformedMetadata.
Result<Payload> ParsePayload(ByteView payload, std::string_view publisher_id);

}  // namespace kiv::p2p::updatefeed
