// Libraries of the installed package loaded apart from the program's own: every module loaded
// here goes into one private link-map namespace of the process (made by the first load), so a
// package library and what it needs resolve among themselves and never bind to the program's own
// copies (its OpenSSL, for one). The package's crypto library is loaded first, so the libraries
// after it find that one.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::platform {

// An open module of the private namespace; it stays loaded for the life of the process.
struct PackageModule {
  void* handle = nullptr;
};

// Loads the library at `path` (resolving every symbol now) into the private namespace. A failed
// load is the loader's own message.
Result<PackageModule> LoadPackageModule(const std::string& path);

// The file name the loader records for the module.
Result<std::string> PackageModuleFileName(const PackageModule& module);

// The address of an export, or null when the module has none by that name.
void* PackageModuleSymbol(const PackageModule& module, std::string_view name);

// A module of this path is loaded in the private namespace (asked without loading it or taking a
// reference).
bool PackageModuleLoaded(const std::string& path);

}  // namespace kiv::platform
