#include "p2p/keyfile/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto/crypto.h"
#include "platform/filesecurity/filesecurity.h"

namespace kiv::p2p::keyfile {

namespace {

constexpr const char* kSystemSID = "S-1-5-18";
constexpr const char* kAdministratorsSID = "S-1-5-32-544";

std::string CurrentSID() { return platform::FileOwnerSID(platform::DefaultFileIdentity(), geteuid()); }

bool Trusted(const std::string& sid, const std::string& me) {
  return sid == me || sid == kSystemSID || sid == kAdministratorsSID;
}

// The key-file access check: every allowed entry that grants anything names a trusted account, and
// one of them is the current account's own (a folder reached only through SYSTEM or the
// Administrators is not the current account's to keep its state in).
Status CheckAccess(const platform::SecurityDescriptor& sd, const std::string& me) {
  bool mine = false;
  for (const platform::AccessEntry& e : sd.dacl) {
    if (e.type != platform::kAceAccessAllowed) continue;
    if (e.mask != 0 && !Trusted(e.sid, me)) return Fail(Error::New("dacl grants access to unexpected SID " + e.sid));
    if (e.sid == me) mine = true;
  }
  if (!mine) return Fail(Error::New("dacl grants no access to the current user (SID " + me + ")"));
  return Ok();
}

Error StatError(const std::string& what, int e) {
  return Error::Wrap(what, Error::New(std::strerror(e)).WithPayload(durable::OsError{e}));
}

// Full access for the current account alone, passed down to files and folders made inside.
std::vector<platform::AccessEntry> ProtectedDirAccess(const std::string& me) {
  constexpr uint8_t kObjectAndContainerInherit = 0x3;
  return {platform::AccessEntry{platform::kAceAccessAllowed, 0, me, platform::kAccessGenericAll,
                                kObjectAndContainerInherit}};
}

// Makes every missing folder above path, each with mode 0755 whatever the umask.
Status CreateParents(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string parent = path.substr(0, at);
    if (mkdir(parent.c_str(), 0755) == 0) {
      if (chmod(parent.c_str(), 0755) != 0) return Fail(StatError("chmod " + parent + ": ", errno));
    } else if (errno != EEXIST) {
      return Fail(StatError("mkdir " + parent + ": ", errno));
    }
  }
  return Ok();
}

constexpr std::size_t kHostKeySize = 64;

// An existing key file's access list: the owner is not judged, only who else may reach it.
Status CheckExistingKey(const std::string& path) {
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(Error::Wrap("read security info for " + path + ": ", fd.error()));
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(fd->get());
  if (!sd) return Fail(Error::Wrap("read security info for " + path + ": ", sd.error()));
  if (Status s = CheckAccess(*sd, CurrentSID()); !s) return Fail(Error::Wrap(path + ": ", s.error()));
  return Ok();
}

Result<Secret> LoadKey(const std::string& path) {
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(Error::Wrap("read " + path + ": ", fd.error()));
  // One byte more than a key, so that a longer file is seen as such.
  Secret buf = Secret::Zeroed(kHostKeySize + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd->get(), buf.Mutable().data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(StatError("read " + path + ": ", errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kHostKeySize) {
    struct stat st {};
    const long long size = fstat(fd->get(), &st) == 0 ? static_cast<long long>(st.st_size) : static_cast<long long>(got);
    return Fail(Error::New(path + " is " + std::to_string(size) + " bytes, want 64 (corrupt key file)"));
  }
  return Secret(buf.View().first(kHostKeySize));
}

Result<Secret> LoadOrCreateKey(const std::string& path, bool retry) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(Error::New(path + " is a directory"));
    if (Status s = CheckExistingKey(path); !s) return Fail(s.error());
    return LoadKey(path);
  }
  if (errno != ENOENT) return Fail(StatError("stat " + path + ": ", errno));
  // The key is written whole under a name of this creator's own, then linked to its place, which
  // fails when another creator got there first: a reader never meets a key file still being
  // written, and the loser reads the winner's key.
  static std::atomic<uint64_t> counter{0};
  const std::string temp = path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  Result<durable::UniqueFd> fd = createExclusive(temp);
  if (!fd) return Fail(Error::Wrap("create " + path + ": ", fd.error()));
  durable::MarkStep("host-key-created");
  crypto::Ed25519KeyPair pair = crypto::Ed25519Generate();
  if (Status s = durable::WriteSyncClose(std::move(*fd), pair.secret_key.View(), temp); !s) {
    ::unlink(temp.c_str());
    return Fail(Error::Wrap("write " + path + ": ", s.error()));
  }
  durable::MarkStep("host-key-written");
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno != EEXIST) return Fail(StatError("create " + path + ": ", link_errno));
    if (!retry) return Fail(Error::New(path + ": creation race did not resolve"));
    return LoadOrCreateKey(path, false);
  }
  const std::size_t slash = path.find_last_of('/');
  if (Status s = durable::SyncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash)); !s) {
    return Fail(Error::Wrap("write " + path + ": ", s.error()));
  }
  durable::MarkStep("host-key-linked");
  return std::move(pair.secret_key);
}

}  // namespace

