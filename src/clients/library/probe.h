// The library's share of the client update self-test: this build opens, reads and writes a
// device library store in a fixture data directory ("store-v3/device-library/state.json", made
// empty when missing), under a key that protects nothing real and is the same in every run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::clients::library {

// 48 bytes of ASCII; the fixture key is its SHA-256 digest.
inline constexpr std::string_view kUpdateFixtureKeyLabel = "KIV-check-throwaway-device-library-fixture-key-1";
Secret UpdateFixtureKey();

// Opens the store in `folder`, checks that its generation is the expected one (else
// "vault storage failure"), and publishes it once more unchanged (generation expected + 1).
Status ProbeUpdateCompatibility(const std::string& folder, std::uint64_t expected_generation);

}  // namespace kiv::clients::library
