// Private files of the client: the folders, lock files, temporary files and commits through
// which every file of the vault store is written, and the small-file layer other client
// components keep their private state with.
//
// A private folder or file is one that passes the platform's private storage checks
// (platform/privatestorage). A protected path P has its lock file P + ".lock", held with an
// exclusive byte lock that never waits; its writes go through a temporary file ".kiv-vault-" +
// 32 lower-case hex digits in P's folder, and a commit over an existing P keeps the old content
// as P + ".previous" until the new P is verified, then removes it.
//
// A ".previous" that stays (the writer ended between the replace and the removal) is resolved
// only under P's lock and only for a target that proves itself: the replace is an atomic rename,
// so a present P is always a complete file that was committed. A backup that is a second name of
// P itself (the writer ended before the replace) holds nothing P does not and is removed. Any
// other backup is removed once P authenticates (the vault, with the passphrase or key given) or
// reads as a valid document of its kind (ResolvePrivateFileBackup); a P that does not prove
// itself leaves both files as they are.
//
// Errors: ErrStorageFailure ("vault storage failure", plain or wrapped with the failed
// operation), ErrOpenOrRecovery ("vault already open or recovery required"), and ErrNotFound
// ("file does not exist") where a reader reports absence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/durable/durable.h"
#include "base/durable/lock_file.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::clients::vault::privatefile {

const Error& ErrStorageFailure();  // "vault storage failure"
const Error& ErrOpenOrRecovery();  // "vault already open or recovery required"
const Error& ErrNotFound();        // "file does not exist"

// "vault storage failure: <operation>", or with a cause "vault storage failure: <operation>
// (<cause>)"; it matches ErrStorageFailure and keeps the cause in its chain.
Error StorageError(std::string_view operation);
Error StorageError(std::string_view operation, const Error& cause);

// ---- Private storage ------------------------------------------------------------------------------

// Creates a private folder, with missing parents, or checks an existing one. Below a private
// ancestor every level it creates is private; below another one only the last.
Status PreparePrivateDirectory(const std::string& path);
Status VerifyPrivateVaultDir(const std::string& path);
Status VerifyPrivateVaultFile(const std::string& path);
// A checked private file opened for reading: the bytes read are those of the object checked. A
// second name is accepted only when it is the file's own ".previous" beside it (a writer keeping
// its backup), so a reader without the lease sees the old content or the new, never a refusal.
Result<durable::UniqueFd> OpenVaultRead(const std::string& path);
// The lock file's lock; ErrOpenOrRecovery while any other holder has it.
Result<durable::LockFile> OpenVaultLock(const std::string& lock_path);

// A new temporary file in a folder, open for writing.
struct VaultTemp {
  std::string path;
  durable::UniqueFd file;
};
Result<VaultTemp> CreateVaultTemp(const std::string& folder);
// Its name: ".kiv-vault-" and 32 hex digits of 16 random bytes.
std::string VaultTempName(ByteView random16);

// ErrOpenOrRecovery unless a lookup of path + ".previous" reports that it does not exist.
Status CheckVaultRecovery(const std::string& path);
// Moves a written temporary file onto an absent target, or replaces a present one keeping the
// old content as target + ".previous" until the new target is verified. The caller removes its
// temporary name in every case (after a success it no longer exists).
Status CommitVaultTemp(const std::string& temp_path, const std::string& target_path);

// ---- Interrupted commits ----------------------------------------------------------------------------
// Whether path + ".previous" still stands after removing one that is only a second name of path
// itself. Run under path's lock. A lookup of either name that fails otherwise is ErrOpenOrRecovery.
Result<bool> BackupPending(const std::string& path);
// Removes path + ".previous" (and syncs the folder), once path has proven itself.
Status RemoveBackup(const std::string& path);
// The step for a private file without a key of its own, run under its lease: a pending backup is
// removed when the file reads (within limit bytes) as a valid document of its kind; otherwise
// ErrOpenOrRecovery and both files stay. A backup of a file that no longer exists is what a
// removal of that file left, and is removed.
Status ResolvePrivateFileBackup(const std::string& path, std::int64_t limit,
                                const std::function<bool(ByteView)>& valid_document);

