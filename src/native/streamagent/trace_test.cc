#include "native/streamagent/trace.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "native/streamagent/agent_testing.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::native::streamagent {
namespace {

using platform::Hive;
using platform::RegistryValue;

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KIV_STREAM_INPUT_TRACE");
    auto root = platform::TempRoot::Make();
    ASSERT_TRUE(root.has_value());
    root_.emplace(std::move(*root));
    registry_.emplace(root_->roots().RegistryStore());
    log_.emplace(platform::EventLog::ForRoots(root_->roots(), clock_));
  }
  void TearDown() override { ::unsetenv("KIV_STREAM_INPUT_TRACE"); }
  void SetValue(const RegistryValue& v) {
    auto key = registry_->Create(Hive::LocalMachine(), "Software\\KIV\\Host\\Diagnostics",
                                 *platform::ParseSDDL("O:SYD:P(A;;GA;;;SY)"));
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(key->Set("InputTrace", v).has_value());
  }
  std::vector<std::string> Lines() {
    std::ifstream in(log_->PathOf(kAgentSource));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  static TraceLine Line(std::string_view reason = "accepted") {
    TraceLine l;
    l.stage = "agent-apply";
    l.reason = reason;
    return l;
  }
  FakeClock clock_;
  std::optional<platform::TempRoot> root_;
  std::optional<platform::Registry> registry_;
  std::optional<platform::EventLog> log_;
  AgentRecord bootstrap_ = testing::Bootstrap();
};

TEST_F(TraceTest, TheSwitchIsExactlyOneByEnvironmentOrADwordOne) {
  struct Case {
    const char* env;  // nullptr: unset
    std::optional<RegistryValue> value;
    bool on;
  } cases[] = {
      {nullptr, std::nullopt, false},
      {"1", std::nullopt, true},
      {"true", std::nullopt, false},
      {"11", std::nullopt, false},
      {nullptr, RegistryValue::Dword(1), true},
      {nullptr, RegistryValue::Dword(2), false},
      {nullptr, RegistryValue::String("1"), false},
      {"0", RegistryValue::Dword(1), true},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.env != nullptr) ::setenv("KIV_STREAM_INPUT_TRACE", c.env, 1);
    if (c.value) SetValue(*c.value);
    TraceSwitch s(&*registry_, clock_);
    EXPECT_EQ(s.On(), c.on) << (c.env ? c.env : "unset");
  }
}

TEST_F(TraceTest, TheSwitchIsReadAtMostOnceASecond) {
  TraceSwitch s(&*registry_, clock_);
  EXPECT_FALSE(s.On());
  SetValue(RegistryValue::Dword(1));
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(s.On());
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(s.On());
}

TEST_F(TraceTest, LinesCarryTheirFieldsAndAZeroConnectionHashesTo69691905) {
  ::setenv("KIV_STREAM_INPUT_TRACE", "1", 1);
  TraceSwitch s(nullptr, clock_);
  InputTrace trace(bootstrap_, s, *log_, clock_, false);
  TraceLine l;
  l.stage = "agent-sendinput";
  l.reason = "inserted";
  l.kind = 1;
  l.connection = testing::IdOf(0xab);
  l.attempted = 1;
  l.inserted = 1;
  l.sequence = 42;
  l.os_error = 5;
  l.route = "physical-scan";
  trace.Trace(l);
  trace.Trace(Line());
  ASSERT_EQ(trace.WriteQueued(), 2u);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::ostringstream want;
  want << "KIV_STREAM_INPUT stage=agent-sendinput event=1 generation=3 connection=" << std::hex
       << ConnectionHash(testing::IdOf(0xab)) << std::dec
       << " kind=1 reason=inserted attempted=1 inserted=1 desktop=1 session=1 ksa_sequence=42 os_error=5"
          " route=physical-scan dropped=0";
  EXPECT_NE(lines[0].find(want.str()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"id\":606"), std::string::npos);
  EXPECT_NE(lines[0].find("\"information\""), std::string::npos);
  EXPECT_NE(lines[1].find("event=2 generation=3 connection=69691905 kind=0 reason=accepted"), std::string::npos)
      << lines[1];
  EXPECT_EQ(ConnectionHash(Id16{}), 0x69691905u);
}

TEST_F(TraceTest, ABurstWrites128LinesAndTheNextLineCountsTheDrops) {
  ::setenv("KIV_STREAM_INPUT_TRACE", "1", 1);
  TraceSwitch s(nullptr, clock_);
  InputTrace trace(bootstrap_, s, *log_, clock_, false);
  for (int i = 0; i < 300; ++i) trace.Trace(Line());
  EXPECT_EQ(trace.WriteQueued(), 128u);
  clock_.Advance(std::chrono::milliseconds(1000));
  trace.Trace(Line("rate-dropped"));
  ASSERT_EQ(trace.WriteQueued(), 1u);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 129u);
  EXPECT_NE(lines.back().find("event=129 "), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(" dropped=172\""), std::string::npos) << lines.back();
}

TEST_F(TraceTest, After8192LinesNothingMoreIsWritten) {
  ::setenv("KIV_STREAM_INPUT_TRACE", "1", 1);
  TraceSwitch s(nullptr, clock_);
  InputTrace trace(bootstrap_, s, *log_, clock_, false);
  size_t written = 0;
  for (int window = 0; window < 70; ++window) {
    for (int i = 0; i < 128; ++i) trace.Trace(Line());
    written += trace.WriteQueued();
    clock_.Advance(std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(written, 8192u);
}

TEST_F(TraceTest, TheWriterThreadWritesWhatTheAgentQueues) {
  ::setenv("KIV_STREAM_INPUT_TRACE", "1", 1);
  TraceSwitch s(nullptr, clock_);
  InputTrace trace(bootstrap_, s, *log_, clock_);
  // A line that meets the writer taking the queue is skipped (the agent thread never waits),
  // so the count is what the trace took, which the writer must all write.
  for (int i = 0; i < 10; ++i) trace.Trace(Line());
  ASSERT_TRUE(trace.WaitEmpty(std::chrono::seconds(10)));
  EXPECT_GE(trace.queued(), 1u);
  EXPECT_EQ(Lines().size(), trace.queued());
}

TEST_F(TraceTest, OffWritesNothingAndTheRefusalIsAWarning) {
  TraceSwitch s(&*registry_, clock_);
  InputTrace trace(bootstrap_, s, *log_, clock_, false);
  trace.Trace(Line());
  EXPECT_EQ(trace.WriteQueued(), 0u);
  ASSERT_TRUE(ReportRuntimeRefused(*log_, 46, 0).has_value());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("KIVHost Stream agent runtime refused: native_check=46 native_os=0"), std::string::npos);
  EXPECT_NE(lines[0].find("\"warning\""), std::string::npos);
}

}  // namespace
}  // namespace kiv::native::streamagent
