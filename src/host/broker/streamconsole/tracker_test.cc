#include "host/broker/streamconsole/tracker.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/recordbytes.h"

namespace kiv::host::broker {

using machineservice::DesktopClass;
using machineservice::Instance;
using streamtypes::StreamConsoleFacts;
using streamtypes::StreamConsoleSnapshot;

namespace {

using machineservice::ErrAuthorityRefused;
using namespace std::chrono_literals;
namespace wire = streamtypes::wire;

Bytes Units(std::u16string_view text, size_t field) {
  Bytes b(field);
  for (size_t i = 0; i < text.size() && 2 * i + 1 < field; ++i) {
    b[2 * i] = std::byte(text[i] & 0xFF);
    b[2 * i + 1] = std::byte(text[i] >> 8);
  }
  return b;
}

// One session's WTS answers, built field by field.
struct wtsSession {
  uint16_t protocol = 0;
  size_t protocol_size = 2;
  uint32_t connect = 0;
  size_t connect_size = 4;
  uint32_t level = 1;
  uint32_t id_in_info = 0;  // 0: the session itself
  uint32_t state_in_info = 99;  // 99: the connect state
  uint32_t flags = 1;
  std::u16string user = u"alice";
  std::u16string domain = u"WORK";
  Bytes raw_user;    // when set, the whole 42-byte field
  uint64_t logon = 133'000'000'000'000'000;
  size_t info_size = kWTSInfoExSize;
  bool fail_query = false;

  static wtsSession SignIn() {
    wtsSession s;
    s.connect = 1;
    s.user.clear();
    s.domain.clear();
    s.logon = 0;
    return s;
  }

  Result<Bytes> Query(uint32_t session, uint32_t info_class) const {
    if (fail_query && info_class == kWTSSessionInfoEx) return Fail(Error::New("query failed"));
    if (info_class == kWTSClientProtocolType) {
      Bytes b(protocol_size);
      if (protocol_size >= 2) b[0] = std::byte(protocol & 0xFF), b[1] = std::byte(protocol >> 8);
      return b;
    }
    if (info_class == kWTSConnectState) {
      Bytes b(connect_size);
      if (connect_size >= 4) wire::Put32(b.data(), connect);
      return b;
    }
    Bytes b(std::max(info_size, kWTSInfoExSize));
    wire::Put32(b.data() + kWTSInfoLevel, level);
    wire::Put32(b.data() + kWTSInfoSessionId, id_in_info ? id_in_info : session);
    wire::Put32(b.data() + kWTSInfoSessionState, state_in_info == 99 ? connect : state_in_info);
    wire::Put32(b.data() + kWTSInfoSessionFlags, flags);
    Bytes u = raw_user.empty() ? Units(user, kWTSInfoUserNameSize) : raw_user;
    std::memcpy(b.data() + kWTSInfoUserName, u.data(), kWTSInfoUserNameSize);
    Bytes d = Units(domain, kWTSInfoDomainNameSize);
    std::memcpy(b.data() + kWTSInfoDomainName, d.data(), kWTSInfoDomainNameSize);
    wire::Put64(b.data() + kWTSInfoLogonTime, logon);
    b.resize(info_size);
    return b;
  }
};

// A console whose answers the test scripts; each reading may see another session state.
class scriptedSystem final : public streamConsoleSystem {
 public:
  uint32_t major = 10;
  std::deque<uint32_t> sessions;  // answers of the active-session reads; the last one repeats
  std::deque<wtsSession> readings;  // one per decodeStreamConsole (three queries); the last repeats
  mutable std::mutex mu;
  mutable size_t session_reads = 0;
  mutable size_t queries = 0;

  uint32_t OSMajorVersion() const override { return major; }
  Result<uint32_t> ActiveConsoleSessionId() const override {
    std::lock_guard l(mu);
    const size_t i = std::min(session_reads++, sessions.size() - 1);
    return sessions[i];
  }
  Result<Bytes> QueryWTS(uint32_t session, uint32_t info_class) const override {
    std::lock_guard l(mu);
    const size_t i = std::min(queries++ / 3, readings.size() - 1);
    return readings[i].Query(session, info_class);
  }
};

std::array<uint8_t, 32> Tag(std::u16string_view user, std::u16string_view domain) {
  std::array<std::byte, 78> buf{};
  Bytes u = Units(user, 42), d = Units(domain, 36);
  std::memcpy(buf.data(), u.data(), 42);
  std::memcpy(buf.data() + 42, d.data(), 36);
  crypto::Sha256Digest digest = crypto::Sha256(ByteView(buf));
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), digest.data(), 32);
  return out;
}

