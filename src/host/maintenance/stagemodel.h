// The stage package's installer database held to the narrow model of a stage: one fixed set of
// files copied below the package id's scratch folder, fixed permissions, one embedded cabinet,
// one feature and a plain sequence of standard actions. Anything else (custom actions, registry
// writes, services, conditions, files elsewhere) is refused before the package is extracted or
// installed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "host/maintenance/staging.h"

namespace kiv::host::maintenance {

// Table name to its rows; each row is the text of the table's columns in the order of
// stageTableColumns (a null value is the empty text).
using StageModel = std::map<std::string, std::vector<std::vector<std::string>>>;

// Table name to its column names, comma-separated, in order. A stage database holds no other table.
const std::map<std::string, std::string, std::less<>>& stageTableColumns();

// The upgrade code of the host product, shared with the build of its installer package.
inline constexpr std::string_view kHostUpgradeCode = "{3F6C2A1E-8B47-4D59-9E0A-7C15D2B8F406}";

inline constexpr size_t kStageRowLimit = 512;
inline constexpr int64_t kStagePayloadLimit = 2147483648;

// One file the package installs: its File key (also its name in the cabinet), its path below the
// payload folder with "/" separators, and its size.
struct StageFile {
  std::string ID;
  std::string Name;
  int64_t Size = 0;
  bool operator==(const StageFile&) const = default;
};

struct StageLayout {
  std::string ProductCode;
  std::vector<StageFile> Files;  // in File table order
  std::vector<std::string> cabinets;  // exactly one
};

using IdentityParser = std::function<Result<SignedIdentity>(ByteView bytes)>;

// Checks the model against the stage rules for the expected identity (its package id and
// inventory); `parse` reads the package's own "KIV_UPDATE_IDENTITY". Every refusal is
// ErrAuthorityRefused and no part of a refused model is returned.
Result<StageLayout> ValidateStageModel(const StageModel& model, const SignedIdentity& expected,
                                       const IdentityParser& parse);

// The package's publisher is checked first (`verify_publisher`; any failure is
// ErrAuthorityRefused), then every table of its database at msi_path is read into the model and
// validated.
Result<StageLayout> ReadStageLayout(const std::function<Status()>& verify_publisher, const std::string& msi_path,
                                    const SignedIdentity& expected, const IdentityParser& parse);

}  // namespace kiv::host::maintenance
