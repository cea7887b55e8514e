#include "platform/installroots/installroots.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/filesecurity/filesecurity.h"
#include "platform/privatestorage/privatestorage.h"
#include "platform/roots/roots.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

namespace {

constexpr uint32_t kDangerousRights = 0x500D0040;
constexpr std::string_view kLocalSystem = "S-1-5-18";
constexpr std::string_view kAdministrators = "S-1-5-32-544";
constexpr std::string_view kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

Error Sys(std::string_view what, int err) {
  return Error::New(std::string(what) + ": " + std::strerror(err));
}

}  // namespace

const Error& ErrUnsafeAncestor() {
  static const Error e = Error::New("unsafe ancestor folder");
  return e;
}
const Error& ErrPinnedFolderRefused() {
  static const Error e = Error::New("pinned folder refused");
  return e;
}
const Error& ErrInstallRootUnavailable() {
  static const Error e = Error::New("install root unavailable");
  return e;
}

Result<std::string> NativeInstallRoot() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const Result<Roots>& roots = ProcessRoots();
    if (!roots) return Fail(ErrInstallRootUnavailable());
    Result<std::string> local = roots->LocalAppData();
    if (!local || local->empty() || local->front() != '/') return Fail(ErrInstallRootUnavailable());
    base = *local;
  }
  return CleanPath(base + "/Programs/KivConnect");
}

Status SafeAncestor(int folder_fd) {
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0) return Fail(Sys("fstat", errno));
  Result<SecurityDescriptor> sd = ReadSecurity(folder_fd);
  if (!sd) return Fail(sd.error());
  const std::string user = FileOwnerSID(DefaultFileIdentity(), ::geteuid());
  auto trusted = [&](std::string_view sid) {
    return sid == user || sid == kLocalSystem || sid == kAdministrators || sid == kTrustedInstaller;
  };
  if (!trusted(sd->owner)) return Fail(ErrUnsafeAncestor());
  if (!sd->dacl_present) return Fail(ErrUnsafeAncestor());
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  for (const AccessEntry& e : sd->dacl) {
    if (e.type == kAceAccessDenied) continue;
    if (e.type != kAceAccessAllowed) return Fail(ErrUnsafeAncestor());
    if (trusted(e.sid)) continue;
    uint32_t mask = e.mask;
    if (sticky) mask &= ~kAccessDeleteChild;
    if ((mask & kDangerousRights) != 0) return Fail(ErrUnsafeAncestor());
  }
  return Ok();
}

Result<PinnedHandle> PinDirectory(const std::string& path) {
  Result<PinnedHandle> pinned = PinnedHandle::Open(path, /*directory=*/true);
  if (!pinned) {
    // A link anywhere on the path (ELOOP under RESOLVE_NO_SYMLINKS), or a file where a folder
    // should be, is the path's refusal, not a failure of the system.
    const WinErrorCode* code = As<WinErrorCode>(pinned.error());
    const int err = code ? code->errno_value : 0;
    if (Is(pinned.error(), ErrPinnedObjectChanged()) || err == ELOOP || err == ENOTDIR || err == EXDEV) {
      return Fail(ErrPinnedFolderRefused());
    }
    return Fail(pinned.error());
  }
  Result<PinnedInfo> info = pinned->Info();
  if (!info || !info->directory || info->symlink) return Fail(ErrPinnedFolderRefused());
  Result<std::string> final_path = pinned->FinalPath();
  if (!final_path || *final_path != CleanPath(path)) return Fail(ErrPinnedFolderRefused());
  return pinned;
}

Result<durable::UniqueFd> CreatePrivateNew(const std::string& path, PrivateKind kind) {
  // A private program, or else a private data file (a folder is never made here).
  const PrivateKind made = kind == PrivateKind::kProgram ? kind : PrivateKind::kFile;
  const mode_t mode = made == PrivateKind::kProgram ? 0700 : 0600;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Sys("create " + path, errno));
  durable::UniqueFd file(fd);
  // Neither the umask nor a default ACL of the folder may leave it other than private.
  if (::fchmod(fd, mode) != 0) return Fail(Sys("chmod " + path, errno));
  acl_t plain = acl_from_mode(mode);
  if (plain == nullptr) return Fail(Sys("acl_from_mode", errno));
  const int set = acl_set_fd(fd, plain);
  const int set_errno = errno;
  acl_free(plain);
  if (set != 0 && set_errno != ENOTSUP) return Fail(Sys("acl_set_fd " + path, set_errno));
  if (Status s = CheckPrivateObject(fd, made); !s) {
    return Fail(s.error());
  }
  return file;
}

Status PublishNoReplace(const std::string& source, const std::string& target) {
  if (Status s = durable::RenameNoReplace(source, target); !s) return s;
  const size_t slash = target.rfind('/');
  return durable::SyncFolder(slash == 0 ? "/" : target.substr(0, slash));
}

}  // namespace kiv::platform
