// A v3 session's bridge activation against its stop and its retirement by the admission attempt,
// from other tasks at once: a continuation the activation attached is closed whichever comes
// first, and a session that was stopped never counts its bridge as started by this activation.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "p2p/ruri/hostbridge.h"
#include "p2p/ruri/hostbridge_testing.h"

namespace kiv::p2p::ruri {
namespace {

using std::chrono::seconds;

const Time kT0 = Time::FromUnixSeconds(1'800'000'000);

std::shared_ptr<hSession> V3Session() {
  auto hs = std::make_shared<hSession>();
  hs->sid = "0123456789abcdef0123456789abcdef";
  hs->family = kFamilyV3;
  std::lock_guard lock(hs->mu);
  hs->offsetKnown = true;
  hs->verifiedV3 = {1, static_cast<std::uint64_t>(kT0.UnixSeconds()),
                    static_cast<std::uint64_t>(kT0.UnixSeconds() + 120), "ZA"};
  hs->deadline = kT0 + seconds(120) - kLeaseGuard;
  hs->v3LastTime = kT0 - seconds(1);
  return hs;
}

TEST(ActivateHostBridgeConcurrency, StopAndRetirementRaceTheActivation) {
  FakeClock clock(kT0);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    HostConfig c;
    c.Now = [&clock] { return clock.Now(); };
    auto source = std::make_shared<testing::ContinuingSource>();
    c.SessionAuthorizationSource = source;
    auto hs = V3Session();
    std::atomic<bool> go{false};
    Status activated = Ok();
    std::thread activate([&] {
      while (!go.load()) std::this_thread::yield();
      activated = activateHostBridge(hs, c);
    });
    std::thread stop([&] {
      while (!go.load()) std::this_thread::yield();
      if (round % 2 == 0) {
        hs->stop();
      } else {
        for (auto& effect : hs->markContinuationRetired()) effect();
      }
    });
    go.store(true);
    activate.join();
    stop.join();
    std::shared_ptr<testing::ScriptedContinuation> continuation = source->Continuation();
    std::shared_ptr<HostSessionContinuationV3> held;
    bool terminal = false;
    {
      std::lock_guard lock(hs->mu);
      held = hs->continuation;
      terminal = hs->v3Terminal;
    }
    EXPECT_TRUE(terminal);
    if (source->Attachment()) {
      // Attached: the continuation ends with the session, stored or not.
      EXPECT_TRUE(continuation->closed) << (held ? "stored" : "refused");
    } else {
      EXPECT_FALSE(activated) << "an activation after the session ended succeeded without attaching";
    }
    if (activated) {
      EXPECT_TRUE(held) << "an activation that succeeded left no continuation";
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
