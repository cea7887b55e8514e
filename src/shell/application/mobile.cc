#include "shell/application/mobile.h"

namespace kiv::shell::application {

KIV_DEFINE_SENTINEL(ErrSecureStorageUnsupported, "secure storage is not supported on this platform")

MobileManager& Mobile() {
  static auto* stub = new mobileStub();  // never destroyed
  return *stub;
}

}  // namespace kiv::shell::application
