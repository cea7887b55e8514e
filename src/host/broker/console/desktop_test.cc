#include "host/broker/console/desktop.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "host/authority/offcause.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "platform/pipe/pipe.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::broker {

using machineservice::DesktopClass;
using machineservice::Instance;
using streamtypes::DecodeDesktopRecord;
using streamtypes::desktopRecord;
using streamtypes::EncodeDesktopRecord;

namespace {

using machineservice::ErrAuthorityRefused;

TEST(DesktopRecord, TwelveLittleEndianBytesWithTheTickUnalignedAtFour) {
  auto bytes = EncodeDesktopRecord({3, 0x0102030405060708ull});
  const std::array<uint8_t, 12> want = {3, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(std::to_integer<uint8_t>(bytes[i]), want[i]) << i;
  auto back = DecodeDesktopRecord(ByteView(bytes.data(), bytes.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (desktopRecord{3, 0x0102030405060708ull}));
  for (size_t size : {0u, 11u, 13u}) {
    Bytes b(size);
    EXPECT_FALSE(DecodeDesktopRecord(b)) << size;
  }
}

TEST(DesktopRecord, WhichRecordsReplaceTheLatest) {
  struct Case {
    uint64_t tick, latest, now;
    bool accepted;
  };
  const Case cases[] = {
      {1000, 990, 1000, true},   // fresh
      {1000, 1000, 1050, true},  // the same tick again
      {1000, 1000, 1099, true},  // 99 ms old
      {1000, 1000, 1100, false}, // 100 ms old
      {989, 990, 1000, false},   // older than the latest accepted
      {1001, 990, 1000, false},  // from the future
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptDesktopRecord(c.tick, c.latest, c.now), c.accepted) << c.tick << " " << c.latest << " " << c.now;
  }
}

TEST(DesktopPipeName, WhatAChildAccepts) {
  const std::string prefix(kDesktopPipePrefix);
  const std::string hex32(32, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {NewDesktopPipeName(), true},
      {prefix + hex32, true},
      {prefix + "A.b9", true},
      {prefix + std::string(100 - prefix.size(), 'a'), true},
      {prefix + std::string(101 - prefix.size(), 'a'), false},
      {prefix, false},
      {prefix + "a..b", false},
      {prefix + "..", false},
      {prefix + "a/b", false},
      {prefix + "a\\b", false},
      {prefix + "a_b", false},
      {prefix + "a-b", false},
      {prefix + "a b", false},
      {"\\\\.\\pipe\\KIVHost.Service.Session." + hex32, false},
      {"\\\\.\\pipe\\kivhost.service.desktop." + hex32, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidDesktopPipeName(c.name), c.ok) << c.name;
  // A fresh name for each child: the prefix and 32 lower-case hex digits.
  const std::string a = NewDesktopPipeName(), b = NewDesktopPipeName();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), prefix.size() + 32);
  for (char ch : a.substr(prefix.size())) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << a;
}

// A package whose only member is the broker program.
class OneMemberPackage final : public machineservice::LaunchPackage {
 public:
  explicit OneMemberPackage(bool has = true) : has_(has) {}
  Status RequireMember(std::string_view member) const override {
    if (has_ && member == "KIVHostBroker.exe") return Ok();
    return Fail(ErrAuthorityRefused());
  }
  const platform::PinnedHandle* Member(std::string_view) const override { return nullptr; }
  const std::string& Directory() const override { return dir_; }
  const platform::PinnedHandle* Folder() const override { return nullptr; }

