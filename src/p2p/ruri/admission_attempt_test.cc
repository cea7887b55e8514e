#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruri/admission.h"
#include "p2p/ruri/admission_attempt_testing.h"
#include "p2p/ruri/policystate.h"

namespace kiv::p2p::ruri {
namespace {

using testing::AttemptRig;
using testing::MadeSession;

constexpr const char* kRefused = "ruri: admission refused";

std::string Verdict(const Status& s) { return s ? "ok" : s.error().Text(); }

int StateOf(const AdmissionAttempt& a) { return static_cast<int>(a.State()); }

// A device admission whose authority can be refused, authorized for the binding it is made for.
class SwitchedDevice final : public DeviceAdmissionV3 {
 public:
  explicit SwitchedDevice(const AdmissionBinding& b) {
    authorized.SID = b.SID;
    authorized.AttemptIDBase64 = b.AttemptID;
    authorized.AuthorizationDigestBase64 = b.Authority.LeaseAuthorizationDigest;
  }
  ruzozarwirev3::AccessDeviceAdmission AuthorizedLocked() const override { return authorized; }
  void MarkPublishedLocked() override { published++; }
  ruzozarwirev3::AccessDeviceAdmission authorized;
  std::atomic<int> published{0};
  std::atomic<bool> refuse{false};
  std::atomic<int> closed{0};
  ruzozarwirev3::AccessDeviceAdmission Challenge() const override { return {}; }
  Result<ruzozarwirev3::AccessDeviceAdmission> Consume(Time, const ruzozarwirev3::AccessDeviceAdmission&) override {
    return Fail(ErrAdmissionRefused());
  }
  Status WithAuthority(const std::function<Status()>& fn) override {
    if (refuse) return Fail(ErrAdmissionRefused());
    return fn();
  }
  void Close() override { closed.fetch_add(1); }
};

enum class Step { kReserve, kAuthorizeAnswer, kTransportVerified, kBeginDial, kSocketReady, kCommit, kActivate };

// One attempt driven through its steps, with the gate Commit gave.
struct Driven {
  std::shared_ptr<AdmissionAttempt> attempt;
  BridgeActivationGate gate;
  int closes = 0;