TEST(BoundedWTSString, WalksUTF16UnitsToTheFirstNul) {
  struct Case {
    const char* name;
    std::vector<uint16_t> units;  // the whole field
    int length;                   // bytes before the NUL, or -1 for refused
  };
  const std::vector<uint16_t> twenty_chars = [] {
    std::vector<uint16_t> u(21, 'a');
    u[20] = 0;
    return u;
  }();
  const Case cases[] = {
      {"empty", {0, 'x', 'y'}, 0},
      {"plain", {'a', 'b', 0, 'z'}, 4},
      {"20 characters fill the 42-byte user field with its NUL", twenty_chars, 40},
      {"no NUL", std::vector<uint16_t>(21, 'a'), -1},
      {"a surrogate pair", {0xD83D, 0xDE00, 0}, 4},
      {"a lone low half", {0xDE00, 0}, -1},
      {"a high half before an ordinary unit", {0xD83D, 'a', 0}, -1},
      {"a high half before the NUL", {0xD83D, 0, 0}, -1},
      {"a high half as the field's last unit", {'a', 0xD83D}, -1},
      {"a pair with nothing after it", {0xD83D, 0xDE00}, -1},
  };
  for (const Case& c : cases) {
    Bytes field;
    for (uint16_t u : c.units) field.push_back(std::byte(u & 0xFF)), field.push_back(std::byte(u >> 8));
    Result<ByteView> got = boundedWTSString(field);
    if (c.length < 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->size(), size_t(c.length)) << c.name;
    EXPECT_EQ(got->data(), field.data()) << c.name;
  }
}

TEST(DecodeStreamConsole, AcceptsOnlyTheConsoleStatesOfTheRule) {
  const uint32_t kSession = 3;
  struct Case {
    const char* name;
    std::function<void(wtsSession&)> edit;
    int state;  // expected state, or -1 for refused
  };
  Bytes twenty(42);
  for (int i = 0; i < 20; ++i) twenty[2 * i] = std::byte('u');
  Bytes unterminated(42, std::byte{'u'});
  const Case cases[] = {
      {"unlocked user", [](wtsSession&) {}, streamtypes::kConsoleStateUnlocked},
      {"locked user", [](wtsSession& s) { s.flags = 0; }, streamtypes::kConsoleStateLocked},
      {"sign-in screen", [](wtsSession& s) { s = wtsSession::SignIn(); }, streamtypes::kConsoleStateSignIn},
      {"20-character user name", [&](wtsSession& s) { s.raw_user = twenty; }, streamtypes::kConsoleStateUnlocked},
      {"user name without NUL", [&](wtsSession& s) { s.raw_user = unterminated; }, -1},
      {"sign-in with a domain", [](wtsSession& s) { s = wtsSession::SignIn(); s.domain = u"WORK"; }, -1},
      {"sign-in with a logon time", [](wtsSession& s) { s = wtsSession::SignIn(); s.logon = 5; }, -1},
      {"sign-in while WTSActive", [](wtsSession& s) { s = wtsSession::SignIn(); s.connect = 0; }, -1},
      {"user not WTSActive", [](wtsSession& s) { s.connect = 1; }, -1},
      {"user without logon time", [](wtsSession& s) { s.logon = 0; }, -1},
      {"logon time 2^63-1", [](wtsSession& s) { s.logon = (uint64_t{1} << 63) - 1; }, streamtypes::kConsoleStateUnlocked},
      {"logon time above 2^63-1", [](wtsSession& s) { s.logon = uint64_t{1} << 63; }, -1},
      {"remote protocol", [](wtsSession& s) { s.protocol = 2; }, -1},
      {"protocol buffer of 4 bytes", [](wtsSession& s) { s.protocol_size = 4; }, -1},
      {"connect state 4", [](wtsSession& s) { s.connect = 4; }, -1},
      {"connect buffer of 8 bytes", [](wtsSession& s) { s.connect_size = 8; }, -1},
      {"information of 231 bytes", [](wtsSession& s) { s.info_size = 231; }, -1},
      {"information of 233 bytes", [](wtsSession& s) { s.info_size = 233; }, -1},
      {"level 2", [](wtsSession& s) { s.level = 2; }, -1},
      {"another session's information", [](wtsSession& s) { s.id_in_info = 4; }, -1},
      {"information state differs", [](wtsSession& s) { s.state_in_info = 1; }, -1},
      {"lock flags unknown", [](wtsSession& s) { s.flags = 0xFFFFFFFF; }, -1},
      {"failed query", [](wtsSession& s) { s.fail_query = true; }, -1},
  };
  for (const Case& c : cases) {
    scriptedSystem sys;
    wtsSession s;
    c.edit(s);
    sys.readings = {s};
    Result<StreamConsoleFacts> got = decodeStreamConsole(sys, kSession);
    if (c.state < 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->session, kSession) << c.name;
    EXPECT_EQ(got->state, c.state) << c.name;
    if (c.state == streamtypes::kConsoleStateSignIn) {
      EXPECT_EQ(got->logon, 0u) << c.name;
      EXPECT_EQ(got->userTag, (std::array<uint8_t, 32>{})) << c.name;
    } else {
      EXPECT_EQ(got->logon, s.logon) << c.name;
    }
  }
  scriptedSystem sys;
  sys.readings = {wtsSession{}};
  EXPECT_FALSE(decodeStreamConsole(sys, 0));
  EXPECT_FALSE(decodeStreamConsole(sys, 0xFFFFFFFF));
}

