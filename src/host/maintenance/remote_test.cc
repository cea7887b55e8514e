#include "host/maintenance/remote.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "host/maintenance/boundary.h"
#include "host/maintenance/boundary_testing.h"
#include "host/maintenance/errors.h"

namespace kiv::host::maintenance {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr int64_t kNowSeconds = 1'700'000'000;
const Time kNow = Time::FromUnixSeconds(kNowSeconds);
constexpr int64_t kSecond = 1'000'000'000;

Id32 IdOf(uint8_t b) {
  Id32 id{};
  id.fill(std::byte{b});
  return id;
}

RemoteEnrollment Enrollment(uint8_t n) {
  RemoteEnrollment e;
  e.EnrollmentID = IdOf(n);
  e.OperatorID = "operator-" + std::to_string(n);
  e.Classification = "human";
  e.DevicePublicKey.Algorithm = "ed25519";
  e.DevicePublicKey.Bytes.fill(std::byte{static_cast<uint8_t>(0x80 + n)});
  e.KeyFingerprint = RemoteKeyFingerprint(e.DevicePublicKey);
  e.HostInstanceID = IdOf(0xAA);
  e.Scope = {{"repair", "current-installation"}, {"write-configuration", "enabled"}};
  e.IssuedAtUnixSeconds = kNowSeconds - 3600;
  e.ExpiresAtUnixSeconds = kNowSeconds + 86400;
  e.Revision = 1;
  e.RevocationState = "active";
  return e;
}

RemoteStoredState ValidState() {
  RemoteStoredState s;
  s.SchemaVersion = 1;
  s.Generation = 7;
  s.Policy.Enabled = true;
  s.Policy.Model = "local-enrollment-v1";
  s.Policy.HostInstanceID = IdOf(0xAA);
  s.Policy.PolicyEpoch = 3;
  s.Policy.Enrollments = {Enrollment(1), Enrollment(2)};
  s.Throttle.Enrollments = {{IdOf(1), {{kNow.UnixNanos() - 5 * kSecond}, 0}}};
  s.Throttle.PreAuthSources = {{IdOf(9), {{kNow.UnixNanos() - kSecond}, 0}}};
  return s;
}

std::vector<int64_t> Failures(size_t n) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(kNow.UnixNanos() - static_cast<int64_t>(n - i) * 1'000'000);
  return out;
}

