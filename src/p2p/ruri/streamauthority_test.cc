#include "p2p/ruri/streamauthority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/registry/ledger_testing.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/ruri/hostaccessdevices.h"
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


// ---- The gate on the host's manager: the delivery's installation, and the publication of a
// served session

// A delivery that records the presences it was asked to quiesce.
class RecordingDelivery final : public HostStreamCredentials, public StreamPresenceQuiescer {
 public:
  Status Retire(const Context&) override { return Ok(); }
  Status QuiesceForPresence(const Context&, const PresenceID& presence) override {
    std::lock_guard lock(mu);
    quiesced.push_back(presence);
    return Ok();
  }
  std::mutex mu;
  std::vector<PresenceID> quiesced;
};

class FixedAgent final : public SessionAgent {
 public:
  void Close() override { closed = true; }
  std::optional<std::uint64_t> Generation() const override { return 7; }
  bool closed = false;
};

// An attempt whose stream gate records what it was asked and passes or refuses.
class GateAttempt final : public SessionAdmissionAttempt {
 public:
  void Invalidate() override {}
  std::string LeaseAuthorizationDigest() const override { return {}; }
  bool BytesAuthorizedState() const override { return active; }
  Status WithStreamGate(bool committed, Time, const Error& refused, const std::function<Status()>& fn) const override {
    asked.push_back(committed);
    if (refuse) return Fail(refused);
    return fn();
  }
  bool active = false, refuse = false;
  mutable std::vector<bool> asked;
};

// The serving run's gate in front of the targets, as the tests set it: withheld (empty) while
// paused or fenced.
class PausableTargets final : public EnabledTargetSnapshotProvider {
 public:
  explicit PausableTargets(std::shared_ptr<EnabledTargetSnapshotProvider> base) : base_(std::move(base)) {}
  Acquired AcquireSnapshot() override {
    if (paused || fenced) return Acquired{{}, [] {}};
    return base_->AcquireSnapshot();
  }
  EnabledTargetSnapshot Snapshot() override { return base_->Snapshot(); }
  bool Paused() override { return paused.load(); }
  std::atomic<bool> paused{false}, fenced{false};

 private:
  std::shared_ptr<EnabledTargetSnapshotProvider> base_;
};

// A served host: its configuration made with the manager serving drives, attached for the run,
// and one Stream session of an active device bound to it.
struct Served : testing::ManagerFixture {
  std::string principal = registry::testing::Principal(1);
  registry::HostAccessEvent device;
  HostConfig c;
  std::shared_ptr<MutableEnabledTargetProvider> targets;
  std::shared_ptr<PausableTargets> gated;  // in front of targets, with Make(true, true)
  std::shared_ptr<hSession> hs;
  SessionReservation reservation;
  std::shared_ptr<RecordingDelivery> delivery = std::make_shared<RecordingDelivery>();
  int policy_checks = 0;
  bool policy_fails = false;
  sc::Setup setup;

  void Make(bool install = true, bool gate = false) {
    c.ServingBaseline = ServingBaseline::kLegacyM1C;
    c.HostPriv = std::make_shared<Secret>(h.key.priv.Clone());
    c.PairedPath = path;
    c.Lease.Pub = signal.pub;
    c.Now = [this] { return clock.Now(); };
    targets = *MutableEnabledTargetProvider::New("E", {"stream"}, {{"stream", std::string(kStreamEndpoint)}});
    c.EnabledTargets = targets;
    if (gate) {
      gated = std::make_shared<PausableTargets>(targets);
      c.EnabledTargets = gated;
    }
    ASSERT_TRUE(ConfigureHostAccessDevices(c, {}, clock));
    ASSERT_TRUE(c.AccessDevices);
    ASSERT_TRUE(c.AccessDevices->AttachFor(c));
    device = Active(principal, 1);
    if (install) {
      ASSERT_TRUE(c.AccessDevices->manager()->InstallStreamDelivery(delivery, [this](const Context&) -> Status {
        ++policy_checks;
        return policy_fails ? Fail(Error::New("test: policy")) : Ok();
      }));
    }
    hs = std::make_shared<hSession>();
    hs->sid = "sid-1";
    hs->family = kFamilyLegacy;
    hs->proto = "stream";
    hs->target = std::string(kStreamEndpoint);
    hs->targetSnapshotVersion = targets->Snapshot().Version();
    hs->principal = principal;
    hs->deviceID = device.DeviceID;
    hs->enrollmentID = device.EnrollmentID;
    hs->devicePub = registry::testing::DevicePub(1);
    hs->agent = std::make_shared<FixedAgent>();
    {
      std::lock_guard lock(hs->mu);
      hs->offsetKnown = true;
      hs->deadline = clock.Now() + 60s;
    }
    reservation = c.AccessDevices->reserveSession(hs->sid);
    ASSERT_TRUE(reservation.accepted);
    hs->managementRelease = reservation.release;
    ASSERT_TRUE(c.AccessDevices->bindSession(hs));
    setup.HostID = h.host_id;
    setup.SID = hs->sid;
    setup.DeviceID = hs->deviceID;
    setup.EnrollmentID = hs->enrollmentID;
    setup.AccessRevision = State(principal).Revision;
    setup.CancellationEpoch = 7;
    // The setup's deadline is on the context's clock.
    setup.Deadline = clock.Now() + 30s;
  }
  AccessDeviceManager& M() { return *c.AccessDevices->manager(); }
  Status Through(const Context& ctx, int* ran) {
    return M().WithStreamAuthority(ctx, setup, [ran] {
      ++*ran;
      return Ok();
    });
  }
};