TEST(DecodeStreamConsole, TheUserTagHashesUserAndDomainAtTheirOffsets) {
  scriptedSystem sys;
  wtsSession s;
  s.user = u"bob";
  s.domain = u"LAB";
  sys.readings = {s};
  Result<StreamConsoleFacts> got = decodeStreamConsole(sys, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->userTag, Tag(u"bob", u"LAB"));
  // The domain is part of the tag: the same user in another domain is another tag.
  s.domain = u"LAB2";
  sys.readings = {s};
  Result<StreamConsoleFacts> other = decodeStreamConsole(sys, 2);
  ASSERT_TRUE(other);
  EXPECT_NE(other->userTag, got->userTag);
}

TEST(ObserveStreamConsole, TwoReadingsMustAgreeAroundTheSameSession) {
  wtsSession locked;
  locked.flags = 0;
  struct Case {
    const char* name;
    uint32_t major;
    std::deque<uint32_t> sessions;
    std::deque<wtsSession> readings;
    int state;  // -1 refused
  };
  const Case cases[] = {
      {"one steady console", 10, {5}, {wtsSession{}}, streamtypes::kConsoleStateUnlocked},
      {"before Windows 10", 9, {5}, {wtsSession{}}, -1},
      {"session 0", 10, {0}, {wtsSession{}}, -1},
      {"no session twice", 10, {0xFFFFFFFF}, {wtsSession{}}, streamtypes::kConsoleStateNoSession},
      {"no session, then a session", 10, {0xFFFFFFFF, 5}, {wtsSession{}}, -1},
      {"locked between the readings", 10, {5}, {wtsSession{}, locked}, -1},
      {"another session afterwards", 10, {5, 6}, {wtsSession{}}, -1},
  };
  for (const Case& c : cases) {
    scriptedSystem sys;
    sys.major = c.major;
    sys.sessions = c.sessions;
    sys.readings = c.readings;
    Result<StreamConsoleFacts> got = ObserveStreamConsole(sys);
    if (c.state < 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->state, c.state) << c.name;
    if (c.state == streamtypes::kConsoleStateNoSession) {
      EXPECT_EQ(*got, streamtypes::AbsentConsoleFacts()) << c.name;
    }
  }
}

// ---- The tracker ----

StreamConsoleFacts Facts(uint32_t session, streamtypes::StreamConsoleState state) {
  StreamConsoleFacts f;
  f.session = session;
  f.state = state;
  f.logon = state >= streamtypes::kConsoleStateLocked ? 77 : 0;
  if (f.logon) f.userTag[0] = 9;
  return f;
}

