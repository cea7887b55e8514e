#include "host/linkruntime/notices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "base/durable/kill_points_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/authority/offcause.h"
#include "p2p/keyfile/keyfile.h"
#include "p2p/ruri/hostaccess_testing.h"
#include "platform/console/console.h"
#include "host/linkruntime/runtime.h"

namespace kiv::host::linkruntime {
namespace {

namespace fs = std::filesystem;
namespace hm = host::machineservice;
using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Put(const std::string& path, const std::string& text) {
  Result<durable::UniqueFd> fd = p2p::keyfile::createExclusive(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  ASSERT_EQ(::write(fd->get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

StreamNoticeScope Scope(uint8_t enrollment, uint8_t epoch, uint8_t connection) {
  StreamNoticeScope s;
  s.Enrollment.fill(enrollment);
  s.Epoch.fill(epoch);
  s.Connection.fill(connection);
  return s;
}

class NoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kntXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/state-win-slice1";
    ASSERT_TRUE(p2p::keyfile::CreateProtectedDir(root_).status);
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string File() const { return root_ + "/service-notices.json"; }
  std::unique_ptr<History> Open() {
    Result<std::unique_ptr<History>> h = History::OpenHistory(root_, clock_);
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
    return h ? std::move(*h) : nullptr;
  }

  FakeClock clock_{Time::FromUnixSeconds(1'700'000'000)};
  std::string base_;
  std::string root_;
};

TEST_F(NoticesTest, StoredBytesAreTheFilesOwn) {
  auto h = Open();
  ASSERT_TRUE(h);
  EXPECT_FALSE(fs::exists(File())) << "a fresh folder is an empty history, nothing written";
  ASSERT_TRUE(h->Acknowledge(0));
  EXPECT_EQ(Slurp(File()), Slurp(std::string(KIV_TESTDATA) + "/service-notices-empty.json"));
  ASSERT_TRUE(h->RecordStream(kNoticeStart, 9, StreamNoticeScope{}));
  EXPECT_EQ(h->Counts().unread, 1u);
  ASSERT_TRUE(h->RecordStream(kNoticeOpened, 9, Scope(0xAB, 0xE1, 0x07)));
  EXPECT_EQ(Slurp(File()), Slurp(std::string(KIV_TESTDATA) + "/service-notices.json"));
}

TEST_F(NoticesTest, OpenListRules) {
  auto h = Open();
  ASSERT_TRUE(h);
  StreamNoticeScope a = Scope(1, 2, 3);
  struct Step {
    const char* name;
    uint32_t kind;
    uint64_t generation;
    StreamNoticeScope scope;
    bool ok;
  };
  std::vector<Step> steps = {
      {"open a", kNoticeOpened, 4, a, true},
      {"open a again", kNoticeOpened, 4, a, false},
      {"end what is not open", kNoticeEnded, 4, Scope(1, 2, 4), false},
      {"start with a stream scope", kNoticeStart, 4, Scope(1, 2, 4), false},
      {"generation 0", kNoticeStart, 0, StreamNoticeScope{}, false},
      {"kind 5", 5, 4, StreamNoticeScope{}, false},
      {"scope half zero", kNoticeOpened, 4, Scope(1, 0, 3), false},
      {"open with a zero scope is recorded, not kept open", kNoticeOpened, 4, StreamNoticeScope{}, true},
      {"end a abnormally", kNoticeAbnormal, 4, a, true},
      {"end a again", kNoticeEnded, 4, a, false},
  };
  uint64_t unread = 0;
  for (const Step& s : steps) {
    Status r = h->RecordStream(s.kind, s.generation, s.scope);
    EXPECT_EQ(r.has_value(), s.ok) << s.name;
    if (s.ok) ++unread;
    EXPECT_EQ(h->Counts().unread, unread) << s.name << ": a refused record writes nothing";
  }
  EXPECT_TRUE(h->image().Open.empty());
  // The file holds what memory holds.
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->image(), h->image());
}

TEST_F(NoticesTest, KeepsTheNewest128AndReportsUnseenOnesDropped) {
  auto h = Open();
  ASSERT_TRUE(h);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(h->RecordStream(kNoticeStart, 1, StreamNoticeScope{}));
  EXPECT_FALSE(h->Summary().Truncated);
  ASSERT_TRUE(h->Acknowledge(1));
  clock_.Advance(5s);
  ASSERT_TRUE(h->RecordStream(kNoticeStart, 2, StreamNoticeScope{}));
  noticeImage img = h->image();
  ASSERT_EQ(img.Events->size(), 128u);
  EXPECT_EQ(img.Events->front().Sequence, 2u);
  EXPECT_FALSE(h->Summary().Truncated) << "only a seen notice was dropped";
  ASSERT_TRUE(h->RecordStream(kNoticeStart, 2, StreamNoticeScope{}));
  NoticeSummary s = h->Summary();
  EXPECT_TRUE(s.Truncated);
  EXPECT_EQ(s.Starts, 128u);
  EXPECT_EQ(s.LastUnix, clock_.Now().UnixSeconds());
  EXPECT_FALSE(h->Acknowledge(0)) << "below Seen";
  EXPECT_FALSE(h->Acknowledge(131)) << "above Unread";
  std::string before = Slurp(File());
  ASSERT_TRUE(h->Acknowledge(1));
  EXPECT_EQ(Slurp(File()), before);
}

TEST_F(NoticesTest, RestartClosesOpenConnectionsWithTheirOpeningTimes) {
  {
    auto h = Open();
    ASSERT_TRUE(h->RecordStream(kNoticeStart, 3, StreamNoticeScope{}));
    ASSERT_TRUE(h->RecordStream(kNoticeOpened, 3, Scope(1, 1, 1)));
    clock_.Advance(10s);
    ASSERT_TRUE(h->RecordStream(kNoticeOpened, 3, Scope(1, 1, 2)));
  }
  clock_.Advance(100s);
  auto h = Open();
  ASSERT_TRUE(h);
  noticeImage img = h->image();
  EXPECT_TRUE(img.Open.empty());
  ASSERT_EQ(img.Events->size(), 5u);
  EXPECT_EQ((*img.Events)[3].Kind, kNoticeAbnormal);
  EXPECT_EQ((*img.Events)[3].At, 1'700'000'000);
  EXPECT_EQ((*img.Events)[4].Kind, kNoticeAbnormal);
  EXPECT_EQ((*img.Events)[4].At, 1'700'000'010);
  EXPECT_EQ((*img.Events)[4].Scope, Scope(1, 1, 2));
  EXPECT_EQ(h->Summary().Ends, 2u);
  // Committed at once: a third start sees the closed history unchanged.
  auto third = Open();
  EXPECT_EQ(third->image(), img);
}

TEST_F(NoticesTest, BrokenFilesAreRefused) {
  std::string good = Slurp(std::string(KIV_TESTDATA) + "/service-notices.json");
  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"version 3", "{\"Version\":3,\"Unread\":0,\"Seen\":0,\"Events\":null}"},
      {"seen above unread", "{\"Version\":2,\"Unread\":1,\"Seen\":2,\"Events\":null}"},
      {"unknown member", "{\"Version\":2,\"Unread\":0,\"Seen\":0,\"Events\":null,\"Extra\":1}"},
      {"duplicate member", "{\"Version\":2,\"Unread\":0,\"Unread\":0,\"Seen\":0,\"Events\":null}"},
      {"trailing data", good + "{}"},
      {"event of kind 0", "{\"Version\":2,\"Unread\":1,\"Seen\":0,\"Events\":[{\"Kind\":0,\"At\":1,\"Generation\":1,"
                          "\"Sequence\":1,\"Scope\":{\"Enrollment\":[],\"Epoch\":[],\"Connection\":[]}}]}"},
      {"too large", "{\"Version\":2,\"Unread\":0,\"Seen\":0,\"Events\":null" + std::string(131072, ' ') + "}"},
  };
  for (const Case& c : cases) {
    fs::remove(File());
    Put(File(), c.text);
    Result<std::unique_ptr<History>> h = History::OpenHistory(root_, clock_);
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_TRUE(Is(h.error(), hm::ErrAuthorityRefused())) << c.name;
  }
  // Version 1 is read as 2.
  fs::remove(File());
  Put(File(), "{\"Version\":1,\"Unread\":0,\"Seen\":0,\"Events\":null}");
  auto h = Open();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->image().Version, 2u);
  // A file others may read is refused.
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  EXPECT_FALSE(History::OpenHistory(root_, clock_).has_value());
}

// A writer killed at every boundary of its commit leaves the old file or the new one; a start
// after it closes the connection still open as kind 4.
TEST_F(NoticesTest, KilledAtEveryStepLeavesOldOrNew) {
  {
    auto h = Open();
    ASSERT_TRUE(h->RecordStream(kNoticeStart, 3, StreamNoticeScope{}));
  }
  const std::string old_bytes = Slurp(File());
  noticeImage old_image = Open()->image();
  Result<noticeImage> want = appendNotice(old_image, kNoticeOpened, 3, Scope(9, 9, 9), clock_.Now().UnixSeconds());
  ASSERT_TRUE(want.has_value());
  const std::string new_bytes = EncodeNoticeImage(*want);
  auto reset = [&] {
    fs::remove_all(root_);
    ASSERT_TRUE(p2p::keyfile::CreateProtectedDir(root_).status);
    Put(File(), old_bytes);
  };
  int olds = 0, news = 0;
  for (int kill_at = 1; kill_at < 40; ++kill_at) {
    reset();
    std::optional<std::string> killed = durable::testing::RunKilledAt(kill_at, [&] {
      auto h = History::OpenHistory(root_, clock_);
      return h.has_value() && (*h)->RecordStream(kNoticeOpened, 3, Scope(9, 9, 9)).has_value();
    });
    std::string now = Slurp(File());
    std::string at = killed ? *killed : "the end";
    ASSERT_TRUE(now == old_bytes || now == new_bytes) << "killed at " << at << ": a torn or other file";
    (now == old_bytes ? olds : news)++;
    // The next start: a connection the killed writer recorded as open is closed as kind 4.
    auto h = Open();
    ASSERT_TRUE(h) << at;
    noticeImage img = h->image();
    EXPECT_TRUE(img.Open.empty()) << at;
    if (now == new_bytes) {
      ASSERT_EQ(img.Events->size(), 3u) << at;
      EXPECT_EQ(img.Events->back().Kind, kNoticeAbnormal) << at;
    } else {
      EXPECT_EQ(img, old_image) << at;
    }
    if (!killed) break;
  }
  EXPECT_GT(olds, 2) << "the commit has steps before its replace";
  EXPECT_GT(news, 1) << "and after it";

  // Killed during the recovery's own commit: the next start still finds the connection open, or
  // already closed, never both nor lost.
  for (int kill_at = 1; kill_at < 40; ++kill_at) {
    fs::remove(File());
    Put(File(), Slurp(std::string(KIV_TESTDATA) + "/service-notices.json"));
    std::optional<std::string> killed =
        durable::testing::RunKilledAt(kill_at, [&] { return History::OpenHistory(root_, clock_).has_value(); });
    auto seen = History::OpenHistory(root_, clock_);
    ASSERT_TRUE(seen.has_value()) << (killed ? *killed : "ran through");
    noticeImage r = (*seen)->image();
    EXPECT_TRUE(r.Open.empty());
    ASSERT_EQ(r.Events->size(), 3u);
    EXPECT_EQ(r.Events->back().Kind, kNoticeAbnormal);
    if (!killed) break;
  }
}

TEST_F(NoticesTest, FullQueueIsReportedOnceByTheNextWork) {
  machineRuntime rt;
  rt.clock = &clock_;
  rt.stateDir = root_;
  std::vector<std::string> reports;
  std::mutex mu;
  rt.report_notice = [&](const Error& e) {
    std::lock_guard l(mu);
    reports.push_back(hm::IPCCheckOf(e) + ":" + e.Text());
  };
  std::mutex gate;
  gate.lock();
  // The first work must be running (and have read the missed flag) before the queue fills: a miss
  // before it starts and another after would be two misses, each reported.
  std::promise<void> started;
  queueNotice(rt, [&]() -> Status {
    started.set_value();
    std::lock_guard g(gate);
    return Ok();
  });
  started.get_future().wait();
  for (int i = 0; i < 140; ++i) queueNotice(rt, [] { return Ok(); });
  EXPECT_TRUE(rt.noticeMissed.load());
  gate.unlock();
  rt.work.Drain();
  queueNotice(rt, [] { return Ok(); });
  rt.work.Drain();
  {
    std::lock_guard l(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "runtime-notice:machine sharing authority refused");
  }
  hm::Frame reply;
  reply.Generation = 12;
  queueNotice(rt, [&] { return prepareNotice(rt, reply); });
  rt.work.Drain();
  EXPECT_EQ(rt.noticeGeneration.load(), 12u);
  std::shared_ptr<const machineNoticeSnapshot> snap = rt.noticeCache.load();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->total, 1u);
  EXPECT_EQ(snap->summary.Starts, 1u);
  queueNotice(rt, [] { return Fail(Error::New("disk gone")); });
  rt.work.Drain();
  std::lock_guard l(mu);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "runtime-notice:disk gone");
}

TEST(PairedDeviceCount, CountsTheHostsCustodyDevices) {
  p2p::ruri::testing::HostFixture f;
  auto key = [&](const std::string&) -> Result<Secret> { return f.h.key.priv.Clone(); };
  Result<uint64_t> none = PairedDeviceCount(f.dir.path(), key);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u) << "no paired.json";
  ASSERT_TRUE(f.Init());
  const p2p::registry::HostAccessEvent e = f.Enroll(p2p::registry::testing::Principal(1), 1);
  ASSERT_TRUE(f.store.CommitEnrollment(0, "", e, "", {}));
  ASSERT_TRUE(f.Ack(e));
  Result<uint64_t> one = PairedDeviceCount(f.dir.path(), key);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(*one, 1u);
  EXPECT_FALSE(PairedDeviceCount(f.dir.path(), [](const std::string&) -> Result<Secret> { return Secret(Bytes(32)); }))
      << "a key of the wrong size";

  machineRuntime rt;
  rt.stateDir = f.dir.path();
  rt.count_paired = [&](const std::string& dir) { return PairedDeviceCount(dir, key); };
  ASSERT_TRUE(refreshPairCount(rt));
  EXPECT_EQ(rt.pairCount.load(), 1u);
  rt.count_paired = [](const std::string&) -> Result<uint64_t> { return Fail(Error::New("custody")); };
  EXPECT_FALSE(refreshPairCount(rt));
  EXPECT_TRUE(rt.pairCommitRefused.load());
  EXPECT_EQ(rt.pairCount.load(), 1u);
}

TEST(LocalInputDesktop, Checks) {
  platform::IdentityConfig config;
  platform::ScriptedConsole console(config);
  const hm::ConsoleIdentity me{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 2, 77};
  platform::ConsoleSessionInfo local;
  console.SetSession(2, local, platform::SessionUser{});
  EXPECT_FALSE(localInputDesktopFailure(console, me).has_value());
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string fields;
  };
  std::vector<Case> cases = {
      {"case variant", [&] { console.SetDesktop(std::string("default")); }, "badge_predicate=input-desktop badge_expected=default badge_actual=case-variant"},
      {"winlogon", [&] { console.SetDesktop(std::string("Winlogon")); }, "badge_predicate=input-desktop badge_expected=default badge_actual=other"},
      {"remote", [&] { console.SetDesktop(std::string("Default")); platform::ConsoleSessionInfo r; r.protocol = 2; console.SetInfo(r); },
       "badge_predicate=wts-protocol badge_expected=local badge_actual=remote"},
      {"other session", [&] { console.SetNoConsole(); }, "badge_predicate=console-session badge_expected=self badge_actual=other"},
  };
  for (const Case& c : cases) {
    c.set();
    std::optional<Error> e = localInputDesktopFailure(console, me);
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(host::authority::badgeFailureFields(e), " " + c.fields) << c.name;
  }
}

}  // namespace
}  // namespace kiv::host::linkruntime
