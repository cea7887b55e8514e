// Durable files: writes that leave a reader either the old content or the new, never a torn or
// missing file, even when the writer is killed or the machine stops at any moment.
//
//   WriteFileAtomic      (host files) a temporary file in the target's folder (created O_EXCL
//                        under a unique name), every byte written, owner and mode set explicitly
//                        (never left to the umask), fsync, rename over the target, fsync of the
//                        folder.
//   WriteFileWithBackup  (client files) the same, but the old content is first kept as
//                        "<target>.previous" without the target ever going missing: the target is
//                        hard-linked to a temporary name, that name renamed to "<target>.previous",
//                        the folder synced, and only then the new file renamed over the target.
//                        The backup is left in place for the caller, who removes it once the new
//                        file is verified.
//
//   ReplaceFileUnsynced  (a record that speaks only for its live writer) WriteFileAtomic without
//                        its two syncs: a reader sees the old content or the new, never a torn
//                        file, while the machine runs and when the writer is killed; after the
//                        machine stops the file may hold either, or be empty.
//
// On failure, the temporary names made by the call are removed again. A writer that is killed
// leaves at most its temporary file behind (".<name>.tmp-<hex>" or ".<name>.lnk-<hex>").
//
// Errors from the system carry an OsError payload with errno; IsNotFound tests for ENOENT.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::durable {

// Payload of every error that comes from a failed system call.
struct OsError {
  int code = 0;  // errno
};
std::optional<int> Errno(const Error& err);
inline bool IsNotFound(const Error& err) { return Errno(err) == ENOENT; }

const Error& ErrTooLarge();     // "file too large": more bytes than the caller's bound
const Error& ErrSymlink();      // "symbolic link refused"
const Error& ErrNotRegular();   // "not a regular file"
const Error& ErrInvalidPath();  // "invalid file path": empty, a folder name, or holding a NUL

// A file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct FileOptions {
  mode_t mode = 0600;
  std::optional<uid_t> owner_uid;  // left as the writer's when absent
  std::optional<gid_t> owner_gid;
};

Status WriteFileAtomic(const std::string& path, ByteView bytes, const FileOptions& options = {});
Status WriteFileWithBackup(const std::string& path, ByteView bytes, const FileOptions& options = {});
Status ReplaceFileUnsynced(const std::string& path, ByteView bytes, const FileOptions& options = {});
// WriteFileAtomic of a plain name in a folder already open for reading (dir): the file lands in
// that folder whatever its path has become since it was opened. shown names the file in errors.
Status WriteFileAtomicAt(const UniqueFd& dir, const std::string& name, ByteView bytes, const FileOptions& options,
                         const std::string& shown);

// The backup name WriteFileWithBackup keeps: path + ".previous".
std::string BackupPath(const std::string& path);

// The backup step of WriteFileWithBackup on its own, for a writer that makes the new file itself:
// the current content of path is kept as BackupPath(path) (a second name of the same file, made
// without the target ever moving), and the folder is synced. Ok with nothing done when path does
// not exist. The caller then replaces path (ReplaceWriteThrough) and removes the backup once the
// new file is verified.
Status KeepBackup(const std::string& path);

// The steps of a durable write, for a writer that creates the new file itself (with an access
// list of its own, say) under a name of its own in the target's folder:
//   WriteSyncClose       every byte written to the new file, fsync, close. A write or fsync error
//                        and a close error are joined; the descriptor is closed in every case.
//   ReplaceWriteThrough  rename of the new file over the target (atomic, replacing it), then
//                        SyncFolder of the target's folder, so the move survives a crash.
//   SyncFolder           fsync of a folder, opened refusing a symbolic link at any component
//                        (OpenNoFollow, whose errors it passes on).
// A ReplaceWriteThrough error that comes after the rename (the folder sync failed) carries
// TargetReplaced: the target already holds the new file, and only whether the move survives a
// crash is unknown. Without it the rename itself failed and the target is as it was.
// `error_of` turns a failed system call into the error reported: `what` names the call and its
// object ("write /a/.b.tmp", "rename /a/b", "fsync /a"), `e` is its errno. Without one the error
// is "<what>: <strerror>" with OsError{e}; the platform layer passes its own, which adds the
// Windows number.
using SysErrorOf = Error (*)(std::string_view what, int e);
struct TargetReplaced {};
inline bool Replaced(const Error& err) { return As<TargetReplaced>(err) != nullptr; }
Status WriteSyncClose(UniqueFd file, ByteView bytes, const std::string& path, SysErrorOf error_of = nullptr);
Status ReplaceWriteThrough(const std::string& from, const std::string& to, SysErrorOf error_of = nullptr);
Status SyncFolder(const std::string& folder, SysErrorOf error_of = nullptr);