const Instance kSensor{4242, 99};
const StreamConsoleFacts kUnlocked = Facts(5, streamtypes::kConsoleStateUnlocked);

struct trackerFixture {
  FakeClock clock;
  scriptedSystem sys;
  StreamConsoleTracker tracker{clock, sys};

  streamConsoleRefresh Sample(streamServingSample s, Duration window = StreamConsoleTracker::kWindow) {
    return tracker.refreshValidatedWithin([&](const std::function<void(Time)>&) { return s; }, nullptr, window);
  }
  streamConsoleRefresh Seen(const StreamConsoleFacts& f, DesktopClass d = DesktopClass::Default,
                            Instance sensor = kSensor) {
    return Sample(streamServingSample{f, d, sensor, std::nullopt});
  }
};

TEST(StreamConsoleTracker, GenerationMovesOnlyOnAChangeAGapOrAFailureWithoutAFreshSnapshot) {
  const StreamConsoleFacts locked = Facts(5, streamtypes::kConsoleStateLocked);
  const StreamConsoleFacts relogged = [] {
    StreamConsoleFacts f = Facts(5, streamtypes::kConsoleStateUnlocked);
    f.logon = 78;
    return f;
  }();
  struct Step {
    const char* name;
    Duration wait;  // before the refresh
    streamServingSample sample;
    uint64_t generation;  // the tracker's generation afterwards
    bool ok;
  };
  const streamServingSample seen{kUnlocked, DesktopClass::Default, kSensor, std::nullopt};
  const streamServingSample failed{{}, DesktopClass::Unknown, {}, Error::New("sensor gone")};
  const Step steps[] = {
      {"first observation", 0s, seen, 1, true},
      {"same console 3 s later", 3s, seen, 1, true},
      {"same console 9.999 s later", 9999ms, seen, 1, true},
      {"same console 10 s after the previous", 10s, seen, 2, true},
      {"locked", 1s, {locked, DesktopClass::Secure, kSensor, std::nullopt}, 3, true},
      {"unlocked again", 1s, seen, 4, true},
      {"another sensor process", 1s, {kUnlocked, DesktopClass::Default, {4242, 100}, std::nullopt}, 5, true},
      {"another desktop class", 1s, {kUnlocked, DesktopClass::SecureSaver, {4242, 100}, std::nullopt}, 6, true},
      {"another logon", 1s, {relogged, DesktopClass::SecureSaver, {4242, 100}, std::nullopt}, 7, true},
      {"failure beside a fresh snapshot", 1s, failed, 7, false},
      {"failure 11 s after the last observation", 10s, failed, 8, false},
      {"a new observation", 1s, seen, 9, true},
      {"facts of no state, no error", 1s, {Facts(5, 0), DesktopClass::Default, kSensor, std::nullopt}, 9, false},
      {"absent console", 1s, {streamtypes::AbsentConsoleFacts(), DesktopClass::Unknown, {}, std::nullopt}, 10, true},
      {"same facts 12 s later", 12s, {streamtypes::AbsentConsoleFacts(), DesktopClass::Unknown, {}, std::nullopt}, 11, true},
  };
  trackerFixture f;
  for (const Step& s : steps) {
    f.clock.Advance(s.wait);
    streamConsoleRefresh got = f.Sample(s.sample);
    EXPECT_EQ(f.tracker.generation(), s.generation) << s.name;
    EXPECT_EQ(!got.err, s.ok) << s.name;
    if (s.ok) {
      EXPECT_EQ(got.snapshot.generation, s.generation) << s.name;
      EXPECT_EQ(got.snapshot.facts, s.sample.facts) << s.name;
      EXPECT_EQ(got.snapshot.observedAt, f.clock.Now()) << s.name;
    }
  }
}

