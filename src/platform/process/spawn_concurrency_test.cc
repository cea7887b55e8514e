#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/spawn.h"

namespace kiv::platform {
namespace {

void Reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// One thread starts children that wait, before their exec, until the test lets them go; another
// thread meanwhile starts programs that exec at once. The end of each quick child's report comes
// with its own exit: no waiting child holds the report pipe of a start that ran beside its own.
TEST(SpawnConcurrency, NoOtherChildHoldsAReportPipe) {
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  int image = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(image, 0);
  constexpr int kEach = 40;

  std::vector<SpawnedChild> waiting;
  std::thread holder([&] {
    SpawnSpec spec;
    spec.image_fd = image;
    spec.argv = {"true"};
    const int release = hold[0], keep = hold[1];
    spec.prepare = [release, keep](int) -> int32_t {
      ::close(keep);
      char c;
      while (::read(release, &c, 1) < 0 && errno == EINTR) {
      }
      errno = ECANCELED;
      return 1;  // let go: exit without running
    };
    for (int i = 0; i < kEach; ++i) {
      Result<SpawnedChild> child = Spawn(spec);
      if (!child) {
        ADD_FAILURE() << child.error().Text();
        return;
      }
      waiting.push_back(std::move(*child));
    }
  });

  int held_open = 0;
  SpawnSpec quick;
  quick.image_fd = image;
  quick.argv = {"true"};
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  for (int i = 0; i < kEach; ++i) {
    Result<SpawnedChild> child = Spawn(quick);
    ASSERT_TRUE(child) << child.error().Text();
    Reap(child->pid());
    // The child is gone: its report is at its end unless another process still holds the pipe.
    Result<std::optional<ChildReport>> report = child->NextReport(ended);
    if (!report) {
      ++held_open;
    } else {
      EXPECT_FALSE(*report) << "step " << (*report)->step;
    }
  }
  holder.join();
  EXPECT_EQ(held_open, 0) << "report pipes held open by children waiting before their exec";

  ::close(hold[1]);
  for (SpawnedChild& child : waiting) {
    Result<std::optional<ChildReport>> report = child.NextReport(Context::Background());
    ASSERT_TRUE(report) << report.error().Text();
    ASSERT_TRUE(*report);
    EXPECT_EQ((*report)->step, 1);
    Reap(child.pid());
  }
  ::close(hold[0]);
  ::close(image);
}

}  // namespace
}  // namespace kiv::platform
