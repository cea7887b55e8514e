// A fenced process holds only a read end. Through /proc/self/fd a pipe's read end reopens as a
// second write end of the same pipe (the pipe's inode belongs to the owner's uid, which a
// launched helper running as uid 0 shares), and while that write end is open the owner's close
// is no hang-up: the holder has taken the signal back.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/fence/fence.h"

namespace kiv::platform {
namespace {

TEST(FenceReview, AReadEndCannotBeReopenedToHoldTheFenceOff) {
  Result<FenceEvent> fence = FenceEvent::Create();
  ASSERT_TRUE(fence.has_value());
  Result<durable::UniqueFd> reader = fence->ReaderDescriptor();
  ASSERT_TRUE(reader.has_value());

  // What the fenced process can do with nothing but its read end.
  const std::string path = "/proc/self/fd/" + std::to_string(reader->get());
  const int reopened = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_LT(reopened, 0) << "the read end reopened for writing";

  fence->Signal();
  EXPECT_TRUE(FenceSignalled(reader->get())) << "the owner signalled, the holder does not see it";
  if (reopened >= 0) ::close(reopened);
}

// The same from a process that runs as the launched helper does: uid 0 with every capability
// dropped and no new privileges. It reopens its read end for writing, tells the owner, and keeps
// running; the owner's signal never reaches a reader.
TEST(FenceReview, AHelperWithoutCapabilitiesHoldsTheFenceOff) {
  Result<FenceEvent> fence = FenceEvent::Create();
  ASSERT_TRUE(fence.has_value());
  Result<durable::UniqueFd> reader = fence->ReaderDescriptor();
  ASSERT_TRUE(reader.has_value());
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(2);
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(3);
    const std::string path = "/proc/self/fd/" + std::to_string(reader->get());
    const int reopened = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    const char answer = reopened >= 0 ? 'w' : 'r';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'r') << "a helper without capabilities reopened its read end for writing";
  fence->Signal();
  EXPECT_TRUE(WaitFence(reader->get(), 2000)) << "the owner signalled, the helper still holds the fence off";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace kiv::platform