  Status Run(Step step, Time now) {
    switch (step) {
      case Step::kReserve: return attempt->Reserve(now);
      case Step::kAuthorizeAnswer: return attempt->AuthorizeAnswer(now);
      case Step::kTransportVerified: return attempt->TransportVerified(now);
      case Step::kBeginDial: return attempt->BeginDial(now);
      case Step::kSocketReady: return attempt->SocketReady(now);
      case Step::kCommit: {
        auto g = attempt->Commit(now);
        if (!g) return Fail(g.error());
        gate = *g;
        return Ok();
      }
      case Step::kActivate: {
        return gate.Activate([now] { return now; });
      }
    }
    return Fail(ErrAdmissionRefused());
  }
};

// The steps in order, and the state each leaves.
constexpr Step kOrder[] = {Step::kReserve,   Step::kAuthorizeAnswer, Step::kTransportVerified, Step::kBeginDial,
                           Step::kSocketReady, Step::kCommit,        Step::kActivate};
constexpr int kAfter[] = {2, 3, 4, 5, 6, 8, 9};

enum class Fault { kNone, kExpired, kDeviceRefuses, kOtherBinding };

// Each step by the state it meets, its liveness and its authority: one attempt per row, driven to
// its state, then the step. The rows of `steps` run.
void RunStepRows(std::initializer_list<Step> steps) {
  static const struct {
    const char* name;
    int steps_before;  // how many of kOrder ran first
    Fault fault;
    Step step;
    int state;           // after the step
    const char* verdict;
    bool close_socket;   // MustCloseSocket after the step
    bool invalidated;    // the socket-close hook ran at the step itself
    bool factor_spent;   // the factor result can no longer be reserved or consumed
  } cases[] = {
      {"reserve", 0, Fault::kNone, Step::kReserve, 2, "ok", false, false, false},
      {"reserve twice", 1, Fault::kNone, Step::kReserve, 10, kRefused, true, true, true},
      {"reserve past the context", 0, Fault::kExpired, Step::kReserve, 10, kRefused, true, true, true},
      {"reserve for another session", 0, Fault::kOtherBinding, Step::kReserve, 10, kRefused, true, true, false},
      {"reserve, device refusing", 0, Fault::kDeviceRefuses, Step::kReserve, 10, kRefused, true, true, false},
      {"authorize answer", 1, Fault::kNone, Step::kAuthorizeAnswer, 3, "ok", false, false, false},
      {"authorize answer twice", 2, Fault::kNone, Step::kAuthorizeAnswer, 3, kRefused, false, false, false},
      {"authorize answer expired", 1, Fault::kExpired, Step::kAuthorizeAnswer, 10, kRefused, false, false, true},
      {"transport verified before the answer", 1, Fault::kNone, Step::kTransportVerified, 2, kRefused, false, false,
       false},
      {"transport verified", 2, Fault::kNone, Step::kTransportVerified, 4, "ok", false, false, false},
      {"begin dial", 3, Fault::kNone, Step::kBeginDial, 5, "ok", false, false, false},
      {"begin dial, device refusing", 3, Fault::kDeviceRefuses, Step::kBeginDial, 10, kRefused, false, false, true},
      {"socket ready", 4, Fault::kNone, Step::kSocketReady, 6, "ok", false, false, false},
      {"socket ready expired", 4, Fault::kExpired, Step::kSocketReady, 10, kRefused, true, false, true},
      {"socket ready, device refusing", 4, Fault::kDeviceRefuses, Step::kSocketReady, 10, kRefused, true, false,
       true},
      {"commit", 5, Fault::kNone, Step::kCommit, 8, "ok", false, false, true},
      {"commit while dialing", 4, Fault::kNone, Step::kCommit, 10, kRefused, true, true, true},
      {"commit expired", 5, Fault::kExpired, Step::kCommit, 10, kRefused, true, true, true},
      {"activate", 6, Fault::kNone, Step::kActivate, 9, "ok", false, false, true},
      {"activate expired", 6, Fault::kExpired, Step::kActivate, 10, kRefused, true, false, true},
      {"activate twice", 7, Fault::kNone, Step::kActivate, 10, kRefused, true, false, true},
      {"activate, device refusing", 6, Fault::kDeviceRefuses, Step::kActivate, 10, kRefused, true, false, true},
  };
  AttemptRig rig;
  for (const auto& c : cases) {
    if (std::find(steps.begin(), steps.end(), c.step) == steps.end()) continue;
    SCOPED_TRACE(c.name);
    MadeSession m = rig.Make();
    if (c.fault == Fault::kOtherBinding) m.binding.SID = testing::SidOf(999);
    Driven d;
    d.attempt = rig.MustAttempt(m);
    ASSERT_TRUE(d.attempt);
    auto device = std::make_shared<SwitchedDevice>(d.attempt->Binding());
    ASSERT_TRUE(d.attempt->AttachDeviceAdmissionV3(device));
    d.attempt->SetSocketClose([&d] { ++d.closes; });
    for (int i = 0; i < c.steps_before; ++i) ASSERT_TRUE(d.Run(kOrder[i], rig.Now())) << i;
    ASSERT_EQ(d.closes, 0);
    if (c.fault == Fault::kDeviceRefuses) device->refuse = true;
    const Time at = c.fault == Fault::kExpired ? rig.Deadline() : rig.Now();
    EXPECT_EQ(Verdict(d.Run(c.step, at)), c.verdict);
    EXPECT_EQ(StateOf(*d.attempt), c.state);
    EXPECT_EQ(d.attempt->MustCloseSocket(), c.close_socket);
    EXPECT_EQ(d.closes, c.invalidated ? 1 : 0);
    EXPECT_EQ(device->closed.load(), c.invalidated ? 1 : 0);
    EXPECT_EQ(d.attempt->BytesAuthorized(), c.state == 9 && c.fault != Fault::kDeviceRefuses);
    // A spent factor cannot be reserved again for the same context.
    const bool spent = m.result->Stage() == pairing::FactorAttemptStage::kSpent;
    EXPECT_EQ(spent, c.factor_spent) << static_cast<int>(m.result->Stage());
    // Whatever was left registered ends with the owner's withdrawal, its socket closed once.
    device->refuse = false;
    rig.owner->Invalidate();
    EXPECT_EQ(StateOf(*d.attempt), 10);
    EXPECT_EQ(d.closes, 1);
    d.attempt->Invalidate();
    EXPECT_EQ(d.closes, 1);
    EXPECT_EQ(device->closed.load(), 1) << "the device admission is closed once";
    testing::Publish(*rig.owner, rig.Registration(false));
  }
}

// A Stream connection's effect by the attempt's state: before the offer only once dialling has
// begun (5), around the ready record only once bytes are authorized (9). Past the attempt's
// deadline or with the runtime check failing it is the caller's refusal; without the exact
// authority the attempt's own. The effect's own error comes back.
TEST(AdmissionAttempt, TheStreamGateByStateLivenessAndAuthority) {
  const Error refused = Error::New("test: stream gate refused");
  AttemptRig rig;
  // New (0), dialling (5), socket ready (6) and bytes authorized (9): one attempt each.
  for (int before : {0, 4, 5, 7}) {
    SCOPED_TRACE(before);
    MadeSession m = rig.Make("stream");
    Driven d;
    d.attempt = rig.MustAttempt(m);
    ASSERT_TRUE(d.attempt);
    auto device = std::make_shared<SwitchedDevice>(d.attempt->Binding());
    ASSERT_TRUE(d.attempt->AttachDeviceAdmissionV3(device));
    for (int i = 0; i < before; ++i) ASSERT_TRUE(d.Run(kOrder[i], rig.Now())) << i;
    const int state = before == 0 ? 0 : kAfter[before - 1];
    for (bool committed : {false, true}) {
      int ran = 0;
      Status got = d.attempt->WithStreamGate(committed, rig.Now(), refused, [&] {
        ++ran;
        return Ok();
      });
      const bool want = committed ? state == 9 : state == 5;
      EXPECT_EQ(static_cast<bool>(got), want) << "committed " << committed;
      EXPECT_EQ(ran, want ? 1 : 0);
      if (!want) {
        EXPECT_TRUE(Is(got.error(), refused)) << got.error().Text();
      }
    }
    if (state != 5 && state != 9) continue;
    const bool committed = state == 9;
    Status own = d.attempt->WithStreamGate(committed, rig.Now(), refused,
                                           [] { return Status(Fail(Error::New("test: effect"))); });
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().Text(), "test: effect");
    EXPECT_TRUE(Is(d.attempt->WithStreamGate(committed, rig.Deadline(), refused, [] { return Ok(); }).error(), refused))
        << "past the attempt's deadline";
    device->refuse = true;
    Status withdrawn = d.attempt->WithStreamGate(committed, rig.Now(), refused, [] { return Ok(); });
    ASSERT_FALSE(withdrawn);
    EXPECT_TRUE(Is(withdrawn.error(), ErrAdmissionRefused())) << withdrawn.error().Text();
    device->refuse = false;
    d.attempt->Invalidate();
    EXPECT_FALSE(d.attempt->WithStreamGate(committed, rig.Now(), refused, [] { return Ok(); }));
  }
}

TEST(AdmissionAttempt, ReserveByStateLivenessAndAuthority) { RunStepRows({Step::kReserve}); }

TEST(AdmissionAttempt, TheAnswerByStateLivenessAndAuthority) {
  RunStepRows({Step::kAuthorizeAnswer, Step::kTransportVerified});
}

TEST(AdmissionAttempt, DialAndSocketByStateLivenessAndAuthority) { RunStepRows({Step::kBeginDial, Step::kSocketReady}); }

TEST(AdmissionAttempt, CommitAndActivationByStateLivenessAndAuthority) {
  RunStepRows({Step::kCommit, Step::kActivate});
}

TEST(AdmissionAttempt, ABindingOrTicketThatCannotBeAdmittedGivesNoAttempt) {
  AttemptRig rig;
  const struct {
    const char* name;
    std::function<void(AdmissionBinding&)> change;
  } cases[] = {
      {"target shadow", [](AdmissionBinding& b) { b.Target = "shadow"; }},
      {"empty attempt id", [](AdmissionBinding& b) { b.AttemptID.clear(); }},
      {"empty sid", [](AdmissionBinding& b) { b.SID.clear(); }},
      {"zero policy revision", [](AdmissionBinding& b) { b.Authority.PolicyRevision = 0; }},
      {"another authority", [](AdmissionBinding& b) { b.Authority.PolicyObservationGeneration = 5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MadeSession m = rig.Make();
    c.change(m.binding);
    auto a = rig.Attempt(m);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), kRefused);
  }
  MadeSession m = rig.Make();
  EXPECT_FALSE(NewAdmissionAttemptWithTicket(rig.owner, rig.owner->Ticket(), nullptr, m.binding)) << "no evidence";
  EXPECT_FALSE(NewAdmissionAttemptWithTicket(nullptr, rig.owner->Ticket(), m.evidence, m.binding)) << "no owner";

  // A ticket read before a later publication admits nothing, and nothing is registered.
  const AdmissionPublicationTicket stale = rig.owner->Ticket();
  testing::Publish(*rig.owner, testing::RequiredAuthority(3, 9, 5));
  testing::Publish(*rig.owner, rig.Registration(false));
  auto late = NewAdmissionAttemptWithTicket(rig.owner, stale, m.evidence, m.binding);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), kRefused);
  EXPECT_TRUE(rig.owner->MarkRetired().empty()) << "a refused attempt was left registered";
}