TEST(InstallStreamDelivery, OnceOnAnAttachedManagerBeforeAnySession) {
  struct Case {
    const char* name;
    bool delivery, check, detached, with_session, twice;
    sc::Code want;
  };
  const Case cases[] = {
      {"no delivery", false, true, false, false, false, sc::Code::kCustody},
      {"no secret-policy check", true, false, false, false, false, sc::Code::kCustody},
      {"detached", true, true, true, false, false, sc::Code::kDenied},
      {"a session reserved", true, true, false, true, false, sc::Code::kDenied},
      {"a second installation", true, true, false, false, true, sc::Code::kDenied},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Gate g;
    auto m = g.Attached();
    ASSERT_TRUE(m);
    auto first = std::make_shared<RecordingDelivery>();
    auto second = std::make_shared<RecordingDelivery>();
    auto check = [](const Context&) { return Ok(); };
    if (k.detached) m->detach();
    SessionReservation held;
    if (k.with_session) held = m->reserveSession("sid-9");
    if (k.twice) {
      ASSERT_TRUE(m->InstallStreamDelivery(first, check));
    }
    Status got = m->InstallStreamDelivery(k.delivery ? second : nullptr,
                                          k.check ? std::function<Status(const Context&)>(check) : nullptr);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), sc::CodeError(k.want))) << got.error().Text();
    EXPECT_EQ(m->StreamCredentials(), k.twice ? first : nullptr) << "the first installation stays";
    if (held.release) held.release();
  }
  Gate g;
  auto m = g.Attached();
  ASSERT_TRUE(m);
  auto d = std::make_shared<RecordingDelivery>();
  ASSERT_TRUE(m->InstallStreamDelivery(d, [](const Context&) { return Ok(); }));
  EXPECT_EQ(m->StreamCredentials(), d);
  EXPECT_TRUE(m->StreamSecretPolicyReady());
}

