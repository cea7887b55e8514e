#include "host/broker/console/observation.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/authority/offcause.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::ConsoleFacts;
using machineservice::DesktopClass;
using machineservice::Instance;

namespace {

using machineservice::ConsoleIdentity;
using machineservice::ErrAuthorityRefused;

const ConsoleIdentity kUser{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-7", 7, 7};

ConsoleFacts Facts(bool usable, bool certain = true, ConsoleIdentity id = kUser) {
  return {std::move(id), usable, certain, DesktopClass::Unknown};
}

std::string ReasonOf(const std::optional<Error>& err) {
  if (!err) return "";
  auto* p = As<authority::ConsoleObservationError>(*err);
  return p ? p->Reason : "";
}

TEST(AdjustForDesktop, TheAdjustmentTable) {
  struct Case {
    const char* name;
    DesktopClass desktop;
    bool b_usable;
    bool secure_saver;
    bool usable, certain;
  };
  const Case cases[] = {
      {"default, unlocked", DesktopClass::Default, true, false, true, true},
      {"default, locked", DesktopClass::Default, false, false, false, false},
      {"secure, unlocked", DesktopClass::Secure, true, false, false, true},
      {"secure, locked", DesktopClass::Secure, false, false, false, true},
      {"saver with password", DesktopClass::SecureSaver, true, true, false, true},
      {"saver with password, locked", DesktopClass::SecureSaver, false, true, false, true},
      {"saver without password", DesktopClass::SecureSaver, true, false, false, false},
      {"unknown", DesktopClass::Unknown, true, false, false, false},
      {"access denied", DesktopClass::AccessDenied, true, false, false, false},
      // The saver flag means nothing for another class.
      {"default with the saver flag", DesktopClass::Default, true, true, true, true},
      {"unknown with the saver flag", DesktopClass::Unknown, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleFacts r = AdjustForDesktop(Facts(c.b_usable), c.desktop, c.secure_saver);
    EXPECT_EQ(r.Usable, c.usable);
    EXPECT_EQ(r.Certain, c.certain);
    EXPECT_EQ(r.Desktop, c.desktop);
    EXPECT_EQ(r.Identity, kUser);
  }
}

// Scripted hooks: each reading takes 10 ms of the fake clock.
class ObservationTest : public ::testing::Test {
 protected:
  consoleObservation Make() {
    consoleObservation o;
    o.progress = [this](std::string_view s) { stages.emplace_back(s); };
    o.readTokens = [this](const Context&) -> Result<ConsoleFacts> {
      clock.Advance(std::chrono::milliseconds(10));
      ++token_reads;
      if (tokens.empty()) return Facts(true);
      Result<ConsoleFacts> r = tokens.front();
      if (tokens.size() > 1) tokens.pop_front();
      return r;
    };
    o.readDesktop = [this](const Context& ctx, uint32_t session) -> Result<DesktopClass> {
      clock.Advance(std::chrono::milliseconds(10));
      sessions.push_back(session);
      sensor_limits.push_back(*ctx.Deadline() - start);
      if (desktops.empty()) return DesktopClass::Default;
      Result<DesktopClass> r = desktops.front();
      if (desktops.size() > 1) desktops.pop_front();
      return r;
    };
    o.retireSensor = [this] { ++retired; };
    o.secureScreenSaver = [this](const ConsoleFacts& f) {
      saver_asked.push_back(f);
      return saver;
    };
    o.auditDisagreement = [this] { ++audits; };
    o.unattendedIntent = [this] { return intent; };
    return o;
  }
  consoleResult Observe() {
    start = clock.Monotonic();
    auto [ctx, cancel] = WithDeadline(Context::Background(clock), start + std::chrono::seconds(1));
    return Make().observe(ctx);
  }
  size_t Count(const std::string& stage) const { return std::count(stages.begin(), stages.end(), stage); }

  FakeClock clock;
  MonoTime start;
  std::deque<Result<ConsoleFacts>> tokens;
  std::deque<Result<DesktopClass>> desktops;
  bool saver = false;
  bool intent = false;
  std::vector<std::string> stages;
  std::vector<uint32_t> sessions;
  std::vector<Duration> sensor_limits;
  std::vector<ConsoleFacts> saver_asked;
  int token_reads = 0, retired = 0, audits = 0;
};

TEST_F(ObservationTest, AnUnlockedConsoleOnTheDefaultDesktopIsUsable) {
  auto r = Observe();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.facts, (ConsoleFacts{kUser, true, true, DesktopClass::Default}));
  EXPECT_EQ(stages, (std::vector<std::string>{"wts-before", "sensor-first", "wts-after", "desktop-reconcile"}));
  EXPECT_EQ(sessions, std::vector<uint32_t>{7});
  // The first sensor reading gets half the time that remains.
  ASSERT_EQ(sensor_limits.size(), 1u);
  EXPECT_EQ(sensor_limits[0], std::chrono::milliseconds(10 + 495));
  EXPECT_EQ(retired, 0);
}

TEST_F(ObservationTest, NoUserNeedsNoSensor) {
  ConsoleFacts nobody{{}, false, true, DesktopClass::Unknown};
  tokens = {nobody};
  auto r = Observe();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.facts, nobody);
  EXPECT_EQ(token_reads, 1);
  EXPECT_TRUE(sessions.empty());
  EXPECT_EQ(retired, 1);
}

TEST_F(ObservationTest, DesktopOutcomes) {
  struct Case {
    const char* name;
    bool locked;
    DesktopClass desktop;
    bool saver;
    bool certain;
    const char* reason;  // empty: no error
  };
  const Case cases[] = {
      {"sign-in screen over a locked session", true, DesktopClass::Secure, false, true, ""},
      {"UAC prompt over an unlocked session", false, DesktopClass::Secure, false, true, ""},
      {"screen saver with ScreenSaverIsSecure 1", false, DesktopClass::SecureSaver, true, true, ""},
      {"screen saver without a password", false, DesktopClass::SecureSaver, false, false, "unknown-desktop"},
      {"input desktop access denied", false, DesktopClass::AccessDenied, false, false, "desktop-access-denied"},
      {"unknown desktop", false, DesktopClass::Unknown, false, false, "unknown-desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tokens = {Facts(!c.locked)};
    desktops = {c.desktop};
    saver = c.saver;
    saver_asked.clear();
    auto r = Observe();
    EXPECT_EQ(ReasonOf(r.err), c.reason);
    EXPECT_EQ(r.err.has_value(), *c.reason != 0);
    if (r.err) {
      EXPECT_TRUE(Is(*r.err, ErrAuthorityRefused()));
    }
    EXPECT_EQ(r.facts.Certain, c.certain);
    EXPECT_FALSE(r.facts.Usable);
    EXPECT_EQ(r.facts.Desktop, c.desktop);
    EXPECT_EQ(r.facts.Identity, kUser);
    // Only a screen saver asks about the saver's password.
    EXPECT_EQ(saver_asked.size(), c.desktop == DesktopClass::SecureSaver ? 1u : 0u);
  }
}

TEST_F(ObservationTest, AnUnlockDuringTheSensorReadingStartsOver) {
  tokens = {Facts(false), Facts(true), Facts(true)};
  auto r = Observe();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.facts, (ConsoleFacts{kUser, true, true, DesktopClass::Default}));
  EXPECT_EQ(token_reads, 4);
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_EQ(Count("sensor-retry"), 0u);
}

TEST_F(ObservationTest, AFailedSensorIsRetiredAndRetriedOnceWithTheWholeRemainingTime) {
  desktops = {Fail(ErrAuthorityRefused()), DesktopClass::Default};
  auto r = Observe();
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.facts.Usable);
  EXPECT_EQ(retired, 1);
  EXPECT_EQ(Count("sensor-retire"), 1u);
  EXPECT_EQ(Count("sensor-retry"), 1u);
  const auto retire_at = std::find(stages.begin(), stages.end(), "sensor-retire");
  const auto retry_at = std::find(stages.begin(), stages.end(), "sensor-retry");
  EXPECT_LT(retire_at, retry_at);
  ASSERT_EQ(sensor_limits.size(), 2u);
  EXPECT_EQ(sensor_limits[1], std::chrono::seconds(1));
}