TEST(AdmissionAttempt, TheSocketCloseHookRunsOnceWhateverEndsTheAttempt) {
  AttemptRig rig;
  // Registered after an abort: run at once, and not again at Invalidate.
  {
    MadeSession m = rig.Make();
    Driven d;
    d.attempt = rig.MustAttempt(m);
    ASSERT_TRUE(d.attempt->Reserve(rig.Now()));
    ASSERT_FALSE(d.attempt->AuthorizeAnswer(rig.Deadline()));
    ASSERT_EQ(StateOf(*d.attempt), 10);
    d.attempt->SetSocketClose([&d] { ++d.closes; });
    EXPECT_EQ(d.closes, 1);
    d.attempt->Invalidate();
    EXPECT_EQ(d.closes, 1);
  }
  // A changed authority published between SetSocketClose and SocketReady retires the attempt and
  // closes its socket; SocketReady is then refused.
  {
    MadeSession m = rig.Make();
    Driven d;
    d.attempt = rig.MustAttempt(m);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.Run(kOrder[i], rig.Now()));
    d.attempt->SetSocketClose([&d] { ++d.closes; });
    EXPECT_EQ(d.closes, 0);
    testing::Publish(*rig.owner, testing::RequiredAuthority(3, 10, 4));
    EXPECT_EQ(d.closes, 1);
    EXPECT_TRUE(d.attempt->MustCloseSocket());
    EXPECT_EQ(Verdict(d.attempt->SocketReady(rig.Now())), kRefused);
    EXPECT_EQ(m.result->Stage(), pairing::FactorAttemptStage::kSpent) << "the reservation was not aborted";
    d.attempt->Invalidate();
    EXPECT_EQ(d.closes, 1);
    testing::Publish(*rig.owner, rig.Registration(false));
  }
  // A hook registered while dialing and the attempt dropped: its destruction invalidates it.
  {
    MadeSession m = rig.Make();
    int closes = 0;
    {
      std::shared_ptr<AdmissionAttempt> a = rig.MustAttempt(m);
      ASSERT_TRUE(a->Reserve(rig.Now()));
      a->SetSocketClose([&] { ++closes; });
    }
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(m.result->Stage(), pairing::FactorAttemptStage::kSpent);
    EXPECT_TRUE(rig.owner->MarkRetired().empty()) << "a destroyed attempt stayed registered";
  }
}

