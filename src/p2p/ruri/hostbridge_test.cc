#include "p2p/ruri/hostbridge.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "p2p/ruri/hostbridge_testing.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruri {
namespace {

namespace sc = streamcredentialv1;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kT0 = Time::FromUnixSeconds(1'800'000'000);

using testing::ContinuingSource;
using testing::ScriptedContinuation;

// A device authority that refuses, or runs the operation while counting.
class Devices final : public ServingAccessDevices {
 public:
  Status attach() override { return Ok(); }
  void detach() override {}
  void repairRevocations(const Context&) override {}
  Status sessionAuthority(const hSession&) override { return refuse ? Fail(Refusal()) : Ok(); }
  Status WithSessionAuthority(const hSession& hs, const std::function<Status()>& op) override {
    runs++;
    if (Status held = sessionAuthority(hs); !held) return held;
    return op();
  }
  SessionReservation reserveSession(const std::string&) override { return {}; }
  bool bindSession(const std::shared_ptr<hSession>&) override { return true; }
  static const Error& Refusal() {
    static const Error e = Error::New("registry: invalid Host access authority");
    return e;
  }
  bool refuse = false;
  int runs = 0;
};

const HostLeaseV3 kLease{1, static_cast<std::uint64_t>(kT0.UnixSeconds()),
                         static_cast<std::uint64_t>(kT0.UnixSeconds() + 120), "ZA"};

std::shared_ptr<hSession> V3Session() {
  auto hs = std::make_shared<hSession>();
  hs->sid = "0123456789abcdef0123456789abcdef";
  hs->family = kFamilyV3;
  std::lock_guard lock(hs->mu);
  hs->offsetKnown = true;
  hs->verifiedV3 = kLease;
  hs->deadline = kT0 + seconds(120) - kLeaseGuard;
  hs->v3LastTime = kT0 - seconds(1);
  return hs;
}

struct Fixture {
  Fixture() {
    c.Now = [this] { return clock.Now(); };
    c.SessionAuthorizationSource = source;
  }
  FakeClock clock{kT0};
  HostConfig c;
  std::shared_ptr<ContinuingSource> source = std::make_shared<ContinuingSource>();
};

bool Is(const Status& s, sc::Code code) { return !s && kiv::Is(s.error(), sc::CodeError(code)); }

// The attachment's interval and hooks; once started, a renewal installed through it moves the
// live session's lease and deadline, and the session's stop closes the continuation.
TEST(ActivateHostBridge, AttachesAndStartsTheContinuationThatRenewalsReach) {
  struct Row {
    Duration renew_every, want_every;
  };
  for (const Row& r : {Row{Duration::zero(), seconds(60)}, Row{seconds(-5), seconds(60)}, Row{seconds(90), seconds(90)}}) {
    Fixture f;
    f.c.RenewEvery = r.renew_every;
    auto hs = V3Session();
    ASSERT_TRUE(activateHostBridge(hs, f.c));
    ASSERT_TRUE(f.source->Attachment());
    EXPECT_EQ(f.source->Attachment()->Every, r.want_every);
    EXPECT_TRUE(f.source->Continuation()->guarded);
    EXPECT_TRUE(f.source->Continuation()->started);
    {
      std::lock_guard lock(hs->mu);
      EXPECT_TRUE(hs->bridgeStarted);
      EXPECT_EQ(hs->v3LastTime, kT0);
      EXPECT_EQ(hs->continuation, f.source->Continuation());
    }
    HostContinuationLiveV3 live = f.source->Attachment()->Snapshot();
    EXPECT_TRUE(live.Active);
    EXPECT_EQ(live.Lease, kLease);

    // A renewal sent at T0 + 50 s for a lease issued then, expiring 60 s later.
    f.clock.Advance(seconds(50));
    const HostLeaseV3 next{2, kLease.Iat + 50, kLease.Iat + 110, "ZA"};
    bridge::VerifiedLeaseContext transport{true, hs->sid, "host", "principal", 2, kT0 + seconds(50), kT0 + seconds(110)};
    ASSERT_TRUE(f.source->Attachment()->Install(kLease, next, transport, kT0 + seconds(50), kT0 + seconds(50)));
    live = f.source->Attachment()->Snapshot();
    EXPECT_EQ(live.Lease, next);
    EXPECT_EQ(live.Deadline, kT0 + seconds(109) - kLeaseGuard);
    EXPECT_EQ(hs->getLease().epoch, 2);
    // The old lease is no longer the current one.
    EXPECT_FALSE(f.source->Attachment()->Install(kLease, next, transport, kT0 + seconds(50), kT0 + seconds(50)));

    hs->stop();
    EXPECT_TRUE(f.source->Continuation()->closed);
    EXPECT_FALSE(f.source->Attachment()->Install(next, next, transport, kT0 + seconds(50), kT0 + seconds(50)))
        << "a stopped session took a renewal";
  }
}

// Every way the activation of a v3 session is refused, and what it leaves behind.
TEST(ActivateHostBridge, RefusalsOfAV3Session) {
  enum class Setup { kAttachRefused, kTerminalDuringAttach, kActivationMoved, kStartRefused, kDeadlinePassed,
                     kClockBehind, kBridgeStarted, kRetiredAtTheEnd, kAuthorityRefused };
  struct Row {
    std::string name;
    Setup setup;
    std::optional<sc::Code> code;  // none: the device authority's own refusal
    bool stored, closed;
  };
  const Row rows[] = {
      {"attach refused", Setup::kAttachRefused, sc::Code::kDenied, false, false},
      {"terminal while attaching", Setup::kTerminalDuringAttach, sc::Code::kDenied, false, true},
      {"activation moved", Setup::kActivationMoved, sc::Code::kDenied, true, false},
      {"start refused", Setup::kStartRefused, sc::Code::kDenied, true, false},
      {"deadline passed", Setup::kDeadlinePassed, sc::Code::kDenied, true, false},
      {"clock behind the last reading", Setup::kClockBehind, sc::Code::kDenied, true, false},
      {"bridge already started", Setup::kBridgeStarted, sc::Code::kDenied, true, false},
      {"access retired once started", Setup::kRetiredAtTheEnd, sc::Code::kDeviceRevoked, true, false},
      {"device authority refused", Setup::kAuthorityRefused, std::nullopt, true, false},
  };
  for (const Row& r : rows) {
    Fixture f;
    auto hs = V3Session();
    auto devices = std::make_shared<Devices>();
    f.c.AccessDevices = devices;
    switch (r.setup) {
      case Setup::kAttachRefused: f.source->SetContinuation(nullptr); break;
      case Setup::kTerminalDuringAttach:
        f.source->OnAttach([hs] {
          std::lock_guard lock(hs->mu);
          hs->v3Terminal = true;
        });
        break;
      case Setup::kActivationMoved: f.source->Continuation()->activation_moved = true; break;
      case Setup::kStartRefused: f.source->Continuation()->refuse_start = true; break;
      case Setup::kDeadlinePassed: f.clock.Advance(seconds(120) - kLeaseGuard); break;
      case Setup::kClockBehind: f.clock.SetWallTime(kT0 - seconds(2)); break;
      case Setup::kBridgeStarted: {
        std::lock_guard lock(hs->mu);
        hs->bridgeStarted = true;
        break;
      }
      case Setup::kRetiredAtTheEnd:
        f.source->OnAttach([hs] {
          std::lock_guard lock(hs->mu);
          hs->accessRetired = true;
        });
        break;
      case Setup::kAuthorityRefused: devices->refuse = true; break;
    }
    Status got = activateHostBridge(hs, f.c);
    ASSERT_FALSE(got) << r.name;
    if (r.code) {
      EXPECT_TRUE(Is(got, *r.code)) << r.name << ": " << got.error().Text();
    } else {
      EXPECT_TRUE(kiv::Is(got.error(), Devices::Refusal())) << r.name << ": " << got.error().Text();
    }
    std::lock_guard lock(hs->mu);
    EXPECT_EQ(hs->continuation != nullptr, r.stored) << r.name;
    if (f.source->Continuation()) {
      EXPECT_EQ(f.source->Continuation()->closed, r.closed) << r.name;
    }
  }
}

// A second activation after the bridge started is refused by the bridge-start check, and the
// continuation is not started twice.
TEST(ActivateHostBridge, ASecondActivationIsRefused) {
  Fixture f;
  auto hs = V3Session();
  ASSERT_TRUE(activateHostBridge(hs, f.c));
  auto second = std::make_shared<ScriptedContinuation>();
  f.source->SetContinuation(second);
  EXPECT_TRUE(Is(activateHostBridge(hs, f.c), sc::Code::kDenied));
  EXPECT_TRUE(second->guarded);
  EXPECT_FALSE(second->started);
}

// From a source that continues no leases, the bridge-start check runs inside the session's live
// admission; without one the activation is refused. A legacy session only needs its authority.
TEST(ActivateHostBridge, WithoutContinuationsAndForLegacySessions) {
  {
    Fixture f;
    f.c.SessionAuthorizationSource = nullptr;
    auto hs = V3Session();
    EXPECT_TRUE(Is(activateHostBridge(hs, f.c), sc::Code::kDenied)) << "no live admission";
    int runs = 0;
    hs->withLiveContinuation = [&runs](const std::function<Status()>& check) {
      runs++;
      return check();
    };
    ASSERT_TRUE(activateHostBridge(hs, f.c));
    EXPECT_EQ(runs, 1);
    std::lock_guard lock(hs->mu);
    EXPECT_TRUE(hs->bridgeStarted);
    EXPECT_EQ(hs->continuation, nullptr);
  }
  {
    Fixture f;
    auto hs = V3Session();
    hs->withLiveContinuation = [](const std::function<Status()>&) { return Status(Fail(ErrAdmissionRefused())); };
    f.c.SessionAuthorizationSource = std::make_shared<SessionAuthorizationAdmissionSource>();
    EXPECT_TRUE(Is(activateHostBridge(hs, f.c), sc::Code::kDenied)) << "the live admission refused";
    std::lock_guard lock(hs->mu);
    EXPECT_FALSE(hs->bridgeStarted);
  }
  for (bool retired : {false, true}) {
    Fixture f;
    auto hs = std::make_shared<hSession>();
    hs->family = kFamilyLegacy;
    auto devices = std::make_shared<Devices>();
    f.c.AccessDevices = devices;
    {
      std::lock_guard lock(hs->mu);
      hs->accessRetired = retired;
    }
    Status got = activateHostBridge(hs, f.c);
    EXPECT_EQ(devices->runs, 1);
    EXPECT_FALSE(f.source->Attachment()) << "a legacy session has no continuation";
    if (retired) {
      EXPECT_TRUE(Is(got, sc::Code::kDeviceRevoked));
    } else {
      EXPECT_TRUE(got);
    }
    std::lock_guard lock(hs->mu);
    EXPECT_EQ(hs->bridgeStarted, !retired);
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
