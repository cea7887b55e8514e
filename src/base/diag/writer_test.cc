#include "base/diag/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/sync/signal.h"

using namespace std::chrono_literals;

namespace kiv::diag {
namespace {

// A sink whose writes block until released, so a test controls how far the worker gets.
class GatedSink final : public Sink {
 public:
  void WriteLine(std::string_view line) override {
    entered.Fire();
    (void)open.Wait(Context::Background());
    recorded.WriteLine(line);
  }
  sync::Signal entered;  // the worker is inside WriteLine
  sync::Signal open;
  RecordingSink recorded;
};

TEST(WriterTest, LinesArriveInOrder) {
  auto sink = std::make_shared<RecordingSink>();
  std::vector<std::string> want;
  {
    Writer w(sink, 1000);
    for (int i = 0; i < 500; ++i) {
      want.push_back("KIV_TEST n=" + std::to_string(i));
      ASSERT_TRUE(w.Write(want.back()));
    }
    w.Close();
    EXPECT_EQ(w.Dropped(), 0u);
    EXPECT_EQ(sink->Lines(), want);  // Close flushed everything
    EXPECT_FALSE(w.Write("late"));
    EXPECT_EQ(w.Dropped(), 1u);
    w.Close();
  }
  EXPECT_EQ(sink->Lines(), want);
}

TEST(WriterTest, OverflowIsCountedAndProducersNeverBlock) {
  auto sink = std::make_shared<GatedSink>();
  FakeClock clock;
  Writer w(sink, 4, clock);
  ASSERT_TRUE(w.Write("line 0"));
  ASSERT_TRUE(sink->entered.Wait(Context::Background()).has_value());  // the worker holds line 0
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(w.Write("line " + std::to_string(i)));
  // The sink is blocked and the queue full: these return at once, dropped.
  for (int i = 5; i < 15; ++i) EXPECT_FALSE(w.Write("line " + std::to_string(i)));
  EXPECT_EQ(w.Dropped(), 10u);
  sink->open.Fire();
  ASSERT_TRUE(sink->recorded.WaitForLines(Context::Background(), 5).has_value());
  EXPECT_TRUE(w.Write("line 15"));  // room again
  w.Close();
  EXPECT_EQ(sink->recorded.Lines(),
            (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4", "line 15"}));
  EXPECT_EQ(w.Dropped(), 10u);
}

TEST(WriterTest, CloseFlushesQueuedLinesWithinTheLimit) {
  auto sink = std::make_shared<GatedSink>();
  FakeClock clock;
  Writer w(sink, 8, clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Write("line " + std::to_string(i)));
  ASSERT_TRUE(sink->entered.Wait(Context::Background()).has_value());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    w.Close();
    closed = true;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));  // Close is waiting on its flush timer
  clock.Advance(99ms);
  EXPECT_FALSE(closed);
  sink->open.Fire();  // the sink catches up before the limit
  closer.join();
  EXPECT_EQ(sink->recorded.Lines(), (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  EXPECT_EQ(w.Dropped(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(WriterTest, CloseGivesUpOnAStuckSinkAfterTheLimit) {
  auto sink = std::make_shared<GatedSink>();
  FakeClock clock;
  {
    Writer w(sink, 8, clock);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Write("line " + std::to_string(i)));
    ASSERT_TRUE(sink->entered.Wait(Context::Background()).has_value());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      w.Close();
      closed = true;
    });
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(99ms);
    for (int i = 0; i < 1000 && !closed; ++i) std::this_thread::yield();
    EXPECT_FALSE(closed);
    clock.Advance(1ms);
    closer.join();
    EXPECT_EQ(w.Dropped(), 3u);  // the three behind the stuck line
  }
  // The worker was left with its one line; once the sink frees up it finishes that and stops.
  sink->open.Fire();
  ASSERT_TRUE(sink->recorded.WaitForLines(Context::Background(), 1).has_value());
  EXPECT_EQ(sink->recorded.Lines(), std::vector<std::string>{"line 0"});
}

TEST(WriterTest, ALineCannotForgeAnother) {
  auto sink = std::make_shared<RecordingSink>();
  Writer w(sink, 4);
  w.Write("KIV_X a=1\nKIV_FAKE b=2\r");
  w.Close();
  EXPECT_EQ(sink->Lines(), std::vector<std::string>{"KIV_X a=1\\nKIV_FAKE b=2\\r"});
}

// Producers on several threads: each producer's lines keep their order, and every line is
// either written or counted as dropped.
TEST(WriterTest, ConcurrentProducers) {
  auto sink = std::make_shared<RecordingSink>();
  constexpr int kThreads = 4, kLines = 2000;
  Writer w(sink, 64);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (w.Write(std::to_string(t) + " " + std::to_string(i))) ++accepted;
      }
    });
  }
  for (auto& th : threads) th.join();
  w.Close();
  auto lines = sink->Lines();
  EXPECT_EQ(lines.size(), static_cast<size_t>(accepted));
  EXPECT_EQ(lines.size() + w.Dropped(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> last(kThreads, -1);
  for (const auto& l : lines) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(l.c_str(), "%d %d", &t, &i), 2) << l;
    EXPECT_GT(i, last[t]) << l;
    last[t] = i;
  }
}

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-diag-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::unlink((dir_ + "/diag.log").c_str());
    ::rmdir(dir_.c_str());
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(FileSinkTest, AppendsLinesWithTheGivenMode) {
  const std::string path = dir_ + "/diag.log";
  {
    std::ofstream(path) << "existing\n";
    ::chmod(path.c_str(), 0666);
  }
  {
    auto sink = FileSink::Open(path, 0640);
    ASSERT_TRUE(sink.has_value()) << sink.error().Text();
    Writer w(std::move(*sink), 8);
    w.Write("KIV_A x=1");
    w.Write("KIV_A x=2");
  }
  EXPECT_EQ(Read(path), "existing\nKIV_A x=1\nKIV_A x=2\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileSinkTest, OpenFailsForAMissingFolder) {
  auto sink = FileSink::Open(dir_ + "/missing/diag.log");
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().Text().find("missing/diag.log"), std::string::npos);
}

}  // namespace
}  // namespace kiv::diag
