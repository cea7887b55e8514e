#include "platform/helpertoken/helpertoken.h"

#include <linux/capability.h>

#include <optional>
#include <thread>

#include "platform/identity/identity.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

bool IsRestrictedHelper(const ProcessFacts& f) {
  return f.ruid == 0 && f.euid == 0 && f.suid == 0 && f.rgid == 0 && f.egid == 0 && f.sgid == 0 &&
         f.groups.empty() && f.cap_effective == 0 && f.cap_permitted == 0 && f.cap_inheritable == 0 &&
         f.cap_ambient == 0 && f.cap_bounding == 0 && f.no_new_privs;
}

uint64_t LaunchCapabilities() {
  return (uint64_t{1} << CAP_SYS_ADMIN) | (uint64_t{1} << CAP_SETUID) | (uint64_t{1} << CAP_SETGID);
}

Status OnLaunchThread(const std::function<Status()>& step) {
  std::optional<Status> result;
  std::thread thread([&] {
    auto before = GetThreadCapabilities();
    if (!before || (before->permitted & LaunchCapabilities()) != LaunchCapabilities()) {
      result = Fail(WinError("launch thread", kErrorPrivilegeNotHeld));
      return;
    }
    ThreadCapabilities raised = *before;
    raised.effective |= LaunchCapabilities();
    if (!SetThreadCapabilities(raised)) {
      // Nothing may have changed; make sure of it like any other way out.
      if (!SetThreadCapabilities(*before)) EndProcessNow(kLaunchThreadFailedExitCode);
      result = Fail(WinError("launch thread", kErrorPrivilegeNotHeld));
      return;
    }
    result = step();
    auto after = SetThreadCapabilities(*before).and_then([] { return GetThreadCapabilities(); });
    if (!after || after->effective != before->effective) EndProcessNow(kLaunchThreadFailedExitCode);
  });
  thread.join();
  return *result;
}

}  // namespace kiv::platform
