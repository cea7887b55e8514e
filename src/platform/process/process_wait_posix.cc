// Waiting for a process's exit under a Context (kept apart so the waits link only with the
// context module).
#include <poll.h>

#include <cerrno>

#include "platform/process/process.h"

namespace kiv::platform {

Status Process::WaitExit(const Context& ctx) const {
  StopFd stop(ctx);
  if (!stop.ok()) return Fail(ErrnoError("eventfd", EMFILE));
  for (;;) {
    if (auto st = ctx.Check(); !st) return st;
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (p[0].revents != 0) return Ok();
    if (p[1].revents != 0) return Fail(ctx.Err().value_or(Canceled()));
  }
}

}  // namespace kiv::platform
