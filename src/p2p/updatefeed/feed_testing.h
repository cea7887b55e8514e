// Test values of the update feed: a pinned publisher, its signer profile and host releases.
#pragma once

#include <cstdint>
#include <string_view>

#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/verifier.h"

namespace kiv::p2p::updatefeed::testing {

inline constexpr std::string_view kTestPublisher = "KIVPUBLISHER0001";

// A valid signer profile for kTestPublisher.
ATSProfile TestProfile();
// A valid stable "kiv-host" release of the test publisher at `sequence`: version 1.<sequence>.0,
// package id "kiv-host-<sequence>", epoch, schema, updater and protocol 1.
Release HostRelease(uint64_t sequence);

}  // namespace kiv::p2p::updatefeed::testing