TEST(AdmissionAttempt, BytesFlowOnlyWhileActiveAndTheContinuationAgrees) {
  AttemptRig rig;
  MadeSession m = rig.Make();
  Driven d;
  d.attempt = rig.MustAttempt(m);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(d.Run(kOrder[i], rig.Now()));
  EXPECT_FALSE(d.attempt->BytesAuthorized()) << "committed is not active";
  EXPECT_FALSE(d.gate.BytesAuthorized());
  ASSERT_TRUE(d.Run(Step::kActivate, rig.Now()));
  EXPECT_TRUE(d.attempt->BytesAuthorized()) << "no continuation check set";
  EXPECT_TRUE(d.gate.BytesAuthorized());
  EXPECT_TRUE(d.attempt->liveTransportForSID(m.binding.SID));
  EXPECT_FALSE(d.attempt->liveTransportForSID(""));
  EXPECT_FALSE(d.attempt->liveTransportForSID(testing::SidOf(999)));
  // Past the factor's deadline an active session keeps its bytes: the deadline is not consulted.
  EXPECT_TRUE(d.attempt->BytesAuthorized());

  bool current = true;
  int marked = 0;
  d.attempt->SetContinuationRetirementMarker(
      [&] {
        ++marked;
        return std::vector<std::function<void()>>{[&] { ++marked; }};
      },
      [&] { return current; });
  EXPECT_TRUE(d.attempt->BytesAuthorized());
  current = false;
  EXPECT_FALSE(d.attempt->BytesAuthorized());
  EXPECT_EQ(StateOf(*d.attempt), 9) << "a continuation that disagrees does not end the attempt";
  current = true;
  // A publication differing only in the endpoint keeps it; another authority retires it.
  AdmissionAuthoritySnapshot moved = rig.Registration(false);
  moved.Endpoint = "127.0.0.1:5901";
  testing::Publish(*rig.owner, moved);
  EXPECT_TRUE(d.attempt->BytesAuthorized());
  EXPECT_EQ(marked, 0);
  rig.owner->Invalidate();
  EXPECT_FALSE(d.attempt->BytesAuthorized());
  EXPECT_EQ(StateOf(*d.attempt), 10);
  EXPECT_EQ(marked, 2) << "the continuation's marker and its effect each run once";
  d.attempt->Invalidate();
  EXPECT_EQ(marked, 2);
  EXPECT_FALSE(BridgeActivationGate().BytesAuthorized());
  EXPECT_EQ(Verdict(BridgeActivationGate().Activate([] { return Time(); })), kRefused);
}

