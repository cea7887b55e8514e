#include "p2p/ruri/streamauthority.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/registry/ledger_testing.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/ruri/localadmission.h"

namespace kiv::p2p::ruri {
namespace {

namespace sc = streamcredentialv1;
using namespace std::chrono_literals;

// A session of a principal with an active device in the paired store, a setup naming it, and
// the gate's view of the configuration; each case spoils one of them.
struct Gate : testing::ManagerFixture {
  std::string principal = registry::testing::Principal(1);
  registry::HostAccessEvent device;
  hSession session;
  sc::Setup setup;
  StreamSessionGate gate;
  uint64_t generation = 7;

  void Make() {
    ASSERT_TRUE(Attached());
    device = Active(principal, 1);
    session.principal = principal;
    session.sid = "sid-1";
    session.deviceID = device.DeviceID;
    session.enrollmentID = device.EnrollmentID;
    session.offsetKnown = true;
    session.deadline = clock.Now() + 60s;
    session.localAdmission = std::make_shared<LocalAdmissionLease>(LocalAdmissionTarget{}, [] {});
    setup.HostID = h.host_id;
    setup.SID = session.sid;
    setup.DeviceID = session.deviceID;
    setup.EnrollmentID = session.enrollmentID;
    setup.AccessRevision = State(principal).Revision;
    setup.CancellationEpoch = generation;
    setup.Deadline = clock.Now() + 30s;
    gate.store_path = path;
    gate.local_admission = true;
    gate.now = [this] { return clock.Now(); };
    gate.system = &clock;
    gate.agent_generation = [this](const hSession&) { return generation; };
  }
};

TEST(StreamSessionEffect, EachConditionAndItsCode) {
  struct Case {
    const char* name;
    std::function<void(Gate&)> spoil;
    std::optional<sc::Code> want;  // none: the effect runs
  };
  const std::vector<Case> cases = {
      {"everything holds, the binding's revision equal to the setup's", [](Gate&) {}, std::nullopt},
      {"a setup revision one above the binding's", [](Gate& g) { g.setup.AccessRevision += 1; },
       sc::Code::kGenerationChanged},
      {"a binding for another host", [](Gate& g) { g.setup.HostID = "other"; }, sc::Code::kGenerationChanged},
      {"an unreadable store",
       [](Gate& g) {
         g.gate.store_path = g.path + ".bad";
         std::ofstream(g.gate.store_path) << "{";
       },
       sc::Code::kDenied},
      {"retired", [](Gate& g) { g.session.accessRetired = true; }, sc::Code::kDenied},
      {"terminal", [](Gate& g) { g.session.v3Terminal = true; }, sc::Code::kDenied},
      {"offset unknown", [](Gate& g) { g.session.offsetKnown = false; }, sc::Code::kDenied},
      {"session deadline passed", [](Gate& g) { g.session.deadline = g.clock.Now(); }, sc::Code::kDenied},
      {"setup deadline passed by the system clock", [](Gate& g) { g.setup.Deadline = g.clock.Now(); },
       sc::Code::kDenied},
      {"another transport generation", [](Gate& g) { g.generation = 8; }, sc::Code::kDenied},
      {"another session id", [](Gate& g) { g.setup.SID = "sid-2"; }, sc::Code::kDenied},
      {"another device", [](Gate& g) { g.setup.DeviceID = std::string(64, '0'); }, sc::Code::kDenied},
      {"another enrolment", [](Gate& g) { g.setup.EnrollmentID = "enrollment-other"; }, sc::Code::kDenied},
      {"the local admission released", [](Gate& g) { g.session.localAdmission->Release(); }, sc::Code::kDenied},
      {"no local admission", [](Gate& g) { g.session.localAdmission.reset(); }, sc::Code::kDenied},
      {"no local admission, none configured",
       [](Gate& g) {
         g.session.localAdmission.reset();
         g.gate.local_admission = false;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    g.Make();
    c.spoil(g);
    int ran = 0;
    Status s = hostStreamSessionEffect(Context::Background(g.clock), g.gate, g.session,
                                       [&] {
                                         ++ran;
                                         return Ok();
                                       },
                                       g.setup);
    if (!c.want) {
      EXPECT_TRUE(s) << s.error().Text();
      EXPECT_EQ(ran, 1);
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(Is(s.error(), sc::CodeError(*c.want))) << s.error().Text();
      EXPECT_EQ(ran, 0);
    }
  }
}

TEST(StreamSessionEffect, TheEffectsOwnErrorComesBackAndAnEndedContextIsRefused) {
  Gate g;
  g.Make();
  Status own = hostStreamSessionEffect(Context::Background(g.clock), g.gate, g.session,
                                       [] { return Status(Fail(sc::CodeError(sc::Code::kNLAFailed))); }, g.setup);
  ASSERT_FALSE(own);
  EXPECT_TRUE(Is(own.error(), sc::CodeError(sc::Code::kNLAFailed)));
  Status other = hostStreamSessionEffect(Context::Background(g.clock), g.gate, g.session,
                                         [] { return Status(Fail(Error::New("plain"))); }, g.setup);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "plain");
  auto [ended, cancel] = WithCancel(Context::Background(g.clock));
  cancel();
  Status refused = hostStreamSessionEffect(ended, g.gate, g.session, [] { return Ok(); }, g.setup);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), sc::CodeError(sc::Code::kDenied)));
}

}  // namespace
}  // namespace kiv::p2p::ruri
