#include "p2p/ownerauth/namespace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/durable/durable.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"

namespace kiv::p2p::ownerauth {

namespace {

bool Trusted(const std::string& sid) {
  return sid == platform::kSystemSID || sid == platform::kAdministratorsSID;
}

bool Inherited(const platform::AccessEntry& e) { return (e.flags & 0x10) != 0; }

// The full access of a trustee as this object can hold it (see NamespaceVerdict).
uint32_t FullMask(const std::string& sid, bool directory) {
  if (sid == platform::kSystemSID) return platform::kAccessFileAll;
  return platform::kAccessFileGenericRead | platform::kAccessFileGenericWrite | platform::kAccessFileGenericExecute |
         (directory ? platform::kAccessDeleteChild : 0);
}

bool ProtectedAndTrusted(const platform::SecurityDescriptor& sd) {
  return sd.dacl_present && sd.dacl_protected && Trusted(sd.owner);
}

Error SysError(std::string_view what, const std::string& path, int e) {
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(e)).WithPayload(durable::OsError{e});
}

// Examines one custody entry without following links: its descriptor, nothing when it is
// missing, ErrProfileRefused for a symbolic link, the system's error otherwise.
Result<std::optional<platform::SecurityDescriptor>> Probe(const std::string& path,
                                                          const platform::IdentityConfig& ids) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<platform::SecurityDescriptor>();
    return Fail(SysError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Fail(ErrProfileRefused());
  durable::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  struct stat again {};
  // The entry must still be the one examined: a swap between the two looks is refused.
  if (fstat(fd.get(), &again) != 0) return Fail(SysError("fstat", path, errno));
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return Fail(ErrProfileRefused());
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(fd.get(), ids);
  if (!sd) return Fail(sd.error());
  return std::optional<platform::SecurityDescriptor>(std::move(*sd));
}

Result<platform::SecurityDescriptor> OwnerDescriptor() { return platform::ParseSDDL(kOwnerDescriptor); }

}  // namespace

const Error& ErrProfileRefused() {
  static const Error e = Error::New("ownerauth: profile-refused");
  return e;
}

Status CustodyVerdict(const platform::SecurityDescriptor& sd) {
  if (!ProtectedAndTrusted(sd) || sd.dacl.empty()) return Fail(ErrProfileRefused());
  for (const platform::AccessEntry& e : sd.dacl) {
    if (e.type != platform::kAceAccessAllowed || !Trusted(e.sid)) return Fail(ErrProfileRefused());
  }
  return Ok();
}

Status NamespaceVerdict(const platform::SecurityDescriptor& sd, bool directory) {
  if (!ProtectedAndTrusted(sd) || sd.dacl.size() != 2) return Fail(ErrProfileRefused());
  for (const platform::AccessEntry& e : sd.dacl) {
    if (e.type != platform::kAceAccessAllowed || Inherited(e) || !Trusted(e.sid) ||
        e.mask != FullMask(e.sid, directory)) {
      return Fail(ErrProfileRefused());
    }
  }
  if (sd.dacl[0].sid == sd.dacl[1].sid) return Fail(ErrProfileRefused());
  return Ok();
}

bool ProfileAllowed() {
  Result<platform::Process> self = platform::Process::Self();
  if (!self) return false;
  Result<platform::TokenFacts> token = platform::ReadProcessToken(platform::DefaultFileIdentity(), *self);
  return token && token->user_sid == platform::kSystemSID;
}

Status verifyCustodyPaths(const std::string& state_dir, const platform::IdentityConfig& ids) {
  static const char* const kEntries[] = {"", "/host.key", "/activation-state.v1", "/unattended-secret.v1",
                                         "/policy-state.v1", "/owner"};
  for (const char* entry : kEntries) {
    const std::string path = state_dir + entry;
    Result<std::optional<platform::SecurityDescriptor>> sd = Probe(path, ids);
    if (!sd) return Fail(sd.error());
    if (!*sd) {
      if (*entry == '\0') return Fail(SysError("lstat", path, ENOENT));
      continue;
    }
    if (Status ok = CustodyVerdict(**sd); !ok) return ok;
  }
  return Ok();
}

Status VerifyPrivilegedCustody(const std::string& state_dir) {
  if (!ProfileAllowed()) return Fail(ErrProfileRefused());
  return verifyCustodyPaths(state_dir);
}

Status verifyOwnerDirectoryPath(const std::string& state_dir) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(state_dir, ec);
  if (ec || state_dir.empty()) return Fail(ErrProfileRefused());
  const std::filesystem::path owner = dir.lexically_normal() / "owner";
  std::vector<std::filesystem::path> chain;
  for (std::filesystem::path p = owner; !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    struct stat st {};
    if (lstat(it->c_str(), &st) != 0) {
      if (errno == ENOENT && *it == owner) return Ok();
      return Fail(ErrProfileRefused());
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Fail(ErrProfileRefused());
  }
  return Ok();
}

Status platformNamespace::Prepare(const std::string& state_dir) {
  if (Status ok = VerifyPrivilegedCustody(state_dir); !ok) return ok;
  Result<platform::SecurityDescriptor> sd = OwnerDescriptor();
  if (!sd) return Fail(sd.error());
  const std::string folder = state_dir + "/owner";
  if (Status made = platform::CreateFolderWithSecurity(folder, *sd); !made && durable::Errno(made.error()) != EEXIST) {
    return made;
  }
  durable::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrProfileRefused());
  Result<platform::SecurityDescriptor> back = platform::ReadSecurity(fd.get());
  if (!back) return Fail(back.error());
  return NamespaceVerdict(*back, true);
}

Status platformNamespace::Verify(const std::string& state_dir) {
  if (Status ok = VerifyPrivilegedCustody(state_dir); !ok) return ok;
  const struct {
    const char* entry;
    bool may_be_missing;
  } entries[] = {{"/owner", false}, {"/owner/owner.sock", true}, {"/owner/owner-action.token", true}};
  for (const auto& e : entries) {
    const std::string path = state_dir + e.entry;
    // O_PATH reaches a socket too; O_NOFOLLOW makes a link the descriptor of the link itself.
    durable::UniqueFd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT && e.may_be_missing) continue;
      return Fail(ErrProfileRefused());
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode)) return Fail(ErrProfileRefused());
    Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(fd.get());
    if (!sd) return Fail(sd.error());
    if (Status ok = NamespaceVerdict(*sd, S_ISDIR(st.st_mode)); !ok) return ok;
  }
  return Ok();
}

Status protectSocket(const std::string& path) {
  Result<platform::SecurityDescriptor> sd = OwnerDescriptor();
  if (!sd) return Fail(sd.error());
  durable::UniqueFd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Fail(SysError("fstat", path, errno));
  if (!S_ISSOCK(st.st_mode)) return Fail(ErrProfileRefused());
  return platform::ApplySecurity(fd.get(), *sd, false);
}

Result<durable::UniqueFd> createToken(const std::string& path) {
  Result<platform::SecurityDescriptor> sd = OwnerDescriptor();
  if (!sd) return Fail(sd.error());
  return platform::CreateFileWithSecurity(path, *sd, O_CLOEXEC);
}

}  // namespace kiv::p2p::ownerauth