TEST_F(ObservationTest, ASecondSensorFailureGivesTheSensorsError) {
  const Error sensor = Error::New("sensor broke");
  desktops = {Fail(sensor)};
  auto r = Observe();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, sensor));
  EXPECT_EQ(r.facts, ConsoleFacts{});
  EXPECT_EQ(retired, 2);
  EXPECT_EQ(sessions.size(), 2u);
}

TEST_F(ObservationTest, AWTSErrorPassesThroughWithEmptyFacts) {
  const Error wts = Error::New("wts broke");
  for (int failing : {0, 1}) {
    SCOPED_TRACE(failing);
    tokens.clear();
    if (failing == 0) {
      tokens = {Fail(wts)};
    } else {
      tokens = {Facts(true), Fail(wts)};
    }
    auto r = Observe();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(Is(*r.err, wts));
    EXPECT_EQ(r.facts, ConsoleFacts{});
  }
}

TEST_F(ObservationTest, ADefaultDesktopOverALockedSessionIsAuditedOnceAndWaitedOut) {
  tokens = {Facts(false)};
  desktops = {DesktopClass::Default};
  auto r = Observe();
  EXPECT_EQ(ReasonOf(r.err), "classification-timeout");
  EXPECT_EQ(r.facts, ConsoleFacts{});
  EXPECT_EQ(audits, 1);
  EXPECT_GT(sessions.size(), 10u);  // it kept looking until the deadline
  EXPECT_GE(clock.Monotonic() - start, std::chrono::seconds(1));
}

