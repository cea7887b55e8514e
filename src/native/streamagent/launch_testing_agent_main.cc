// The stream agent as the launch tests start it: the program itself, with a rendezvous before each
// launch check and each step of a currentness check. When KIV_TEST_LAUNCH_RENDEZVOUS names a
// descriptor, the agent writes the number of the check or step it is about to run there (4 bytes,
// little-endian) and waits for one byte back, so that the test can change the machine at that very
// point; without it the program runs as it ships. When KIV_TEST_AGENT_CLOCK names a descriptor of
// an 8-byte memory file, the agent's clock is the system's with its monotonic time moved forward
// by the nanoseconds the test stores there.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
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

// The system's clock, its monotonic time ahead by what the test stored (timers run on the
// system's own time: the agent arms none that a move of the clock must reach).
class MovedClock final : public kiv::Clock {
 public:
  explicit MovedClock(const int64_t* ahead) : ahead_(ahead) {}
  kiv::Time Now() const override { return kiv::SystemClock().Now(); }
  kiv::MonoTime Monotonic() const override {
    return kiv::SystemClock().Monotonic() + kiv::Duration(__atomic_load_n(ahead_, __ATOMIC_ACQUIRE));
  }
  std::shared_ptr<kiv::Timer> AfterFunc(kiv::Duration d, std::function<void()> fn) override {
    return kiv::SystemClock().AfterFunc(d, std::move(fn));
  }

 private:
  const int64_t* ahead_;
};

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
  kiv::Clock* clock = &kiv::SystemClock();
  std::unique_ptr<MovedClock> moved;
  if (const char* value = std::getenv("KIV_TEST_AGENT_CLOCK")) {
    void* p = ::mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, std::atoi(value), 0);
    if (p == MAP_FAILED) return 2;
    moved = std::make_unique<MovedClock>(static_cast<const int64_t*>(p));
    clock = moved.get();
  }
  return kiv::native::streamagent::RunStreamAgent(args, hook, *clock);
}