 private:
  bool has_;
  std::string dir_ = "/nowhere";
};

// Stands in for the child: this test process is the "child", which the test connects as.
class SelfLauncher final : public desktopObserverLauncher {
 public:
  Result<launchedDesktopObserver> Launch(const machineservice::LaunchPackage&, uint32_t session,
                                         std::string_view pipe_name) override {
    std::lock_guard lock(mu);
    sessions.push_back(session);
    pipes.emplace_back(pipe_name);
    auto self = platform::Process::Self();
    if (!self) return Fail(self.error());
    const uint32_t pid = claimed_pid != 0 ? claimed_pid : static_cast<uint32_t>(::getpid());
    return launchedDesktopObserver{std::move(*self), std::nullopt, Instance{pid, 77}, false};
  }
  size_t Launches() {
    std::lock_guard lock(mu);
    return pipes.size();
  }
  std::string LastPipe() {
    std::lock_guard lock(mu);
    return pipes.empty() ? std::string() : pipes.back();
  }
  std::mutex mu;
  std::vector<uint32_t> sessions;
  std::vector<std::string> pipes;
  uint32_t claimed_pid = 0;  // a pid to report instead of this process's
};

class DesktopObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.emplace(std::move(*platform::TempRoot::Make()));
    identity_.emplace(platform::IdentityConfig{});
    observer_.emplace(console_, machineservice::PipeEnvironment{root_->roots().PipeNamespace(), &*identity_, &clock_},
                      launcher_, clock_);
  }
  void TearDown() override {
    peer_.reset();
    observer_.reset();
  }

  // Observes on a thread of its own, within `limit` of fake time.
  std::thread Observe(Result<DesktopClass>* out, uint32_t session = 7, Duration limit = std::chrono::seconds(1)) {
    done_ = false;
    return std::thread([this, out, session, limit] {
      auto [ctx, cancel] = WithTimeout(Context::Background(clock_), limit);
      *out = observer_->observe(ctx, package_, session, [this](std::string_view s) {
        std::lock_guard lock(mu_);
        stages_.emplace_back(s);
      });
      done_ = true;
    });
  }
  // An observation that starts a child (the launch-th of the test) for session and is answered
  // with records of class cls until it ends.
  Result<DesktopClass> ObserveNewChild(uint32_t cls, uint32_t session = 7, size_t launch = 1) {
    Result<DesktopClass> got = Fail(ErrAuthorityRefused());
    std::thread t = Observe(&got, session);
    WaitLaunches(launch);
    Connect();
    Drive(cls);
    t.join();
    return got;
  }
  // Connects to the pipe the last launch was given, as the child does. The launch is counted
  // before the observer has recorded it and serves the pipe, so a missing pipe is tried again.
  void Connect() {
    peer_.reset();
    Result<std::unique_ptr<platform::PipeHandle>> h = Fail(Error::New("no launch"));
    for (int i = 0; i < 2000; ++i) {
      const std::string name = launcher_.LastPipe();
      auto path = platform::PipePath(root_->roots().PipeNamespace(), name);
      ASSERT_TRUE(path) << name;
      h = platform::ConnectPipe(*path, Context::Background());
      if (h || !platform::IsWinError(h.error(), platform::kErrorFileNotFound)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(h) << h.error().Text();
    peer_ = std::move(*h);
  }
  void Write(uint32_t cls, uint64_t tick) {
    ASSERT_TRUE(peer_) << "not connected";
    auto bytes = EncodeDesktopRecord({cls, tick});
    last_tick_ = tick;
    ASSERT_TRUE(peer_->Write(ByteView(bytes.data(), bytes.size()), Context::Background(), std::chrono::seconds(2)));
  }
  uint64_t Tick() { return TickMillis(clock_); }
  // Moves fake time on in 5 ms steps until the observation ends, writing a fresh record of class
  // `cls` before each step when asked (a live child writes every 50 ms of real time).
  void Drive(std::optional<uint32_t> cls) {
    for (int i = 0; i < 1000 && !done_; ++i) {
      if (cls) Write(*cls, Tick());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      clock_.Advance(std::chrono::milliseconds(5));
    }
  }
  void WaitLaunches(size_t n) {
    for (int i = 0; i < 5000 && launcher_.Launches() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(launcher_.Launches(), n);
  }
  // Waits until the reader has marked the child failed. Fake time stands still here, so an
  // observation that has already ended can only have ended on that mark (and retired the child,
  // which clears it): either counts.
  bool WaitFailure() {
    for (int i = 0; i < 5000; ++i) {
      if (observer_->state().failed) return true;
      if (done_) return observer_->state().instance == Instance{};
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits until the reader has taken a record of this tick.
  bool WaitRecord(uint64_t tick) {
    for (int i = 0; i < 5000; ++i) {
      if (observer_->state().monotonic == tick) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  FakeClock clock_;
  std::optional<platform::TempRoot> root_;
  std::optional<machineservice::TokenPipeIdentity> identity_;
  platform::ScriptedConsole console_{platform::IdentityConfig{}};
  SelfLauncher launcher_;
  OneMemberPackage package_;
  std::optional<desktopObserver> observer_;
  std::unique_ptr<platform::PipeHandle> peer_;
  std::atomic<bool> done_{false};
  uint64_t last_tick_ = 0;
  std::mutex mu_;
  std::vector<std::string> stages_;
};

TEST_F(DesktopObserverTest, TheFirstObserveStartsTheChildAndWaitsForItsFirstRecord) {
  Result<DesktopClass> got = ObserveNewChild(2);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, DesktopClass::Secure);
  EXPECT_EQ(launcher_.sessions, std::vector<uint32_t>{7});
  EXPECT_EQ(observer_->state().instance, (Instance{static_cast<uint32_t>(::getpid()), 77}));
  std::lock_guard lock(mu_);
  EXPECT_EQ(stages_, (std::vector<std::string>{"sensor-lock", "sensor-start", "sensor-freshness", "sensor-frame"}));
}

TEST_F(DesktopObserverTest, AReadingTakenBeforeTheQuestionNeverCounts) {
  Result<DesktopClass> got = ObserveNewChild(1);
  ASSERT_TRUE(got);
  // The child falls silent: the stored reading is fresh but older than the next question.
  std::thread t2 = Observe(&got, 7, std::chrono::milliseconds(60));
  Drive(std::nullopt);
  t2.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), ErrAuthorityRefused().Text());
  EXPECT_EQ(launcher_.Launches(), 1u);  // the child runs on
  // The next record counts again.
  std::thread t3 = Observe(&got);
  Drive(3);
  t3.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, DesktopClass::SecureSaver);
}

TEST_F(DesktopObserverTest, AnOlderRecordNeverTakesTheReadingBack) {
  Result<DesktopClass> got = ObserveNewChild(1);
  clock_.Advance(std::chrono::milliseconds(20));
  const uint64_t now = Tick();
  Write(2, now);
  ASSERT_TRUE(WaitRecord(now));
  Write(4, now - 1);   // older: ignored
  Write(3, now);       // the same tick: taken, and proves the older one was read first
  for (int i = 0; i < 5000 && observer_->state().kind != DesktopClass::SecureSaver; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(observer_->state().kind, DesktopClass::SecureSaver);
  EXPECT_EQ(observer_->state().monotonic, now);
}

TEST_F(DesktopObserverTest, AMalformedRecordMarksTheObserverFailedAndTheNextPollRetiresIt) {
  struct Case {
    const char* name;
    Bytes message;
  };
  auto record = [](uint32_t cls) {
    auto b = EncodeDesktopRecord({cls, 1});
    return Bytes(b.begin(), b.end());
  };
  const Case cases[] = {
      {"class 5", record(5)},
      {"eleven bytes", Bytes(11)},
      {"thirteen bytes", Bytes(13)},
  };
  size_t launches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DesktopClass> got = Fail(ErrAuthorityRefused());
    std::thread t = Observe(&got);
    WaitLaunches(++launches);
    Connect();
    ASSERT_TRUE(peer_->Write(c.message, Context::Background(), std::chrono::seconds(2)));
    EXPECT_TRUE(WaitFailure());
    Drive(std::nullopt);
    t.join();
    EXPECT_FALSE(got);
    // Retired: no child, and the next observe starts a new one on a new pipe.
    EXPECT_EQ(observer_->state().instance, Instance{});
    EXPECT_FALSE(observer_->state().failed);
  }
  EXPECT_EQ(launcher_.Launches(), 3u);
  EXPECT_NE(launcher_.pipes[0], launcher_.pipes[1]);
}

TEST_F(DesktopObserverTest, AChildThatStopsWritingForTwoSecondsFails) {
  Result<DesktopClass> got = ObserveNewChild(1);
  ASSERT_TRUE(got);
  ASSERT_FALSE(observer_->state().failed);
  // The reader has taken the last record and waits for the next one.
  ASSERT_TRUE(WaitRecord(last_tick_));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // The read's deadline is on the fake clock (its timer is armed), and timers run only inside an
  // Advance: short of two seconds the reader is still waiting when the Advance returns.
  clock_.Advance(std::chrono::milliseconds(1990));
  EXPECT_FALSE(observer_->state().failed);
  clock_.Advance(std::chrono::milliseconds(20));
  for (int i = 0; i < 5000 && !observer_->state().failed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(observer_->state().failed);
}

TEST_F(DesktopObserverTest, AClientOfAnotherProcessFailsTheObserver) {
  launcher_.claimed_pid = static_cast<uint32_t>(::getppid());  // the "child" is someone else
  Result<DesktopClass> got = Fail(ErrAuthorityRefused());
  std::thread t = Observe(&got);
  WaitLaunches(1);
  Connect();  // from this process: not the child
  EXPECT_TRUE(WaitFailure());
  Drive(std::nullopt);  // the child's pipe is closed once the observation sees the failure
  t.join();
  EXPECT_FALSE(got);
}

TEST_F(DesktopObserverTest, ANewSessionRetiresTheOldChildAndStartsOneOnANewPipe) {
  Result<DesktopClass> got = ObserveNewChild(1, 2);
  ASSERT_TRUE(got);
  got = ObserveNewChild(1, 3, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(launcher_.sessions, (std::vector<uint32_t>{2, 3}));
  EXPECT_NE(launcher_.pipes[0], launcher_.pipes[1]);
  EXPECT_EQ(observer_->state().session, 3u);
}

TEST_F(DesktopObserverTest, RefusalsThatStartNothing) {
  auto observe = [&](uint32_t session, const machineservice::LaunchPackage& package, Duration limit) {
    auto [ctx, cancel] = WithTimeout(Context::Background(clock_), limit);
    return observer_->observe(ctx, package, session, nullptr);
  };
  // A deadline that has passed: the classification time-out.
  auto late = observe(7, package_, Duration(0));
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), authority::ErrConsoleObservation()));
  for (uint32_t session : {0u, 0xFFFFFFFFu}) EXPECT_FALSE(observe(session, package_, std::chrono::seconds(1)));
  EXPECT_FALSE(observe(7, OneMemberPackage(false), std::chrono::seconds(1)));
  observer_->close();
  auto closed = observe(7, package_, std::chrono::seconds(1));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), ErrAuthorityRefused().Text());
  EXPECT_EQ(launcher_.Launches(), 0u);
}