TEST(StreamConsoleTracker, AFailedRefreshPassesTheSamplersErrorOrNamesTheExpiredCollection) {
  trackerFixture f;
  ASSERT_FALSE(f.Seen(kUnlocked).err);
  // The sampler's own error comes back unchanged, with the kept snapshot.
  const Error own = Error::New("sensor gone");
  streamConsoleRefresh r = f.Sample(streamServingSample{{}, DesktopClass::Unknown, {}, own});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, own));
  EXPECT_EQ(r.snapshot.generation, 1u);
  EXPECT_EQ(r.snapshot.facts, kUnlocked);
  // A sample that took the whole window, with no error of its own.
  streamConsoleRefresh late = f.tracker.refreshValidatedWithin(
      [&](const std::function<void(Time)>&) {
        f.clock.Advance(StreamConsoleTracker::kWindow);
        return streamServingSample{kUnlocked, DesktopClass::Default, kSensor, std::nullopt};
      },
      nullptr, StreamConsoleTracker::kWindow);
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(Is(*late.err, ErrAuthorityRefused()));
  EXPECT_EQ(machineservice::IPCCheckOf(*late.err), "unknown");  // outside the check vocabulary
  EXPECT_EQ(f.tracker.generation(), 2u);  // the previous snapshot was no longer fresh by then
}

TEST(StreamConsoleTracker, AnotherWindowRetriesOnTheBackOffScheduleUntilItsDeadline) {
  trackerFixture f;
  std::vector<Time> attempts;
  std::atomic<bool> done{false};
  streamConsoleRefresh got;
  std::thread refresher([&] {
    got = f.tracker.refreshValidatedWithin(
        [&](const std::function<void(Time)>&) {
          attempts.push_back(f.clock.Now());
          return streamServingSample{{}, DesktopClass::Unknown, {}, Error::New("not yet")};
        },
        nullptr, 1s);
    done = true;
  });
  while (!done) {
    if (f.clock.WaitForTimers(1, std::chrono::milliseconds(50))) f.clock.Advance(1ms);
  }
  refresher.join();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(f.tracker.generation(), 1u);  // any window but 10 s moves the generation on a failure
  // Pauses of 10, 50 and 100 ms, then 250 ms, the last one cut short at the deadline one second
  // after the start, where the refresh gives up.
  std::vector<int64_t> offsets;
  for (Time t : attempts) offsets.push_back((t - attempts.front()) / 1ms);
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 10, 60, 160, 410, 660, 910, 1000}));
}

TEST(StreamConsoleTracker, FreshnessOfTheServingSnapshot) {
  trackerFixture f;
  EXPECT_TRUE(f.tracker.LatestServing().err);  // nothing observed yet
  const StreamConsoleSnapshot s = f.Seen(kUnlocked).snapshot;
  struct Case {
    Duration after;
    bool latest, matches;
  };
  const Case cases[] = {{0s, true, true}, {9999ms, true, true}, {10s, false, false}};
  for (const Case& c : cases) {
    trackerFixture g;
    const StreamConsoleSnapshot t = g.Seen(kUnlocked).snapshot;
    g.clock.Advance(c.after);
    EXPECT_EQ(!g.tracker.LatestServing().err, c.latest) << c.after.count();
    EXPECT_EQ(g.tracker.matchesWithin(10s, t), c.matches) << c.after.count();
    EXPECT_EQ(bool(g.tracker.currentServingSelectionWithin(10s, t)), c.matches) << c.after.count();
  }
  // A snapshot with another sensor, or another generation, is another selection.
  StreamConsoleSnapshot other = s;
  other.sensor.Start += 1;
  EXPECT_FALSE(f.tracker.matchesWithin(10s, other));
  other = s;
  other.generation += 1;
  EXPECT_FALSE(f.tracker.matchesWithin(10s, other));
  EXPECT_TRUE(f.tracker.matchesWithin(10s, s));
  // A clock set back before the observation is not fresh.
  f.clock.SetWallTime(f.clock.Now() - 1s);
  EXPECT_FALSE(f.tracker.matchesWithin(10s, s));
  EXPECT_TRUE(f.tracker.LatestServing().err);
}

TEST(StreamConsoleTracker, AnAbsentConsoleIsServedButNeverMatched) {
  trackerFixture f;
  const StreamConsoleSnapshot s =
      f.Sample(streamServingSample{streamtypes::AbsentConsoleFacts(), DesktopClass::Unknown, {}, std::nullopt}).snapshot;
  EXPECT_FALSE(f.tracker.LatestServing().err);
  EXPECT_FALSE(f.tracker.matchesWithin(10s, s));
  EXPECT_FALSE(f.tracker.currentServingSelectionWithin(10s, s));
  f.clock.Advance(10s);
  EXPECT_TRUE(f.tracker.LatestServing().err);
}

