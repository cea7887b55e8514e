#include "platform/process/group_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kiv::platform::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started program in a process group of its own that leaves a subprocess behind, as a web view
// leaves its network and web processes: the program ends at once, its subprocess keeps writing
// files into `folder/cache` (making the folders again as a cache does) for `writing`, or, with
// `stubborn`, ignores SIGTERM and writes until it is killed.
struct Started {
  pid_t group = -1;
  pid_t writer = -1;
};

Started StartWithWriter(const std::string& folder, std::chrono::milliseconds writing, bool stubborn) {
  int ready[2], told[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(told, O_CLOEXEC) != 0) return {};
  const pid_t program = ::fork();
  if (program == 0) {
    ::setpgid(0, 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
      if (stubborn) ::signal(SIGTERM, SIG_IGN);
      const auto end = std::chrono::steady_clock::now() + writing;
      bool first = true;
      for (int n = 0; stubborn || std::chrono::steady_clock::now() < end; ++n) {
        std::error_code ec;
        fs::create_directories(folder + "/cache/" + std::to_string(n % 8), ec);
        std::ofstream(folder + "/cache/" + std::to_string(n % 8) + "/entry-" + std::to_string(n)) << "cached " << n;
        if (first) {
          const char c = 'w';
          [[maybe_unused]] const ssize_t w = ::write(ready[1], &c, 1);
          first = false;
        }
      }
      ::_exit(0);
    }
    [[maybe_unused]] const ssize_t w = ::write(told[1], &writer, sizeof writer);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(told[1]);
  Started s;
  if (program < 0) return s;
  ::setpgid(program, program);
  s.group = program;
  if (::read(told[0], &s.writer, sizeof s.writer) != sizeof s.writer) s.writer = -1;
  char c = 0;
  if (::read(ready[0], &c, 1) != 1) s.writer = -1;  // the subprocess has written its first file
  ::close(ready[0]);
  ::close(told[0]);
  int status = 0;
  ::waitpid(program, &status, 0);  // the program itself has ended, as the bench waits for it
  return s;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class GroupCleanUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ReapOrphans());
    char templ[] = "/tmp/kiv-group-test.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    folder_ = templ;
    data_ = folder_ + "/webview-host";
    fs::create_directories(data_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  std::string folder_, data_;
};

// The program has ended but its subprocess still writes into the data folder: the clean-up waits
// for it, then removes the folder, which stays removed.
TEST_F(GroupCleanUp, WaitsForASubprocessStillWritingBeforeRemovingTheFolder) {
  const Started s = StartWithWriter(data_, 600ms, false);
  ASSERT_GT(s.group, 0);
  ASSERT_GT(s.writer, 0);
  std::string result = "threw";
  EXPECT_NO_THROW(result = EndGroupAndRemove(s.group, data_, 10s));
  EXPECT_EQ(result, "");
  EXPECT_TRUE(Gone(s.writer)) << "the subprocess still runs after the clean-up";
  EXPECT_FALSE(fs::exists(data_));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(data_)) << "something wrote the folder again after its removal";
  if (!Gone(s.writer)) ::kill(s.writer, SIGKILL);
}

// A subprocess that does not end by itself within the grace period is killed, reaped, and the
// folder removed.
TEST_F(GroupCleanUp, KillsASubprocessThatOutlastsTheGracePeriod) {
  const Started s = StartWithWriter(data_, 0ms, true);
  ASSERT_GT(s.group, 0);
  ASSERT_GT(s.writer, 0);
  const auto start = std::chrono::steady_clock::now();
  std::string result = "threw";
  EXPECT_NO_THROW(result = EndGroupAndRemove(s.group, data_, 200ms));
  EXPECT_EQ(result, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(Gone(s.writer));
  EXPECT_FALSE(fs::exists(data_));
  if (!Gone(s.writer)) ::kill(s.writer, SIGKILL);
}

}  // namespace
}  // namespace kiv::platform::testing
