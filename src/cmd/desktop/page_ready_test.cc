#include "cmd/desktop/page_ready.h"

#include <gtest/gtest.h>

#include <map>

namespace kiv::cmd::desktop {
namespace {

// The listeners each window holds, as the shell's registrations would.
struct Windows {
  std::map<std::uint64_t, int> live;
  int added = 0;
  PageReadyWatch::Register For(std::uint64_t id) {
    return [this, id] {
      ++live[id];
      ++added;
      return std::function<void()>([this, id] { --live[id]; });
    };
  }
};

TEST(PageReadyWatch, ReloadsKeepOneListenerAndANewWindowTakesItOver) {
  Windows windows;
  {
    PageReadyWatch watch;
    for (int reload = 0; reload < 5; ++reload) watch.Watch(7, windows.For(7));
    EXPECT_EQ(windows.live[7], 1) << "five page loads of one window, one listener";
    EXPECT_EQ(windows.added, 1);
    watch.Watch(9, windows.For(9));
    EXPECT_EQ(windows.live[7], 0) << "the old window's listener is removed";
    EXPECT_EQ(windows.live[9], 1);
  }
  EXPECT_EQ(windows.live[9], 0) << "the watch removes its listener when it goes";
}

}  // namespace
}  // namespace kiv::cmd::desktop