TEST_F(ObservationTest, ADefaultDesktopOverALockedSessionWithUnattendedIntentIsCertainAndNotUsable) {
  tokens = {Facts(false)};
  desktops = {DesktopClass::Default};
  intent = true;
  auto r = Observe();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.facts, (ConsoleFacts{kUser, false, true, DesktopClass::Default}));
  EXPECT_EQ(audits, 0);
  EXPECT_EQ(sessions.size(), 1u);
}

TEST_F(ObservationTest, NoResultAfterTheDeadline) {
  // The second WTS reading ends past the deadline: its answer is not given.
  consoleObservation o = Make();
  int reads = 0;
  o.readTokens = [&](const Context&) -> Result<ConsoleFacts> {
    clock.Advance(std::chrono::milliseconds(++reads == 2 ? 2000 : 10));
    return Facts(true);
  };
  start = clock.Monotonic();
  auto [ctx, cancel] = WithDeadline(Context::Background(clock), start + std::chrono::seconds(1));
  auto r = o.observe(ctx);
  EXPECT_EQ(ReasonOf(r.err), "classification-timeout");
  EXPECT_EQ(r.facts, ConsoleFacts{});
}

TEST(StreamDesktopObservation, AcceptsOnlyARealSensorsClearReading) {
  FakeClock clock;
  const Instance sensor{4321, 99};
  struct Case {
    const char* name;
    uint32_t session;
    streamDesktopReading reading;
    bool slow;  // the reading ends past the deadline
    bool accepted;
  };
  const Case cases[] = {
      {"default", 7, {DesktopClass::Default, sensor, std::nullopt}, false, true},
      {"secure", 7, {DesktopClass::Secure, sensor, std::nullopt}, false, true},
      {"secure-saver", 7, {DesktopClass::SecureSaver, sensor, std::nullopt}, false, true},
      {"access denied", 7, {DesktopClass::AccessDenied, sensor, std::nullopt}, false, false},
      {"unknown", 7, {DesktopClass::Unknown, sensor, std::nullopt}, false, false},
      {"sensor PID 0", 7, {DesktopClass::Default, {0, 99}, std::nullopt}, false, false},
      {"sensor start 0", 7, {DesktopClass::Default, {4321, 0}, std::nullopt}, false, false},
      {"sensor error", 7, {DesktopClass::Default, sensor, ErrAuthorityRefused()}, false, false},
      {"after the deadline", 7, {DesktopClass::Default, sensor, std::nullopt}, true, false},
      {"no console session", 0xFFFFFFFFu, {DesktopClass::Default, sensor, std::nullopt}, false, false},
      {"session 0", 0, {DesktopClass::Default, sensor, std::nullopt}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::milliseconds(400));
    auto r = streamDesktopObservation(ctx, c.session, [&](const Context&, uint32_t session) {
      EXPECT_EQ(session, c.session);
      if (c.slow) clock.Advance(std::chrono::milliseconds(400));
      return c.reading;
    });
    EXPECT_EQ(!r.err, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r.desktop, c.reading.desktop);
      EXPECT_EQ(r.sensor, sensor);
    } else {
      EXPECT_TRUE(Is(*r.err, ErrAuthorityRefused()));
      EXPECT_EQ(r.desktop, DesktopClass::Unknown);
      EXPECT_EQ(r.sensor, Instance{});
    }
  }
  // Without a sensor nothing is accepted.
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::milliseconds(400));
  EXPECT_TRUE(streamDesktopObservation(ctx, 7, nullptr).err);
}

}  // namespace
}  // namespace kiv::host::broker