TEST_F(DesktopObserverTest, TheStreamSensorTakesOnlyAStreamPackageAndAClearClass) {
  // Not a Stream package: refused at once.
  auto wrong = observeStreamDesktop(*observer_, package_, "fresh-dev-native-rdp", 7, clock_);
  EXPECT_TRUE(wrong.err);
  EXPECT_EQ(launcher_.Launches(), 0u);

  for (uint32_t cls : {4u, 1u}) {
    SCOPED_TRACE(cls);
    streamDesktopReading r;
    done_ = false;
    std::thread t([&] {
      r = observeStreamDesktop(*observer_, package_, authority::kScopeAttendedStream, 7, clock_);
      done_ = true;
    });
    if (cls == 4) {  // the first pass starts the child; the second reuses it
      WaitLaunches(1);
      Connect();
    }
    Drive(cls);
    t.join();
    if (cls == 4) {
      // access-denied is a reading the console observation takes, but no stream reading.
      EXPECT_TRUE(r.err);
      EXPECT_EQ(r.sensor, Instance{});
      EXPECT_EQ(observer_->state().kind, DesktopClass::AccessDenied);
    } else {
      ASSERT_FALSE(r.err) << r.err->Text();
      EXPECT_EQ(r.desktop, DesktopClass::Default);
      EXPECT_EQ(r.sensor, (Instance{static_cast<uint32_t>(::getpid()), 77}));
    }
  }
}

