// The child-process helper the relay and proxy tests start their servers with.
#include "p2p/outbound/outbound_testing.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"

namespace kiv::p2p::outbound::testing {
namespace {

// Waits (real time, bounded) until path exists.
bool Appears(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(10'000);
  }
  return true;
}

// A server that logs far more than a pipe holds (coturn logs a usage line every thousand
// packets it relays) goes on serving while the test does not look at its output: the output is
// read as it comes, all of it kept, in order.
TEST(ChildProcess, KeepsWritingWhileTheTestDoesNotRead) {
  durable::testing::TestDir dir;
  const std::string done = dir / "done";
  Process p({"sh", "-c", "echo first; i=0; while [ $i -lt 4000 ]; do echo \"usage line $i of a busy relay\"; i=$((i+1)); done; "
                         "echo last; : > " + done});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(Appears(done)) << "the child blocked on its output after " << p.Output().size() << " bytes";
  ASSERT_TRUE(p.WaitForOutput("last"));
  const std::string out = p.Output();
  EXPECT_GT(out.size(), 4000u * 30);
  EXPECT_EQ(out.rfind("first\n", 0), 0u);
  EXPECT_NE(out.find("usage line 3999 of a busy relay\nlast\n"), std::string::npos);
}

// The pipe's end (the child exited) ends a wait for text that never came, well before its bound;
// text already there is found at once, from a given position on.
TEST(ChildProcess, WaitEndsWithTheChildsOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ChildOutput out(fds[0]);
  ASSERT_EQ(::write(fds[1], "ready\nready\n", 12), 12);
  EXPECT_EQ(out.WaitFor("ready"), 0u);
  EXPECT_EQ(out.WaitFor("ready", 1), 6u);
  EXPECT_FALSE(out.WaitFor("ready", 7, 50));
  ::close(fds[1]);
  const auto from = std::chrono::steady_clock::now();
  EXPECT_FALSE(out.WaitFor("never written", 0, 60'000));
  EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(30));
  EXPECT_EQ(out.Text(), "ready\nready\n");
}

}  // namespace
}  // namespace kiv::p2p::outbound::testing
