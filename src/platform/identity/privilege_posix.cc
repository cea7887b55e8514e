#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/identity/identity.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

Result<int> CapabilityOfPrivilege(std::string_view privilege) {
  if (privilege == "SeTcbPrivilege") return CAP_SYS_ADMIN;
  if (privilege == "SeAssignPrimaryTokenPrivilege") return CAP_SETUID;
  if (privilege == "SeIncreaseQuotaPrivilege") return CAP_SETGID;
  if (privilege == "SeDebugPrivilege") return CAP_SYS_PTRACE;
  return Fail(WinError("privilege lookup", kErrorNoSuchPrivilege));
}

Result<ThreadCapabilities> GetThreadCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: the calling thread
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return Fail(ErrnoError("capget", errno));
  ThreadCapabilities c;
  c.effective = data[0].effective | static_cast<uint64_t>(data[1].effective) << 32;
  c.permitted = data[0].permitted | static_cast<uint64_t>(data[1].permitted) << 32;
  c.inheritable = data[0].inheritable | static_cast<uint64_t>(data[1].inheritable) << 32;
  return c;
}

Status SetThreadCapabilities(const ThreadCapabilities& c) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = static_cast<uint32_t>(c.effective);
  data[1].effective = static_cast<uint32_t>(c.effective >> 32);
  data[0].permitted = static_cast<uint32_t>(c.permitted);
  data[1].permitted = static_cast<uint32_t>(c.permitted >> 32);
  data[0].inheritable = static_cast<uint32_t>(c.inheritable);
  data[1].inheritable = static_cast<uint32_t>(c.inheritable >> 32);
  // The raw system call changes the calling thread only, which is what scoped privileges need.
  if (::syscall(SYS_capset, &header, data) != 0) return Fail(ErrnoError("capset", errno));
  return Ok();
}

const Error& ErrPrivilegeNotHeld() {
  static const Error e = Error::New("privilege not held");
  return e;
}

Status LimitThreadToBackupAndRestore() {
  constexpr uint64_t kBackupRestore = uint64_t{1} << CAP_DAC_READ_SEARCH | uint64_t{1} << CAP_DAC_OVERRIDE |
                                      uint64_t{1} << CAP_FOWNER | uint64_t{1} << CAP_CHOWN;
  Result<ThreadCapabilities> held = GetThreadCapabilities();
  if (!held) return Fail(held.error());
  if ((held->permitted & kBackupRestore) != kBackupRestore) return Fail(ErrPrivilegeNotHeld());
  ThreadCapabilities lowered = *held;
  lowered.effective = kBackupRestore;
  if (Status s = SetThreadCapabilities(lowered); !s) return s;
  Result<ThreadCapabilities> now = GetThreadCapabilities();
  if (!now) return Fail(now.error());
  if (now->effective != kBackupRestore) return Fail(ErrPrivilegeNotHeld());
  return Ok();
}

}  // namespace kiv::platform
