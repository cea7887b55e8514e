// The admission client against the scripted signalling service and host on loopback: the binding
// completed from the admission's capture, the gate on every binding-taking operation, the
// refusals before anything is dialled and the start-up errors passed through.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/secret/secret.h"
#include "clients/ruzozaradmission/attempt.h"
#include "clients/ruzozaradmission/clientv3.h"
#include "p2p/ruri/refusal.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/admissionv3_testing.h"
#include "p2p/ruriclient/session_testing.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::ruzozaradmission {
namespace {

using p2p::ruriclient::ClientAdmissionConfigV3;
using p2p::ruriclient::testing::AdmissionService;

bool Unavailable(const Status& s) { return !s && s.error().SameAs(ErrAdmissionUnavailable()); }

// The unbound binding an attempt hands over for a connect with `cfg`.
Binding UnboundFor(const ClientAdmissionConfigV3& cfg) {
  const auto& e = cfg.Authorization;
  Binding b;
  b.Principal = e.Principal;
  b.HostID = e.HostID;
  b.Target = e.Target;
  b.PolicyRevision = e.PolicyRevision;
  b.Association = e.AssociationGeneration;
  b.Mode = e.TwoFactorRequired ? Mode::kHostCode : Mode::kUnattendedPassword;
  b.PasswordGeneration = e.TwoFactorRequired ? 0 : e.PasswordGeneration;
  if (!e.TwoFactorRequired) b.Salt.fill(std::byte{0xa5});
  std::copy_n(cfg.ConnectorKey.begin(), b.ConnectorKey.size(), b.ConnectorKey.begin());
  b.SetupDeadline = cfg.SetupDeadline;
  b.LeaseDeadline = cfg.OwnerDeadline;
  b.AuthEpoch = 4;
  b.PinRevision = 7;
  b.Document = "document-1";
  b.DocumentEpoch = 2;
  b.Operation = "connect";
  b.Fingerprint = "fingerprint-1";
  b.Pinned = true;
  return b;
}

Secret SecretOf(const std::string& s) { return Secret(AsBytes(s)); }

// A host-code client opened against a host whose data channel echoes; its peer connection
// outlives the test's pauses.
struct EchoAdmission {
  p2p::ruriclient::testing::EchoServer echo;
  AdmissionService svc;
  Binding unbound;
  std::future<p2p::ruriclient::testing::Served> serving;
  std::shared_ptr<ClientV3> c;
  Error opening = Error::New("not opened");

