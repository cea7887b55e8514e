#include "host/custody/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <system_error>
#include <thread>

#include "host/machineservice/refusal.h"

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;

namespace {

constexpr uint64_t Bit(int cap) { return uint64_t{1} << cap; }
constexpr uint64_t kCustodyCaps =
    Bit(CAP_DAC_READ_SEARCH) | Bit(CAP_DAC_OVERRIDE) | Bit(CAP_FOWNER) | Bit(CAP_CHOWN);

bool ReadCaps(uint64_t& effective, uint64_t& permitted, uint64_t& inheritable) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  effective = data[0].effective | uint64_t{data[1].effective} << 32;
  permitted = data[0].permitted | uint64_t{data[1].permitted} << 32;
  inheritable = data[0].inheritable | uint64_t{data[1].inheritable} << 32;
  return true;
}

bool SetEffective(uint64_t effective, uint64_t permitted, uint64_t inheritable) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  data[0].effective = static_cast<uint32_t>(effective);
  data[1].effective = static_cast<uint32_t>(effective >> 32);
  data[0].permitted = static_cast<uint32_t>(permitted);
  data[1].permitted = static_cast<uint32_t>(permitted >> 32);
  data[0].inheritable = static_cast<uint32_t>(inheritable);
  data[1].inheritable = static_cast<uint32_t>(inheritable >> 32);
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

Status WithCustodyMaintenancePrivileges(const Environment& env, const std::function<Status()>& fn) {
  if (!fn) return Fail(ErrAuthorityRefused());
  if (Status s = RequireMaintenanceToken(env); !s) return s;
  std::promise<Status> result;
  std::future<Status> done = result.get_future();
  // Runs on a thread of its own, discarded afterwards, so its lowered set never serves anything
  // else.
  auto body = [&fn, &result] {
    uint64_t eff = 0, perm = 0, inh = 0;
    if (!ReadCaps(eff, perm, inh)) {
      result.set_value(Fail(ErrAuthorityRefused()));
      return;
    }
    uint64_t want = kCustodyCaps & perm;
    uint64_t now_eff = 0, now_perm = 0, now_inh = 0;
    if (want != kCustodyCaps || !SetEffective(want, perm, inh) || !ReadCaps(now_eff, now_perm, now_inh) ||
        now_eff != kCustodyCaps) {
      result.set_value(Fail(ErrAuthorityRefused()));
      return;
    }
    result.set_value(fn());
  };
  std::thread worker;
  try {
    worker = std::thread(body);
  } catch (const std::system_error&) {
    return Fail(ErrAuthorityRefused());  // no thread could be made
  }
  worker.join();
  return done.get();
}

}  // namespace kiv::host::custody
