#include "platform/privatestorage/privatestorage.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/filesecurity/filesecurity.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

namespace {

Error CheckFailed(std::string text) { return Error::New(std::move(text)); }

// Whether the object carries the named ACL attribute (an ACL beyond what its mode says).
Result<bool> HasAclAttribute(int fd, const char* name, std::string_view what) {
  ssize_t n = fgetxattr(fd, name, nullptr, 0);
  if (n >= 0) return n > 0;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return Fail(ErrnoError(what, errno));
}

}  // namespace

const Error& ErrPrivateLockHeld() {
  static const Error err = Error::New("private lock held elsewhere");
  return err;
}

Result<durable::UniqueFd> OpenPrivateObject(const std::string& path) {
  // O_NONBLOCK so that a pipe in the file's place cannot stall the open; its type is refused by
  // the checks.
  Result<durable::UniqueFd> fd =
      durable::OpenNoFollow(AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) {
    if (Is(fd.error(), durable::ErrSymlink())) return Fail(CheckFailed("storage object is a reparse point"));
    if (std::optional<int> e = durable::Errno(fd.error()); e && *e == ELOOP) {
      return Fail(CheckFailed("storage object is a reparse point"));
    }
    int e = durable::Errno(fd.error()).value_or(EIO);
    return Fail(ErrnoError("open storage object", e));
  }
  return fd;
}

Status CheckPrivateObjectType(int fd, PrivateKind kind, unsigned links) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(ErrnoError("inspect storage object", errno));
  // The descriptor was opened without following links, so a link cannot be what it names; the
  // check stays for descriptors that come from elsewhere (Windows: the reparse attribute).
  if (S_ISLNK(st.st_mode)) return Fail(CheckFailed("storage object is a reparse point"));
  bool folder = S_ISDIR(st.st_mode);
  bool want_folder = kind == PrivateKind::kFolder;
  if (folder != want_folder || (!want_folder && !S_ISREG(st.st_mode))) {
    return Fail(CheckFailed("storage object has the wrong file/directory type"));
  }
  if (!want_folder && st.st_nlink != links) return Fail(CheckFailed("storage file has multiple hard links"));
  return Ok();
}

Status CheckPrivateObject(int fd, PrivateKind kind, unsigned links) {
  if (Status s = CheckPrivateObjectType(fd, kind, links); !s) return s;
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(ErrnoError("read storage owner/DACL", errno));
  // Owner: the token's user on Windows, the effective uid here.
  uid_t user = geteuid();
  if (st.st_uid != user) {
    const IdentityConfig& ids = DefaultFileIdentity();
    return Fail(CheckFailed("storage owner SID " + FileOwnerSID(ids, st.st_uid) +
                            " differs from current user SID " + FileOwnerSID(ids, user)));
  }
  bool folder = kind == PrivateKind::kFolder;
  // A default ACL passes entries on to new children: the Windows form is a DACL that is not
  // protected from inheritance. A file cannot carry one.
  if (folder) {
    Result<bool> inherits = HasAclAttribute(fd, "system.posix_acl_default", "read DACL control");
    if (!inherits) return Fail(inherits.error());
    if (*inherits) return Fail(CheckFailed("directory DACL is not protected from inheritance"));
  }
  // Extended access entries: more than the two grants (user and SYSTEM) on Windows.
  Result<bool> extended = HasAclAttribute(fd, "system.posix_acl_access", "read DACL");
  if (!extended) return Fail(extended.error());
  if (*extended) {
    int e = acl_extended_fd(fd);
    if (e < 0) return Fail(ErrnoError("read DACL", errno));
    if (e == 1) return Fail(CheckFailed("DACL must contain exactly current-user and SYSTEM full-access ACEs"));
  }
  mode_t mode = st.st_mode & 07777;
  // Set-id and sticky bits: ACE flags beyond the inheritance flags.
  if ((mode & 07000) != 0) return Fail(CheckFailed("DACL ACE has unsupported flags"));
  // Group or other access: a grant to a principal that is neither the user nor SYSTEM.
  if ((mode & 0077) != 0) return Fail(CheckFailed("DACL contains a foreign or duplicate SID"));
  // The owner's grant: full access (rwx on a folder and on a program, rw on a data file, which
  // nothing executes).
  mode_t want = folder || kind == PrivateKind::kProgram ? 0700 : 0600;
  if (mode != want) return Fail(CheckFailed("DACL ACE is not an ordinary full-access allow grant"));
  return Ok();
}

