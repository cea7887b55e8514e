// Protected key files: files that only the current account may use, created exclusively and
// checked before their content is trusted.
#pragma once

#include <string>

#include "base/durable/durable.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::p2p::keyfile {

// Creates a new file, opened for writing only, whose protected access list grants the current
// account alone read and write (mode 0600) (the folder passes nothing down). An existing file gives the system's
// already-exists error unchanged (IsAlreadyExists); a path holding a NUL fails with
// "encode path: %w"; any other failure with "create <path>: %w".
Result<durable::UniqueFd> createExclusive(const std::string& path);
bool IsAlreadyExists(const Error& err);

// What CreateProtectedDir did: whether it made the folder, and the failure, if any. A folder it
// made and then found wrong is reported as created with that failure.
struct ProtectedDirCreation {
  bool created = false;
  Status status;
};

// Creates the folder with an access list that grants the current account alone full access
// (mode 0700), passed down to what is made in it, after creating missing parent folders (mode
// 0755, set explicitly). A folder made here is checked with verifyProtectedPath. An existing
// folder (or anything else of that name) gives not created and no failure, unchecked.
// Failures: "protected directory path must not be empty", "create protected directory parent: %w",
// "encode protected directory path: %w", "create protected directory <path>: %w".
ProtectedDirCreation CreateProtectedDir(const std::string& path);

// Replaces the access list of an existing folder with the one CreateProtectedDir gives, keeping
// owner and group, then checks the folder with verifyProtectedPath. A link in the folder's place is
// not followed. Refuses a folder whose owner is not the current account, SYSTEM or the
// Administrators: "<path>: refusing to harden foreign owner <sid>". Other failures: "stat
// directory to harden <path>: %w", "directory to harden <path> is not a directory", "read owner
// for <path>: %w", "harden directory <path>: %w".
Status HardenProtectedDir(const std::string& path);

// The path exists as the wanted kind, is owned by the current account, SYSTEM or the
// Administrators, and its access list grants nobody else anything.
Status verifyProtectedPath(const std::string& path, bool want_directory);

// The host key at path: 64 bytes, the Ed25519 seed followed by its public key. An existing file
// must pass the key-file access check (its owner is not judged here) and hold exactly 64 bytes
// ("<path> is <n> bytes, want 64 (corrupt key file)"); a missing one gets a fresh key, after the
// missing parent folders, written whole to a protected file of the creator's own and linked into
// place, so no reader meets a key half written; a creator that loses the race reads the winner's. Failures: "path must not be empty", "create parent dir: %w", "<path> is a
// directory", "read security info for <path>: %w", "<path>: %w", "read <path>: %w", "create
// <path>: %w", "write <path>: %w", "<path>: creation race did not resolve", "stat <path>: %w".
Result<Secret> LoadOrCreate(const std::string& path);

}  // namespace kiv::p2p::keyfile
