#include "platform/process/hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kiv::platform {

Status DenyDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Fail(Error::New(std::string("process: dumpable flag not cleared: ") + std::strerror(errno)));
  }
  struct rlimit none {0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return Fail(Error::New(std::string("process: core limit not set: ") + std::strerror(errno)));
  }
  return Ok();
}

DumpExposure ReadDumpExposure(const std::string& proc_sys) {
  DumpExposure exposure;
  exposure.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
  struct rlimit limit {};
  exposure.core_limit_open = ::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0;
  std::ifstream in(proc_sys + "/fs/suid_dumpable");
  int value = 0;
  if (in >> value) exposure.suid_dumpable_root = value == 2;
  return exposure;
}

}  // namespace kiv::platform
