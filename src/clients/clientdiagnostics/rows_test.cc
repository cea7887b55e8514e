#include "clients/clientdiagnostics/rows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kiv::clients::clientdiagnostics {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The writer task is not driven by the fake clock; its file can only be waited for.
bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class ClientdiagnosticsRows : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivrowsXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/rows.log";
  }
  void TearDown() override {
    rows.reset();
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  void Start() {
    rows = std::make_unique<BoundaryRows>(BoundaryRows::Options{path, [this](std::string_view t) {
                                                                   std::lock_guard lock(mu);
                                                                   err += t;
                                                                 }},
                                          clock);
  }
  static Row Valid() {
    Row r;
    r.Stage = 1;
    return r;
  }
  size_t LineCount() {
    std::string s = ReadFile(path);
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  FakeClock clock{Time::FromUnixMillis(1'700'000'000'250)};
  std::string dir, path;
  std::mutex mu;
  std::string err;
  std::unique_ptr<BoundaryRows> rows;
};

TEST_F(ClientdiagnosticsRows, TracesTravelInContexts) {
  Start();
  Context bg = Context::Background(clock);
  EXPECT_EQ(Attempt(&bg), 0u);
  EXPECT_EQ(Attempt(nullptr), 0u);
  Context traced = rows->With(&bg, 3);
  const uint64_t n = Attempt(&traced);
  EXPECT_NE(n, 0u);
  Context again = rows->With(&traced, 1);
  EXPECT_EQ(Attempt(&again), n);  // already traced: unchanged
  Context fresh = rows->With(nullptr, 1);
  EXPECT_EQ(Attempt(&fresh), n + 1);
  Context plain = Context::Background(clock);
  Context from_untraced = Carry(plain, &bg);
  Context from_absent = Carry(plain, nullptr);
  Context carried = Carry(plain, &traced);
  EXPECT_EQ(Attempt(&from_untraced), 0u);
  EXPECT_EQ(Attempt(&from_absent), 0u);
  EXPECT_EQ(Attempt(&carried), n);
}

TEST_F(ClientdiagnosticsRows, OutOfBoundsRowsWriteAndCountNothing) {
  Start();
  Context bg = Context::Background(clock);
  Context traced = rows->With(&bg, 3);
  Context bad_kind = rows->With(&bg, 6);
  auto with = [](auto f) {
    Row r = Valid();
    f(r);
    return r;
  };
  const Row bad[] = {
      with([](Row& r) { r.Stage = 0; }),       with([](Row& r) { r.Stage = 32; }),
      with([](Row& r) { r.Cause = 30; }),      with([](Row& r) { r.Error = 15; }),
      with([](Row& r) { r.Expiry = 6; }),      with([](Row& r) { r.Presence = 3; }),
      with([](Row& r) { r.PinState = 5; }),    with([](Row& r) { r.Cleanup = 5; }),
      with([](Row& r) { r.Expected = kMaxExact + 1; }), with([](Row& r) { r.Current = kMaxExact + 1; }),
  };
  for (const Row& r : bad) rows->Record(&traced, r);
  rows->Record(&bad_kind, Valid());
  rows->Record(&bg, Valid());      // no trace
  rows->Record(nullptr, Valid());  // no context
  Row edge = Valid();
  edge.Stage = 31;
  edge.Expected = kMaxExact;
  edge.RelatedAttempt = 9;
  edge.UTCMS = -5;  // overwritten
  edge.Attempt = 777;  // overwritten
  clock.Advance(1234ms);
  rows->Record(&traced, edge);
  ASSERT_TRUE(Eventually([&] { return LineCount() == 1; }));
  EXPECT_EQ(rows->Dropped(), 0u);
  const std::string want = fmt::format(
      "client.boundary seq=1 row={{\"utc_ms\":1700000001484,\"omitted_total\":0,\"expiry_bucket\":0,"
      "\"epoch_changed\":false,\"correlation_known\":false,\"principal_equal\":false,\"pin_equal\":false,"
      "\"presence\":0,\"related_attempt\":9,\"vault_unlocked\":false,\"attempt\":{},\"observed_ms\":1234,"
      "\"operation\":3,\"stage\":31,\"cause\":0,\"error\":0,\"expected\":9007199254740991,\"current\":0,"
      "\"commit_known\":false,\"tombstoned\":false,\"pin_state\":0,\"cleanup\":0}}\n",
      Attempt(&traced));
  EXPECT_EQ(ReadFile(path), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClientdiagnosticsRows, EpochMembersLeftOutOnlyWhenZero) {
  Row r = Valid();
  EXPECT_EQ(EncodeRow(r).find("related_attempt"), std::string::npos);
  EXPECT_EQ(EncodeRow(r).find("captured_epoch"), std::string::npos);
  EXPECT_EQ(EncodeRow(r).find("current_epoch"), std::string::npos);
  r.CapturedEpoch = 4;
  r.CurrentEpoch = 5;
  EXPECT_NE(EncodeRow(r).find("\"presence\":0,\"captured_epoch\":4,\"current_epoch\":5,\"vault_unlocked\""),
            std::string::npos);
}

TEST_F(ClientdiagnosticsRows, ExistingFileIsNeverWrittenThrough) {
  { std::ofstream(path) << "someone else's\n"; }
  Start();
  Context bg = Context::Background(clock);
  Context traced = rows->With(&bg, 1);
  rows->Record(&traced, Valid());
  ASSERT_TRUE(Eventually([&] { return rows->SinkClosed(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(err, "client.boundary sink_unavailable=true\n");
  }
  rows->Record(&traced, Valid());
  EXPECT_EQ(ReadFile(path), "someone else's\n");
  EXPECT_EQ(rows->Dropped(), 0u);
}

TEST_F(ClientdiagnosticsRows, AtMost8192RowsThenExhausted) {
  Start();
  Context bg = Context::Background(clock);
  Context traced = rows->With(&bg, 5);
  // The producer never waits; keep offering each row until the queue takes it.
  for (uint64_t i = 0; i < kMaxRows + 1; ++i) {
    for (;;) {
      const uint64_t before = rows->Dropped();
      rows->Record(&traced, Valid());
      if (rows->Dropped() == before || rows->SinkClosed()) break;
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(Eventually([&] { return rows->SinkClosed(); }));
  std::string text = ReadFile(path);
  EXPECT_EQ(static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')), kMaxRows + 1);
  EXPECT_NE(text.find("client.boundary seq=8192 row="), std::string::npos);
  EXPECT_EQ(text.find("seq=8193"), std::string::npos);
  const std::string tail = "client.boundary exhausted=true\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // Every line is numbers and flags only: no name, host or user can appear in a row.
  std::istringstream lines(text);
  std::string line;
  const std::regex row(R"(client\.boundary seq=\d+ row=\{("[a-z_]+":(-?\d+|true|false),?)+\})");
  while (std::getline(lines, line)) {
    if (line == "client.boundary exhausted=true") continue;
    EXPECT_TRUE(std::regex_match(line, row)) << line;
  }
  rows->Record(&traced, Valid());  // closed: dropped at the first check, not counted
}

TEST(ClientdiagnosticsExpiry, Buckets) {
  const Time now = Time::FromUnixSeconds(1000);
  struct Case {
    Time deadline;
    uint8_t bucket;
  };
  const Case cases[] = {{Time{}, 1},           {now, 2},         {now - 1s, 2}, {now + 1ns, 3},
                        {now + 59s, 3},        {now + 60s, 4},   {now + 299s, 4}, {now + 300s, 5},
                        {now + 10000s, 5}};
  for (const Case& c : cases) EXPECT_EQ(ExpiryBucket(now, c.deadline), c.bucket) << (c.deadline - now).count();
}

}  // namespace
}  // namespace kiv::clients::clientdiagnostics