TEST_F(DesktopObserverTest, ALaneQueryJoinsTheTokenReadingWithTheObserversRecords) {
  console_.SetSession(7, {0, 0, "someone", 1}, platform::SessionUser{54321, 54321, {54321}, "/kiv/session-7.scope"});
  auto [stop, cancel] = WithCancel(Context::Background(clock_));
  consoleObservationHooks hooks{&package_, nullptr, nullptr, nullptr};
  consoleQueryWorkers lanes(clock_, stop, ObserveConsoleWith(*observer_, hooks), nullptr, nullptr);
  std::vector<std::string> forwarded;
  consoleResult r;
  done_ = false;
  std::thread t([&] {
    r = lanes.consoleStateObserved([&](std::string_view s) { forwarded.emplace_back(s); });
    done_ = true;
  });
  WaitLaunches(1);
  Connect();
  Drive(1);
  t.join();
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_TRUE(r.facts.Certain);
  EXPECT_TRUE(r.facts.Usable);
  EXPECT_EQ(r.facts.Desktop, DesktopClass::Default);
  EXPECT_EQ(r.facts.Identity.Session, 7u);
  EXPECT_EQ(launcher_.sessions, std::vector<uint32_t>{7});
  // Only the console stages reach the caller, the input desktop's among them.
  EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), "console-input-desktop"), forwarded.end());
  for (const std::string& s : forwarded) EXPECT_EQ(s.rfind("sensor-", 0), std::string::npos) << s;
}