TEST(StreamConsoleTracker, InvalidateRetiresEverySnapshotTakenBefore) {
  trackerFixture f;
  const StreamConsoleSnapshot before = f.Seen(kUnlocked).snapshot;
  f.tracker.Invalidate();
  EXPECT_EQ(f.tracker.generation(), 2u);
  EXPECT_TRUE(f.tracker.LatestServing().err);
  EXPECT_FALSE(f.tracker.matchesWithin(10s, before));
  const StreamConsoleSnapshot after = f.Seen(kUnlocked).snapshot;  // the same console again
  EXPECT_EQ(after.generation, 3u);
  EXPECT_FALSE(f.tracker.matchesWithin(10s, before));
  EXPECT_TRUE(f.tracker.matchesWithin(10s, after));
}

TEST(StreamConsoleTracker, AnInvalidationDuringARefreshFailsIt) {
  trackerFixture f;
  streamConsoleRefresh got = f.tracker.refreshValidatedWithin(
      [&](const std::function<void(Time)>&) {
        f.tracker.Invalidate();
        return streamServingSample{kUnlocked, DesktopClass::Default, kSensor, std::nullopt};
      },
      nullptr, StreamConsoleTracker::kWindow);
  EXPECT_TRUE(got.err);
  EXPECT_TRUE(f.tracker.LatestServing().err);
  // And one inside the validator: the stored snapshot was moved past.
  got = f.tracker.refreshValidatedWithin(
      [&](const std::function<void(Time)>&) {
        return streamServingSample{kUnlocked, DesktopClass::Default, kSensor, std::nullopt};
      },
      [&](const StreamConsoleSnapshot&) {
        f.tracker.Invalidate();
        return Ok();
      },
      StreamConsoleTracker::kWindow);
  EXPECT_TRUE(got.err);
}

TEST(StreamConsoleTracker, AValidatorsRefusalKeepsTheStoredSnapshot) {
  trackerFixture f;
  StreamConsoleSnapshot seen_by_validator;
  streamConsoleRefresh got = f.tracker.refreshValidatedWithin(
      [&](const std::function<void(Time)>&) {
        return streamServingSample{kUnlocked, DesktopClass::Default, kSensor, std::nullopt};
      },
      [&](const StreamConsoleSnapshot& s) {
        seen_by_validator = s;
        return Status(Fail(Error::New("no")));
      },
      StreamConsoleTracker::kWindow);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(Is(*got.err, ErrAuthorityRefused()));
  streamConsoleRefresh latest = f.tracker.LatestServing();
  EXPECT_FALSE(latest.err);
  EXPECT_EQ(latest.snapshot, seen_by_validator);
}

TEST(StreamConsoleTracker, TheObservationTimeIsTheSensorsAnswerWithinTheRefresh) {
  trackerFixture f;
  const Time start = f.clock.Now();
  streamConsoleRefresh got = f.tracker.refreshValidatedWithin(
      [&](const std::function<void(Time)>& sensed) {
        f.clock.Advance(2s);
        sensed(f.clock.Now());
        f.clock.Advance(1s);
        return streamServingSample{kUnlocked, DesktopClass::Default, kSensor, std::nullopt};
      },
      nullptr, StreamConsoleTracker::kWindow);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.snapshot.observedAt, start + 2s);
  // A sensor time before the start counts as the start; one after the end as the end.
  f.clock.Advance(1s);
  const Time second = f.clock.Now();
  got = f.tracker.refreshValidatedWithin(
      [&](const std::function<void(Time)>& sensed) {
        sensed(second - 5s);
        return streamServingSample{kUnlocked, DesktopClass::Default, kSensor, std::nullopt};
      },
      nullptr, StreamConsoleTracker::kWindow);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.snapshot.observedAt, second);
}