// ---- The private file layer ---------------------------------------------------------------------------

// True exactly for ".kiv-vault-" followed by 32 lower-case hex digits, "0", or a decimal number
// of 1 to 10 digits without a leading zero and at most 4,294,967,295.
bool IsPrivateFileTemp(std::string_view name);

// Removes the temporary files (IsPrivateFileTemp names) that writers ended between creating and
// renaming them left in `folder`, and gives their number. The caller holds its lease, the lock
// file `held_lock` in that folder. A temporary is known to be left over only while no other
// writer of the folder can be writing, so the removal runs only while every lease of the folder
// is the caller's: each other lock file in it ("*.lock") is taken without waiting for the length
// of the removal, and one held elsewhere leaves every temporary for a later open (0 removed). The
// temporaries are listed before the lock files, so a writer that begins meanwhile (its lock file
// is made before its temporary) keeps its own.
Result<int> RemoveLeftoverTemps(const std::string& folder, const std::string& held_lock);

// Writes a private file durably (its folder made private when missing). ErrOpenOrRecovery while a
// backup is pending; every other failure the plain storage failure, with the old file unchanged.
Status WritePrivateFile(const std::string& path, ByteView bytes);
// Reads a private file of at most limit bytes: ErrNotFound when it does not exist, the plain
// storage failure for anything else (an oversized file included; what was read is wiped).
Result<Secret> ReadPrivateFile(const std::string& path, std::int64_t limit);
// The same read into ordinary memory, for a file whose bytes are no secret (a sealed vault: its
// plaintext is only ever in secret memory), read in one buffer of the file's size.
Result<Bytes> ReadPrivateFileBytes(const std::string& path, std::int64_t limit);
// Removes a file; absence is success. No check is made first.
Status RemovePrivateFile(const std::string& path);

// The exclusive lease on path + ".lock".
class PrivateFileLease {
 public:
  PrivateFileLease() = default;
  explicit PrivateFileLease(durable::LockFile file) : file_(std::move(file)) {}
  PrivateFileLease(PrivateFileLease&&) noexcept = default;
  PrivateFileLease& operator=(PrivateFileLease&&) noexcept = default;
  // Releases the lock; a second Close does nothing and succeeds.
  Status Close();
  bool held() const { return file_.has_value(); }

 private:
  std::optional<durable::LockFile> file_;
};
Result<PrivateFileLease> AcquirePrivateFileLease(const std::string& path);

// The checked file's size and modification time (nanoseconds since the epoch), and its identity
// (device and inode), so that a caller can tell a replaced file from the one it saw.
struct PrivateFileInfoResult {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
// ErrNotFound (matching it) when path does not exist; a detailed storage failure when it is not
// a private file.
Result<PrivateFileInfoResult> PrivateFileInfo(const std::string& path);

// Removes a sidecar file: absent is success; a present one is renamed to path + ".retired",
// checked as a private file under that name and deleted. A ".retired" left by an interrupted
// removal is that removal's own decision, so it is finished first (checked and deleted) instead of
// blocking every later removal. Run under the caller's lease.
Status RemoveAutoPrivateFile(const std::string& path);
// The same removal of a file known to exist.
Status RemoveExistingAutoPrivateFile(const std::string& path);

// CheckVaultRecovery of an absolute path; the plain storage failure for a relative one.
Status CheckPrivateFileRecovery(const std::string& path);

namespace detail {
// Test hook: called at each step boundary of a commit ("temp-created", "temp-written",
// "backup-kept", "replaced", "moved", "backup-removed"), so a test can end the writer at each.
// Null (the default) disables it.
using CommitStepObserver = void (*)(std::string_view step);
void SetCommitStepObserverForTest(CommitStepObserver observer);
void ObserveCommitStep(std::string_view step);
// Test hook: the source of the 16 random bytes of each temporary name. Null (the default) is the
// system's cryptographic random source.
using TempRandomSource = void (*)(std::span<std::byte> out);
void SetTempRandomForTest(TempRandomSource source);
}  // namespace detail

// The folder that holds an absolute path ("/" for a name at the top).
std::string FolderOf(const std::string& path);

}  // namespace kiv::clients::vault::privatefile
