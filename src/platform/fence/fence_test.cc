#include "platform/fence/fence.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kiv::platform
