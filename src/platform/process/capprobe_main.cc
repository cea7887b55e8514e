// A program for tests: reports the privileges it runs with, and tries to get more.
//   status          prints its euid, securebits and the Cap*/NoNewPrivs lines of /proc/self/status
//   regain          tries to regain privileges, one line "<attempt>=<errno>" each (0: it worked):
//                   setuid0 (setresuid to 0), setuid1 (setresuid to 1), raise (capset with
//                   CAP_SYS_ADMIN effective and permitted), unlock (securebits back to 0),
//                   ambient (raise CAP_SYS_ADMIN into the ambient set), bounding (read CAP_SYS_ADMIN
//                   from the bounding set: 1 when still there, else 0)
//   exec <path> ... executes path with the arguments that follow (argv[0] is path)
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int Errno(bool ok) { return ok ? 0 : errno; }

int Status() {
  std::printf("Euid:\t%u\n", static_cast<unsigned>(::geteuid()));
  int bits = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
  std::printf("Securebits:\t%x\n", static_cast<unsigned>(bits));
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Cap", 0) == 0 || line.rfind("NoNewPrivs:", 0) == 0) std::printf("%s\n", line.c_str());
  }
  return 0;
}

int Regain() {
  std::printf("setuid0=%d\n", Errno(::setresuid(0, 0, 0) == 0 && ::geteuid() == 0 && ::getuid() == 0));
  std::printf("setuid1=%d\n", Errno(::setresuid(1, 1, 1) == 0));
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = 1u << CAP_SYS_ADMIN;
  std::printf("raise=%d\n", Errno(::syscall(SYS_capset, &header, data) == 0));
  std::printf("unlock=%d\n", Errno(::prctl(PR_SET_SECUREBITS, 0, 0, 0, 0) == 0));
  std::printf("ambient=%d\n", Errno(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0) == 0));
  std::printf("bounding=%d\n", ::prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "status") == 0) return Status();
  if (argc >= 2 && std::strcmp(argv[1], "regain") == 0) return Regain();
  if (argc >= 3 && std::strcmp(argv[1], "exec") == 0) {
    ::execv(argv[2], argv + 2);
    std::printf("exec=%d\n", errno);
    return 0;
  }
  return 2;
}
