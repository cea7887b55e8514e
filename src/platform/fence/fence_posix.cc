#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fence/fence.h"
#include "platform/process/process.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

namespace {

// The ids of the unprivileged "nobody" account; the kernel's overflow ids where it is not listed.
void NobodyIds(uid_t& uid, gid_t& gid) {
  uid = 65534;
  gid = 65534;
  std::vector<char> buf(4096);
  struct passwd pw{};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr) {
    uid = found->pw_uid;
    gid = found->pw_gid;
  }
}

// A pipe's read end reopens through /proc/<pid>/fd as a new write end of the same pipe, and an
// open write end anywhere holds the hang-up off. So the pipe's inode is made unopenable: mode 0,
// and, when it belongs to uid 0 (which a launched helper without capabilities shares), owned by
// nobody, so that such a helper can neither open it nor give it its mode back.
Status SealAgainstReopen(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("fence stat", errno));
  if (::fchmod(fd, 0) != 0) return Fail(ErrnoError("fence mode", errno));
  if (st.st_uid == 0) {
    uid_t uid;
    gid_t gid;
    NobodyIds(uid, gid);
    if (::fchown(fd, uid, gid) != 0) return Fail(ErrnoError("fence owner", errno));
  }
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("fence stat", errno));
  if ((st.st_mode & 07777) != 0 || st.st_uid == 0) return Fail(WinError("fence seal", kErrorAccessDenied));
  return Ok();
}

}  // namespace

Result<FenceEvent> FenceEvent::Create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(ErrnoError("fence create", errno));
  FenceEvent fence{durable::UniqueFd(fds[0]), durable::UniqueFd(fds[1])};
  // Both ends share one inode.
  if (Status sealed = SealAgainstReopen(fds[0]); !sealed) return Fail(sealed.error());
  return fence;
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
