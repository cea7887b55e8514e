// The system clock's fork handlers. This binary counts the allocations of each thread, so it is
// a test program of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "base/clock/clock.h"

namespace {
thread_local size_t tl_allocations = 0;
}  // namespace

void* operator new(size_t size) {
  ++tl_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace kiv {
namespace {

// Exit status of a child forked now: 0 when fork() allocated nothing on this thread in it, 1
// otherwise; `then` runs in the child after that check when it passed.
template <typename Then>
int ForkAndCheck(Then then) {
  const size_t before = tl_allocations;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (tl_allocations != before) _exit(1);
    _exit(then());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child of a threaded process may find the allocator locked by a thread it does not have, so
// the clock's handler in the child must not allocate (a sanitizer's allocator spins for ever).
TEST(SystemClockForkTest, TheChildsHandlerAllocatesNothing) {
  Clock& clock = SystemClock();
  auto armed = clock.AfterFunc(std::chrono::hours(1), [] {});  // the clock's thread runs
  // In the child, and in a child of that child forked before it used the clock again.
  EXPECT_EQ(ForkAndCheck([] { return ForkAndCheck([] { return 0; }); }), 0);
#if !defined(__SANITIZE_THREAD__)  // the thread sanitizer lets no child of a threaded process start threads
  // A child that uses the clock and forks again.
  EXPECT_EQ(ForkAndCheck([] {
              auto t = SystemClock().AfterFunc(std::chrono::hours(1), [] {});
              return ForkAndCheck([] { return 0; });
            }),
            0);
#endif
  armed->Stop();
}

}  // namespace
}  // namespace kiv
