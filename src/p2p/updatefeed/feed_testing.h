// Test values of the update feed: a pinned publisher, its signer profile and host releases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock/clock.h"

#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/verifier.h"

namespace kiv::p2p::updatefeed::testing {

inline constexpr std::string_view kTestPublisher = "KIVPUBLISHER0001";

// A valid signer profile for kTestPublisher.
ATSProfile TestProfile();
// A valid stable "kiv-host" release of the test publisher at `sequence`: version 1.<sequence>.0,
// package id "kiv-host-<sequence>", epoch, schema, updater and protocol 1.
Release HostRelease(uint64_t sequence);

// The feed documents as the update service serves them. Times are written in RFC 3339.
std::string ReleaseDocumentJSON(const Release& release, uint64_t metadata_sequence, Time issued, Time expires,
                                const Artifact& artifact, const std::string& inventory_sha256);
std::string NoUpdateJSON(const Target& target, uint64_t metadata_sequence, Time issued, Time expires);
// feed.json around a payload: format_version 1, no signatures.
std::string EnvelopeJSON(std::string_view payload);
// "/updates/artifacts/<sha256>/<file>".
std::string ArtifactPath(const std::string& sha256, const std::string& file);

}  // namespace kiv::p2p::updatefeed::testing
