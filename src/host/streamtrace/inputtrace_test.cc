#include "host/streamtrace/inputtrace.h"

#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/roots/temp_root_testing.h"

using namespace std::chrono_literals;

namespace kiv::host::streamtrace {
namespace {

constexpr std::array<uint8_t, 16> kZeroID{};
constexpr std::array<uint8_t, 16> kOneToSixteen{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Lines the sink received, in order.
struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  InputTraceSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      got.emplace_back(line);
      return Ok();
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return got;
  }
};

// The value of "name=" in a trace line.
std::string Field(const std::string& line, std::string_view name) {
  std::string key = " " + std::string(name) + "=";
  size_t at = line.find(key);
  if (at == std::string::npos) return "<none>";
  at += key.size();
  return line.substr(at, line.find(' ', at) - at);
}

InputTraceGate On() { return {std::string("1"), nullptr}; }

// A sink whose writer holds the first line until released, so that the queue fills behind it.
struct BlockedWriter {
  std::latch release{1};
  std::atomic<int> entered{0};
  Lines lines;
  InputTraceSink Sink() {
    return [this, collect = lines.Sink()](std::string_view line) {
      if (entered.fetch_add(1) == 0) release.wait();
      return collect(line);
    };
  }
  void WaitHeld() {
    while (entered.load() == 0) std::this_thread::yield();
  }
};

void TraceN(StreamInputTrace& trace, int n) {
  for (int i = 0; i < n; ++i) trace.Trace("agent-go-write", 7, 2, true, 1, kZeroID);
}

TEST(StreamInputTrace, LineFormat) {
  // Hashes from an independent FNV-1a computation.
  EXPECT_EQ(ConnectionHash(kZeroID), 0x69691905u);
  EXPECT_EQ(ConnectionHash(kOneToSixteen), 0xae8e8135u);
  EXPECT_EQ(InputTraceLine("agent-go-write", 3, 18446744073709551615ull, 0x0000abcd, 4, true, 9, 2),
            "KIV_STREAM_INPUT stage=agent-go-write event=3 generation=18446744073709551615 connection=0000abcd kind=4 "
            "accepted=true ksa_sequence=9 dropped=2");

  FakeClock clock;
  Lines lines;
  StreamInputTrace trace(clock, On(), lines.Sink());
  trace.Trace("agent-go-binding", 12, 1, false, 0, kZeroID);
  ASSERT_TRUE(trace.WaitIdle());
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"KIV_STREAM_INPUT stage=agent-go-binding event=1 generation=12 "
                                                   "connection=69691905 kind=1 accepted=false ksa_sequence=0 "
                                                   "dropped=0"});
}

TEST(StreamInputTrace, EnvironmentGate) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"1", true},  {"true", false}, {"01", false},
      {"11", false},         {"0", false}, {"", false},     {" 1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnvironmentEnablesTrace(c.value), c.on) << (c.value ? *c.value : "<unset>");
    FakeClock clock;
    Lines lines;
    StreamInputTrace trace(clock, {c.value, nullptr}, lines.Sink());
    TraceN(trace, 1);
    ASSERT_TRUE(trace.WaitIdle());
    EXPECT_EQ(lines.Take().size(), c.on ? 1u : 0u) << (c.value ? *c.value : "<unset>");
  }
}

class RegistryGate : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> r = platform::TempRoot::Make(true);
    ASSERT_TRUE(r);
    root_.emplace(std::move(*r));
    registry_ = std::make_shared<platform::Registry>(root_->roots().RegistryStore());
  }
  platform::RegistryKey Key() {
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;GA;;;SY)(A;;GR;;;BU)");
    EXPECT_TRUE(sd);
    Result<platform::RegistryKey> key = registry_->Create(platform::Hive::LocalMachine(), kInputTraceKey, *sd);
    EXPECT_TRUE(key);
    return *key;
  }
  std::optional<platform::TempRoot> root_;
  std::shared_ptr<platform::Registry> registry_;
};