// WithStreamAuthority finds the served session by the setup and runs the effect through its
// publication gate; every way the gate refuses, and what comes back.
TEST(WithStreamAuthority, TheServedSessionsGate) {
  struct Case {
    const char* name;
    std::function<void(Served&)> spoil;
    std::optional<sc::Code> want;  // none with an empty text: the effect runs
    std::string text = {};          // a refusal that is not a code
  };
  const std::vector<Case> cases = {
      {"everything holds", [](Served&) {}, std::nullopt},
      {"no session of the setup's id", [](Served& s) { s.setup.SID = "sid-2"; }, sc::Code::kDenied},
      {"a session of another protocol", [](Served& s) { s.hs->access_session->proto = "rdp"; }, sc::Code::kDenied},
      {"the secret-policy check fails", [](Served& s) { s.policy_fails = true; }, sc::Code::kCustody},
      {"the stream target published elsewhere",
       [](Served& s) {
         ASSERT_TRUE(s.targets->Replace({"stream"}, {{"stream", "127.0.0.1:3392"}}));
         s.hs->targetSnapshotVersion = s.targets->Snapshot().Version();
         s.hs->target = "127.0.0.1:3392";
       },
       sc::Code::kDenied},
      {"another snapshot version",
       [](Served& s) { ASSERT_TRUE(s.targets->Replace({"stream"}, {{"stream", std::string(kStreamEndpoint)}})); },
       sc::Code::kDenied},
      {"not the session's endpoint", [](Served& s) { s.hs->target = "127.0.0.1:3390"; }, sc::Code::kDenied},
      {"the device revoked, its session unbound",
       [](Served& s) {
         ASSERT_TRUE(s.M().EnforceDeviceRevocation(s.principal, s.device.DeviceID, s.device.EnrollmentID).status);
       },
       sc::Code::kDenied},
      {"the session's access retired while bound", [](Served& s) { s.hs->access_session->SetAccessRetired(); },
       std::nullopt, "registry: invalid Host access authority"},
      {"another transport generation", [](Served& s) { s.setup.CancellationEpoch = 8; }, sc::Code::kDenied},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Served s;
    ASSERT_NO_FATAL_FAILURE(s.Make());
    ASSERT_NO_FATAL_FAILURE(k.spoil(s));
    int ran = 0;
    Status got = s.Through(Context::Background(s.clock), &ran);
    if (!k.want && k.text.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
      EXPECT_EQ(ran, 1);
      EXPECT_EQ(s.policy_checks, 1);
    } else {
      ASSERT_FALSE(got);
      if (k.want) {
        EXPECT_TRUE(Is(got.error(), sc::CodeError(*k.want))) << got.error().Text();
      } else {
        EXPECT_EQ(got.error().Text(), k.text);
      }
      EXPECT_EQ(ran, 0);
    }
  }
  // An ended context and a missing effect; the effect's own error comes back unchanged.
  Served s;
  ASSERT_NO_FATAL_FAILURE(s.Make());
  auto [ended, cancel] = WithCancel(Context::Background(s.clock));
  cancel();
  int ran = 0;
  EXPECT_TRUE(Is(s.Through(ended, &ran).error(), sc::CodeError(sc::Code::kCustody)));
  EXPECT_TRUE(Is(s.M().WithStreamAuthority(Context::Background(s.clock), s.setup, nullptr).error(),
                 sc::CodeError(sc::Code::kDenied)));
  Status own = s.M().WithStreamAuthority(Context::Background(s.clock), s.setup,
                                         [] { return Status(Fail(sc::CodeError(sc::Code::kNLAFailed))); });
  ASSERT_FALSE(own);
  EXPECT_TRUE(Is(own.error(), sc::CodeError(sc::Code::kNLAFailed)));
  EXPECT_EQ(ran, 0);
}

// Targets withheld only until the lease's renewal (a poll the broker refused until the notice of
// a new connection is shown) hold the step back on the clock, up to the setup's deadline; a
// fence, a retired session or an ended context refuse at once.
TEST(WithStreamAuthority, PausedTargetsAreWaitedForOnlyWhilePaused) {
  enum class Then { kRenewed, kNothing, kFenced, kRevoked, kContextEnded };
  struct Case {
    const char* what;
    Then then;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"renewed after a second", Then::kRenewed, true},
      {"never renewed", Then::kNothing, false},
      {"fenced while waiting", Then::kFenced, false},
      {"the device revoked while waiting", Then::kRevoked, false},
      {"the bridge's context ended while waiting", Then::kContextEnded, false},
  };
  auto run = [](const Case& k) {
    Served s;
    ASSERT_NO_FATAL_FAILURE(s.Make(true, true));
    s.setup.Deadline = s.clock.Now() + 3s;
    s.gated->paused = true;
    auto [ctx, cancel] = WithCancel(Context::Background(s.clock));
    std::atomic<int> ran{0};
    std::future<Status> answer = std::async(std::launch::async, [&, ctx = ctx] {
      return s.M().WithStreamAuthority(ctx, s.setup, [&ran] {
        ++ran;
        return Ok();
      });
    });
    // Let go of the waiting step whatever happens below.
    struct Release {
      Canceler& cancel;
      ~Release() { cancel(); }
    } release{cancel};
    auto ready = [&](std::chrono::milliseconds real) { return answer.wait_for(real) == std::future_status::ready; };
    auto poll = [&] {
      if (!s.clock.WaitForTimerDueIn(kStreamTargetsPoll, 2000ms)) return false;
      s.clock.Advance(kStreamTargetsPoll);
      return true;
    };
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(poll()) << "not waiting at poll " << i;
    ASSERT_FALSE(ready(0ms)) << "answered while the targets were paused";
    const Time before = s.clock.Now();
    switch (k.then) {
      case Then::kRenewed:
        s.gated->paused = false;
        break;
      case Then::kNothing:
        while (!ready(0ms) && s.clock.Now() < s.setup.Deadline) ASSERT_TRUE(poll());
        EXPECT_GE(s.clock.Now(), s.setup.Deadline) << "refused before the deadline";
        break;
      case Then::kFenced:
        s.gated->fenced = true;
        s.gated->paused = false;
        break;
      case Then::kRevoked:
        ASSERT_TRUE(s.M().EnforceDeviceRevocation(s.principal, s.device.DeviceID, s.device.EnrollmentID).status);
        break;
      case Then::kContextEnded:
        cancel();
        break;
    }
    if (k.then != Then::kNothing && !ready(50ms) && s.clock.WaitForTimerDueIn(kStreamTargetsPoll, 2000ms)) {
      s.clock.Advance(kStreamTargetsPoll);
    }
    ASSERT_TRUE(ready(10s));
    if (k.then != Then::kNothing) {
      EXPECT_LE(s.clock.Now() - before, kStreamTargetsPoll) << "not answered at once";
    }
    Status got = answer.get();
    EXPECT_EQ(static_cast<bool>(got), k.runs) << (got ? "" : got.error().Text());
    EXPECT_EQ(ran.load(), k.runs ? 1 : 0);
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    run(k);
  }
}

