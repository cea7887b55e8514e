#include "platform/io/io.h"
#include "platform/io/accept.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

// A connected pair of descriptors: [0] reads, [1] writes.
struct Channel {
  const char* name;
  int (*open)(int fds[2]);
};
const Channel kChannels[] = {
    {"pipe", [](int fds[2]) { return ::pipe(fds); }},
    {"stream socket", [](int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }},
    {"message socket", [](int fds[2]) { return ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds); }},
};

bool SigpipeIn(int (*get)(sigset_t*)) {
  sigset_t set;
  sigemptyset(&set);
  return get(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
}
int BlockedSet(sigset_t* set) { return pthread_sigmask(SIG_BLOCK, nullptr, set); }

void SetSigpipeBlocked(bool blocked) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe_only, nullptr);
}

TEST(WriteWithoutSigpipe, AnOpenReadingEndGetsTheBytes) {
  for (const Channel& c : kChannels) {
    int fds[2];
    ASSERT_EQ(c.open(fds), 0) << c.name;
    ASSERT_EQ(WriteWithoutSigpipe(fds[1], "abc", 3), 3) << c.name;
    char got[8] = {};
    ASSERT_EQ(::read(fds[0], got, sizeof got), 3) << c.name;
    EXPECT_EQ(std::string(got, 3), "abc") << c.name;
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// In a process of its own with SIGPIPE at its default action, which ends the process: the write
// to a closed reading end fails with EPIPE, and leaves neither a pending signal nor a changed mask,
// whether or not the caller had SIGPIPE blocked.
TEST(WriteWithoutSigpipe, AClosedReadingEndIsEPIPEAndEndsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Channel& c : kChannels) {
    for (bool caller_blocks : {false, true}) {
      EXPECT_EXIT(
          {
            ::signal(SIGPIPE, SIG_DFL);
            SetSigpipeBlocked(caller_blocks);
            int fds[2];
            if (c.open(fds) != 0) _exit(2);
            ::close(fds[0]);
            errno = 0;
            if (WriteWithoutSigpipe(fds[1], "x", 1) != -1) _exit(3);
            if (errno != EPIPE) _exit(4);
            if (SigpipeIn(&sigpending)) _exit(5);
            if (SigpipeIn(&BlockedSet) != caller_blocks) _exit(6);
            _exit(0);
          },
          ::testing::ExitedWithCode(0), "")
          << c.name << (caller_blocks ? ", the caller blocking SIGPIPE" : "");
    }
  }
}

// A SIGPIPE the caller already had pending is its own: the write leaves it pending, and the
// caller's mask as it was.
TEST(WriteWithoutSigpipe, ASigpipeThatWasAlreadyPendingStaysPending) {
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  for (const Channel& c : kChannels) {
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    int fds[2];
    ASSERT_EQ(c.open(fds), 0) << c.name;
    ::close(fds[0]);
    EXPECT_EQ(WriteWithoutSigpipe(fds[1], "x", 1), -1) << c.name;
    EXPECT_EQ(errno, EPIPE) << c.name;
    EXPECT_TRUE(SigpipeIn(&sigpending)) << c.name << ": the caller's pending SIGPIPE was taken";
    EXPECT_TRUE(SigpipeIn(&BlockedSet)) << c.name << ": the caller's mask was not restored";
    const timespec zero{0, 0};
    EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &zero), SIGPIPE) << c.name;
    EXPECT_NE(sigtimedwait(&pipe_only, nullptr, &zero), SIGPIPE) << c.name << ": more than one was left";
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old_mask, nullptr), 0);
    ::close(fds[1]);
  }
}

