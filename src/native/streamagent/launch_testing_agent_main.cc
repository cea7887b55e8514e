// The stream agent as the launch tests start it: the program itself, with a rendezvous before each
// launch check and each step of a currentness check. When KIV_TEST_LAUNCH_RENDEZVOUS names a
// descriptor, the agent writes the number of the check or step it is about to run there (4 bytes,
// little-endian) and waits for one byte back, so that the test can change the machine at that very
// point; without it the program runs as it ships.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "native/streamagent/program.h"

#if defined(__SANITIZE_ADDRESS__)
// As the shipped program: the job allows one active process, so the leak checker's cannot start.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  kiv::native::streamagent::LaunchCheckHook hook;
  if (const char* value = std::getenv("KIV_TEST_LAUNCH_RENDEZVOUS")) {
    const int fd = std::atoi(value);
    hook = [fd](uint32_t check) {
      const uint8_t number[4] = {uint8_t(check), uint8_t(check >> 8), uint8_t(check >> 16), uint8_t(check >> 24)};
      if (!WriteAll(fd, number, sizeof(number))) return;
      uint8_t go = 0;
      ssize_t n;
      do {
        n = ::read(fd, &go, 1);
      } while (n < 0 && errno == EINTR);
    };
  }
  return kiv::native::streamagent::RunStreamAgent(args, hook);
}
