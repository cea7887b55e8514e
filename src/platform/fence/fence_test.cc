#include "platform/fence/fence.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace kiv::platform {
namespace {

TEST(FenceTest, OnlyTheOwnerSignalsAndTheSignalStays) {
  auto fence = FenceEvent::Create();
  ASSERT_TRUE(fence.has_value());
  auto reader = fence->ReaderDescriptor();
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(fence->Signalled());
  EXPECT_FALSE(FenceSignalled(reader->get()));
  // The fenced side holds a read end: it can neither write (signal) nor make the fence fire.
  EXPECT_NE(::write(reader->get(), "x", 1), 1);
  EXPECT_FALSE(FenceSignalled(reader->get()));
  fence->Signal();
  fence->Signal();  // idempotent
  EXPECT_TRUE(fence->Signalled());
  EXPECT_TRUE(FenceSignalled(reader->get()));
  // Reading the hang-up takes nothing away: it is seen again, forever.
  char c;
  EXPECT_EQ(::read(reader->get(), &c, 1), 0);
  EXPECT_TRUE(FenceSignalled(reader->get()));
  EXPECT_TRUE(WaitFence(reader->get(), -1));
}

// Another program started meanwhile keeps no write end, so the fence still fires while it runs.
TEST(FenceTest, AChildStartedMeanwhileDoesNotHoldTheFenceOpen) {
  auto fence = FenceEvent::Create();
  ASSERT_TRUE(fence.has_value());
  auto reader = fence->ReaderDescriptor();
  ASSERT_TRUE(reader.has_value());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  fence->Signal();
  EXPECT_TRUE(WaitFence(reader->get(), 5000));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(FenceTest, AFencedChildSeesTheSignalThroughItsReadEnd) {
  auto fence = FenceEvent::Create();
  ASSERT_TRUE(fence.has_value());
  auto reader = fence->ReaderDescriptor();
  ASSERT_TRUE(reader.has_value());
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The fenced process keeps only its read end, as a launched one does.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != reader->get() && fd != ready[1]) ::close(fd);
    }
    bool before = FenceSignalled(reader->get());
    (void)::write(ready[1], "r", 1);
    ::_exit(!before && WaitFence(reader->get(), 10000) ? 0 : 1);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  fence->Signal();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A fenced helper runs as uid 0 with every capability dropped and no new privileges. With only its
// read end it tries to get a write end of the pipe through /proc, directly or after giving the
// pipe its mode or its owner back, and keeps whatever it opened; the owner's signal must reach
// the reader all the same.
TEST(FenceTest, AHelperWithoutCapabilitiesCannotReopenItsReadEndToHoldTheFenceOff) {
  struct Case {
    const char* name;
    int flags;
    std::function<void(int)> before;  // what the helper does to the pipe first
  };
  const std::vector<Case> cases = {
      {"reopen for writing", O_WRONLY, [](int) {}},
      {"reopen for reading and writing", O_RDWR, [](int) {}},
      {"give the mode back, then reopen", O_WRONLY, [](int fd) { (void)::fchmod(fd, 0600); }},
      {"take the owner back, then reopen", O_WRONLY, [](int fd) { (void)::fchown(fd, 0, 0); }},
  };
  for (const Case& c : cases) {
    Result<FenceEvent> fence = FenceEvent::Create();
    ASSERT_TRUE(fence.has_value()) << c.name;
    Result<durable::UniqueFd> reader = fence->ReaderDescriptor();
    ASSERT_TRUE(reader.has_value()) << c.name;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The helper keeps only its read end, as a launched one does (a fork keeps the write end).
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != reader->get() && fd != ready[1]) ::close(fd);
      }
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct none[2] = {};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(2);
      if (::syscall(SYS_capset, &header, none) != 0) ::_exit(3);
      c.before(reader->get());
      const std::string path = "/proc/self/fd/" + std::to_string(reader->get());
      const int reopened = ::open(path.c_str(), c.flags | O_NONBLOCK);
      const int answer = reopened >= 0 ? 0 : errno;
      if (::write(ready[1], &answer, sizeof answer) != sizeof answer) ::_exit(4);
      ::pause();  // holds what it opened
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    int answer = -1;
    const ssize_t got = ::read(ready[0], &answer, sizeof answer);
    ::close(ready[0]);
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof answer)) << c.name;
    EXPECT_EQ(answer, EACCES) << c.name << ": the helper's reopen (0: it opened a write end)";
    fence->Signal();
    EXPECT_TRUE(WaitFence(reader->get(), 2000)) << c.name << ": the owner signalled, the helper holds the fence off";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace kiv::platform
