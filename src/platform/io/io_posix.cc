#include "platform/io/io.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kiv::platform {
namespace {

// write() on a descriptor that is not a socket: SIGPIPE is blocked on this thread for the call,
// and a SIGPIPE that the call itself left pending (it is sent to the writing thread) is taken off
// again. One that was pending before stays pending for its owner.
ssize_t WriteMasked(int fd, const void* data, size_t size) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask) != 0) {
    errno = EINVAL;
    return -1;
  }
  sigemptyset(&pending);
  bool pending_before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int write_errno = errno;
  if (n < 0 && write_errno == EPIPE && !pending_before) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = write_errno;
  return n;
}

}  // namespace

ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t size) {
  // A socket takes a flag that keeps the signal back; anything else is written with it blocked.
  ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) return WriteMasked(fd, data, size);
  return n;
}

}  // namespace kiv::platform
