// The desktop client's Stream session admission end to end: the stream sessions' own link (the
// sealed stream open's resolution and gate-path admission, with the client's stream credential
// attempt over the stream-secret policy) through the signalling service to the installed link
// program's Stream run under the scripted broker, whose stand-in worker is the session's target.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/runtime.h"
#include "clients/profile/target.h"
#include "clients/ruri/authority_testing.h"
#include "clients/ruri/gate.h"
#include "clients/streamcredential/attempt.h"
#include "clients/streamsecretpolicy/policy.h"
#include "clients/streamsessions/stream_connection.h"
#include "clients/streamsessions/stream_connection_testing.h"
#include "clients/streamsessions/stream_engine_open.h"
#include "clients/vault/certtrust/certtrust.h"
#include "cmd/e2e/device_vault_testing.h"
#include "host/broker/e2e/scripted_stream_testing.h"
#include "host/shadow/client_testing.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::cmd {
namespace {

using namespace std::chrono_literals;
using host::broker::testing::Eventually;
using testing::DeviceVault;
namespace ss = clients::streamsessions;

// The session runs direct, or with the link's candidates restricted to coturn's relay.
class StreamSessionsScriptedE2E : public host::broker::testing::ScriptedStreamE2E,
                                  public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Paths, StreamSessionsScriptedE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ForcedRelay" : "Direct");
                         });

// The Runtime's certificate verifier, which only a native engine's TLS handshake asks: the
// scripted target offers no certificate, so it must not be asked.
struct UnaskedVerifier final : clients::vault::certtrust::Verifier {
  Result<clients::vault::certtrust::VerificationResult> Verify(
      const Context&, const clients::vault::certtrust::VerificationRequest&) override {
    asked.fetch_add(1);
    return Fail(Error::New("the scripted target offers no certificate"));
  }
  std::atomic<int> asked{0};
};

