// For tests: stage packages built by the installer toolchain (wixl, msibuild, gcab) the way the
// release build makes them, and the files msiextract lays out from them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "host/maintenance/staging.h"

namespace kiv::host::maintenance::testing {

struct StagePackageRecipe {
  std::string package_id = "pkg-7";
  // Staged name ("/" a folder level) to contents; file IDs are F1, F2, ... in this order.
  std::map<std::string, std::string> files;
  // When set, the embedded cabinet is replaced by one of these (name in the cabinet, contents),
  // in order.
  std::optional<std::vector<std::pair<std::string, std::string>>> cabinet;
  // SQL run on the built database, in order (mutations of the model).
  std::vector<std::string> queries;
};

// Builds the package at dir/name and gives its path. Tables the toolchain adds empty that a stage
// never holds are dropped.
Result<std::string> BuildStagePackage(const std::string& dir, const StagePackageRecipe& recipe,
                                      const std::string& name = "host-stage.msi");

// The identity a package built from recipe carries: its id and one inventory entry per file.
SignedIdentity StageIdentity(const StagePackageRecipe& recipe);

// Reads the package's "KIV_UPDATE_IDENTITY" value "identity:<package id>".
Result<SignedIdentity> ParseStageIdentity(ByteView bytes);

// Every regular file below root, by path relative to it, to its contents.
std::map<std::string, std::string> FilesBelow(const std::string& root);

// msiextract's files of the package below its payload folder.
Result<std::map<std::string, std::string>> MsiextractPayload(const std::string& msi, const std::string& out,
                                                              const std::string& package_id);

}  // namespace kiv::host::maintenance::testing