TEST(RemoteState, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(RemoteStoredState&)> change;
    const Error* expected;  // null: accepted
  };
  const Error* unavailable = &RemoteStateUnavailable();
  const Error* denied = &RemotePolicyDenied();
  const auto e0 = [](RemoteStoredState& s) -> RemoteEnrollment& { return s.Policy.Enrollments[0]; };
  const std::vector<Case> cases = {
      {"valid", [](RemoteStoredState&) {}, nullptr},
      {"schema 2", [](RemoteStoredState& s) { s.SchemaVersion = 2; }, unavailable},
      {"generation 0", [](RemoteStoredState& s) { s.Generation = 0; }, unavailable},
      {"generation at its maximum, not exhausted", [](RemoteStoredState& s) { s.Generation = kMax; }, unavailable},
      {"exhausted generation, disabled",
       [](RemoteStoredState& s) {
         s.Generation = kMax;
         s.TerminalState = "counter-exhausted";
         s.Policy.Enabled = false;
       },
       nullptr},
      {"exhausted but enabled",
       [](RemoteStoredState& s) {
         s.Generation = kMax;
         s.TerminalState = "counter-exhausted";
       },
       denied},
      {"exhausted with no counter at its maximum",
       [](RemoteStoredState& s) {
         s.TerminalState = "counter-exhausted";
         s.Policy.Enabled = false;
       },
       unavailable},
      {"exhausted by an enrollment revision",
       [&](RemoteStoredState& s) {
         s.TerminalState = "counter-exhausted";
         s.Policy.Enabled = false;
         e0(s).Revision = kMax;
       },
       nullptr},
      {"unknown terminal state", [](RemoteStoredState& s) { s.TerminalState = "done"; }, unavailable},
      {"enabled missing", [](RemoteStoredState& s) { s.Policy.Enabled.reset(); }, denied},
      {"other model", [](RemoteStoredState& s) { s.Policy.Model = "local-enrollment-v2"; }, denied},
      {"zero host", [](RemoteStoredState& s) { s.Policy.HostInstanceID = {}; }, denied},
      {"epoch 0", [](RemoteStoredState& s) { s.Policy.PolicyEpoch = 0; }, denied},
      {"epoch at its maximum", [](RemoteStoredState& s) { s.Policy.PolicyEpoch = kMax; }, denied},
      {"129 enrollments",
       [](RemoteStoredState& s) {
         s.Policy.Enrollments.clear();
         s.Throttle.Enrollments.clear();
         for (int i = 1; i <= 129; ++i) s.Policy.Enrollments.push_back(Enrollment(static_cast<uint8_t>(i)));
       },
       unavailable},
      {"zero enrollment id", [&](RemoteStoredState& s) { e0(s).EnrollmentID = {}; }, denied},
      {"enrollment of another host", [&](RemoteStoredState& s) { e0(s).HostInstanceID = IdOf(0xAB); }, denied},
      {"empty operator", [&](RemoteStoredState& s) { e0(s).OperatorID = ""; }, denied},
      {"129-byte operator", [&](RemoteStoredState& s) { e0(s).OperatorID = std::string(129, 'o'); }, denied},
      {"128-byte operator", [&](RemoteStoredState& s) { e0(s).OperatorID = std::string(128, 'o'); }, nullptr},
      {"operator with a NUL", [&](RemoteStoredState& s) { e0(s).OperatorID = std::string("op\0x", 4); }, denied},
      {"operator not UTF-8", [&](RemoteStoredState& s) { e0(s).OperatorID = "op\xC3"; }, denied},
      {"operator overlong UTF-8", [&](RemoteStoredState& s) { e0(s).OperatorID = "op\xC0\xAF"; }, denied},
      {"operator in UTF-8", [&](RemoteStoredState& s) { e0(s).OperatorID = "Zo\xC3\xAB"; }, nullptr},
      {"operator with a leading space", [&](RemoteStoredState& s) { e0(s).OperatorID = " op"; }, denied},
      {"operator with a trailing no-break space", [&](RemoteStoredState& s) { e0(s).OperatorID = "op\xC2\xA0"; },
       denied},
      {"service operator", [&](RemoteStoredState& s) { e0(s).Classification = "service"; }, nullptr},
      {"robot operator", [&](RemoteStoredState& s) { e0(s).Classification = "robot"; }, denied},
      {"other algorithm", [&](RemoteStoredState& s) { e0(s).DevicePublicKey.Algorithm = "p256"; }, denied},
      {"zero key",
       [&](RemoteStoredState& s) {
         e0(s).DevicePublicKey.Bytes = {};
         e0(s).KeyFingerprint = RemoteKeyFingerprint(e0(s).DevicePublicKey);
       },
       denied},
      {"wrong fingerprint", [&](RemoteStoredState& s) { e0(s).KeyFingerprint[0] ^= std::byte{1}; }, denied},
      {"revision 0", [&](RemoteStoredState& s) { e0(s).Revision = 0; }, denied},
      {"revision at its maximum", [&](RemoteStoredState& s) { e0(s).Revision = kMax; }, denied},
      {"issued at 0", [&](RemoteStoredState& s) { e0(s).IssuedAtUnixSeconds = 0; }, denied},
      {"expires when issued", [&](RemoteStoredState& s) { e0(s).ExpiresAtUnixSeconds = e0(s).IssuedAtUnixSeconds; },
       denied},
      {"valid exactly 90 days",
       [&](RemoteStoredState& s) { e0(s).ExpiresAtUnixSeconds = e0(s).IssuedAtUnixSeconds + 7'776'000; }, nullptr},
      {"valid 90 days and a second",
       [&](RemoteStoredState& s) { e0(s).ExpiresAtUnixSeconds = e0(s).IssuedAtUnixSeconds + 7'776'001; }, denied},
      {"extreme expiry",
       [&](RemoteStoredState& s) { e0(s).ExpiresAtUnixSeconds = std::numeric_limits<int64_t>::max(); }, denied},
      {"active with a revocation revision", [&](RemoteStoredState& s) { e0(s).RevocationRevision = 1; }, denied},
      {"revoked at its revision",
       [&](RemoteStoredState& s) {
         e0(s).RevocationState = "revoked";
         e0(s).RevocationRevision = 1;
       },
       nullptr},
      {"revoked at another revision",
       [&](RemoteStoredState& s) {
         e0(s).RevocationState = "revoked";
         e0(s).RevocationRevision = 2;
       },
       denied},
      {"revoked without a revision", [&](RemoteStoredState& s) { e0(s).RevocationState = "revoked"; }, denied},
      {"suspended", [&](RemoteStoredState& s) { e0(s).RevocationState = "suspended"; }, denied},
      {"empty scope", [&](RemoteStoredState& s) { e0(s).Scope.clear(); }, nullptr},
      {"scope with a repeated pair",
       [&](RemoteStoredState& s) { e0(s).Scope.push_back({"repair", "current-installation"}); }, denied},
      {"scope with a bad argument", [&](RemoteStoredState& s) { e0(s).Scope.push_back({"apply-update", "beta"}); },
       denied},
      {"scope of six",
       [&](RemoteStoredState& s) {
         e0(s).Scope = {{"write-configuration", "enabled"}, {"write-configuration", "disabled"},
                        {"apply-update", "stable"},         {"repair", "current-installation"},
                        {"rollback", "current-installation"}, {"uninstall", "current-installation"}};
       },
       nullptr},
      {"scope of seven",
       [&](RemoteStoredState& s) {
         e0(s).Scope = {{"write-configuration", "enabled"}, {"write-configuration", "disabled"},
                        {"apply-update", "stable"},         {"repair", "current-installation"},
                        {"rollback", "current-installation"}, {"uninstall", "current-installation"},
                        {"repair", "current-installation"}};
       },
       denied},
      {"repeated enrollment id",
       [](RemoteStoredState& s) {
         s.Policy.Enrollments[1].EnrollmentID = s.Policy.Enrollments[0].EnrollmentID;
       },
       denied},
      {"two enrollments with one key",
       [](RemoteStoredState& s) {
         s.Policy.Enrollments[1].DevicePublicKey = s.Policy.Enrollments[0].DevicePublicKey;
         s.Policy.Enrollments[1].KeyFingerprint = s.Policy.Enrollments[0].KeyFingerprint;
       },
       denied},
      {"active enrollment issued a second after now",
       [&](RemoteStoredState& s) { e0(s).IssuedAtUnixSeconds = kNowSeconds + 1; }, denied},
      {"revoked enrollment issued after now",
       [&](RemoteStoredState& s) {
         e0(s).IssuedAtUnixSeconds = kNowSeconds + 1;
         e0(s).RevocationState = "revoked";
         e0(s).RevocationRevision = 1;
       },
       nullptr},
      {"failure a nanosecond after now",
       [](RemoteStoredState& s) { s.Throttle.GlobalPreAuth.FailureUnixNanos = {kNow.UnixNanos() + 1}; },
       unavailable},
      {"failure at now", [](RemoteStoredState& s) { s.Throttle.GlobalPreAuth.FailureUnixNanos = {kNow.UnixNanos()}; },
       nullptr},
      {"enrollment window of 5 unlocked",
       [](RemoteStoredState& s) { s.Throttle.Enrollments[0].Window.FailureUnixNanos = Failures(5); }, unavailable},
      {"enrollment window of 4 unlocked",
       [](RemoteStoredState& s) { s.Throttle.Enrollments[0].Window.FailureUnixNanos = Failures(4); }, nullptr},
      {"enrollment window of 5 locked at the third plus 15 minutes",
       [](RemoteStoredState& s) {
         auto& w = s.Throttle.Enrollments[0].Window;
         w.FailureUnixNanos = Failures(5);
         w.LockedUntilUnixNano = w.FailureUnixNanos[2] + 900 * kSecond;
       },
       nullptr},
      {"locked at no failure plus 15 minutes",
       [](RemoteStoredState& s) {
         auto& w = s.Throttle.Enrollments[0].Window;
         w.FailureUnixNanos = Failures(5);
         w.LockedUntilUnixNano = w.FailureUnixNanos[2] + 900 * kSecond + 1;
       },
       unavailable},
      {"negative lock", [](RemoteStoredState& s) { s.Throttle.Enrollments[0].Window.LockedUntilUnixNano = -1; },
       unavailable},
      {"failures out of order",
       [](RemoteStoredState& s) {
         s.Throttle.Enrollments[0].Window.FailureUnixNanos = {kNow.UnixNanos() - 1, kNow.UnixNanos() - 2};
       },
       unavailable},
      {"failure at 0", [](RemoteStoredState& s) { s.Throttle.Enrollments[0].Window.FailureUnixNanos = {0}; },
       unavailable},
      {"throttle of an unenrolled id", [](RemoteStoredState& s) { s.Throttle.Enrollments[0].EnrollmentID = IdOf(3); },
       unavailable},
      {"two throttles of one enrollment",
       [](RemoteStoredState& s) { s.Throttle.Enrollments.push_back(s.Throttle.Enrollments[0]); }, unavailable},
      {"more throttles than enrollments",
       [](RemoteStoredState& s) {
         s.Throttle.Enrollments = {{IdOf(1), {}}, {IdOf(2), {}}, {IdOf(1), {}}};
       },
       unavailable},
      {"pre-auth window of 21", [](RemoteStoredState& s) { s.Throttle.PreAuthSources[0].Window.FailureUnixNanos = Failures(21); },
       unavailable},
      {"pre-auth window of 20", [](RemoteStoredState& s) { s.Throttle.PreAuthSources[0].Window.FailureUnixNanos = Failures(20); },
       nullptr},
      {"pre-auth window locked",
       [](RemoteStoredState& s) {
         auto& w = s.Throttle.PreAuthSources[0].Window;
         w.LockedUntilUnixNano = w.FailureUnixNanos[0] + 900 * kSecond;
       },
       unavailable},
      {"zero pre-auth source", [](RemoteStoredState& s) { s.Throttle.PreAuthSources[0].SourceID = {}; }, unavailable},
      {"repeated pre-auth source",
       [](RemoteStoredState& s) { s.Throttle.PreAuthSources.push_back(s.Throttle.PreAuthSources[0]); }, unavailable},
      {"129 pre-auth sources",
       [](RemoteStoredState& s) {
         s.Throttle.PreAuthSources.clear();
         for (int i = 1; i <= 129; ++i) s.Throttle.PreAuthSources.push_back({IdOf(static_cast<uint8_t>(i)), {}});
       },
       unavailable},
      {"global window of 256", [](RemoteStoredState& s) { s.Throttle.GlobalPreAuth.FailureUnixNanos = Failures(256); },
       nullptr},
      {"global window of 257", [](RemoteStoredState& s) { s.Throttle.GlobalPreAuth.FailureUnixNanos = Failures(257); },
       unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteStoredState state = ValidState();
    c.change(state);
    auto structural = validateRemoteState(state);
    auto at = validateRemoteStateAt(state, kNow);
    if (!c.expected) {
      EXPECT_TRUE(at) << at.error().Text();
    } else if (!structural) {
      // A structural refusal keeps its own text, and reads as unavailable at any time.
      EXPECT_TRUE(Is(structural.error(), *c.expected)) << structural.error().Text();
      ASSERT_FALSE(at);
      EXPECT_TRUE(Is(at.error(), RemoteStateUnavailable())) << at.error().Text();
    } else {
      ASSERT_FALSE(at);
      EXPECT_TRUE(Is(at.error(), *c.expected)) << at.error().Text();
    }
  }
  EXPECT_TRUE(Is(validateRemoteStateAt(ValidState(), Time()).error(), RemoteStateUnavailable()));
}