// Under OFF the factor is the unattended password: the commit spends it only while the secret it
// was proven against is still current, and activation installs the bound OFF capability.
TEST(AdmissionAttempt, UnattendedCommitAndActivation) {
  AttemptRig rig;
  rig.host.SetPassword();
  const AdmissionAuthoritySnapshot off = rig.Registration(true);
  testing::Publish(*rig.owner, off);

  // The capability a provider observes for the secret the custodian holds now.
  const auto source = std::make_shared<const OffCapabilitySource>();
  auto capability = [&] {
    const pairing::UnattendedSecretSnapshot secret = rig.host.secrets->ObserveUnattendedSecret();
    OffCapabilityInstallation c;
    c.Source = source;
    c.PolicyDigest = "digest";
    c.AssociationGeneration = 3;
    c.PolicyRevision = 9;
    c.PolicyObservationGeneration = 4;
    c.PasswordGeneration = secret.PasswordGeneration;
    c.SecretToken = secret.Token;
    c.Deadline = rig.Now().UnixSeconds() + 30;
    return c;
  };

  const struct {
    const char* name;
    bool bind;
    std::int64_t activate_after;  // seconds after now the gate's clock reads
    bool rotate_before_commit;
    bool committed;
    const char* activated;
  } cases[] = {
      {"installed before the deadline", true, 1, false, true, "ok"},
      {"no capability bound", false, 1, false, true, kRefused},
      {"provisional capability past its deadline", true, 31, false, true, kRefused},
      {"secret rotated before the commit", true, 1, true, false, kRefused},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rig.owner->Invalidate();
    testing::Publish(*rig.owner, rig.Registration(true));
    const OffCapabilityInstallation c = capability();
    if (k.bind) {
      ASSERT_TRUE(rig.owner->bindOffCapability(&c, rig.Now(), true));
    }
    MadeSession m = rig.Make("rdp", true);
    ASSERT_TRUE(m.evidence);
    EXPECT_EQ(m.evidence->FactorPurpose(), kAdmissionPurposeUnattended);
    EXPECT_EQ(m.evidence->SecretToken(), rig.host.secrets->ObserveUnattendedSecret().Token);
    Driven d;
    d.attempt = rig.MustAttempt(m);
    ASSERT_TRUE(d.attempt);
    d.attempt->SetSocketClose([&d] { ++d.closes; });
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.Run(kOrder[i], rig.Now()));
    if (k.rotate_before_commit) {
      // The custodian's lifecycle is not bound here: the owner still publishes the old secret.
      rig.host.SetPassword(true);
    }
    EXPECT_EQ(static_cast<bool>(d.Run(Step::kCommit, rig.Now())), k.committed);
    EXPECT_EQ(m.result->Stage(), pairing::FactorAttemptStage::kSpent) << "committed or not, the factor is spent";
    if (!k.committed) {
      EXPECT_EQ(StateOf(*d.attempt), 10);
      EXPECT_EQ(d.closes, 1) << "a refused commit invalidates";
      continue;
    }
    const Time at = rig.Now() + std::chrono::seconds(k.activate_after);
    EXPECT_EQ(Verdict(d.gate.Activate([at] { return at; })), k.activated);
    EXPECT_EQ(StateOf(*d.attempt), std::string(k.activated) == "ok" ? 9 : 10);
    EXPECT_EQ(rig.owner->hasInstalledOffCapability(c), std::string(k.activated) == "ok");
    d.attempt->Invalidate();
  }
  // Once installed, a later activation under the same authority needs no fresh deadline.
  rig.owner->Invalidate();
  testing::Publish(*rig.owner, rig.Registration(true));
  const OffCapabilityInstallation c = capability();
  ASSERT_TRUE(rig.owner->bindOffCapability(&c, rig.Now(), true));
  ASSERT_TRUE(rig.owner->withExact(rig.Registration(true), [&] {
    return rig.owner->installOffCapabilityLocked(rig.Now(), rig.Registration(true));
  }));
  MadeSession late = rig.Make("vnc", true);
  Driven d;
  d.attempt = rig.MustAttempt(late);
  ASSERT_TRUE(d.attempt);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(d.Run(kOrder[i], rig.Now()));
  const Time past = rig.Now() + std::chrono::seconds(40);
  EXPECT_TRUE(d.gate.Activate([past] { return past; })) << "the installed capability is kept past its deadline";
}

TEST(AdmissionEvidence, TheConstructorsGiveEvidenceOnlyForAgreeingInputs) {
  AttemptRig rig;
  MadeSession required = rig.Make("rdp");
  const ruzozarwirev3::ConnectFactorContext context = *required.result->Context().Required;
  const session::VerifiedSessionAuthorization authorization = required.lease.Authorization();
  EXPECT_TRUE(NewRequiredFactorAdmissionEvidence(required.result, context, authorization));
  EXPECT_FALSE(NewRequiredFactorAdmissionEvidence(nullptr, context, authorization));
  const struct {
    const char* name;
    std::function<void(ruzozarwirev3::ConnectFactorContext&)> change;
  } required_cases[] = {
      {"sid", [](auto& c) { c.SID = testing::SidOf(77); }},
      {"attempt", [](auto& c) { c.AttemptIDBase64 = "AAAAAAAAAAAAAAAAAAAAAA"; }},
      {"target", [](auto& c) { c.Target = "vnc"; }},
      {"digest", [](auto& c) { c.SessionAuthorizationDigestBase64 = testing::kZeroDigest; }},
  };
  for (const auto& c : required_cases) {
    ruzozarwirev3::ConnectFactorContext other = context;
    c.change(other);
    EXPECT_FALSE(NewRequiredFactorAdmissionEvidence(required.result, other, authorization)) << c.name;
  }
  // An authorization of the unattended password is not evidence of the host code.
  rig.host.SetPassword();
  MadeSession unattended = rig.Make("stream", true);
  EXPECT_FALSE(NewRequiredFactorAdmissionEvidence(required.result, context, unattended.lease.Authorization()));

  const ruzozarwirev3::UnattendedFactorContext u = *unattended.result->Context().Unattended;
  const session::VerifiedSessionAuthorization ua = unattended.lease.Authorization();
  const pairing::UnattendedSecretSnapshot secret = rig.host.secrets->ObserveUnattendedSecret();
  EXPECT_TRUE(NewUnattendedPasswordAdmissionEvidence(unattended.result, u, ua, secret));
  const struct {
    const char* name;
    std::function<void(ruzozarwirev3::UnattendedFactorContext&, pairing::UnattendedSecretSnapshot&)> change;
  } unattended_cases[] = {
      {"secret absent", [](auto&, auto& s) { s.State = pairing::UnattendedSecretState::kAbsent; }},
      {"secret without token", [](auto&, auto& s) { s.Token.clear(); }},
      {"secret of another generation", [](auto&, auto& s) { ++s.PasswordGeneration; }},
      {"secret of another salt", [](auto&, auto& s) { s.KDFSaltBase64 = "AAAAAAAAAAAAAAAAAAAAAA"; }},
      {"context of another generation", [](auto& c, auto&) { ++c.PasswordGeneration; }},
      {"context of another salt", [](auto& c, auto&) { c.KdfSaltBase64 = "AAAAAAAAAAAAAAAAAAAAAA"; }},
      {"context of another sid", [](auto& c, auto&) { c.SID = testing::SidOf(78); }},
      {"context of another target", [](auto& c, auto&) { c.Target = "rdp"; }},
      {"context of another digest", [](auto& c, auto&) { c.SessionAuthorizationDigestBase64 = testing::kZeroDigest; }},
  };
  for (const auto& c : unattended_cases) {
    ruzozarwirev3::UnattendedFactorContext other = u;
    pairing::UnattendedSecretSnapshot s = secret;
    c.change(other, s);
    EXPECT_FALSE(NewUnattendedPasswordAdmissionEvidence(unattended.result, other, ua, s)) << c.name;
  }
  EXPECT_FALSE(NewUnattendedPasswordAdmissionEvidence(unattended.result, u, required.lease.Authorization(), secret))
      << "a host-code authorization";
}