// More steps for a writer that makes its files and folders itself, the errors made by error_of
// as above:
//   SyncClose        fsync and close of a file the caller wrote in full: WriteSyncClose without
//                    the write ("fsync <path>", "close <path>", joined when both fail; the
//                    descriptor is closed in every case).
//   SyncEntry        fsync of the file, or with `folder` the folder, path names, opened read-only
//                    without following a link in its last component: a link there, or with
//                    `folder` anything but a folder, fails the open ("open <path>", "fsync <path>").
//   RenameNoReplace  rename of `from` to `to` that never replaces: when `to` names anything (a
//                    dangling link too) it fails with EEXIST and both names stay as they were
//                    ("rename <from>"). The folders are not synced.
//   PublishByLink    gives a file written in full and synced under the temporary name `temp` its
//                    final name `path` in the same folder: a hard link, which never replaces
//                    ("link <path>", EEXIST when path names anything), then MarkStep(linked_step),
//                    then the removal of `temp` ("unlink <temp>"), then SyncFolder of path's
//                    folder. With OnExisting::kKeep an existing `path` is kept as it is and the
//                    steps go on as if the link was made. A failed link removes `temp`. A writer
//                    killed after the link leaves `temp` as a second name of the published file.
enum class OnExisting { kFail, kKeep };
Status SyncClose(UniqueFd file, const std::string& path, SysErrorOf error_of = nullptr);
Status SyncEntry(const std::string& path, bool folder, SysErrorOf error_of = nullptr);
Status RenameNoReplace(const std::string& from, const std::string& to, SysErrorOf error_of = nullptr);
Status PublishByLink(const std::string& temp, const std::string& path, std::string_view linked_step,
                     OnExisting existing = OnExisting::kFail, SysErrorOf error_of = nullptr);

// Whether path names an entry, its last component not followed (a dangling link is one): false
// when nothing has the name (ENOENT), an error for any other failure ("stat <path>", by error_of
// as above).
Result<bool> EntryExists(const std::string& path, SysErrorOf error_of = nullptr);

enum class Links {
  kFollow,  // open as the system does
  kRefuse,  // refuse a symbolic link at any component of the path (OpenNoFollow)
};

// Reads a whole regular file of at most max_bytes bytes; more gives ErrTooLarge, a folder, device
// or pipe ErrNotRegular.
Result<Bytes> ReadFileBounded(const std::string& path, size_t max_bytes, Links links = Links::kFollow);
// ReadFileBounded of a plain name in an open folder (a path-only descriptor will do), refusing a
// link there. shown names the file in errors.
Result<Bytes> ReadFileBoundedAt(int dirfd, const std::string& name, size_t max_bytes, const std::string& shown);
// ReadFileBounded of a file already open for reading, from where it stands; path names it in
// errors. The status the bound was checked on is given back in *opened when asked for (the owner
// of the very file read, say).
Result<Bytes> ReadOpenedBounded(const UniqueFd& file, const std::string& path, size_t max_bytes,
                                struct stat* opened = nullptr);

// Opens path relative to dirfd (AT_FDCWD for the working folder; an absolute path ignores it)
// refusing a symbolic link at any component, the last one included, with ErrSymlink. Uses
// openat2 with RESOLVE_NO_SYMLINKS; where the kernel lacks openat2 it walks the path one
// component at a time with O_NOFOLLOW. O_CLOEXEC is always added; mode is used with O_CREAT.
Result<UniqueFd> OpenNoFollow(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// A named point between the steps of a writer's commit ("backup-written", "replaced"): nothing
// happens there, except that a test may end the writer at it (internal::SetStepObserverForTest).
void MarkStep(std::string_view step);

namespace internal {
// The component-by-component walk OpenNoFollow falls back to, exposed for its tests.
Result<UniqueFd> OpenNoFollowByWalking(int dirfd, const std::string& path, int flags, mode_t mode);

// Test hook: called on both sides of every fsync this module makes (a file's or a folder's), so a
// test can end the writer at each sync boundary. `path` is the name the sync's error would carry.
// Null (the default) disables it; the hook changes nothing about the write.
enum class SyncPoint { kBeforeFileSync, kAfterFileSync, kBeforeFolderSync, kAfterFolderSync };
using SyncObserver = void (*)(SyncPoint point, std::string_view path);
void SetSyncObserverForTest(SyncObserver observer);
// Test hook: called at every MarkStep with its name. Null (the default) disables it.
using StepObserver = void (*)(std::string_view step);
void SetStepObserverForTest(StepObserver observer);
}  // namespace internal

}  // namespace kiv::durable
