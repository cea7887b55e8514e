// Package copies of system libraries, made when a package is laid out, so that they load beside
// the program's own copies without binding to them (docs/platform-module.md): the copy's library
// name becomes its file name, the libraries it needs are renamed to the package's copies, and the
// symbol version names of the copied families are renamed to names the system's copies never
// define.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace kiv::platform {

// The program that edits library names; Debian's patchelf.
inline constexpr const char* kPatchELF = "/usr/bin/patchelf";

// The symbol version names of OpenSSL's libraries and the package copies' names for them (same
// length, so the edit stays inside the string table).
inline constexpr const char* kSystemOpenSSLVersionPrefix = "OPENSSL_";
inline constexpr const char* kPackageOpenSSLVersionPrefix = "KIVSHDW_";

struct PackageCopy {
  std::string from;  // the system library
  std::string to;    // the package file; its base name becomes the library name unless keep_name
  bool keep_name = false;  // a module loaded only by path (a provider) keeps having no library name
  std::vector<std::pair<std::string, std::string>> needed;  // system name -> package file name
  // Version name prefixes renamed, old -> new, both of one length.
  std::vector<std::pair<std::string, std::string>> versions;
};

// Copies the library and edits the copy as `copy` says. The version edit renames every version
// definition and requirement whose name starts with an old prefix, and rewrites its hash; a
// malformed image, an unequal prefix pair or a failing patchelf is refused and the copy removed.
Status MakePackageCopy(const PackageCopy& copy);

// The version definitions and requirements of the image whose names start with one of the old
// prefixes are renamed in place; the count renamed.
Result<size_t> RenameSymbolVersions(std::string& image, const std::vector<std::pair<std::string, std::string>>& prefixes);

}  // namespace kiv::platform