// The evidence's reservation checks the binding it is reserved for, field by field; a refused
// binding never reaches the factor.
void RunReservationRows(bool unattended) {
  static const struct {
    const char* name;
    bool unattended;
    std::function<void(AdmissionBinding&)> change;
  } cases[] = {
      {"attempt id", false, [](AdmissionBinding& b) { b.AttemptID = "AQEBAQEBAQEBAQEBAQEBAQ"; }},
      {"target", false, [](AdmissionBinding& b) { b.Target = "rdp"; }},
      {"target version", false, [](AdmissionBinding& b) { b.Authority.TargetSnapshotVersion = "E:2"; }},
      {"host session", false, [](AdmissionBinding& b) { b.Authority.HostSessionGeneration = "host-session-2"; }},
      {"lease digest", false, [](AdmissionBinding& b) { b.Authority.LeaseAuthorizationDigest = testing::kZeroDigest; }},
      {"association", false, [](AdmissionBinding& b) { b.Authority.AssociationGeneration = 4; }},
      {"revision", false, [](AdmissionBinding& b) { b.Authority.PolicyRevision = 10; }},
      {"purpose", false, [](AdmissionBinding& b) {
         b.Authority.FactorPurpose = std::string(kAdmissionPurposeUnattended);
         b.Authority.PasswordGeneration = 1;
         b.Authority.UnattendedSecretToken = "t";
       }},
      {"unattended sid", true, [](AdmissionBinding& b) { b.SID = testing::SidOf(999); }},
      {"unattended token", true, [](AdmissionBinding& b) { b.Authority.UnattendedSecretToken = "other"; }},
      {"unattended generation", true, [](AdmissionBinding& b) { ++b.Authority.PasswordGeneration; }},
      {"unattended target", true, [](AdmissionBinding& b) { b.Target = "stream"; }},
      {"unattended host session", true,
       [](AdmissionBinding& b) { b.Authority.HostSessionGeneration = "host-session-2"; }},
  };
  AttemptRig rig;
  if (unattended) rig.host.SetPassword();
  {
    MadeSession m = rig.Make("vnc", unattended);
    ASSERT_TRUE(m.evidence);
    auto own = m.evidence->Reserve(m.binding, rig.Now());
    ASSERT_TRUE(own) << "its own binding";
    EXPECT_EQ(m.result->Stage(), pairing::FactorAttemptStage::kReserved);
    (*own)->Abort();
    EXPECT_EQ(m.result->Stage(), pairing::FactorAttemptStage::kSpent);
  }
  for (const auto& c : cases) {
    if (c.unattended != unattended) continue;
    SCOPED_TRACE(c.name);
    MadeSession m = rig.Make("vnc", unattended);
    ASSERT_TRUE(m.evidence);
    AdmissionBinding other = m.binding;
    c.change(other);
    auto r = m.evidence->Reserve(other, rig.Now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kRefused);
    EXPECT_EQ(m.result->Stage(), pairing::FactorAttemptStage::kVerified) << "refused before the factor";
  }
}

TEST(AdmissionEvidence, HostCodeReservationRefusesABindingThatIsNotItsOwn) { RunReservationRows(false); }
TEST(AdmissionEvidence, PasswordReservationRefusesABindingThatIsNotItsOwn) { RunReservationRows(true); }

