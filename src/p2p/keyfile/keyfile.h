// Protected key files: files that only the current account may use, created exclusively and
// checked before their content is trusted.
#pragma once

#include <string>

#include "base/durable/durable.h"
#include "base/error/error.h"

namespace kiv::p2p::keyfile {

// Creates a new file, opened for writing only, whose protected access list grants the current
// account alone read and write (mode 0600) (the folder passes nothing down). An existing file gives the system's
// already-exists error unchanged (IsAlreadyExists); a path holding a NUL fails with
// "encode path: %w"; any other failure with "create <path>: %w".
Result<durable::UniqueFd> createExclusive(const std::string& path);
bool IsAlreadyExists(const Error& err);

// The path exists as the wanted kind, is owned by the current account, SYSTEM or the
// Administrators, and its access list grants nobody else anything.
Status verifyProtectedPath(const std::string& path, bool want_directory);

}  // namespace kiv::p2p::keyfile
