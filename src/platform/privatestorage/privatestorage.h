// Private storage: folders and files that only their owner (and the system) can reach, as the
// client keeps its secrets and durable state.
//
// A private folder is a real folder (no symbolic link in its place or on the way to it) owned by
// the effective user, of mode exactly 0700 and without extended ACL entries (neither an access
// ACL beyond the mode nor a default ACL that children would inherit). A private file is a regular
// file of one link, owned by the effective user, of mode exactly 0600 and without extended ACL
// entries. Each check names the Windows check it stands in for, so the texts the callers show are
// those of the Windows descriptor checks:
//
//   Linux                                   Windows
//   a symbolic link at the path             FILE_ATTRIBUTE_REPARSE_POINT (opened with
//   (openat2 RESOLVE_NO_SYMLINKS)           FILE_FLAG_OPEN_REPARSE_POINT)
//   S_ISDIR / S_ISREG                       FILE_ATTRIBUTE_DIRECTORY
//   st_nlink == 1                           nNumberOfLinks == 1
//   st_uid == geteuid()                     owner SID == the token's user SID
//   a default ACL on a folder               DACL not protected (SE_DACL_PROTECTED clear)
//   extended access ACL entries             a DACL of other than two entries
//   group or other permission bits          a grant to a foreign SID
//   owner bits other than rwx / rw-         an allow entry other than FILE_ALL_ACCESS
//   set-id or sticky bits                   ACE flags beyond the inheritance flags
//
// Every check is made on an open descriptor, so the object that was checked is the object then
// read or locked. Failures are plain errors whose text is the check's operation text ("storage
// file has multiple hard links"); a failed system call adds its Windows number and errno
// (platform/winerror).
#pragma once

#include <string>

#include "base/durable/durable.h"
#include "base/durable/lock_file.h"
#include "base/error/error.h"

namespace kiv::platform {

// kProgram: a file the system executes. Its owner's full access includes execute (rwx, where a
// data file's is rw), as the full-access grant of a Windows program file does; otherwise it is a
// file of every rule above.
enum class PrivateKind { kFile, kFolder, kProgram };

// "private lock held elsewhere": LockPrivateFile found the byte lock taken (ERROR_LOCK_VIOLATION).
const Error& ErrPrivateLockHeld();

// Opens path for inspection (and reading, for a file) without following a symbolic link at any
// component (CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS). A link
// in the way gives "storage object is a reparse point"; any other failure "open storage object"
// with the system's error.
Result<durable::UniqueFd> OpenPrivateObject(const std::string& path);

// All checks of the table above on an open object, in that order; the first failure wins. A
// caller that has itself accounted for every name of a file passes their number as links (the
// nNumberOfLinks it accepts); the link check is then st_nlink == links.
Status CheckPrivateObject(int fd, PrivateKind kind, unsigned links = 1);
// The type and link checks only (verifyVaultObject): a real folder or a plain file of one link.
Status CheckPrivateObjectType(int fd, PrivateKind kind, unsigned links = 1);

// OpenPrivateObject and CheckPrivateObject of a path.
Status CheckPrivatePath(const std::string& path, PrivateKind kind);
// A folder that exists and is no link: opened no-follow, type checked only.
Status CheckRealFolder(const std::string& path);

// Creates a new private file (O_CREAT | O_EXCL, never following a link, mode 0600 set
// explicitly), open for reading and writing, and checks it; a failed check removes it again.
// The creation's own failure is the system error as it is, so that a caller can tell an existing
// name (ERROR_ALREADY_EXISTS, EEXIST) from anything else.
Result<durable::UniqueFd> CreatePrivateFile(const std::string& path);

// Creates one private folder (mode 0700 set explicitly); a folder that exists already is
// accepted only when it passes the checks. "create private directory" for another failure.
Status CreatePrivateFolder(const std::string& path);
// Creates one new private folder (mode 0700 set explicitly) and nothing else: a name that exists
// already, whatever it is, fails with the system error as it is (EEXIST, ERROR_ALREADY_EXISTS),
// so that a caller that must make the folder itself can tell. "create private directory".
Status MakePrivateFolder(const std::string& path);

// Whether a folder open at fd carries a default ACL, the entries its new children inherit (the
// Windows form: a DACL that is not protected from inheritance). A file never does.
Result<bool> HasInheritableEntries(int fd);

// Creates one ordinary folder (mode 0755 set explicitly); one that exists is accepted.
// "create parent directory" for another failure.
Status CreatePlainFolder(const std::string& path);

// Opens or creates the lock file (mode 0600) and takes its byte lock without waiting (LockFileEx
// with LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY: an open-file-description lock, which
// a second open in the same process does not share). The lock file must pass the private file
// checks. ErrPrivateLockHeld when another holder has it.
Result<durable::LockFile> LockPrivateFile(const std::string& lock_path);

}  // namespace kiv::platform