TEST_F(RegistryGate, OnlyADwordOfOneSwitchesTheTraceOn) {
  EXPECT_FALSE(RegistryEnablesTrace(*registry_)) << "no key";
  platform::RegistryKey key = Key();
  EXPECT_FALSE(RegistryEnablesTrace(*registry_)) << "no value";
  struct Case {
    platform::RegistryValue value;
    bool on;
    const char* what;
  };
  const Case cases[] = {
      {platform::RegistryValue::Dword(1), true, "REG_DWORD 1"},
      {platform::RegistryValue::Dword(0), false, "REG_DWORD 0"},
      {platform::RegistryValue::Dword(2), false, "REG_DWORD 2"},
      {platform::RegistryValue::Qword(1), false, "REG_QWORD 1"},
      {platform::RegistryValue::String("1"), false, "REG_SZ 1"},
      {{platform::kRegBinary, Bytes{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}}}, false, "REG_BINARY"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(key.Set(kInputTraceValue, c.value));
    EXPECT_EQ(RegistryEnablesTrace(*registry_), c.on) << c.what;
  }
}

TEST_F(RegistryGate, TheGateIsReadAgainAtMostOnceASecondAndAChangeStartsANewCount) {
  platform::RegistryKey key = Key();
  ASSERT_TRUE(key.Set(kInputTraceValue, platform::RegistryValue::Dword(1)));
  FakeClock clock;
  Lines lines;
  StreamInputTrace trace(clock, {std::nullopt, registry_}, lines.Sink());
  TraceN(trace, 3);
  // Switched off: still on until a second has passed since the gate was read.
  ASSERT_TRUE(key.Set(kInputTraceValue, platform::RegistryValue::Dword(0)));
  clock.Advance(999ms);
  TraceN(trace, 1);
  clock.Advance(2ms);
  TraceN(trace, 2);
  ASSERT_TRUE(trace.WaitIdle());
  EXPECT_EQ(lines.Take().size(), 4u);
  // On again: the count starts over at event 1.
  ASSERT_TRUE(key.Set(kInputTraceValue, platform::RegistryValue::Dword(1)));
  clock.Advance(1001ms);
  TraceN(trace, 1);
  ASSERT_TRUE(trace.WaitIdle());
  std::vector<std::string> got = lines.Take();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(Field(got[3], "event"), "4");
  EXPECT_EQ(Field(got[4], "event"), "1");
  EXPECT_EQ(Field(got[4], "dropped"), "0") << "lines while off are not drops";
}

TEST(StreamInputTrace, OneHundredTwentyEightLinesAWindow) {
  FakeClock clock;
  Lines lines;
  StreamInputTrace trace(clock, On(), lines.Sink());
  TraceN(trace, 128);
  clock.Advance(999ms);
  TraceN(trace, 2);  // the 129th and 130th of the window
  ASSERT_TRUE(trace.WaitIdle());
  EXPECT_EQ(lines.Take().size(), 128u);
  EXPECT_EQ(trace.Dropped(), 2u);
  clock.Advance(1ms);  // exactly one second after the window began: a new window
  TraceN(trace, 1);
  ASSERT_TRUE(trace.WaitIdle());
  std::vector<std::string> got = lines.Take();
  ASSERT_EQ(got.size(), 129u);
  EXPECT_EQ(Field(got[128], "event"), "129");
  EXPECT_EQ(Field(got[128], "dropped"), "2");
  EXPECT_EQ(Field(got[127], "dropped"), "0");
  EXPECT_EQ(trace.Dropped(), 0u);
}

TEST(StreamInputTrace, EightThousandOneHundredNinetyTwoLinesAnEnablement) {
  FakeClock clock;
  Lines lines;
  StreamInputTrace trace(clock, On(), lines.Sink());
  for (int window = 0; window < 64; ++window) {
    TraceN(trace, 128);
    ASSERT_TRUE(trace.WaitIdle());  // the writer keeps up: no line is lost to the queue
    clock.Advance(1s);
  }
  TraceN(trace, 5);
  clock.Advance(1s);
  TraceN(trace, 1);
  ASSERT_TRUE(trace.WaitIdle());
  std::vector<std::string> got = lines.Take();
  ASSERT_EQ(got.size(), 8192u);
  EXPECT_EQ(Field(got.back(), "event"), "8192");
  EXPECT_EQ(trace.Dropped(), 6u);
}

