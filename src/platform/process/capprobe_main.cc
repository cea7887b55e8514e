// A program for tests: reports the privileges it runs with, and tries to get more.
//   status          prints its euid, securebits and the Cap*/NoNewPrivs lines of /proc/self/status
//   regain          tries to regain privileges, one line "<attempt>=<errno>" each (0: it worked):
//                   setuid0 (setresuid to 0), setuid1 (setresuid to 1), raise (capset with
//                   CAP_SYS_ADMIN effective and permitted), unlock (securebits back to 0),
//                   ambient (raise CAP_SYS_ADMIN into the ambient set), bounding (read CAP_SYS_ADMIN
//                   from the bounding set: 1 when still there, else 0)
//   exec <path> ... executes path with the arguments that follow (argv[0] is path)
//   limits <fd>...  "fork=<errno>" (0: a child process started), on x86-64 "x32fork=<errno>"
//                   (the same through the x32 call number; 0: a child started), "thread=<errno>"
//                   (0: a thread started), and for each fd "fd<N>=<first byte read from it, or its
//                   errno>"
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <fstream>
#include <string>

// The leak check at exit starts a process of its own, which a probe limited to one process
// cannot; the probe's findings are its output, not its leaks.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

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

int Limits(int argc, char** argv) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  std::printf("fork=%d\n", pid > 0 ? 0 : errno);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
#if defined(__x86_64__)
  const long x32 = ::syscall(0x40000000L | __NR_fork);
  if (x32 == 0) ::_exit(0);
  std::printf("x32fork=%d\n", x32 > 0 ? 0 : errno);
  if (x32 > 0) ::waitpid(static_cast<pid_t>(x32), nullptr, 0);
#endif
  int thread = 0;
  try {
    std::thread t([] {});
    t.join();
  } catch (const std::system_error& e) {
    thread = e.code().value();
  }
  std::printf("thread=%d\n", thread);
  for (int i = 2; i < argc; ++i) {
    int fd = std::atoi(argv[i]);
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      std::printf("fd%d=%c\n", fd, c);
    } else {
      std::printf("fd%d=%d\n", fd, n == 0 ? 0 : errno);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "status") == 0) return Status();
  if (argc >= 2 && std::strcmp(argv[1], "regain") == 0) return Regain();
  if (argc >= 2 && std::strcmp(argv[1], "limits") == 0) return Limits(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "exec") == 0) {
    ::execv(argv[2], argv + 2);
    std::printf("exec=%d\n", errno);
    return 0;
  }
  return 2;
}