// The paired device's vault holds its key and the host's pin; the stream sessions' link resolves
// the host through the gate and admits the Stream on the gate's path: the owned endpoint starts
// the link session, the client's credential attempt runs the exchange on the stream's data
// channel and becomes ready with the host's sealed offer (the setup naming the host), and the
// endpoint's loopback address is where a native engine dials. A stand-in for that engine dials
// it, and its bytes come back from the scripted target through the link program's delivery
// unchanged. On the stream control channel the host's status (the broker's desktop signal)
// reaches the session's stream connection, which projects the host's desktop and an enabled
// secure attention sequence, and the user's secure attention request is answered by the host
// (the broker's acceptance). Closing the endpoint and the credential ends the session: the
// connection is retired on the ingress and at the broker, and the broker's stop drains the run.
// Forced through coturn, the endpoint reports its transport relayed and coturn saw the
// allocation.
TEST_P(StreamSessionsScriptedE2E, TheSealedStreamLinkAdmitsTheSessionAndANativeDialReachesTheTarget) {
  const bool relayed = GetParam();
  namespace fx = p2p::signal::fixture;
  namespace ruri = clients::ruri;
  DeviceVault vault{std::string(fx::kSessionPrincipal)};
  ASSERT_NO_FATAL_FAILURE(vault.Open());
  struct Closing {
    DeviceVault& vault;
    ~Closing() { vault.Close(); }
  } close_vault{vault};
  ASSERT_NO_FATAL_FAILURE(AddPeerLink());
  std::unique_ptr<p2p::outbound::testing::Process> turn;
  if (relayed) {
    namespace bt = host::broker::testing;
    turn = p2p::outbound::testing::StartCoturnRelay(bt::kRelayIP, bt::kRelayPort, bt::kRelayUser, bt::kRelayPassword,
                                                    root_->path());
    ASSERT_TRUE(turn && turn->started());
  }
  ASSERT_NO_FATAL_FAILURE(StartStream(vault.Enrolment()));
  const auto [host_id, targets] = AwaitRegistration();
  ASSERT_EQ(host_id, paired_host_) << All();

  ruri::Environment env;
  env.SignalURL = signal_->URL();
  env.OutboundPolicy = fx::Trusting(*signal_);
  env.StunURLs = std::vector<std::string>{};
  if (relayed) env.ICETransportPolicy = ruri::kICERelayOnly;
  env.Lease = {host::broker::testing::kSignalIssuer, fx::Service::kLeaseKID, signal_->LeasePublicKey(), std::nullopt};
  auto tokens = std::make_shared<ruri::testing::ScriptedTokens>();
  auto lease = std::make_shared<ruri::testing::CountingLease>(std::string(fx::kSessionPrincipal),
                                                              SystemClock().Now() + std::chrono::hours(1));
  tokens->next = lease;
  Result<std::shared_ptr<ruri::Gate>> gate = ruri::Gate::NewGate(env, tokens, vault.Custody(), vault.Fences());
  ASSERT_TRUE(gate) << gate.error().Text();
  clients::profile::RuriTarget target;
  target.KindValue = "ruri";
  target.DeviceID = vault.RuriRef();
  target.Tag = "stream";

  std::shared_ptr<ss::SealedStreamLink> link = ss::DefaultSealedStreamLink();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<ruri::ResolvedRuriPeer> peer = link->Resolve(ctx, **gate, std::string(fx::kSessionPrincipal), target, nullptr,
                                                      false);
  ASSERT_TRUE(peer) << peer.error().Text();
  ASSERT_EQ(peer->hostID, host_id);
  ASSERT_TRUE(peer->StreamCredentialEligible());

  // The Runtime of one connected Stream session of one document (its session manager and record,
  // the record's stream control connection of the session's generation with its own authority),
  // and what it gives the admission: its stream-secret policy (no dump exposure here) and its
  // certificate verifier.
  ss::StreamSessionBed bed(nullptr, SystemClock());
  ASSERT_TRUE(bed.ready);
  clients::desktopstate::Runtime& runtime = *bed.runtime;
  clients::streamsecretpolicy::Policy::Established policy = clients::streamsecretpolicy::EstablishWithProbes(
      [] { return std::string("none"); }, nullptr, nullptr,
      [] { return clients::streamsecretpolicy::DumpWarnings({}); });
  runtime.streamSecretPolicy = std::move(policy.policy);
  ASSERT_NE(runtime.streamSecretPolicy, nullptr);

  auto verifier = std::make_shared<UnaskedVerifier>();
  runtime.certificateVerifier = verifier;
  const std::shared_ptr<clients::desktopstate::sessionMeta> record = bed.record;

  ss::SealedStreamAdmission admission;
  admission.record = record;
  admission.generation = bed.generation;
  admission.certificates = ss::SealedCertificatePolicy(runtime, *record, bed.generation, *peer);
  admission.authority = vault.Authority();
  admission.gate = *gate;
  admission.lease = lease;
  admission.target = target;
  admission.peer = *peer;
  admission.connection = bed.connection;
  ss::SealedStreamAdmitted admitted = link->AdmitGate(ctx, runtime, admission);
  struct Ending {
    ss::SealedStreamAdmitted& admitted;
    ~Ending() {
      if (admitted.close_endpoint) admitted.close_endpoint();
      if (admitted.credential) admitted.credential->Close();
      (void)Eventually([] { return clients::ruri::OwnedEndpoint::RunningTasks() == 0; });
    }
  } ending{admitted};
  const auto seen = [&] {
    const std::optional<Error> lost = admitted.networkError ? admitted.networkError() : std::nullopt;
    return "network " + (lost ? lost->Text() : std::string("-")) + "\n" + All() +
           (turn ? "coturn:\n" + turn->Output() : std::string());
  };
  ASSERT_TRUE(admitted.status) << admitted.status.error().Text() << "\n" << seen();
  ASSERT_TRUE(admitted.credential) << seen();
  ASSERT_TRUE(admitted.loopback) << seen();
  ASSERT_EQ(admitted.loopback->ip, "127.0.0.1") << seen();

  // The native engine's dial; the credential is ready once the exchange has run.
  const int local = host::shadow::testing::Connect(static_cast<uint16_t>(admitted.loopback->port));
  ASSERT_GE(local, 0) << seen();
  struct ClosingSocket {
    int fd;
    ~ClosingSocket() { ::close(fd); }
  } closing_socket{local};
  auto [ready_ctx, stop_ready] = WithTimeout(ctx, std::chrono::seconds(60));
  Result<clients::streamcredential::ReadyLease> ready = admitted.credential->Ready(ready_ctx);
  ASSERT_TRUE(ready) << ready.error().Text() << " (custody reason "
                     << [&]() -> std::string {
                          const auto* refusal = clients::streamcredential::FindLocalCustodyRefusal(ready.error());
                          return refusal ? std::string(refusal->Reason().Scalar()) : std::string("-");
                        }()
                     << ")\n" << seen();
  EXPECT_TRUE(ready->Lease);
  EXPECT_EQ(ready->Setup.HostID, host_id);
  EXPECT_FALSE(admitted.credential->PreludeFailure());
  EXPECT_TRUE(Eventually([&] { return Noted("stream ready"); }, 15s)) << seen();

  std::string payload(20000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + (i * 11) % 26);
  ASSERT_EQ(::write(local, payload.data(), payload.size()), static_cast<ssize_t>(payload.size())) << seen();
  std::string back;
  ::timeval limit{20, 0};
  ::setsockopt(local, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[4096];
  while (back.size() < payload.size()) {
    const ssize_t n = ::read(local, buf, sizeof buf);
    if (n <= 0) break;
    back.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(back.size(), payload.size()) << seen();
  EXPECT_TRUE(back == payload) << "the bytes came back changed\n" << seen();
  EXPECT_EQ(Log("RUZOzar").find("kind=refused"), std::string::npos) << seen();
  EXPECT_EQ(verifier->asked.load(), 0);

  // The stream control channel: the host's desktop signal (the broker's, through the link
  // program) reaches the session's stream connection, whose status port the admission bound, and
  // the connection projects the host's desktop with its secure attention sequence enabled.
  std::shared_ptr<ss::streamConnection> connection = admission.connection;
  EXPECT_TRUE(Eventually(
      [&] { return connection->CurrentDesktopState() == std::optional<std::string>("default"); }, 10s))
      << seen();
  EXPECT_FALSE(Lines("admission 37 0 ").empty()) << seen();
  const auto projected = connection->projection(bed.generation, true);
  EXPECT_EQ(projected.Desktop, "default");
  EXPECT_EQ(projected.Generation, static_cast<std::int64_t>(bed.generation));
  EXPECT_EQ(projected.Sas.Availability, "enabled") << seen();

  // The user's secure attention request goes over the control channel; the host asks the broker
  // (operation 37, flag 1), whose acceptance comes back as the session's outcome.
  ASSERT_TRUE(runtime.admit(bed.document));
  Status requested = ss::RequestStreamSAS(runtime, bed.scope.first, bed.document, record->id, bed.generation);
  ASSERT_TRUE(requested) << requested.error().Text() << "\n" << seen();
  EXPECT_TRUE(Eventually([&] { return connection->sas().Outcome == "accepted"; }, 10s))
      << connection->sas().Availability << "/" << connection->sas().Outcome << "\n" << seen();
  EXPECT_EQ(connection->sas().Accepted, std::optional<bool>(true));
  EXPECT_TRUE(Noted("stream sas accepted")) << seen();
  EXPECT_FALSE(connection->sas_pending());
  const std::pair<std::string, clients::engine::Outcome> status = admitted.networkStatus();
  EXPECT_FALSE(status.first.empty()) << "no transport reported";
  if (relayed) {
    EXPECT_NE(status.first.find("relay"), std::string::npos) << status.first;
    EXPECT_TRUE(turn->WaitForOutput("user <relayuser>: incoming packet ALLOCATE processed, success", 5000)) << seen();
  } else {
    EXPECT_EQ(status.first.find("relay"), std::string::npos) << status.first;
  }

  admitted.close_endpoint();
  admitted.credential->Close();
  EXPECT_TRUE(Eventually([&] { return Noted("stream retire"); }, 20s)) << seen();
  EXPECT_TRUE(Eventually([&] { return !Lines("admission 31 ").empty(); }, 20s)) << seen();
  ASSERT_NO_FATAL_FAILURE(StopBroker());
}

}  // namespace
}  // namespace kiv::cmd
