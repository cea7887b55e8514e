#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fence/fence.h"
#include "platform/process/process.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

Result<FenceEvent> FenceEvent::Create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(ErrnoError("fence create", errno));
  return FenceEvent(durable::UniqueFd(fds[0]), durable::UniqueFd(fds[1]));
}

FenceEvent::~FenceEvent() {
  if (write_.valid()) Signal();
}

void FenceEvent::Signal() {
  if (!write_.valid()) return;
  int fd = write_.Release();
  // On Linux a close interrupted by a signal has closed the descriptor all the same.
  if (::close(fd) != 0 && errno != EINTR) EndProcessNow(kFenceFailedExitCode);
}

bool FenceEvent::Signalled() const {
  if (!write_.valid()) return true;
  return FenceSignalled(read_.get());
}

Result<durable::UniqueFd> FenceEvent::ReaderDescriptor() const {
  if (!read_.valid()) return Fail(WinError("fence", kErrorInvalidHandle));
  durable::UniqueFd fd(::fcntl(read_.get(), F_DUPFD_CLOEXEC, 3));
  if (!fd.valid()) return Fail(ErrnoError("fence duplicate", errno));
  return fd;
}

bool WaitFence(int read_fd, int timeout_ms) {
  pollfd p{read_fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) return false;
    // Nothing is ever written, so readiness is the hang-up (or an error): signalled.
    return true;
  }
}

bool FenceSignalled(int read_fd) { return WaitFence(read_fd, 0); }

}  // namespace kiv::platform
