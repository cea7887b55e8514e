#include "cmd/kiv-connect/package_build.h"

#include "package_build_values.h"

namespace kiv::cmd::kivconnect {

const char* BuildPackageToken() { return internal::kPackageToken; }
const char* BuildPayloadManifest() { return internal::kPayloadManifest; }
host::hostpackage::SignalDeployment BuildSignalDeployment() {
  return host::hostpackage::SignalDeployment{internal::kSignalHost, internal::kStunHost, internal::kLeaseIssuer,
                                             internal::kLeaseKey};
}

}  // namespace kiv::cmd::kivconnect