  EchoAdmission() {
    ClientAdmissionConfigV3 cfg = svc.Config();
    cfg.Transport.DisconnectedTimeout = std::chrono::hours(1);
    cfg.Transport.FailedTimeout = std::chrono::hours(1);
    unbound = UnboundFor(cfg);
    serving = svc.Serve({.echo = &echo});
    auto opened = OpenClientV3(Context::Background(svc.Clock()), std::move(cfg), unbound);
    if (opened) c = *opened;
    else opening = opened.error();
  }
};

// Writes `text` to the host's echo and reads as much back.
std::string Echoed(p2p::ruriclient::clientOwnedConnectionV3& conn, const std::string& text) {
  if (conn.Write(AsBytes(text)).err) return "";
  std::string back;
  std::byte buf[256];
  while (back.size() < text.size()) {
    auto r = conn.Read(buf);
    if (r.err || r.n == 0) break;
    back.append(reinterpret_cast<const char*>(buf), r.n);
  }
  return back;
}

TEST(ClientV3Test, CompletesTheBindingAndGatesEveryStepOnIt) {
  for (const bool unattended : {false, true}) {
    SCOPED_TRACE(unattended ? "unattended password" : "host code");
    AdmissionService svc(unattended);
    ClientAdmissionConfigV3 cfg = svc.Config();
    const Binding unbound = UnboundFor(cfg);
    std::future<p2p::ruriclient::testing::Served> serving = svc.Serve({});
    auto opened = OpenClientV3(Context::Background(svc.Clock()), std::move(cfg), unbound);
    ASSERT_TRUE(opened) << opened.error().Text();
    ClientV3& c = **opened;

    // The completed binding carries the admission's session, keys and times, and keeps the rest.
    const Binding b = c.Binding();
    EXPECT_FALSE(b.SID.empty());
    EXPECT_NE(b.Attempt, unbound.Attempt);
    EXPECT_NE(b.TransportKey, unbound.TransportKey);
    EXPECT_NE(b.AuthorizationDigest, unbound.AuthorizationDigest);
    EXPECT_FALSE(b.TargetSnapshot.empty());
    EXPECT_FALSE(b.HostGeneration.empty());
    EXPECT_EQ(b.ConnectorKey, unbound.ConnectorKey);
    EXPECT_LE(b.IssuedAt, b.FactorDeadline);
    EXPECT_LE(b.FactorDeadline, b.SetupDeadline);
    EXPECT_LE(b.SetupDeadline, b.LeaseDeadline);
    EXPECT_EQ(b.AuthEpoch, unbound.AuthEpoch);
    EXPECT_EQ(b.PinRevision, unbound.PinRevision);
    EXPECT_EQ(b.Mode, unbound.Mode);
    EXPECT_EQ(b.Salt, unbound.Salt);

    // The binding passed in, and one differing in a single field, open nothing.
    Binding other = b;
    other.PinRevision += 1;
    const auto check = [] { return Ok(); };
    for (const Binding* wrong : std::vector<const Binding*>{&unbound, &other}) {
      EXPECT_TRUE(Unavailable(c.Check(Context::Background(), *wrong)));
      EXPECT_TRUE(Unavailable(c.Run(Context::Background(), *wrong, SecretOf(svc.FactorSecret()), check)));
      EXPECT_TRUE(Unavailable(c.Prepare(Context::Background(), *wrong)));
      EXPECT_TRUE(Unavailable(c.Publish(*wrong)));
    }
    EXPECT_TRUE(c.Check(Context::Background(), b));
    EXPECT_FALSE(c.StreamSASEligible());
    EXPECT_EQ(c.NetworkTransport(), "");
    EXPECT_EQ(c.NetworkTransportFn()(), "");

    // The factor runs on a copy: the caller's secret is left as it was.
    const Secret factor = SecretOf(svc.FactorSecret());
    ASSERT_TRUE(c.Run(Context::Background(), b, factor, check));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(factor.data()), factor.size()), svc.FactorSecret());
    EXPECT_TRUE(c.ContinuationSnapshotV3().Present);
    // A second run reaches the admission, which refuses it with its own error.
    auto again = c.Run(Context::Background(), b, factor, check);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().SameAs(p2p::ruri::ErrAdmissionRefused()));
    const p2p::ruriclient::testing::Served served = serving.get();
    ASSERT_EQ(served.error, "");
    EXPECT_EQ(b.SID, served.sid);
    EXPECT_EQ(p2p::ruriclient::testing::Enc(b.Attempt), served.attempt);
    EXPECT_EQ(p2p::ruriclient::testing::Enc(b.TransportKey), served.transport_pub);

    // Close returns only once the admission has finished its clean-up.
    c.Close();
    EXPECT_TRUE(c.Done().Fired());
    EXPECT_TRUE(served.session->WaitClosed().closed);
    EXPECT_FALSE(c.Check(Context::Background(), b));
  }
}