// Threads that each write to closed pipes, with SIGPIPE unblocked and at its default action
// everywhere else: the exit code of a process that survived them (0 when every write failed
// with EPIPE and nothing was left pending or blocked).
int WriteToClosedPipesFromThreads() {
  ::signal(SIGPIPE, SIG_DFL);
  SetSigpipeBlocked(false);
  constexpr int kThreads = 8;
  constexpr int kWrites = 200;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kWrites; ++i) {
        int fds[2];
        if (::pipe(fds) != 0) {
          ++failures[t];
          continue;
        }
        ::close(fds[0]);
        if (WriteWithoutSigpipe(fds[1], "x", 1) != -1 || errno != EPIPE) ++failures[t];
        if (SigpipeIn(&BlockedSet)) ++failures[t];
        ::close(fds[1]);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) {
    if (f != 0) return 3;
  }
  return SigpipeIn(&sigpending) ? 4 : 0;
}

// The signal a write raises is its own thread's, and taken off on that thread: writes from many
// threads at once never end the process and leave nothing pending.
TEST(WriteWithoutSigpipe, ThreadsWritingToClosedPipesAtOnceEndNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(WriteToClosedPipesFromThreads()), ::testing::ExitedWithCode(0), "");
}

// An accept that failed for want of descriptors or memory rests for its pause, or until the stop
// descriptor is readable (already, or during the rest); any other failure returns at once. errno
// comes back as the failure's. A rest that must end early is given a pause far longer than the
// test may take, so only the stop can have ended it.
TEST(RestAfterAcceptFailure, RestsOnlyForWantAndUntilStopped) {
  using std::chrono::milliseconds;
  enum class Stop { kNone, kQuiet, kAlready, kDuring };
  struct Case {
    const char* name;
    int error;
    Stop stop;
    milliseconds pause;
    AcceptRest want;
  };
  const Case cases[] = {
      {"out of descriptors", EMFILE, Stop::kQuiet, milliseconds(30), AcceptRest::kRested},
      {"out of the system's descriptors", ENFILE, Stop::kQuiet, milliseconds(30), AcceptRest::kRested},
      {"out of buffers", ENOBUFS, Stop::kQuiet, milliseconds(30), AcceptRest::kRested},
      {"out of memory", ENOMEM, Stop::kQuiet, milliseconds(30), AcceptRest::kRested},
      {"no stop descriptor", EMFILE, Stop::kNone, milliseconds(30), AcceptRest::kRested},
      {"stopped before", EMFILE, Stop::kAlready, milliseconds(60'000), AcceptRest::kStopped},
      {"stopped during the rest", ENOMEM, Stop::kDuring, milliseconds(60'000), AcceptRest::kStopped},
      {"aborted connection", ECONNABORTED, Stop::kQuiet, milliseconds(60'000), AcceptRest::kNone},
      {"interrupted", EINTR, Stop::kQuiet, milliseconds(60'000), AcceptRest::kNone},
      {"not a socket", ENOTSOCK, Stop::kNone, milliseconds(60'000), AcceptRest::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AcceptShortOfResources(c.error), c.want != AcceptRest::kNone);
    int stop = -1;
    if (c.stop != Stop::kNone) {
      stop = ::eventfd(0, EFD_CLOEXEC);
      ASSERT_GE(stop, 0);
    }
    const uint64_t one = 1;
    if (c.stop == Stop::kAlready) {
      ASSERT_EQ(::write(stop, &one, sizeof one), 8);
    }
    std::thread signaller;
    if (c.stop == Stop::kDuring) {
      signaller = std::thread([stop, one] {
        std::this_thread::sleep_for(milliseconds(20));
        (void)!::write(stop, &one, sizeof one);
      });
    }
    const auto began = std::chrono::steady_clock::now();
    const AcceptRest got = RestAfterAcceptFailure(c.error, stop, c.pause);
    const int error = errno;
    const auto took = std::chrono::steady_clock::now() - began;
    if (signaller.joinable()) signaller.join();
    if (stop >= 0) ::close(stop);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(error, c.error);
    if (c.want == AcceptRest::kRested) {
      EXPECT_GE(took, c.pause);
    } else {
      EXPECT_LT(took, std::chrono::seconds(30));
    }
  }
}

}  // namespace
}  // namespace kiv::platform
