#include "cmd/kiv-connect/package_build.h"

#include "package_build_values.h"

namespace kiv::cmd::kivconnect {

const char* BuildPackageToken() { return internal::kPackageToken; }
const char* BuildPayloadManifest() { return internal::kPayloadManifest; }

}  // namespace kiv::cmd::kivconnect
