// The vault's update self-test: a staged update proves on a disposable fixture folder that it
// reads and advances the vault data the previous build left there. The fixture is a legacy vault
// ("credentials.vault") holding the next step's number and four retained records, and the local
// managed graph vault of a synthetic scope ("store-v2/local.vault") holding a synthetic library.
// Step 0 creates both; each later step s first proves that the fixture is exactly as step s - 1
// left it (step record s, graph generation s - 1, the probe tags of 1 to s - 1), then advances it
// by one (step record s + 1, the probe tag of s, graph generation s). A fixture found different is
// privatefile::ErrStorageFailure; the errors of the operations the probe calls come back
// unchanged. Nothing of the user's own vault is touched. The link custody's probe runs on the
// same legacy vault afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::clients::vault {

inline constexpr std::string_view kUpdateFixtureVault = "credentials.vault";
// Fixed for the system and protecting nothing, so a fixture written by one release opens in the
// next. Both fixture vaults use it.
inline constexpr std::string_view kUpdateFixturePassphrase = "KIV-check-throwaway-sample-store-safe-to-remove";
// The scope seed of the synthetic local scope.
inline constexpr std::string_view kUpdateFixtureScopeSeed = "update-synthetic-scope";
inline constexpr std::string_view kUpdateFixtureStepRecord = "update-fixture/step";
// The retained records: "update-fixture/" + name, holding "synthetic-retained-" + name.
inline constexpr std::string_view kUpdateFixtureRetained[] = {"credential", "pairing", "revocation", "counter"};
// The update time of every probe tag ("update-probe-" + step).
inline constexpr std::string_view kUpdateProbeTagTime = "2026-10-14T12:00:00.000Z";

std::string UpdateFixtureVaultPath(std::string_view folder);
// The synthetic graph document of a step for a scope key: version 2, eight empty record maps.
std::string UpdateFixtureGraphDocument(std::string_view scope_key, std::uint64_t step);
Status ProbeUpdateCompatibility(std::string_view folder, std::uint64_t step);

}  // namespace kiv::clients::vault
