// The "shadow" folder of a development install's stream package, laid out from this build and
// the system's libraries: the shadow server library and the build report library as built;
// package copies (platform/module/packagecopy.h) of Debian's OpenSSL, its legacy provider,
// WinPR and FreeRDP under the package's member names, each needing the package's copies by
// name; the package's fixed openssl.cnf; the licence texts Debian ships for them; and an empty
// object for each member this build has no use for.
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"

namespace kiv::host::devinstall {

struct ShadowBuild {
  std::string library;       // the built "freerdp-shadow3.dll"
  std::string build_config;  // the built "freerdp3.dll"
  std::string empty_object;  // a built shared object with nothing in it
  // Where the system's libraries are taken from.
  std::string system_libraries = "/usr/lib/x86_64-linux-gnu";
};

// Folders from root down to path, each made 0755 (the root's own mode is the caller's).
Status MakeInstallFolders(const std::string& root, const std::string& path);

// Writes every member of the folder under package_directory + "/shadow" (files owned by root,
// libraries 0755, texts 0644; folders 0755 up from root, which must hold package_directory) and
// gives the member names written, "/"-separated from the package folder, in writing order.
// Refused when a file to copy is missing or a copy cannot be made; what was written stays.
Result<std::vector<std::string>> LayOutShadowFolder(const std::string& root, const std::string& package_directory,
                                                    const ShadowBuild& build);

}  // namespace kiv::host::devinstall