Status CheckPrivatePath(const std::string& path, PrivateKind kind) {
  Result<durable::UniqueFd> fd = OpenPrivateObject(path);
  if (!fd) return Fail(fd.error());
  return CheckPrivateObject(fd->get(), kind);
}

Status CheckRealFolder(const std::string& path) {
  Result<durable::UniqueFd> fd =
      durable::OpenNoFollow(AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) {
    if (Is(fd.error(), durable::ErrSymlink())) return Fail(CheckFailed("storage object is a reparse point"));
    return Fail(ErrnoError("open parent directory", durable::Errno(fd.error()).value_or(EIO)));
  }
  return CheckPrivateObjectType(fd->get(), PrivateKind::kFolder);
}

Result<durable::UniqueFd> CreatePrivateFile(const std::string& path) {
  Result<durable::UniqueFd> fd =
      durable::OpenNoFollow(AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0600);
  if (!fd) {
    if (Is(fd.error(), durable::ErrSymlink())) return Fail(fd.error());
    return Fail(ErrnoError("create storage file", durable::Errno(fd.error()).value_or(EIO)));
  }
  // The mode is set explicitly, whatever the umask did to it.
  Status checked = fchmod(fd->get(), 0600) == 0 ? CheckPrivateObject(fd->get(), PrivateKind::kFile)
                                                 : Status(Fail(ErrnoError("set storage file mode", errno)));
  if (!checked) {
    fd->Reset();
    unlink(path.c_str());
    return Fail(checked.error());
  }
  return fd;
}

namespace {

// Sets the mode of a folder that mkdir made, opened without following a link.
Status SetFolderMode(const std::string& path, mode_t mode, std::string_view what) {
  Result<durable::UniqueFd> fd =
      durable::OpenNoFollow(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOCTTY);
  if (!fd) return Fail(ErrnoError(what, durable::Errno(fd.error()).value_or(ELOOP)));
  if (fchmod(fd->get(), mode) != 0) return Fail(ErrnoError(what, errno));
  return Ok();
}

}  // namespace

Status CreatePrivateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) {
    if (Status s = SetFolderMode(path, 0700, "create private directory"); !s) return s;
  } else if (errno != EEXIST) {
    return Fail(ErrnoError("create private directory", errno));
  }
  // One that someone else made a moment earlier is accepted only when it is private.
  return CheckPrivatePath(path, PrivateKind::kFolder);
}

Status MakePrivateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) return Fail(ErrnoError("create private directory", errno));
  return SetFolderMode(path, 0700, "create private directory");
}

Result<bool> HasInheritableEntries(int fd) {
  return HasAclAttribute(fd, "system.posix_acl_default", "read DACL control");
}

Status CreatePlainFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return SetFolderMode(path, 0755, "create parent directory");
  if (errno == EEXIST) return Ok();
  return Fail(ErrnoError("create parent directory", errno));
}

Result<durable::LockFile> LockPrivateFile(const std::string& lock_path) {
  Result<durable::LockFile> lock = durable::LockFile::TryLock(lock_path, durable::LockOptions{.mode = 0600});
  if (!lock) {
    if (Is(lock.error(), durable::ErrLocked())) return Fail(ErrPrivateLockHeld());
    return Fail(lock.error());
  }
  // An existing lock file keeps its own mode, but must be private.
  if (Status s = CheckPrivateObject(lock->fd(), PrivateKind::kFile); !s) return Fail(s.error());
  return lock;
}

}  // namespace kiv::platform
