// Protected key files: files that only the current account may use, created exclusively and
// checked before their content is trusted.
#pragma once

#include <string>

#include "base/durable/durable.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "platform/filesecurity/filesecurity.h"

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
// Administrators, and its access list grants nobody else anything (daclVerdict).
// Failures: "stat protected path <path>: %w", "protected path <path> is not a directory",
// "protected path <path> is not a regular file", "read security info for <path>: %w",
// "<path>: owner <sid> is not current user, SYSTEM, or Administrators", "<path>: %w" around the
// verdict.
Status verifyProtectedPath(const std::string& path, bool want_directory);
Status VerifyProtectedDir(const std::string& path);
Status VerifyProtectedFile(const std::string& path);

// The judgement of one access list for the account whose SID is current_sid, first failure
// reported: "cannot determine the current user's SID" (current_sid empty), "key file has a NULL
// DACL (grants everyone full access)", "dacl is not protected (SE_DACL_PROTECTED unset)",
// "unsupported ACE type <t> at index <i> — refusing key file" (an entry neither allow nor deny),
// "dacl grants access to unexpected SID <sid>" (an allow entry granting anything to an account
// other than the current one, SYSTEM or the Administrators), "dacl grants no access to the
// current user (SID <sid>)". Deny entries and the inherited flag are not judged.
Status daclVerdict(const platform::SecurityDescriptor& sd, const std::string& current_sid);

// The host key file: the 64-byte Ed25519 private key (seed, then public key), nothing else.
inline constexpr std::size_t kHostKeySize = 64;

// Loads the key file at path, or creates it with a fresh key when there is none, making missing
// parent folders (mode 0755). An existing file must pass VerifyProtectedFile and hold exactly 64
// bytes; it is never repaired or replaced. A new key is written to an unnamed (or, where the file
// system has none, a temporary) protected file in the same folder, synced, and only then linked
// under path, and the folder is synced: path is at every moment absent or whole. A file that
// appears under path meanwhile is a concurrent creator's: it is loaded instead.
// Failures: "path must not be empty", "create parent dir: %w", "<path> is a directory",
// "read <path>: %w", "<path> is <n> bytes, want 64 (corrupt key file)", "create <path>: %w",
// "write <path>: %w", "<path>: creation race did not resolve", "stat <path>: %w", and those of
// VerifyProtectedFile.
Result<Secret> LoadOrCreate(const std::string& path);

}  // namespace kiv::p2p::keyfile