TEST(StreamConsoleTracker, TheSaturatedGenerationRefusesEveryRefreshForGood) {
  FakeClock clock;
  scriptedSystem sys;
  StreamConsoleTracker tracker(clock, sys, StreamConsoleTracker::kMaxGeneration - 1);
  auto seen = [&] {
    return tracker.refreshValidatedWithin(
        [&](const std::function<void(Time)>&) {
          return streamServingSample{kUnlocked, DesktopClass::Default, kSensor, std::nullopt};
        },
        nullptr, StreamConsoleTracker::kWindow);
  };
  EXPECT_TRUE(seen().err);  // the change moves it to the maximum, which refuses
  EXPECT_EQ(tracker.generation(), StreamConsoleTracker::kMaxGeneration);
  clock.Advance(1s);
  EXPECT_TRUE(seen().err);
  tracker.Invalidate();
  EXPECT_EQ(tracker.generation(), StreamConsoleTracker::kMaxGeneration);
  EXPECT_TRUE(seen().err);
  EXPECT_TRUE(tracker.LatestServing().err);
}

TEST(StreamConsoleTracker, TheServingObservationAsksTheSensorBetweenTwoAgreeingReadings) {
  const streamDesktopReading good{DesktopClass::Secure, kSensor, std::nullopt};
  struct Case {
    const char* name;
    std::deque<wtsSession> readings;
    std::deque<uint32_t> sessions;
    streamDesktopReading reading;
    bool with_observer;
    bool ok;
    bool sensor_asked;
  };
  wtsSession locked;
  locked.flags = 0;
  const Case cases[] = {
      {"steady console", {wtsSession{}}, {5}, good, true, true, true},
      {"no console: the sensor is not asked", {wtsSession{}}, {0xFFFFFFFF}, good, true, true, false},
      {"no observer", {wtsSession{}}, {5}, good, false, false, false},
      {"the console locks during the sensor reading", {wtsSession{}, wtsSession{}, locked}, {5}, good, true, false, true},
      {"sensor class access-denied", {wtsSession{}}, {5}, {DesktopClass::AccessDenied, kSensor, std::nullopt}, true, false, true},
      {"sensor class unknown", {wtsSession{}}, {5}, {DesktopClass::Unknown, kSensor, std::nullopt}, true, false, true},
      {"sensor without a creation time", {wtsSession{}}, {5}, {DesktopClass::Default, {4242, 0}, std::nullopt}, true, false, true},
      {"sensor without a PID", {wtsSession{}}, {5}, {DesktopClass::Default, {0, 9}, std::nullopt}, true, false, true},
      {"sensor error", {wtsSession{}}, {5}, {DesktopClass::Default, kSensor, Error::New("x")}, true, false, true},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    scriptedSystem sys;
    sys.readings = c.readings;
    sys.sessions = c.sessions;
    StreamConsoleTracker tracker(clock, sys);
    bool asked = false;
    StreamDesktopObserver observer = [&](uint32_t session) {
      asked = true;
      EXPECT_EQ(session, 5u) << c.name;
      return c.reading;
    };
    streamConsoleRefresh got = tracker.RefreshServing(c.with_observer ? observer : StreamDesktopObserver());
    EXPECT_EQ(!got.err, c.ok) << c.name;
    EXPECT_EQ(asked, c.sensor_asked) << c.name;
    if (c.ok && c.sensor_asked) {
      EXPECT_EQ(got.snapshot.desktop, DesktopClass::Secure) << c.name;
      EXPECT_EQ(got.snapshot.sensor, kSensor) << c.name;
    }
  }
}

TEST(StreamConsoleTracker, ReadersNeverWaitForARefresh) {
  trackerFixture f;
  ASSERT_FALSE(f.Seen(kUnlocked).err);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> in_sampler{false};
  std::thread refresher([&] {
    f.tracker.refreshValidatedWithin(
        [&](const std::function<void(Time)>&) {
          in_sampler = true;
          std::lock_guard wait(gate);  // blocks until the readers are done
          return streamServingSample{kUnlocked, DesktopClass::Default, kSensor, std::nullopt};
        },
        nullptr, StreamConsoleTracker::kWindow);
  });
  while (!in_sampler) std::this_thread::yield();
  EXPECT_FALSE(f.tracker.LatestServing().err);
  f.tracker.Invalidate();
  EXPECT_TRUE(f.tracker.LatestServing().err);
  hold.unlock();
  refresher.join();
  EXPECT_TRUE(f.tracker.LatestServing().err);  // the refresh saw the invalidation and stored nothing
}

}  // namespace
}  // namespace kiv::host::broker
