#include "p2p/ownerauth/namespace.h"

#include <string>

#include "platform/identity/identity.h"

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

}  // namespace kiv::p2p::ownerauth
