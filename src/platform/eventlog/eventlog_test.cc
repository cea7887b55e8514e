#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivelXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  FakeClock clock_{Time::FromUnixNanos(1'700'000'000'123'456'789)};
  std::string dir_;
};

TEST_F(EventLogTest, AppendsOneLinePerEventPerSource) {
  EventLog log(dir_, clock_);
  ASSERT_TRUE(log.ReportEvent("KIVHostBroker", 604, EventType::Error, "first").has_value());
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(log.ReportEvent("KIVHostBroker", 606, EventType::Information, "quote \" slash \\ nl \n ctl \x01").has_value());
  ASSERT_TRUE(log.ReportEvent("RUZOzar", 603, EventType::Information, "token").has_value());
  EXPECT_EQ(Read(log.PathOf("KIVHostBroker")),
            "{\"time_unix_ns\":1700000000123456789,\"source\":\"KIVHostBroker\",\"id\":604,\"type\":\"error\","
            "\"text\":\"first\"}\n"
            "{\"time_unix_ns\":1700000001123456789,\"source\":\"KIVHostBroker\",\"id\":606,\"type\":"
            "\"information\",\"text\":\"quote \\\" slash \\\\ nl \\n ctl \\u0001\"}\n");
  EXPECT_EQ(Read(log.PathOf("RUZOzar")),
            "{\"time_unix_ns\":1700000001123456789,\"source\":\"RUZOzar\",\"id\":603,\"type\":\"information\","
            "\"text\":\"token\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.PathOf("RUZOzar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(EventLogTest, RefusesUnknownSourcesMissingFolderAndLinks) {
  EventLog log(dir_, clock_);
  for (const char* s : {"KIVHostBrokerX", "", "../KIVHostBroker", "kivhostbroker"}) {
    auto r = log.ReportEvent(s, 604, EventType::Error, "x");
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_TRUE(Is(r.error(), ErrEventSource())) << s;
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  for (const char* s : {"KIVHostBroker", "RUZOzar", "KIVHostStreamWorker", "KIVHostStreamAgent", "KIVHostPreview",
                        "KIVHostSession"}) {
    EXPECT_TRUE(IsEventSource(s)) << s;
  }
  EventLog missing(dir_ + "/none", clock_);
  EXPECT_FALSE(missing.ReportEvent("KIVHostBroker", 604, EventType::Error, "x").has_value());

  std::string target = dir_ + "/target";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, log.PathOf("KIVHostSession"));
  EXPECT_FALSE(log.ReportEvent("KIVHostSession", 604, EventType::Error, "x").has_value());
  EXPECT_EQ(Read(target), "keep");
}

}  // namespace
}  // namespace kiv::platform
