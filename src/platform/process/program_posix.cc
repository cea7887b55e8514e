#include "platform/process/program.h"

#include <signal.h>

#include <cerrno>

#include "platform/winerror/winerror.h"

namespace kiv::platform {

Status BeginProgram() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return Fail(ErrnoError("ignore SIGPIPE", errno));
  return {};
}

}  // namespace kiv::platform
