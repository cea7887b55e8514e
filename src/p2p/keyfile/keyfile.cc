#include "p2p/keyfile/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/filesecurity/filesecurity.h"

namespace kiv::p2p::keyfile {

namespace {

constexpr const char* kSystemSID = "S-1-5-18";
constexpr const char* kAdministratorsSID = "S-1-5-32-544";

std::string CurrentSID() { return platform::FileOwnerSID(platform::DefaultFileIdentity(), geteuid()); }

bool Trusted(const std::string& sid, const std::string& me) {
  return sid == me || sid == kSystemSID || sid == kAdministratorsSID;
}

// The key-file access check: every allowed entry that grants anything names a trusted account.
Status CheckAccess(const platform::SecurityDescriptor& sd, const std::string& me) {
  for (const platform::AccessEntry& e : sd.dacl) {
    if (e.type == platform::kAceAccessAllowed && e.mask != 0 && !Trusted(e.sid, me)) {
      return Fail(Error::New("access list grants " + e.sid));
    }
  }
  return Ok();
}

}  // namespace

bool IsAlreadyExists(const Error& err) { return durable::Errno(err) == EEXIST; }

Result<durable::UniqueFd> createExclusive(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(Error::Wrap("encode path: ", durable::ErrInvalidPath()));
  platform::SecurityDescriptor sd;
  sd.owner = CurrentSID();
  sd.group = platform::FileGroupSID(platform::DefaultFileIdentity(), getegid());
  sd.dacl_present = true;
  sd.dacl_protected = true;
  // Read and write: the owner's full control of a file on this system (mode 0600; the owner can
  // always change the list), without the execute bit a data file has no use for.
  sd.dacl.push_back(platform::AccessEntry{platform::kAceAccessAllowed, 0, sd.owner,
                                          platform::kAccessFileGenericRead | platform::kAccessFileGenericWrite, 0});
  Result<durable::UniqueFd> fd = platform::CreateFileWithSecurity(path, sd);
  if (!fd) {
    if (IsAlreadyExists(fd.error())) return Fail(fd.error());
    return Fail(Error::Wrap("create " + path + ": ", fd.error()));
  }
  return fd;
}

Status verifyProtectedPath(const std::string& path, bool want_directory) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    return Fail(Error::Wrap("stat protected path " + path + ": ",
                            Error::New(std::strerror(e)).WithPayload(durable::OsError{e})));
  }
  if (want_directory && !S_ISDIR(st.st_mode)) return Fail(Error::New("protected path " + path + " is not a directory"));
  if (!want_directory && !S_ISREG(st.st_mode)) {
    return Fail(Error::New("protected path " + path + " is not a regular file"));
  }
  Result<durable::UniqueFd> fd =
      durable::OpenNoFollow(AT_FDCWD, path, (want_directory ? O_DIRECTORY : 0) | O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(Error::Wrap("read security info for " + path + ": ", fd.error()));
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(fd->get());
  if (!sd) return Fail(Error::Wrap("read security info for " + path + ": ", sd.error()));
  if (sd->owner.empty()) return Fail(Error::New("read owner for " + path + ": no owner"));
  const std::string me = CurrentSID();
  if (!Trusted(sd->owner, me)) {
    return Fail(Error::New(path + ": owner " + sd->owner + " is not current user, SYSTEM, or Administrators"));
  }
  if (Status s = CheckAccess(*sd, me); !s) return Fail(Error::Wrap(path + ": ", s.error()));
  return Ok();
}

}  // namespace kiv::p2p::keyfile
