// The vault's update self-test: a staged update proves on a disposable fixture folder that it
// opens the vault file the previous level left there. Level 0 creates "credentials.vault" in the
// folder; later levels open it with the same fixed pass phrase. The link custody's probe runs on
// the same file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::clients::vault {

inline constexpr std::string_view kUpdateFixtureVault = "credentials.vault";
// Fixed for the system, so a fixture written by one release opens in the next.
inline constexpr std::string_view kUpdateFixturePassphrase = "kiv vault update compatibility fixture phrase 1";

std::string UpdateFixtureVaultPath(std::string_view folder);
Status ProbeUpdateCompatibility(std::string_view folder, std::uint64_t level);

}  // namespace kiv::clients::vault