TEST(StreamInputTrace, AFullQueueDropsTheLineAndKeepsItsCount) {
  FakeClock clock;
  BlockedWriter w;
  StreamInputTrace trace(clock, On(), w.Sink());
  TraceN(trace, 1);
  w.WaitHeld();
  TraceN(trace, 127);  // 127 queued
  clock.Advance(1s);
  TraceN(trace, 1);  // the 128th queued: the queue is full
  clock.Advance(1s);
  TraceN(trace, 128);  // the first carries dropped=0 and finds the queue full, as do the rest
  TraceN(trace, 1);    // over the window's budget
  EXPECT_EQ(trace.Dropped(), 129u);
  w.release.count_down();
  ASSERT_TRUE(trace.WaitIdle());
  clock.Advance(1s);
  TraceN(trace, 1);
  ASSERT_TRUE(trace.WaitIdle());
  std::vector<std::string> got = w.lines.Take();
  ASSERT_EQ(got.size(), 130u);
  EXPECT_EQ(Field(got.back(), "dropped"), "129");
  EXPECT_EQ(Field(got.back(), "event"), "258");
}

TEST(StreamInputTrace, ALineLostToAFullQueueDoesNotLoseTheDropsItReported) {
  FakeClock clock;
  BlockedWriter w;
  StreamInputTrace trace(clock, On(), w.Sink());
  TraceN(trace, 1);
  w.WaitHeld();
  TraceN(trace, 127);
  TraceN(trace, 3);  // three over the window: dropped = 3
  clock.Advance(1s);
  TraceN(trace, 1);  // queued, carrying dropped=3
  TraceN(trace, 1);  // the queue is full: this line is lost
  EXPECT_EQ(trace.Dropped(), 1u);
  TraceN(trace, 2);  // lost as well
  w.release.count_down();
  ASSERT_TRUE(trace.WaitIdle());
  TraceN(trace, 1);
  ASSERT_TRUE(trace.WaitIdle());
  std::vector<std::string> got = w.lines.Take();
  ASSERT_EQ(got.size(), 130u);
  EXPECT_EQ(Field(got[128], "dropped"), "3");
  EXPECT_EQ(Field(got[129], "dropped"), "3") << "the three lines lost to the full queue";
}

TEST(StreamInputTrace, EventLogSinkWritesInformationEvent606OfTheBroker) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  auto log = std::make_shared<platform::EventLog>(platform::EventLog::ForRoots(root->roots()));
  FakeClock clock;
  StreamInputTrace trace(clock, On(), EventLogSink(log));
  trace.Trace("endpoint-arrival", 5, 2, true, 0, kOneToSixteen);
  ASSERT_TRUE(trace.WaitIdle());
  std::ifstream in(log->PathOf("KIVHostBroker"));
  std::stringstream text;
  text << in.rdbuf();
  std::string line = text.str();
  EXPECT_NE(line.find("\"id\":606"), std::string::npos) << line;
  EXPECT_NE(line.find("\"type\":\"information\""), std::string::npos) << line;
  EXPECT_NE(line.find("KIV_STREAM_INPUT stage=endpoint-arrival event=1 generation=5 connection=ae8e8135 kind=2 "
                      "accepted=true ksa_sequence=0 dropped=0"),
            std::string::npos)
      << line;
  // A sink without an event log loses the line.
  EXPECT_FALSE(EventLogSink(nullptr)("x"));
}

// The process's trace, as the authority's and the agent's steps reach it: silent until installed,
// then the installed gate and sink, the first installation staying.
TEST(StreamInputTrace, TheProcesssTrace) {
  streamtrace::traceStreamInputSequence("agent-exit", 4, 0, true, 0, kZeroID);  // nothing installed
  std::promise<std::string> first;
  InstallStreamInputTrace({std::string("1"), nullptr}, [&first, n = 0](std::string_view line) mutable {
    if (n++ == 0) first.set_value(std::string(line));
    return Ok();
  });
  InstallStreamInputTrace({std::string("1"), nullptr}, [](std::string_view) -> Status {
    ADD_FAILURE() << "a second installation is ignored";
    return Ok();
  });
  traceStreamInputSequence("agent-exit", 4, 0, true, 0, kZeroID);
  std::future<std::string> line = first.get_future();
  ASSERT_EQ(line.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(line.get(),
            "KIV_STREAM_INPUT stage=agent-exit event=1 generation=4 connection=69691905 kind=0 accepted=true "
            "ksa_sequence=0 dropped=0");
}

}  // namespace
}  // namespace kiv::host::streamtrace
