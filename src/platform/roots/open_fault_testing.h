// For tests: fails chosen file opens of this process with an errno, as a disk or a descriptor
// limit would, to show what a failed read of a system file (the machine id, the name service's
// configuration, the password database) leaves behind.
//
// A seccomp filter sends every openat of the calling thread (and of the threads it starts later)
// to a supervisor thread of this process, which fails the n-th open of the path named exactly
// (every one of them when n is 0) and lets each other open go ahead unchanged. The filter lasts
// as long as the process: install it once, in a child process made for the fault (a death
// test's, or a forked one that ends with _exit).
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace kiv::platform::testing {

struct OpenFault {
  std::string path;  // as the open names it
  int error = EIO;
  int nth = 0;  // the open that fails, counted from 1; 0 fails every one
  std::atomic<int> seen{0};    // opens of the path so far
  std::atomic<int> failed{0};  // of them failed
};

// Installs the filter for fault, which must outlive the process. False when the kernel refuses
// the filter.
inline bool InjectOpenFault(OpenFault* fault) {
  static std::atomic<int> listener{-1};
  // The supervisor starts first, so that it runs outside the filter it serves.
  std::thread([fault] {
    int fd;
    while ((fd = listener.load()) < 0) listener.wait(fd);
    while (true) {
      struct seccomp_notif req;
      std::memset(&req, 0, sizeof req);
      if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        return;
      }
      struct seccomp_notif_resp resp;
      std::memset(&resp, 0, sizeof resp);
      resp.id = req.id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      // The caller is a thread of this process, blocked in the call: its path is readable here.
      const char* asked = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(req.data.args[1]));
      if (asked != nullptr && fault->path == asked) {
        int n = fault->seen.fetch_add(1) + 1;
        if (fault->nth == 0 || n == fault->nth) {
          fault->failed.fetch_add(1);
          resp.flags = 0;
          resp.error = -fault->error;
        }
      }
      (void)ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }).detach();
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  if (fd < 0) return false;
  listener.store(static_cast<int>(fd));
  listener.notify_all();
  return true;
}

}  // namespace kiv::platform::testing