// With an admission attempt, the publication runs through the attempt's stream gate, committed
// once its bytes are authorized; the attempt's refusal is the result.
TEST(WithStreamAuthority, ThroughTheAttemptCommittedOnceBytesAreAuthorized) {
  for (bool active : {false, true}) {
    for (bool refuse : {false, true}) {
      SCOPED_TRACE(std::string(active ? "active" : "dialling") + (refuse ? ", refused" : ""));
      Served s;
      ASSERT_NO_FATAL_FAILURE(s.Make());
      auto attempt = std::make_shared<GateAttempt>();
      attempt->active = active;
      attempt->refuse = refuse;
      s.hs->admission = attempt;
      int ran = 0;
      Status got = s.Through(Context::Background(s.clock), &ran);
      EXPECT_EQ(attempt->asked, std::vector<bool>{active});
      EXPECT_EQ(static_cast<bool>(got), !refuse);
      EXPECT_EQ(ran, refuse ? 0 : 1);
      if (refuse) {
        EXPECT_TRUE(Is(got.error(), sc::CodeError(sc::Code::kDenied)));
      }
    }
  }
}

// A Stream device revoke while a Stream session is live: the revoke ends the session, the
// installed delivery quiesces the revoke's presence, and the removal commits; the ended session's
// gate refuses from then on.
TEST(StreamDeviceRevoke, CommitsWhileAStreamSessionIsLive) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(s.Make());
  int ran = 0;
  ASSERT_TRUE(s.Through(Context::Background(s.clock), &ran));
  StreamDeviceRevokeStart r =
      s.M().BeginStreamDeviceRevoke(Context::Background(s.clock), s.principal, s.device.DeviceID, s.device.EnrollmentID);
  ASSERT_TRUE(r.handle);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  {
    std::lock_guard lock(s.hs->mu);
    EXPECT_TRUE(s.hs->accessRetired) << "the live Stream session was not ended";
  }
  EXPECT_TRUE(std::static_pointer_cast<FixedAgent>(s.hs->agent)->closed);
  PresenceID presence{};
  presence[0] = 0x5a;
  ASSERT_TRUE(s.M().QuiesceStreamForPresence(Context::Background(s.clock), presence));
  {
    std::lock_guard lock(s.delivery->mu);
    ASSERT_EQ(s.delivery->quiesced.size(), 1U);
    EXPECT_EQ(s.delivery->quiesced[0], presence);
  }
  RevocationResult committed = r.handle->Commit(Context::Background(s.clock), [] { return Ok(); });
  ASSERT_TRUE(committed.status) << committed.status.error().Text();
  ASSERT_TRUE(committed.event);
  EXPECT_EQ(committed.event->Operation, "revoke");
  Result<PairedStore> store = LoadPairedStore(s.path);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->LookupActiveDevice(s.principal, s.h.host_id, s.device.DeviceID));
  r.handle->Close();
  EXPECT_FALSE(s.Through(Context::Background(s.clock), &ran));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kiv::p2p::ruri
