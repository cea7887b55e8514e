#include "host/linkruntime/pairsource.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::host::linkruntime {
namespace {
using namespace std::chrono_literals;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Write(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseWriter() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// What the reader gives for what the host manager wrote, up to the first failure.
TEST(CommandLines, LinesLimitAndEnd) {
  struct Case {
    std::string name;
    std::string written;
    std::vector<std::string> lines;  // then one failure
  };
  const std::string at_limit(kAnswerLineLimit, 'a');
  const std::vector<Case> cases = {
      {"two lines", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"an empty line", "\nx\n", {"", "x"}},
      {"a last line without its end", "x\ny", {"x"}},
      {"a line at the limit", at_limit + "\n", {at_limit}},
      {"a line one byte over", at_limit + "b\nnext\n", {}},
      {"a long line after a short one", "s\n" + std::string(3 * kAnswerLineLimit, 'c'), {"s"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    Pipe p;
    // A writer thread: the long cases do not fit the pipe's buffer at once.
    std::thread writer([&] {
      p.Write(c.written);
      p.CloseWriter();
    });
    CommandLines lines(p.fds[0], kAnswerLineLimit);
    std::vector<std::string> got;
    for (;;) {
      Result<std::string> line = lines.Next();
      if (!line) break;
      got.push_back(*line);
    }
    EXPECT_EQ(got, c.lines) << c.name;
    // The reader stops reading at a failure; the rest of a long line is left unread.
    ::close(p.fds[0]);
    p.fds[0] = -1;
    writer.join();
  }
}

TEST(CommandLines, LinesSplitAcrossWrites) {
  Pipe p;
  CommandLines lines(p.fds[0], kAnswerLineLimit);
  p.Write("{\"appr");
  auto next = std::async(std::launch::async, [&] { return lines.Next(); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout) << "a line without its end is not given";
  p.Write("ove\":true}\nsecond");
  Result<std::string> first = next.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "{\"approve\":true}");
  p.Write("\n");
  Result<std::string> second = lines.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "second");
}

// The relay's read is ended by the command's end while the host manager keeps its pipe open.
TEST(CommandLines, CloseEndsAReadInProgressAndEveryLaterOne) {
  Pipe p;
  CommandLines lines(p.fds[0], kAnswerLineLimit);
  auto next = std::async(std::launch::async, [&] { return lines.Next(); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  lines.Close();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(next.get());
  p.Write("late\n");
  EXPECT_FALSE(lines.Next()) << "a closed reader reads nothing more";
}

}  // namespace
}  // namespace kiv::host::linkruntime