// Prepared, published and taken through the client: the host's echo answers over the connection
// and the transport is reported through the bound callable too.
TEST(ClientV3Test, PreparesPublishesAndHandsOverTheConnection) {
  EchoAdmission a;
  ASSERT_TRUE(a.c) << a.opening.Text();
  AdmissionService& svc = a.svc;
  const Binding& unbound = a.unbound;
  auto& serving = a.serving;
  ClientV3& c = *a.c;
  const Binding b = c.Binding();
  ASSERT_TRUE(c.Run(Context::Background(), b, SecretOf(svc.FactorSecret()), [] { return Ok(); }));
  ASSERT_TRUE(c.Prepare(Context::Background(), b));
  ASSERT_EQ(serving.get().error, "");
  EXPECT_FALSE(c.TakeConnection());  // not yet published
  EXPECT_TRUE(Unavailable(c.Publish(unbound)));
  ASSERT_TRUE(c.Publish(b));
  auto conn = c.TakeConnection();
  ASSERT_TRUE(conn) << conn.error().Text();
  const std::function<std::string()> transport = c.NetworkTransportFn();
  EXPECT_EQ(transport(), "ruri-direct");
  EXPECT_EQ(c.NetworkTransport(), "ruri-direct");

  EXPECT_EQ(Echoed(**conn, "hello over the link"), "hello over the link");
  // Not a stream target: no control channel.
  EXPECT_FALSE(c.StreamSASEligible());
  EXPECT_FALSE(c.CurrentStreamStatus().second);
  // Abort after publication leaves the session; Close ends it.
  c.Abort();
  EXPECT_FALSE(c.Done().Fired());
  EXPECT_FALSE(c.ContinuationSnapshotV3().Retired);
  (void)(*conn)->Close();
  c.Close();
  EXPECT_TRUE(c.Done().Fired());
}

class CurrentAuthority final : public Authority {
 public:
  Status CommitIfCurrent(const Context&, const Binding&, const std::function<Status()>& step) override { return step(); }
  std::function<void()> OnRetired(const Binding&, std::function<void()>) override { return [] {}; }
};
class ServiceTime final : public AdmissionClock {
 public:
  explicit ServiceTime(FakeClock& c) : c_(c) {}
  Result<Time> Now() override { return c_.Now(); }

 private:
  FakeClock& c_;
};
class TypedInput final : public Input {
 public:
  explicit TypedInput(std::string typed) : typed_(std::move(typed)) {}
  Result<Secret> Wait(const Context&, const Binding&) override { return Secret(AsBytes(typed_)); }

 private:
  std::string typed_;
};
// A host-code connect never remembers anything: every use of the store fails.
class NoStore final : public ProtectedStore {
 public:
  Result<Secret> Load(const Context&, const Observation&) override { return Fail(Error::New("no store")); }
  void MarkUnavailable() override {}
  Result<Observation> Observe(const Context&, const SecretKey&) override { return Fail(Error::New("no store")); }
  Result<std::shared_ptr<StagedSecret>> Stage(const Context&, const Observation&, const Secret&) override {
    return Fail(Error::New("no store"));
  }
  Result<std::shared_ptr<Deletion>> Tombstone(const Context&, const SecretKey&) override { return Fail(Error::New("no store")); }
  Status Validate(const Observation&) override { return Fail(Error::New("no store")); }
};

// The admission attempt drives the client as its factor and continuation: the typed host code
// reaches the host's factor, and the published connection carries bytes to the host's echo.
TEST(ClientV3Test, AnAttemptRunsTheFactorAndPublishesThroughTheClient) {
  EchoAdmission a;
  ASSERT_TRUE(a.c) << a.opening.Text();
  AdmissionService& svc = a.svc;
  auto& serving = a.serving;
  std::shared_ptr<ClientV3> c = a.c;
  Dependencies deps{std::make_shared<CurrentAuthority>(), std::make_shared<ServiceTime>(svc.Clock()), c,
                    std::make_shared<TypedInput>(svc.FactorSecret()), std::make_shared<NoStore>(), c};
  auto attempt = Attempt::NewAttempt(Context::Background(svc.Clock()), c->Binding(), std::move(deps));
  ASSERT_TRUE(attempt) << attempt.error().Text();
  const Attempt::RunResult ran = (*attempt)->Run(/*remember=*/false);
  ASSERT_TRUE(ran.status) << ran.status.error().Text();
  ASSERT_EQ(serving.get().error, "");
  auto conn = c->TakeConnection();
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(c->NetworkTransport(), "ruri-direct");
  EXPECT_EQ(Echoed(**conn, "through the attempt"), "through the attempt");
  (*attempt)->Close();
  (void)(*conn)->Close();
  c->Close();
  EXPECT_TRUE(c->Done().Fired());
}

