#include "platform/secureattention/secureattention.h"

#include "platform/winerror/winerror.h"

namespace kiv::platform {

Result<std::shared_ptr<SecureAttention>> LoadSecureAttention() {
  return Fail(WinError("sas.dll", kErrorModNotFound));
}

}  // namespace kiv::platform