TEST(RunDesktopObserver, MalformedArgumentsEndBeforeAnythingIsOpened) {
  // A console that records whether it was asked anything.
  class Untouched final : public platform::ConsoleSource {
   public:
    uint32_t ActiveConsoleSession() const override { return ++asked, 7; }
    Result<platform::ConsoleSessionInfo> QuerySession(uint32_t) const override { return ++asked, Fail(ErrAuthorityRefused()); }
    Result<platform::TokenFacts> QueryUserToken(uint32_t) const override { return ++asked, Fail(ErrAuthorityRefused()); }
    Result<platform::SessionUser> QuerySessionUser(uint32_t) const override { return ++asked, Fail(ErrAuthorityRefused()); }
    Result<std::string> InputDesktopName() const override { return ++asked, Fail(ErrAuthorityRefused()); }
    mutable int asked = 0;
  } console;
  auto root = platform::TempRoot::Make();
  ASSERT_TRUE(root);
  desktopObserverChild env{&console, {}, root->roots().PipeNamespace(), &SystemClock()};
  const std::string pipe = std::string(kDesktopPipePrefix) + std::string(32, 'a');
  struct Case {
    std::string session, pipe, pid;
  };
  const Case cases[] = {
      {"7", pipe, "0"},
      {"7", pipe, "-1"},
      {"7", pipe, "12a"},
      {"7", pipe, "4294967296"},
      {"7", pipe, ""},
      {"0", pipe, "1"},
      {"4294967295", pipe, "1"},
      {"x", pipe, "1"},
      {"7", pipe + std::string(101 - pipe.size(), 'a'), "1"},
      {"7", "\\\\.\\pipe\\KIVHost.Service.Status.v1", "1"},
      {"7", std::string(kDesktopPipePrefix) + "../../x", "1"},
      // Well formed, but this test process is not LocalSystem inside session 7.
      {"7", pipe, "1"},
  };
  for (const Case& c : cases) {
    Status st = RunDesktopObserver(env, c.session, c.pipe, c.pid);
    EXPECT_FALSE(st) << c.session << " " << c.pipe << " " << c.pid;
  }
  EXPECT_EQ(console.asked, 0);
  EXPECT_EQ(RunDesktopObserverVerb(std::vector<std::string_view>{"7"}), 2);
}

}  // namespace
}  // namespace kiv::host::broker