Result<Secret> LoadOrCreate(const std::string& path) {
  if (path.empty()) return Fail(Error::New("path must not be empty"));
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = CreateParents(path); !s) return Fail(Error::Wrap("create parent dir: ", s.error()));
    // CreateParents passes over a name that already stands, whatever it is.
    const std::string parent = path.substr(0, slash);
    struct stat st {};
    if (stat(parent.c_str(), &st) != 0) return Fail(StatError("create parent dir: " + parent + ": ", errno));
    if (!S_ISDIR(st.st_mode)) return Fail(Error::New("create parent dir: " + parent + " is not a directory"));
  }
  return LoadOrCreateKey(path, true);
}

ProtectedDirCreation CreateProtectedDir(const std::string& path) {
  ProtectedDirCreation out;
  if (path.empty()) {
    out.status = Fail(Error::New("protected directory path must not be empty"));
    return out;
  }
  // Checked first: a path cut short at a NUL must not make any folder.
  if (path.find('\0') != std::string::npos) {
    out.status = Fail(Error::Wrap("encode protected directory path: ", durable::ErrInvalidPath()));
    return out;
  }
  if (Status s = CreateParents(path); !s) {
    out.status = Fail(Error::Wrap("create protected directory parent: ", s.error()));
    return out;
  }
  durable::MarkStep("protected-directory-parents-created");
  platform::SecurityDescriptor sd;
  sd.owner = CurrentSID();
  sd.group = platform::FileGroupSID(platform::DefaultFileIdentity(), getegid());
  sd.dacl_present = true;
  sd.dacl_protected = true;
  sd.dacl = ProtectedDirAccess(sd.owner);
  if (Status s = platform::CreateFolderWithSecurity(path, sd); !s) {
    if (!IsAlreadyExists(s.error())) out.status = Fail(Error::Wrap("create protected directory " + path + ": ", s.error()));
    return out;
  }
  durable::MarkStep("protected-directory-created");
  out.created = true;
  // The new folder survives a crash before anything is written in it.
  const std::size_t slash = path.find_last_of('/');
  if (Status s = durable::SyncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
      !s) {
    out.status = Fail(Error::Wrap("create protected directory " + path + ": ", s.error()));
    return out;
  }
  out.status = verifyProtectedPath(path, true);
  return out;
}

Status HardenProtectedDir(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Fail(StatError("stat directory to harden " + path + ": ", errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("directory to harden " + path + " is not a directory"));
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(AT_FDCWD, path, O_DIRECTORY | O_RDONLY);
  if (!fd) return Fail(Error::Wrap("read owner for " + path + ": ", fd.error()));
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(fd->get());
  if (!sd) return Fail(Error::Wrap("read owner for " + path + ": ", sd.error()));
  const std::string me = CurrentSID();
  if (!Trusted(sd->owner, me)) {
    return Fail(Error::New(path + ": refusing to harden foreign owner " + (sd->owner.empty() ? "<nil>" : sd->owner)));
  }
  // Owner and group stay; only the access list is replaced.
  sd->dacl_present = true;
  sd->dacl_protected = true;
  sd->dacl = ProtectedDirAccess(me);
  if (Status s = platform::ApplySecurity(fd->get(), *sd, true); !s) {
    return Fail(Error::Wrap("harden directory " + path + ": ", s.error()));
  }
  return verifyProtectedPath(path, true);
}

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
