#include "host/custody/privileges.h"

#include <future>
#include <system_error>
#include <thread>

#include "host/machineservice/refusal.h"
#include "platform/identity/identity.h"

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;

Status WithCustodyMaintenancePrivileges(const Environment& env, const std::function<Status()>& fn) {
  if (!fn) return Fail(ErrAuthorityRefused());
  if (Status s = RequireMaintenanceToken(env); !s) return s;
  std::promise<Status> result;
  std::future<Status> done = result.get_future();
  // Runs on a thread of its own, discarded afterwards, so its lowered set never serves anything
  // else.
  auto body = [&fn, &result] {
    if (!platform::LimitThreadToBackupAndRestore()) {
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
