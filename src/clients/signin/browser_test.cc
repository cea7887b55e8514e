// The launcher of the user's browser: xdg-open as PATH finds it, here a script of the test's that
// reports what it began with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/durable/test_dir.h"
#include "clients/signin/oidcclient.h"

namespace kiv::clients::signin {
namespace {

using durable::testing::TestDir;

class XdgOpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ASSERT_EQ(::setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1), 0);
  }
  void TearDown() override { (void)::setenv("PATH", saved_path_.c_str(), 1); }

  // Installs the launcher: it writes "<pid> <ignored mask> <blocked mask>" to `report`, then
  // ends with `tail` (a shell command).
  void Install(const std::string& report, const std::string& tail) {
    const std::string script = dir_ / "xdg-open";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
        << "blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)\n"
        << "echo \"$$ $ign $blk\" > '" << report << "'\n"
        << tail << "\n";
    out.close();
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  }

  TestDir dir_;
  std::string saved_path_;
};

// The process ignores SIGPIPE, as this program does from its start, and the calling thread blocks
// a signal; the browser it starts begins with neither.
TEST_F(XdgOpenBrowserTest, TheLauncherBeginsWithDefaultSignals) {
  const std::string report = dir_ / "report";
  Install(report, "exit 0");
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t usr2, mask_before;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &mask_before), 0);
  Status opened = NewXdgOpenBrowser()->Open(Context::Background(), "https://idp.example/authorize?x=1");
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &before, nullptr), 0);
  ASSERT_TRUE(opened) << opened.error().Text();

  std::ifstream in(report);
  long pid = 0;
  std::string ignored, blocked;
  ASSERT_TRUE(in >> pid >> ignored >> blocked);
  const unsigned long long ign = std::stoull(ignored, nullptr, 16), blk = std::stoull(blocked, nullptr, 16);
  EXPECT_EQ(ign & (1ull << (SIGPIPE - 1)), 0u) << "ignored: " << ignored;
  EXPECT_EQ(blk, 0u) << "blocked: " << blocked;
}

// A launcher that stays (as xdg-open does where it runs the browser in its foreground) holds the
// attempt only as long as the attempt lasts: its end ends the wait.
TEST_F(XdgOpenBrowserTest, TheAttemptsEndEndsTheWaitForALauncherThatStays) {
  const std::string report = dir_ / "started";
  ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
  Install(report, "exec sleep 600");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::unique_ptr<SystemBrowser> browser = NewXdgOpenBrowser();
  std::future<Status> opened = std::async(std::launch::async, [&, c = ctx] { return browser->Open(c, "https://idp.example/a"); });

  long pid = 0;
  {
    std::ifstream in(report);  // opens once the launcher opens its end
    ASSERT_TRUE(in >> pid);
  }
  ASSERT_GT(pid, 0);
  cancel();
  // A bound, not a measure: without it a wait that ignores the attempt would hold the test.
  const bool ended = opened.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  (void)::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(ended) << "the wait outlived the attempt";
  Status s = opened.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), Canceled())) << s.error().Text();
}

// A launcher that fails is the browser that could not be started.
TEST_F(XdgOpenBrowserTest, AFailingLauncherIsAFailure) {
  Install(dir_ / "report", "exit 3");
  Status opened = NewXdgOpenBrowser()->Open(Context::Background(), "https://idp.example/a");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "sign-in: the browser could not be started");
}

}  // namespace
}  // namespace kiv::clients::signin
