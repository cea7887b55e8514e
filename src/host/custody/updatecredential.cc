// The update service's credential in the broker folder, and the files that hold downloaded
// update packages.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "host/authority/memberforms.h"
#include "host/custody/internal.h"
#include "host/custody/records.h"
#include "host/custody/updatestate.h"
#include "host/machineservice/refusal.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/pinned/pinned.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;

namespace {

// The spool's entries are inherited by the packages downloaded into it.
constexpr std::string_view kSpoolSDDL = "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

ByteView EntropyOf(const ID16& installation) {
  return ByteView(reinterpret_cast<const std::byte*>(installation.data()), installation.size());
}

}  // namespace

const json::Table<UpdateCredential>& UpdateCredential::JsonTable() {
  using C = UpdateCredential;
  static const json::Table<C> table = [] {
    json::FieldSpec<C> expires = authority::TimeMember("ExpiresAt", &C::ExpiresAt);
    expires.required = true;
    return json::Table<C>{{
                              json::Required("Version", &C::Version),
                              FixedBytes("InstallationID", &C::InstallationID),
                              expires,
                              json::Required("Cipher", &C::Cipher),
                          },
                          json::UnknownMembers::kRefuse,
                          json::NameMatch::kAsciiCaseInsensitive};
  }();
  return table;
}

Status UpdateStateStore::EnrollCredential(Bytes& credential, Time expires) {
  struct Wiper {
    Bytes& b;
    ~Wiper() { Wipe(b); }
  } wiper{credential};
  if (Status s = RequireMaintenanceToken(deps_.env); !s) return Fail(ErrAuthorityRefused());
  Time now = deps_.clock->Now();
  if (credential.empty() || credential.size() > kCredentialLimit || expires <= now ||
      expires > now + kCredentialLifetime) {
    return Fail(ErrAuthorityRefused());
  }
  platform::DataProtection dpapi(deps_.env.roots);
  Result<Bytes> sealed = dpapi.Protect(credential, EntropyOf(installation_), platform::DataProtectionScope::kMachine);
  if (!sealed) return Fail(ErrAuthorityRefused().Because(sealed.error()));
  UpdateCredential record{1, installation_, expires, std::move(*sealed)};
  return PublishPolicy("updates-credential.json", EncodeDurable(record, UpdateCredential::JsonTable()));
}

Result<Secret> UpdateStateStore::Credential(const Context& ctx) const {
  if (ctx.Err() || !RequireMaintenanceToken(deps_.env)) return Fail(ErrAuthorityRefused());
  UpdateCredential record;
  if (Status s = ReadUpdateFile(deps_.env, root_, "updates-credential.json", record); !s) {
    return Fail(ErrAuthorityRefused());
  }
  if (record.Version != 1 || record.InstallationID != installation_ || !(deps_.clock->Now() < record.ExpiresAt)) {
    return Fail(ErrAuthorityRefused());
  }
  if (record.Cipher.empty() || record.Cipher.size() > kCredentialCipherLimit) return Fail(ErrAuthorityRefused());
  platform::DataProtection dpapi(deps_.env.roots);
  Result<Secret> clear =
      dpapi.Unprotect(record.Cipher, EntropyOf(installation_), platform::DataProtectionScope::kMachine);
  if (!clear) return Fail(ErrAuthorityRefused().Because(clear.error()));
  if (clear->empty() || clear->size() > kCredentialLimit) return Fail(ErrAuthorityRefused());
  return std::move(*clear);
}

// ---- Update files ---------------------------------------------------------------------------

Result<std::string> CreateUpdateSpool(const Package& package) {
  const Environment* env = package.environment();
  if (!env || !RequireMaintenanceToken(*env)) return Fail(ErrAuthorityRefused());
  std::string path = BrokerFolder(package.roots().Data) + "/update-spool";
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kSpoolSDDL);
  if (!sd) return Fail(sd.error());
  if (Status made = platform::CreateFolderWithSecurity(path, *sd, env->ids);
      !made && durable::Errno(made.error()) != EEXIST) {
    return Fail(made.error());
  }
  Result<platform::PinnedHandle> pinned = Pin(*env, path, true, false, kSystem);
  if (!pinned) return Fail(pinned.error());
  return path;
}

Result<durable::UniqueFd> CreateUpdateFile(const Environment& env, const std::string& path) {
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kBrokerStateSDDL);
  if (!sd) return Fail(sd.error());
  return platform::CreateFileWithSecurity(path, *sd, 0, env.ids);
}

Status sealUpdateFile(const Environment& env, const std::string& path) {
  // The object itself, never what a link names.
  durable::UniqueFd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(platform::ErrnoError("open " + path, errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Fail(platform::ErrnoError("stat " + path, errno));
  // A folder cannot be opened as a file at all.
  if (S_ISDIR(st.st_mode)) return Fail(platform::ErrnoError("open " + path, EISDIR));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Fail(ErrAuthorityRefused());
  Result<platform::SecurityDescriptor> current = platform::ReadSecurity(fd.get(), env.ids);
  if (!current) return Fail(current.error());
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kBrokerStateSDDL);
  if (!sd) return Fail(sd.error());
  sd->owner = current->owner;
  sd->dacl_protected = true;
  return platform::ApplySecurity(fd.get(), *sd, false, env.ids);
}

}  // namespace kiv::host::custody