TEST(PreparedAuthorizedSession, ItsChecksInOrder) {
  AttemptRig rig;
  rig.host.SetPassword();
  const struct {
    const char* name;
    const char* target;
    bool unattended;
    bool device;
    int secrets;  // how many custodians are given; -1: one absent
    std::function<void(AdmissionBinding&)> change;
    bool ok;
  } cases[] = {
      {"vnc needs no device", "vnc", false, false, 0, nullptr, true},
      {"rdp without a device", "rdp", false, false, 0, nullptr, false},
      {"stream without a device", "stream", false, false, 0, nullptr, false},
      {"rdp with a device", "rdp", false, true, 0, nullptr, true},
      {"host code with a custodian", "vnc", false, false, 1, nullptr, false},
      {"password with its custodian", "vnc", true, false, 1, nullptr, true},
      {"password without one", "vnc", true, false, 0, nullptr, false},
      {"password with an absent one", "vnc", true, false, -1, nullptr, false},
      {"password with two", "vnc", true, false, 2, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unattended) testing::Publish(*rig.owner, rig.Registration(true));
    if (!c.unattended) testing::Publish(*rig.owner, rig.Registration(false));
    MadeSession m = rig.Make(c.target, c.unattended);
    auto attempt = rig.MustAttempt(m);
    ASSERT_TRUE(attempt);
    if (c.device) {
      ASSERT_TRUE(attempt->AttachDeviceAdmissionV3(std::make_shared<SwitchedDevice>(attempt->Binding())));
    }
    std::vector<std::shared_ptr<pairing::UnattendedSecretProvider>> secrets;
    if (c.secrets == -1) secrets.push_back(nullptr);
    for (int i = 0; i < c.secrets; ++i) secrets.push_back(rig.host.secrets);
    auto p = NewPreparedAuthorizedSession(attempt, rig.Now(), secrets, m.lease);
    ASSERT_EQ(static_cast<bool>(p), c.ok) << (p ? "" : p.error().Text());
    if (!p) {
      EXPECT_EQ(p.error().Text(), kRefused);
      continue;
    }
    const PreparedAuthorizedSession& s = **p;
    EXPECT_EQ(s.SID(), m.authorization.Sid);
    EXPECT_EQ(s.HostID(), rig.host.host_id);
    EXPECT_EQ(s.Principal(), m.authorization.Principal);
    EXPECT_EQ(s.Target(), c.target);
    EXPECT_EQ(s.TransportPub()[0], 3);
    EXPECT_EQ(s.OriginalBinding().Authority, m.binding.Authority);
    EXPECT_EQ(s.Secrets() != nullptr, c.unattended);
    EXPECT_TRUE(s.matches(m.authorization.Sid, rig.host.host_id));
    EXPECT_FALSE(s.matches(testing::SidOf(999), rig.host.host_id));
    EXPECT_FALSE(s.matches(m.authorization.Sid, "other-host"));
  }

}

TEST(PreparedAuthorizedSession, TheBindingMustNameTheVerifiedAuthorization) {
  AttemptRig rig;
  const struct {
    const char* name;
    std::function<void(MadeSession&)> change;
    std::int64_t at;  // seconds after now
  } refusals[] = {
      {"binding of another attempt id", [](MadeSession& m) { m.binding.AttemptID = "AQEBAQEBAQEBAQEBAQEBAQ"; }, 0},
      {"binding of another target", [](MadeSession& m) { m.binding.Target = "stream"; }, 0},
      {"authority of another digest", [](MadeSession& m) { m.binding.Authority.LeaseAuthorizationDigest = "x"; }, 0},
      {"lease expired", [](MadeSession&) {}, 120},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    MadeSession m = rig.Make("vnc");
    r.change(m);
    auto attempt = rig.MustAttempt(m);
    ASSERT_TRUE(attempt);
    auto p = NewPreparedAuthorizedSession(attempt, rig.Now() + std::chrono::seconds(r.at), {}, m.lease);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), kRefused);
  }
  EXPECT_FALSE(NewPreparedAuthorizedSession(nullptr, rig.Now(), {}, session::VerifiedLeaseContextV3{}));
}