class FakeStore : public RemoteStateStore {
 public:
  Status CompareAndSwapRemoteState(uint64_t, const RemoteStoredState&) override {
    ++writes;
    return Ok();
  }
  Result<LoadedRemoteState> LoadRemoteState() override {
    ++loads;
    return loaded;
  }
  Status ReplaceRemoteStateAfterRecovery(const RemoteStoredState&) override {
    ++writes;
    return Ok();
  }
  Result<LoadedRemoteState> loaded = LoadedRemoteState{ValidState(), "current"};
  int loads = 0;
  int writes = 0;
};

class FakePolicyClock : public RemotePolicyClock {
 public:
  Result<Time> RemotePolicyNow() override { return now; }
  Status ResetRemotePolicyClockAfterRecovery() override {
    ++resets;
    return Ok();
  }
  Result<Time> now = kNow;
  int resets = 0;
};

TEST(RemoteState, LoadingAdoptsOnlyACurrentValidRecord) {
  struct Case {
    std::string name;
    std::function<void(FakeStore&, FakePolicyClock&, std::string&)> change;
    bool clock_present;
    int loads;
    bool adopted;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"current and valid", [](FakeStore&, FakePolicyClock&, std::string&) {}, true, 1, true, true},
      {"no clock", [](FakeStore&, FakePolicyClock&, std::string&) {}, false, 0, false, false},
      {"unknown lifecycle", [](FakeStore&, FakePolicyClock&, std::string& l) { l = "downgrade"; }, true, 0, false,
       false},
      {"store error", [](FakeStore& s, FakePolicyClock&, std::string&) { s.loaded = Fail(Error::New("locked")); },
       true, 1, false, false},
      {"stale", [](FakeStore& s, FakePolicyClock&, std::string&) { s.loaded->freshness = "stale"; }, true, 1, false,
       false},
      {"clock error", [](FakeStore&, FakePolicyClock& c, std::string&) { c.now = Fail(Error::New("no rtc")); }, true,
       1, false, false},
      {"zero time", [](FakeStore&, FakePolicyClock& c, std::string&) { c.now = Time(); }, true, 1, false, false},
      {"invalid record", [](FakeStore& s, FakePolicyClock&, std::string&) { s.loaded->state.Generation = 0; }, true,
       1, false, false},
      {"enabled during an upgrade", [](FakeStore&, FakePolicyClock&, std::string& l) { l = "upgrade"; }, true, 1,
       true, false},
      {"disabled during a repair",
       [](FakeStore& s, FakePolicyClock&, std::string& l) {
         l = "repair";
         s.loaded->state.Policy.Enabled = false;
       },
       true, 1, true, true},
      {"exhausted",
       [](FakeStore& s, FakePolicyClock&, std::string&) {
         s.loaded->state.TerminalState = "counter-exhausted";
         s.loaded->state.Generation = kMax;
         s.loaded->state.Policy.Enabled = false;
       },
       true, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeStore>();
    auto clock = std::make_shared<FakePolicyClock>();
    std::string lifecycle;
    c.change(*store, *clock, lifecycle);
    testing::Harness h;
    BoundaryConfig config = h.Config();
    config.remoteStore = store;
    if (c.clock_present) config.remoteClock = clock;
    config.remoteLifecycle = lifecycle;
    auto boundary = NewBoundary(config);
    ASSERT_TRUE(boundary) << "loading never fails construction";
    EXPECT_EQ(store->loads, c.loads);
    EXPECT_EQ(store->writes, 0);
    EXPECT_EQ(clock->resets, 0);
    EXPECT_EQ((*boundary)->remoteState().has_value(), c.adopted);
    if (c.adopted) {
      EXPECT_EQ(*(*boundary)->remoteState(), store->loaded->state);
    }
    EXPECT_EQ((*boundary)->remoteReady(), c.ready);
    // The previous host id is taken from any record that loaded, adopted or not.
    EXPECT_EQ((*boundary)->previousRemoteHostID(), c.loads && store->loaded ? IdOf(0xAA) : Id32{});
    EXPECT_TRUE(h.audits.empty());
  }
}

TEST(RemoteState, NoStoreMeansNoLoad) {
  auto clock = std::make_shared<FakePolicyClock>();
  RemoteHold hold = loadRemoteState(nullptr, clock, "");
  EXPECT_FALSE(hold.adopted);
  EXPECT_FALSE(hold.remoteReady);
  EXPECT_EQ(hold.previousRemoteHostID, Id32{});
}

}  // namespace
}  // namespace kiv::host::maintenance
