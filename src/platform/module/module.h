// Libraries of the installed package loaded apart from the program's own. A member is loaded by
// its absolute path into the process's one link-map namespace (a second namespace brings a second
// C library, whose thread keys and sanitizer hooks clash with the program's), with the search for
// what it needs limited to the member's own folder and then the system's: every library the
// member names that its folder holds is loaded from there first, by path, so the loader finds it
// by its file name when the member itself comes. The package's copies of libraries the program
// also uses (its OpenSSL, for one) carry their own file names as library names and their own
// symbol version names, which the program's copies never define, so their symbols bind only among
// themselves (docs/platform-module.md).
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::platform {

// An open module; it stays loaded for the life of the process.
struct PackageModule {
  void* handle = nullptr;
};

// The most libraries of its own folder one load brings in (the member, its dependencies and
// theirs).
inline constexpr size_t kMaxPackageModuleClosure = 64;

// Loads the library at the absolute `path` (resolving every symbol now), after the libraries of
// its folder that it needs, directly or through them. A failed load is the loader's own message;
// an unreadable or malformed image of the folder, or a closure larger than the bound, is refused.
Result<PackageModule> LoadPackageModule(const std::string& path);

// The file name the loader records for the module.
Result<std::string> PackageModuleFileName(const PackageModule& module);

// The address of an export, or null when the module has none by that name.
void* PackageModuleSymbol(const PackageModule& module, std::string_view name);

// A module of this path is loaded (asked without loading it or taking a reference).
bool PackageModuleLoaded(const std::string& path);

// The package's OpenSSL providers. OpenSSL looks a provider module up in its provider search
// folder by the name "<name>" plus the system's module suffix: "<name>.dll" on Windows, which is
// the file name the package gives it, but "<name>.so" here, so a load of the provider by name
// through the package's OpenSSL would not find the package's module. This loads the module
// "<name>.dll" of `folder` (a package module; it stays loaded) and registers its provider entry
// point with the package's OpenSSL (`crypto`, the package's crypto library) as the provider
// `name` of the default library context: a later load of `name` there runs the package's
// module, whatever the configuration file says. Refused for a name holding a "/", a crypto
// library without OSSL_PROVIDER_add_builtin, a module that does not load or has no
// OSSL_provider_init, or a registration the crypto library refuses.
Status RegisterPackageProvider(const PackageModule& crypto, const std::string& folder, std::string_view name);

}  // namespace kiv::platform