TEST(ClientV3Test, RefusesABindingThatDoesNotFitBeforeDialling) {
  struct Case {
    const char* name;
    bool unattended;
    std::function<void(Binding&, ClientAdmissionConfigV3&)> change;
  };
  const std::vector<Case> cases = {
      {"a session id already", false, [](Binding& b, auto&) { b.SID = "sid-1"; }},
      {"an attempt already", false, [](Binding& b, auto&) { b.Attempt[15] = std::byte{1}; }},
      {"a transport key already", true, [](Binding& b, auto&) { b.TransportKey[0] = std::byte{1}; }},
      {"an authorization digest already", false, [](Binding& b, auto&) { b.AuthorizationDigest[31] = std::byte{1}; }},
      {"host code without a required second factor", false,
       [](Binding&, ClientAdmissionConfigV3& c) { c.Authorization.TwoFactorRequired = false; }},
      {"host code with a password generation", false, [](Binding& b, auto&) { b.PasswordGeneration = 1; }},
      {"host code with a salt", false, [](Binding& b, auto&) { b.Salt[3] = std::byte{1}; }},
      {"unattended password with a required second factor", true,
       [](Binding&, ClientAdmissionConfigV3& c) { c.Authorization.TwoFactorRequired = true; }},
      {"unattended password of another generation", true, [](Binding& b, auto&) { b.PasswordGeneration += 1; }},
      {"no mode", false, [](Binding& b, auto&) { b.Mode = Mode{}; }},
      {"another target", false, [](Binding& b, auto&) { b.Target = "vnc"; }},
      {"another principal", false, [](Binding& b, auto&) { b.Principal += "x"; }},
      {"another host", true, [](Binding& b, auto&) { b.HostID += "x"; }},
      {"another connector key", false, [](Binding& b, auto&) { b.ConnectorKey[0] ^= std::byte{1}; }},
      {"a configuration without a connector key", false, [](Binding&, ClientAdmissionConfigV3& c) { c.ConnectorKey.clear(); }},
      {"another policy revision", false, [](Binding& b, auto&) { b.PolicyRevision += 1; }},
      {"another association", true, [](Binding& b, auto&) { b.Association -= 1; }},
      {"a setup deadline a nanosecond off", false,
       [](Binding& b, auto&) { b.SetupDeadline = b.SetupDeadline + std::chrono::nanoseconds(1); }},
      {"a lease deadline a nanosecond off", true,
       [](Binding& b, auto&) { b.LeaseDeadline = b.LeaseDeadline - std::chrono::nanoseconds(1); }},
      {"the setup deadline as the lease deadline", false, [](Binding& b, auto&) { b.LeaseDeadline = b.SetupDeadline; }},
  };
  AdmissionService host_code(false), unattended(true);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    AdmissionService& svc = tc.unattended ? unattended : host_code;
    ClientAdmissionConfigV3 cfg = svc.Config();
    Binding b = UnboundFor(cfg);
    tc.change(b, cfg);
    auto opened = OpenClientV3(Context::Background(svc.Clock()), std::move(cfg), b);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().SameAs(ErrAdmissionUnavailable())) << opened.error().Text();
    EXPECT_EQ(svc.Fixture().Accepted(), 0u);  // counts every case so far
  }
  EXPECT_EQ(host_code.Fixture().Accepted(), 0u);
  EXPECT_EQ(unattended.Fixture().Accepted(), 0u);
}

TEST(ClientV3Test, PassesTheAdmissionsStartErrorThroughUnchanged) {
  AdmissionService svc;
  ClientAdmissionConfigV3 cfg = svc.Config();
  cfg.Authorization.Target = "stream";  // no stream prelude configured
  const Binding b = UnboundFor(cfg);
  auto opened = OpenClientV3(Context::Background(svc.Clock()), std::move(cfg), b);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().SameAs(
      p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kUnsupported)))
      << opened.error().Text();
  EXPECT_EQ(svc.Fixture().Accepted(), 0u);
}

}  // namespace
}  // namespace kiv::clients::ruzozaradmission