TEST(PreparedAuthorizedSession, MatchesPolicyByStatusShapeAndGenerations) {
  AttemptRig rig;
  rig.host.SetPassword();
  auto required_state = [&] {
    PolicyStateSnapshot v;
    v.V = 1;
    v.HostID = rig.host.host_id;
    v.AssociationGeneration = 3;
    v.PolicyRevision = 9;
    v.State = "required";
    v.TwoFactorRequired = true;
    v.SecondFactor = "host-code";
    return v;
  };
  const pairing::UnattendedSecretSnapshot secret = rig.host.secrets->ObserveUnattendedSecret();
  auto off_state = [&] {
    PolicyStateSnapshot v = required_state();
    v.State = "effective-off";
    v.TwoFactorRequired = false;
    v.SecondFactor = "unattended-password";
    v.TransactionDigest = testing::kZeroDigest;
    v.HostAckDigest = testing::kZeroDigest;
    v.RelaxationExpiresAt = 1'900'000'000;
    v.PasswordGeneration = secret.PasswordGeneration;
    v.KdfSaltBase64 = "AAAAAAAAAAAAAAAAAAAAAA";
    return v;
  };
  ASSERT_TRUE(validEffectiveOff(off_state()));
  auto availability = [](PolicyStatus status, PolicyStateSnapshot v, std::uint64_t generation = 4) {
    PolicyAvailability a;
    a.Status = status;
    a.Snapshot = SignedPolicyStateSnapshot{std::move(v), "kid", "sig"};
    a.ProcessObservationGeneration = generation;
    return a;
  };
  auto prepared = [&](bool unattended) {
    testing::Publish(*rig.owner, rig.Registration(unattended));
    MadeSession m = rig.Make("vnc", unattended);
    auto attempt = rig.MustAttempt(m);
    std::vector<std::shared_ptr<pairing::UnattendedSecretProvider>> secrets;
    if (unattended) secrets.push_back(rig.host.secrets);
    auto p = NewPreparedAuthorizedSession(attempt, rig.Now(), secrets, m.lease);
    EXPECT_TRUE(p);
    return p ? *p : nullptr;
  };
  auto with = [](PolicyStateSnapshot v, const std::function<void(PolicyStateSnapshot&)>& f) {
    f(v);
    return v;
  };
  const std::shared_ptr<PreparedAuthorizedSession> required = prepared(false);
  const std::shared_ptr<PreparedAuthorizedSession> off = prepared(true);
  ASSERT_TRUE(required && off);
  const struct {
    const char* name;
    const PreparedAuthorizedSession* session;
    PolicyAvailability availability;
    bool matches;
  } cases[] = {
      {"required", required.get(), availability(PolicyStatus::kReadyRequired, required_state()), true},
      {"required, another observation", required.get(),
       availability(PolicyStatus::kReadyRequired, required_state(), 5), false},
      {"required, no observation generation", required.get(),
       availability(PolicyStatus::kReadyRequired, required_state(), 0), false},
      {"required, another revision", required.get(),
       availability(PolicyStatus::kReadyRequired, with(required_state(), [](auto& v) { v.PolicyRevision = 10; })),
       false},
      {"required, another host", required.get(),
       availability(PolicyStatus::kReadyRequired, with(required_state(), [](auto& v) { v.HostID = "other"; })),
       false},
      {"required, a salt", required.get(),
       availability(PolicyStatus::kReadyRequired,
                    with(required_state(), [](auto& v) { v.KdfSaltBase64 = "AAAAAAAAAAAAAAAAAAAAAA"; })),
       false},
      {"required, status READY_OFF", required.get(), availability(PolicyStatus::kReadyOff, required_state()), false},
      {"off", off.get(), availability(PolicyStatus::kReadyOff, off_state()), true},
      {"off, status READY_REQUIRED", off.get(), availability(PolicyStatus::kReadyRequired, off_state()), false},
      {"off, another password generation", off.get(),
       availability(PolicyStatus::kReadyOff, with(off_state(), [](auto& v) { v.PasswordGeneration = 99; })), false},
      {"off, not effective", off.get(),
       availability(PolicyStatus::kReadyOff, with(off_state(), [](auto& v) { v.HostAckDigest.reset(); })), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.session->matchesPolicy(c.availability), c.matches) << c.name;
  }
  PolicyAvailability none;
  none.Status = PolicyStatus::kReadyRequired;
  none.ProcessObservationGeneration = 4;
  EXPECT_FALSE(required->matchesPolicy(none)) << "no snapshot";
}

}  // namespace
}  // namespace kiv::p2p::ruri

namespace kiv::p2p::ruri {
namespace {

// A device admission attaches only to the attempt its authorization names, before the attempt's
// reservation; the bridge activation publishes it.
TEST(AdmissionAttemptDevice, AttachesToItsOwnAttemptBeforeReservingAndIsPublishedAtActivation) {
  AttemptRig rig;
  struct Row {
    const char* name;
    std::function<void(ruzozarwirev3::AccessDeviceAdmission&)> change;
    bool reserved_first;
    bool attaches;
  };
  const Row rows[] = {
      {"its own attempt", [](auto&) {}, false, true},
      {"another session", [](auto& z) { z.SID = testing::SidOf(999); }, false, false},
      {"another attempt id", [](auto& z) { z.AttemptIDBase64 = "AAAAAAAAAAAAAAAAAAAAAA"; }, false, false},
      {"another authorization digest", [](auto& z) { z.AuthorizationDigestBase64 += "x"; }, false, false},
      {"after the reservation", [](auto&) {}, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MadeSession m = rig.Make();
    Driven d;
    d.attempt = rig.MustAttempt(m);
    ASSERT_TRUE(d.attempt);
    auto device = std::make_shared<SwitchedDevice>(d.attempt->Binding());
    r.change(device->authorized);
    if (r.reserved_first) {
      ASSERT_TRUE(d.Run(Step::kReserve, rig.Now()));
    }
    EXPECT_EQ(static_cast<bool>(d.attempt->AttachDeviceAdmissionV3(device)), r.attaches);
    EXPECT_EQ(d.attempt->Device() == device, r.attaches);
    if (!r.attaches) continue;
    // A second admission never replaces the first.
    EXPECT_FALSE(d.attempt->AttachDeviceAdmissionV3(std::make_shared<SwitchedDevice>(d.attempt->Binding())));
    for (Step step : kOrder) {
      if (step == Step::kActivate) {
        EXPECT_EQ(device->published.load(), 0);
      }
      ASSERT_TRUE(d.Run(step, rig.Now()));
    }
    EXPECT_EQ(device->published.load(), 1);
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
