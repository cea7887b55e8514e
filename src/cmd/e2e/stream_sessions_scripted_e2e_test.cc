// The desktop client's Stream session admission end to end: the stream sessions' own link (the
// sealed stream open's resolution and gate-path admission, with the client's stream credential
// attempt over the stream-secret policy) through the signalling service to the installed link
// program's Stream run under the scripted broker, whose stand-in worker is the session's target.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/sync/signal.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"
#include "clients/engine/engine.h"
#include "clients/profile/target.h"
#include "clients/ruri/authority_testing.h"
#include "clients/ruri/gate.h"
#include "clients/ruri/owned.h"
#include "clients/sessions/manager.h"
#include "clients/sessions/sessions_testing.h"
#include "clients/streamcredential/attempt.h"
#include "clients/streamsecretpolicy/policy.h"
#include "clients/streamsessions/open_errors.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/reconnect_engine.h"
#include "clients/streamsessions/reconnect_start.h"
#include "clients/streamsessions/stream_connection.h"
#include "clients/streamsessions/stream_connection_testing.h"
#include "clients/streamsessions/stream_engine.h"
#include "clients/streamsessions/stream_engine_open.h"
#include "clients/streamsessions/stream_runtime.h"
#include "clients/streamsessions/stream_tls_testing.h"
#include "clients/streamsessions/stream_watch.h"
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
namespace desktopstate = clients::desktopstate;
namespace engine = clients::engine;

// A token source each of whose leases is the session principal's for an hour.
std::shared_ptr<clients::ruri::testing::ScriptedTokens> HourTokens() {
  auto tokens = std::make_shared<clients::ruri::testing::ScriptedTokens>();
  tokens->make = [] {
    return std::make_shared<clients::ruri::testing::CountingLease>(std::string(p2p::signal::fixture::kSessionPrincipal),
                                                                   SystemClock().Now() + std::chrono::hours(1));
  };
  return tokens;
}

// The device's link gate over the tree's signalling fixture (no STUN), its leases from `tokens`.
Result<std::shared_ptr<clients::ruri::Gate>> DeviceGate(p2p::signal::fixture::Service& signal,
                                                        const std::shared_ptr<clients::ruri::testing::ScriptedTokens>& tokens,
                                                        DeviceVault& vault) {
  namespace fx = p2p::signal::fixture;
  namespace ruri = clients::ruri;
  ruri::Environment env;
  env.SignalURL = signal.URL();
  env.OutboundPolicy = fx::Trusting(signal);
  env.StunURLs = std::vector<std::string>{};
  env.Lease = {host::broker::testing::kSignalIssuer, fx::Service::kLeaseKID, signal.LeasePublicKey(), std::nullopt};
  return ruri::Gate::NewGate(env, tokens, vault.Custody(), vault.Fences());
}

// The device's link computer as a Stream target, and a Stream profile aimed at it.
clients::profile::RuriTarget DeviceStreamTarget(DeviceVault& vault) {
  clients::profile::RuriTarget target;
  target.KindValue = "ruri";
  target.DeviceID = vault.RuriRef();
  target.Tag = "stream";
  return target;
}
clients::profile::ConnectionProfile DeviceStreamProfile(DeviceVault& vault) {
  const clients::profile::RuriTarget target = DeviceStreamTarget(vault);
  clients::profile::ConnectionProfile profile;
  profile.Stream = clients::profile::Ref<clients::profile::StreamConnectionProfile>(
      clients::profile::StreamConnectionProfile{});
  profile.Stream->Target.Ruri = clients::profile::Ref<clients::profile::RuriTarget>(target);
  return profile;
}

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


// The system's certificate verification, counted, with the endpoint it was asked for.
class CountingVerifier final : public clients::vault::certtrust::Verifier {
 public:
  Result<clients::vault::certtrust::VerificationResult> Verify(
      const Context& ctx, const clients::vault::certtrust::VerificationRequest& request) override {
    {
      std::lock_guard lock(mu_);
      host_ = request.Host;
      port_ = request.Port;
    }
    asked.fetch_add(1);
    return system_.Verify(ctx, request);
  }
  std::string host() {
    std::lock_guard lock(mu_);
    return host_;
  }
  std::uint16_t port() {
    std::lock_guard lock(mu_);
    return port_;
  }
  std::atomic<int> asked{0};

 private:
  clients::vault::certtrust::SystemVerifier system_;
  std::mutex mu_;
  std::string host_;       // guarded by mu_
  std::uint16_t port_ = 0;  // guarded by mu_
};

// The whole sealed open over the real link, its target served as a Stream target serves it: the
// scripted worker behind the link program's delivery runs TLS after the delivery's preface, with
// the install's stream identity (as the worker finds it in its generation's folder) or with an
// identity of its own, and a stand-in for the native engine made from the sealed configuration
// dials the endpoint's loopback address, hands the leaf certificate to the credential lease,
// lets NLA take the password and waits for the target's frame.
struct SealedOpenRow {
  const char* name;
  const char* mode;   // R/scripted-broker.mode: "3" the install's identity, "4" the worker's own
  bool consume;       // whether the stand-in engine's NLA takes the password
  std::string code;   // empty: the open establishes
  int authorised, refused, consumed, presented;
  const char* nla;    // the NLA line the worker read, or none
};

void PrintTo(const SealedOpenRow& row, std::ostream* os) { *os << row.name; }

class StreamSessionsSealedOpenE2E : public host::broker::testing::ScriptedStreamE2E,
                                    public ::testing::WithParamInterface<SealedOpenRow> {};

INSTANTIATE_TEST_SUITE_P(
    Targets, StreamSessionsSealedOpenE2E,
    ::testing::Values(
        SealedOpenRow{"TheInstallsIdentity", "3", true, "", 1, 0, 1, 1, "nla kivshadow"},
        SealedOpenRow{"AnotherIdentitysCertificate", "4", true, "STREAM_CERT_MISMATCH", 0, 1, 0, 0, nullptr},
        SealedOpenRow{"ThePasswordNeverTaken", "3", false, "STREAM_CREDENTIAL_DENIED", 1, 0, 0, 1, "nla -"}),
    [](const ::testing::TestParamInfo<SealedOpenRow>& info) { return std::string(info.param.name); });

// newSealedStreamEngine's open of a connected Stream session with the link's own resolution and
// gate-path admission against the paired host, the stand-in as its native engine. With the
// install's identity the open establishes: the certificate is authorised once, NLA takes the
// offer's password once (the worker reads the user name only) and the generation is presented;
// closing the handle retires the connection on the ingress and at the broker. Another identity's
// certificate is refused "STREAM_CERT_MISMATCH" before NLA; a password NLA never took fails the
// establishment step "STREAM_CREDENTIAL_DENIED" as soon as the engine's open returns, not when the
// credential's lease runs out. Every refused open lets go of its connection and endpoint.
TEST_P(StreamSessionsSealedOpenE2E, TheSealedOpenEstablishesOnlyWithTheInstallsIdentityAndThePasswordTaken) {
  const SealedOpenRow& row = GetParam();
  namespace fx = p2p::signal::fixture;
  namespace ruri = clients::ruri;
  namespace sst = ss::testing;
  DeviceVault vault{std::string(fx::kSessionPrincipal)};
  ASSERT_NO_FATAL_FAILURE(vault.Open());
  struct Closing {
    DeviceVault& vault;
    ~Closing() { vault.Close(); }
  } close_vault{vault};
  ASSERT_NO_FATAL_FAILURE(AddPeerLink());
  ASSERT_TRUE(durable::WriteFileAtomic(root_->path() + "/scripted-broker.mode", AsBytes(std::string_view(row.mode)),
                                       durable::FileOptions{0644, std::nullopt, std::nullopt}));
  ASSERT_NO_FATAL_FAILURE(StartStream(vault.Enrolment()));
  const auto [host_id, targets] = AwaitRegistration();
  ASSERT_EQ(host_id, paired_host_) << All();

  const auto tokens = HourTokens();
  Result<std::shared_ptr<ruri::Gate>> made_gate = DeviceGate(*signal_, tokens, vault);
  ASSERT_TRUE(made_gate) << made_gate.error().Text();
  const std::shared_ptr<ruri::Gate> gate = *made_gate;
  const clients::profile::ConnectionProfile profile = DeviceStreamProfile(vault);

  // The Runtime of one connected Stream session, its link sessions bound to the device's gate.
  std::unique_ptr<desktopstate::Runtime> owned_runtime = ss::EligibleRuntime();
  desktopstate::Runtime& runtime = *owned_runtime;
  clients::sessions::HandleFactory handles;
  struct ClosingRuntime {
    desktopstate::Runtime& runtime;
    clients::sessions::HandleFactory& handles;
    ~ClosingRuntime() {
      for (std::size_t i = 0; handles.At(i); ++i) handles.At(i)->Finish(std::nullopt);
      runtime.Close();
      (void)Eventually([] { return clients::ruri::OwnedEndpoint::RunningTasks() == 0; });
    }
  } close_runtime{runtime, handles};
  clients::streamsecretpolicy::Policy::Established policy = clients::streamsecretpolicy::EstablishWithProbes(
      [] { return std::string("none"); }, nullptr, nullptr,
      [] { return clients::streamsecretpolicy::DumpWarnings({}); });
  runtime.streamSecretPolicy = std::move(policy.policy);
  ASSERT_NE(runtime.streamSecretPolicy, nullptr);
  // The system's verification, as the Runtime's: it does not trust the self-signed identity, which
  // only the offer's pin admits.
  auto verifier = std::make_shared<CountingVerifier>();
  runtime.certificateVerifier = verifier;
  ASSERT_TRUE(ss::ConfigureRuzOzarSessions(
      runtime, nullptr, nullptr,
      [&](const std::shared_ptr<desktopstate::Document>&, const std::string&, std::uint64_t,
          std::uint64_t) -> Result<ss::RuzOzarCapture> {
        return ss::RuzOzarCapture{vault.Authority(), tokens, gate};
      }));
  const std::shared_ptr<desktopstate::Document> document = desktopstate::NewDocument("doc-1", 2, nullptr);
  std::uint64_t generation = 0;
  const std::shared_ptr<desktopstate::sessionMeta> record =
      ss::ConnectedRecord(runtime, document, handles, "op-1", "stream", generation);
  ASSERT_NE(record, nullptr);

  auto log = std::make_shared<sst::ScriptedNativeLog>();
  std::mutex mu;
  std::vector<std::uint64_t> presented;                  // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> presented_at;  // guarded by mu
  sst::ScriptedNativeOptions options;
  options.consume = row.consume;
  options.presented = [&](std::uint64_t g) {
    std::lock_guard lock(mu);
    presented.push_back(g);
    presented_at = std::chrono::steady_clock::now();
  };
  ss::SealedStreamParts parts;
  parts.profiles.resolveAny = [&](const std::shared_ptr<desktopstate::Document>&, const std::string&,
                                  std::int64_t) -> Result<clients::profile::ConnectionProfile> { return profile; };
  parts.profiles.unavailableCode = [](const clients::profile::ConnectionProfile& p, bool available) -> std::string {
    if (!p.Stream || !p.Stream->Target.Ruri) return "STREAM_CREDENTIAL_UNSUPPORTED";
    return available ? "" : "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE";
  };
  parts.profiles.local_custody_code = [] { return std::string("STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE"); };
  parts.native = sst::ScriptedNativeFactory(options, log);

  const auto failure = [&] {
    std::lock_guard lock(log->mu);
    return log->failure;
  };
  std::optional<Result<std::shared_ptr<engine::Handle>>> opened_result;
  const auto seen = [&] {
    const std::string open = !opened_result ? "-" : *opened_result ? "opened" : opened_result->error().Text();
    return "open " + open + "\nengine " + failure() + "\nverifier asked " + std::to_string(verifier->asked.load()) +
           "\n" + All();
  };
  const auto worker_noted = [&](const std::string& line) {
    return Log("KIVHostStreamWorker").find(line) != std::string::npos;
  };
  const Context ctx = Context::Background();
  Result<std::shared_ptr<engine::SessionEngine>> made = ss::newSealedStreamEngine(runtime, ctx, record, parts);
  ASSERT_TRUE(made) << made.error().Text();
  opened_result = (*made)->Open(ctx);
  const auto returned = std::chrono::steady_clock::now();
  Result<std::shared_ptr<engine::Handle>>& opened = *opened_result;
  struct ClosingHandle {
    Result<std::shared_ptr<engine::Handle>>& opened;
    ~ClosingHandle() {
      if (opened && *opened) (void)(*opened)->Close();
    }
  } close_handle{opened};

  // The stand-in's steps; the delivery reached the worker, which served TLS.
  EXPECT_EQ(log->opens.load(), 1) << seen();
  EXPECT_EQ(log->certificates_authorised.load(), row.authorised) << seen();
  EXPECT_EQ(log->certificates_refused.load(), row.refused) << seen();
  EXPECT_EQ(log->consumed.load(), row.consumed) << seen();
  EXPECT_TRUE(Noted("stream ready")) << seen();
  EXPECT_TRUE(Eventually([&] { return worker_noted("tls handshake"); }, 10s)) << seen();
  EXPECT_FALSE(worker_noted("tls identity unreadable")) << seen();
  if (row.nla != nullptr) {
    EXPECT_TRUE(Eventually([&] { return worker_noted(row.nla); }, 10s)) << seen();
  } else {
    EXPECT_FALSE(worker_noted("nla ")) << seen();
  }
  if (row.consumed > 0) {
    EXPECT_EQ(log->password_size.load(), p2p::streamcredentialv1::kOfferPasswordSize);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(presented.size(), static_cast<std::size_t>(row.presented)) << seen();
    if (!presented.empty()) {
      EXPECT_EQ(presented[0], generation);
      // The establishment is decided when the engine's open returns, well inside the lease.
      EXPECT_LT(returned - *presented_at, 5s);
    }
  }
  // Only a certificate the offer pinned reaches the trust decision, which asks the system once,
  // for the endpoint the engine dialled.
  EXPECT_EQ(verifier->asked.load(), row.authorised) << seen();
  if (row.authorised > 0) {
    EXPECT_EQ(verifier->host(), "127.0.0.1");
    EXPECT_NE(verifier->port(), 0);
  }

  if (row.code.empty()) {
    ASSERT_TRUE(opened) << opened.error().Text() << "\n" << seen();
    const std::shared_ptr<ss::streamConnection> connection = ss::StreamOf(*record);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->generation(), generation);
    EXPECT_FALSE(connection->retired());
    EXPECT_FALSE(Noted("stream retire")) << seen();
    EXPECT_EQ(log->stops.load(), 0);
    ASSERT_TRUE((*opened)->Close());
    EXPECT_TRUE(connection->retired());
  } else {
    ASSERT_FALSE(opened) << seen();
    const auto* open_error = As<engine::OpenError>(opened.error());
    ASSERT_NE(open_error, nullptr) << opened.error().Text();
    EXPECT_EQ(open_error->Result.Code, row.code) << opened.error().Text() << "\n" << seen();
    std::lock_guard source(runtime.mu);
    EXPECT_EQ(record->stream, nullptr);
  }
  // Either way the endpoint went: the connection is retired on the ingress and at the broker.
  EXPECT_TRUE(Eventually([&] { return Noted("stream retire"); }, 20s)) << seen();
  EXPECT_TRUE(Eventually([&] { return !Lines("admission 31 ").empty(); }, 20s)) << seen();
  ASSERT_NO_FATAL_FAILURE(StopBroker());
}

// The canvas host of the reconnect run: a generation's stream surface is ready once the
// stand-in engine presented a frame of it; retiring a surface is noted in order with the opens.
class ReadyCanvasHost final : public desktopstate::CanvasHost,
                              public ss::StreamSurfaceRetirer,
                              public ss::StreamSurfaceReadiness {
 public:
  void Close() override {}
  Status CloseError() override { return Ok(); }
  void Revoke(const std::string&, std::uint64_t) override {}
  Status RetireStream(const std::shared_ptr<desktopstate::Document>&, const std::string&,
                      std::uint64_t generation) override {
    Note("retire " + std::to_string(generation));
    return Ok();
  }
  bool StreamSurfaceReady(const std::shared_ptr<desktopstate::Document>&, const std::string&,
                          std::uint64_t generation) override {
    std::lock_guard lock(mu_);
    return std::find(presented_.begin(), presented_.end(), generation) != presented_.end();
  }
  void Presented(std::uint64_t generation) {
    {
      std::lock_guard lock(mu_);
      presented_.push_back(generation);
    }
    Note("presented " + std::to_string(generation));
  }
  void Note(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::uint64_t> presented_;  // guarded by mu_
  std::vector<std::string> events_;       // guarded by mu_
};

// Stands in for the absent native session engine on the loopback connection of one generation:
// its first frame is a probe that the scripted target sends back unchanged, after which the
// canvas host learns the generation's surface presented. The session ends when the loopback
// connection does, as the native engine's does with its transport error.
class StandInNative final : public engine::Handle {
 public:
  StandInNative(int fd) : fd_(fd) {
    reader_ = std::thread([this] {
      char buf[4096];
      while (::read(fd_, buf, sizeof buf) > 0) {
      }
      if (closing_.load()) {
        done_->TrySend(engine::Outcome{std::string(engine::kClosed), {}});
      } else {
        ended_.store(true);
        done_->TrySend(engine::Outcome{std::string(engine::kFailed), {ss::kNativeTransportError, 3, 0}});
      }
      done_->Close();
    });
  }
  ~StandInNative() override { (void)Close(); }
  engine::Capabilities Capabilities() override { return {.Canvas = true}; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done_; }
  Status Close() override {
    std::call_once(once_, [this] {
      closing_.store(true);
      ::shutdown(fd_, SHUT_RDWR);
      if (reader_.joinable()) reader_.join();
      ::close(fd_);
    });
    return Ok();
  }
  // The loopback connection ended under the session (not by its close).
  bool Ended() const { return ended_.load(); }

  // Dials the loopback address and takes the probe back; the probe's failure.
  static Result<std::shared_ptr<StandInNative>> Open(std::uint16_t port, std::uint64_t generation) {
    const int fd = host::shadow::testing::Connect(port);
    if (fd < 0) return Fail(Error::New("the loopback address refused the dial"));
    ::timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string probe(12000, '\0');
    for (size_t i = 0; i < probe.size(); ++i) probe[i] = static_cast<char>('a' + (i * 5 + generation) % 26);
    if (::write(fd, probe.data(), probe.size()) != static_cast<ssize_t>(probe.size())) {
      ::close(fd);
      return Fail(Error::New("the probe was not written"));
    }
    std::string back;
    char buf[4096];
    while (back.size() < probe.size()) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      back.append(buf, static_cast<size_t>(n));
    }
    if (back != probe) {
      ::close(fd);
      return Fail(Error::New("the probe came back short or changed (" + std::to_string(back.size()) + " bytes)"));
    }
    ::timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return std::make_shared<StandInNative>(fd);
  }

 private:
  const int fd_;
  std::atomic<bool> closing_{false}, ended_{false};
  std::once_flag once_;
  std::shared_ptr<engine::OutcomeQueue> done_ = std::make_shared<engine::OutcomeQueue>(1);
  std::thread reader_;
};

struct StreamOpenEngine final : engine::SessionEngine {
  std::function<Result<std::shared_ptr<engine::Handle>>(const Context&)> open;
  Result<std::shared_ptr<engine::Handle>> Open(const Context& ctx) override { return open(ctx); }
};

// On every way out of a reconnect run: the session ends and the Runtime closes (joining its
// watches and cycles) before what their tasks use goes.
struct EndingSession {
  desktopstate::Runtime& runtime;
  const std::shared_ptr<desktopstate::Document>& document;
  const std::shared_ptr<desktopstate::sessionMeta>& record;
  sync::Signal& registered;
  ~EndingSession() {
    registered.Fire();
    if (std::optional<clients::sessions::Snapshot> s =
            record->id.empty() ? std::nullopt : runtime.Sessions->Snapshot(record->id)) {
      (void)runtime.Sessions->DisconnectCompleted(Context::Background(), ss::SessionOwnerOf(document), record->id,
                                                  s->Generation);
    }
    runtime.Close();
    (void)Eventually([] { return clients::ruri::OwnedEndpoint::RunningTasks() == 0; });
  }
};

// The session manager's feed of changes, cancelled when the run ends.
class SessionFeed {
 public:
  explicit SessionFeed(desktopstate::Runtime& runtime) : feed_(runtime.Sessions->Subscribe()) {}
  SessionFeed(const SessionFeed&) = delete;
  SessionFeed& operator=(const SessionFeed&) = delete;
  ~SessionFeed() {
    if (feed_.Cancel) feed_.Cancel();
  }
  // Whether the session was seen in `state` at `generation` with the outcome `code`.
  bool Changed(const std::string& state, std::uint64_t generation, const std::string& code) {
    while (std::optional<clients::sessions::Event> e = feed_.Events->TryReceive()) changes_.push_back(e->Snapshot);
    return std::any_of(changes_.begin(), changes_.end(), [&](const clients::sessions::Snapshot& s) {
      return s.State == state && s.Generation == generation && s.Outcome.Code == code;
    });
  }

 private:
  clients::sessions::Subscription feed_;
  std::vector<clients::sessions::Snapshot> changes_;
};

// The reconnect runs' shared steps: the host's link program registered under the scripted broker,
// the Runtime's link sessions bound to the device's gate, the session's retry under a cycle, and
// the link program killed and run again.
class StreamSessionsReconnectE2E : public host::broker::testing::ScriptedStreamE2E {
 protected:
  // The peer link added, the scripted worker's `mode` written unless empty, the stream started
  // and the host registered as the paired one.
  void StartHostLink(DeviceVault& vault, std::string_view mode) {
    ASSERT_NO_FATAL_FAILURE(AddPeerLink());
    if (!mode.empty()) {
      ASSERT_TRUE(durable::WriteFileAtomic(root_->path() + "/scripted-broker.mode", AsBytes(mode),
                                           durable::FileOptions{0644, std::nullopt, std::nullopt}));
    }
    ASSERT_NO_FATAL_FAILURE(StartStream(vault.Enrolment()));
    const auto [host_id, targets] = AwaitRegistration();
    ASSERT_EQ(host_id, paired_host_) << All();
  }

  // The Runtime with no secret service, `verifier` its certificate verifier, and its link
  // sessions bound to the device's gate.
  static void BindRuntime(desktopstate::Runtime& runtime,
                          const std::shared_ptr<clients::vault::certtrust::Verifier>& verifier, DeviceVault& vault,
                          const std::shared_ptr<clients::ruri::testing::ScriptedTokens>& tokens,
                          const std::shared_ptr<clients::ruri::Gate>& gate) {
    clients::streamsecretpolicy::Policy::Established policy = clients::streamsecretpolicy::EstablishWithProbes(
        [] { return std::string("none"); }, nullptr, nullptr,
        [] { return clients::streamsecretpolicy::DumpWarnings({}); });
    runtime.streamSecretPolicy = std::move(policy.policy);
    ASSERT_NE(runtime.streamSecretPolicy, nullptr);
    runtime.certificateVerifier = verifier;
    ASSERT_TRUE(ss::ConfigureRuzOzarSessions(
        runtime, nullptr, nullptr,
        [&vault, tokens, gate](const std::shared_ptr<desktopstate::Document>&, const std::string&, std::uint64_t,
                               std::uint64_t) -> Result<ss::RuzOzarCapture> {
          return ss::RuzOzarCapture{vault.Authority(), tokens, gate};
        }));
  }

  // A Stream session's record on `document`.
  static std::shared_ptr<desktopstate::sessionMeta> StreamRecord(
      const std::shared_ptr<desktopstate::Document>& document) {
    auto record = std::make_shared<desktopstate::sessionMeta>();
    record->provider = "stream";
    record->profile = "profile-1";
    record->document = document;
    record->ruri = true;
    return record;
  }

  // The Runtime's retry of the session under a cycle: the attempt the open carries, which the
  // cycle can cancel. Each retry is counted in `retries` when given.
  static ss::ReconnectStartParts RetryParts(desktopstate::Runtime& runtime,
                                            const std::shared_ptr<desktopstate::sessionMeta>& record,
                                            const clients::profile::ConnectionProfile& profile,
                                            std::atomic<int>* retries) {
    ss::ReconnectStartParts reconnect;
    reconnect.resolveAny = [&profile](const std::shared_ptr<desktopstate::Document>&, const std::string&,
                                      std::int64_t) -> Result<clients::profile::ConnectionProfile> { return profile; };
    reconnect.sessionBelongsTo = [](const std::shared_ptr<desktopstate::Document>& d,
                                    const std::shared_ptr<desktopstate::sessionMeta>& r) { return r->document == d; };
    reconnect.retrySession = [&runtime, &record, retries](
                                 const Context&, const std::shared_ptr<desktopstate::Document>&,
                                 const std::string& open_id, const std::string& session_id, std::uint64_t generation,
                                 const std::string&, std::int64_t,
                                 const std::shared_ptr<ss::ruzOzarReconnect>& cycle) -> Result<std::uint64_t> {
      if (retries) retries->fetch_add(1);
      auto [child, cancel] = WithCancel(cycle->ctx());
      auto canceler = std::make_shared<Canceler>(std::move(cancel));
      auto attempt = std::make_shared<ss::reconnectAttempt>(cycle, [canceler] { (*canceler)(); });
      {
        std::lock_guard source(runtime.mu);
        record->ruriWork = attempt;
      }
      Result<clients::sessions::ConnectResult> retried =
          runtime.Sessions->Retry(ss::WithReconnectAttempt(child, attempt), session_id, generation, open_id);
      if (!retried) {
        attempt->finish();
        return Fail(retried.error());
      }
      return retried->Generation;
    };
    return reconnect;
  }

  // Connects the session with `factory` and keeps its record in the Runtime; its generation in
  // `first`.
  static void ConnectSession(desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::Document>& document,
                             const std::shared_ptr<desktopstate::sessionMeta>& record,
                             const clients::sessions::Factory& factory, std::uint64_t& first) {
    Result<clients::sessions::ConnectResult> connected = runtime.Sessions->Connect(
        document->Context(), {ss::SessionOwnerOf(document), "op-1", factory});
    ASSERT_TRUE(connected) << connected.error().Text();
    record->id = connected->ID;
    {
      std::lock_guard source(runtime.mu);
      runtime.records[record->id] = record;
    }
    first = connected->Generation;
  }

  // The session's state, generation and outcome code, or "none".
  static std::string SessionState(desktopstate::Runtime& runtime, const std::string& id) {
    std::optional<clients::sessions::Snapshot> s = runtime.Sessions->Snapshot(id);
    return s ? s->State + " " + std::to_string(s->Generation) + " " + s->Outcome.Code : std::string("none");
  }

  // The reconnect cycle the record carries, if any.
  static std::shared_ptr<ss::ruzOzarReconnect> CycleOf(desktopstate::Runtime& runtime,
                                                       const desktopstate::sessionMeta& record) {
    std::lock_guard source(runtime.mu);
    return std::static_pointer_cast<ss::ruzOzarReconnect>(record.reconnect);
  }

  // Kills the host's link program, whose one worker's name goes to `first_worker`, and waits for
  // the automatic cycle its watch starts, handed in `cycle`.
  void KillHostLink(desktopstate::Runtime& runtime, const desktopstate::sessionMeta& record,
                    const std::function<std::string()>& seen, std::string& first_worker,
                    std::shared_ptr<ss::ruzOzarReconnect>& cycle) {
    const std::vector<std::string> workers = Lines("worker running ");
    ASSERT_EQ(workers.size(), 1u) << seen();
    first_worker = workers[0].substr(std::string("worker running ").size(),
                                     workers[0].rfind(' ') - std::string("worker running ").size());
    ASSERT_EQ(::kill(runtime_pid_, SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return CycleOf(runtime, record) != nullptr; }, 30s)) << seen();
    cycle = CycleOf(runtime, record);
    EXPECT_TRUE(cycle->automaticStream);
  }

  // The link program runs again and `cycle` ends "ready": the session connected on a later
  // generation than `first`, its surface ready and its connection live, and the first worker
  // retired.
  void AwaitReconnected(desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::Document>& document,
                        desktopstate::sessionMeta& record, ReadyCanvasHost& canvas,
                        const std::shared_ptr<ss::ruzOzarReconnect>& cycle, std::uint64_t first,
                        const std::string& first_worker, const std::function<std::string()>& seen) {
    const platform::ServiceStatus again = WaitFor("RUZOzar", [&](const platform::ServiceStatus& s) {
      return s.state == host::broker::testing::kRunningState && s.pid != static_cast<std::uint32_t>(runtime_pid_);
    });
    ASSERT_EQ(again.state, host::broker::testing::kRunningState) << All();
    ASSERT_TRUE(Eventually([&] { return cycle->done->Fired(); }, 250s)) << cycle->snapshot().state << "/"
                                                                        << cycle->snapshot().reason << "\n" << seen();
    EXPECT_EQ(cycle->snapshot(), (ss::LinkRecovery{"ready", "none"})) << seen();
    std::optional<clients::sessions::Snapshot> now = runtime.Sessions->Snapshot(record.id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->State, "connected") << seen();
    EXPECT_GT(now->Generation, first);
    EXPECT_TRUE(canvas.StreamSurfaceReady(document, record.id, now->Generation)) << seen();
    const std::shared_ptr<ss::streamConnection> new_connection = ss::StreamOf(record);
    ASSERT_NE(new_connection, nullptr);
    EXPECT_EQ(new_connection->generation(), now->Generation);
    EXPECT_FALSE(new_connection->retired());
    EXPECT_TRUE(Noted("worker retired " + first_worker)) << seen();
  }
};

// A Stream session of a document on the Runtime's session manager, each generation opened on
// the stream sessions' own link (the gate's resolution, a reconnection through the cycle's pin
// binding, the gate-path admission and the credential's readiness) with the stand-in for the
// native engine, its handle the sealed stream handle and its control connection watched; the
// canvas host reports a generation's surface ready once the stand-in presented its probe. The
// host's link program is killed: the loopback connection ends, the session fails with
// "KIV_RURI_TRANSPORT_LOST", and the watch starts an automatic reconnect cycle, which drains the
// old stream first (its connection and surface retired, the old handle proved closed and done)
// before its first retry opens a new generation. The service manager starts the link program
// again (the scripted broker retires the old worker and starts a new one): a retry reaches the
// host over its new delivery, the probe comes back, the canvas host reports the new surface
// ready and the cycle ends "ready" without waiting out its limit. Each generation stays inside
// the credential's lease.
TEST_F(StreamSessionsReconnectE2E, AKilledHostLinkIsReconnectedAfterTheOldStreamDrained) {
  namespace fx = p2p::signal::fixture;
  namespace ruri = clients::ruri;
  DeviceVault vault{std::string(fx::kSessionPrincipal)};
  ASSERT_NO_FATAL_FAILURE(vault.Open());
  struct Closing {
    DeviceVault& vault;
    ~Closing() { vault.Close(); }
  } close_vault{vault};
  ASSERT_NO_FATAL_FAILURE(StartHostLink(vault, ""));

  const auto tokens = HourTokens();
  Result<std::shared_ptr<ruri::Gate>> made_gate = DeviceGate(*signal_, tokens, vault);
  ASSERT_TRUE(made_gate) << made_gate.error().Text();
  const std::shared_ptr<ruri::Gate> gate = *made_gate;
  const clients::profile::ConnectionProfile profile = DeviceStreamProfile(vault);
  const clients::profile::RuriTarget target = DeviceStreamTarget(vault);

  // The Runtime, its link sessions bound to the device's gate and its canvas host.
  std::unique_ptr<desktopstate::Runtime> owned_runtime = ss::EligibleRuntime();
  desktopstate::Runtime& runtime = *owned_runtime;
  struct ClosingRuntime {
    desktopstate::Runtime& runtime;
    ~ClosingRuntime() { runtime.Close(); }
  } close_runtime{runtime};
  auto verifier = std::make_shared<UnaskedVerifier>();
  ASSERT_NO_FATAL_FAILURE(BindRuntime(runtime, verifier, vault, tokens, gate));
  auto canvas = std::make_shared<ReadyCanvasHost>();
  runtime.SetRDPCanvas(canvas);
  const std::shared_ptr<desktopstate::Document> document = desktopstate::NewDocument("doc-1", 2, nullptr);
  const std::shared_ptr<desktopstate::sessionMeta> record = StreamRecord(document);
  sync::Signal registered;

  std::atomic<int> retries{0};
  const ss::AutomaticReconnectStart automatic =
      ss::RuntimeAutomaticReconnectStart(runtime, RetryParts(runtime, record, profile, &retries));

  // Per generation: whether the previous one was proved drained when it opened, and its handle.
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, bool>> opens;            // guarded by mu
  std::vector<std::shared_ptr<StandInNative>> natives;          // guarded by mu
  std::atomic<std::uint64_t> first_generation{0};
  std::shared_ptr<ss::SealedStreamLink> link = ss::DefaultSealedStreamLink();
  auto open_stream = [&](const Context& ctx, std::uint64_t generation) -> Result<std::shared_ptr<engine::Handle>> {
    auto fail = [&canvas, generation](const Error& err) -> Result<std::shared_ptr<engine::Handle>> {
      canvas->Note("failed " + std::to_string(generation) + ": " + err.Text());
      return Fail(ss::streamOpenError(err));
    };
    const std::shared_ptr<ss::reconnectAttempt> attempt = ss::ReconnectAttemptFrom(ctx);
    {
      std::lock_guard lock(mu);
      const std::uint64_t old = first_generation.load();
      opens.emplace_back(generation, generation > old && ss::streamDrainProved(runtime, *record, old));
    }
    canvas->Note("open " + std::to_string(generation));
    auto [open_ctx, cancel_open] = WithCancel(ctx);
    auto open_cancel = std::make_shared<Canceler>(std::move(cancel_open));
    Result<ruri::ResolvedRuriPeer> peer =
        link->Resolve(open_ctx, *gate, std::string(fx::kSessionPrincipal), target,
                      attempt && attempt->cycle ? attempt->cycle->pin_binding() : nullptr, attempt != nullptr);
    if (!peer) {
      (*open_cancel)();
      return fail(peer.error());
    }
    ss::SealedStreamAdmission admission;
    admission.record = record;
    admission.generation = generation;
    admission.certificates = ss::SealedCertificatePolicy(runtime, *record, generation, *peer);
    admission.authority = vault.Authority();
    admission.gate = gate;
    admission.lease = *tokens->LeaseSignalToken(open_ctx);
    admission.target = target;
    admission.peer = *peer;
    admission.connection = ss::streamConnection::newStreamConnection(open_ctx, generation, nullptr);
    ss::SealedStreamAdmitted admitted = link->AdmitGate(open_ctx, runtime, admission);
    auto release = [close_endpoint = admitted.close_endpoint, credential = admitted.credential,
                    cancel = open_cancel] {
      if (close_endpoint) close_endpoint();
      if (credential) credential->Close();
      (*cancel)();
    };
    auto failed = [&](const Error& err) {
      release();
      return fail(err);
    };
    if (!admitted.status) {
      const std::optional<Error> prelude = admitted.credential ? admitted.credential->PreludeFailure() : std::nullopt;
      canvas->Note("admission " + admitted.status.error().Text() + " prelude " + (prelude ? prelude->Text() : "-"));
      return failed(admitted.status.error());
    }
    if (!admitted.credential || !admitted.loopback) return failed(Error::New("the admission left no stream"));
    Result<clients::streamcredential::ReadyLease> ready = admitted.credential->Ready(open_ctx);
    if (!ready) {
      canvas->Note("ready " + ready.error().Text());
      const std::optional<Error> lost = admitted.networkError ? admitted.networkError() : std::nullopt;
      return failed(lost.value_or(ready.error()));
    }
    Result<std::shared_ptr<StandInNative>> native =
        StandInNative::Open(static_cast<std::uint16_t>(admitted.loopback->port), generation);
    if (!native) {
      const std::optional<Error> lost = admitted.networkError ? admitted.networkError() : std::nullopt;
      return failed(lost.value_or(native.error()));
    }
    {
      std::lock_guard lock(mu);
      natives.push_back(*native);
    }
    ss::InstallStreamConnection(runtime, *record, admission.connection);
    (void)ss::watchStreamConnection(runtime, record, admission.connection, automatic);
    canvas->Presented(generation);
    ss::sealedStreamHandle::Parts handed;
    handed.native = *native;
    handed.release = release;
    handed.networkError = admitted.networkError;
    handed.control = admission.connection;
    handed.networkStatus = admitted.networkStatus;
    return std::shared_ptr<engine::Handle>(std::make_shared<ss::sealedStreamHandle>(std::move(handed)));
  };
  // The session manager's factory: a link open carries its attempt, as the composition root's.
  clients::sessions::Factory factory = [&](const Context& ctx) -> Result<std::shared_ptr<engine::SessionEngine>> {
    if (Status up = registered.Wait(ctx); !up) return Fail(up.error());
    std::optional<clients::sessions::Snapshot> snap = runtime.Sessions->Snapshot(record->id);
    if (!snap) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    auto made = std::make_shared<StreamOpenEngine>();
    made->open = [&open_stream, generation = snap->Generation](const Context& open_ctx) {
      return open_stream(open_ctx, generation);
    };
    if (std::shared_ptr<ss::reconnectAttempt> attempt = ss::ReconnectAttemptFrom(ctx)) {
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<ss::reconnectEngine>(made, attempt));
    }
    return std::shared_ptr<engine::SessionEngine>(made);
  };

  EndingSession ending{runtime, document, record, registered};
  SessionFeed feed(runtime);

  std::uint64_t first = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectSession(runtime, document, record, factory, first));
  first_generation.store(first);
  registered.Fire();
  const auto state = [&] { return SessionState(runtime, record->id); };
  const std::function<std::string()> seen = [&] {
    std::string events;
    for (const std::string& e : canvas->Events()) events += e + "; ";
    return "session " + state() + "\ncanvas " + events + "\n" + All();
  };

  ASSERT_TRUE(Eventually([&] { return state() == "connected " + std::to_string(first) + " "; }, 60s)) << seen();
  EXPECT_TRUE(canvas->StreamSurfaceReady(document, record->id, first));
  const std::shared_ptr<ss::streamConnection> old_connection = ss::StreamOf(*record);
  ASSERT_NE(old_connection, nullptr);
  EXPECT_EQ(old_connection->generation(), first);
  EXPECT_EQ(CycleOf(runtime, *record), nullptr);

  // The host's link program goes away.
  std::string first_worker;
  std::shared_ptr<ss::ruzOzarReconnect> cycle;
  ASSERT_NO_FATAL_FAILURE(KillHostLink(runtime, *record, seen, first_worker, cycle));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(natives.size(), 1u);
    EXPECT_TRUE(natives[0]->Ended()) << "the loopback connection outlived the host's link";
  }
  EXPECT_TRUE(Eventually([&] { return feed.Changed("failed", first, "KIV_RURI_TRANSPORT_LOST"); }, 10s)) << seen();
  // The drain: the old stream's connection and surface are retired and its handle proved ended.
  EXPECT_TRUE(old_connection->retired());
  EXPECT_TRUE(Eventually([&] { return ss::streamDrainProved(runtime, *record, first); }, 20s)) << seen();
  // The cycle's first retry opens only once the drain was proved, with the old surface retired
  // before it, and a reconnection through the cycle's pin binding.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return opens.size() >= 2;
  }, 20s)) << seen();
  EXPECT_GE(retries.load(), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_GT(opens[1].first, first);
    EXPECT_TRUE(opens[1].second) << "generation " << opens[1].first << " opened before the drain was proved";
  }
  {
    const std::vector<std::string> events = canvas->Events();
    const auto retired = std::find(events.begin(), events.end(), "retire " + std::to_string(first));
    const auto reopened = std::find_if(events.begin(), events.end(), [&](const std::string& e) {
      return e.rfind("open ", 0) == 0 && e != "open " + std::to_string(first);
    });
    EXPECT_NE(retired, events.end()) << seen();
    EXPECT_LT(retired, reopened) << seen();
  }

  // The link program runs again.
  ASSERT_NO_FATAL_FAILURE(AwaitReconnected(runtime, document, *record, *canvas, cycle, first, first_worker, seen));
  EXPECT_EQ(verifier->asked.load(), 0);
}


// The reconnect run with every generation a sealed establishment: each generation of the
// session is opened by the sealed stream engine over the real link, against the scripted worker
// serving TLS with the install's stream identity, its native engine the scripted stand-in. So
// each generation's certificate is authorised once, NLA takes that generation's password once and
// the worker reads "nla kivshadow", before the stand-in presents the generation and the canvas
// host reports its surface ready. The host's link program is killed: the loopback connection
// ends, the session fails "KIV_RURI_TRANSPORT_LOST", the watch the sealed open installed starts
// an automatic cycle, and once the link program runs again the cycle's retry establishes a new
// generation the same way (on the new worker) and ends "ready".
TEST_F(StreamSessionsReconnectE2E, EachReconnectedGenerationIsASealedEstablishment) {
  namespace fx = p2p::signal::fixture;
  namespace ruri = clients::ruri;
  namespace sst = ss::testing;
  DeviceVault vault{std::string(fx::kSessionPrincipal)};
  ASSERT_NO_FATAL_FAILURE(vault.Open());
  struct Closing {
    DeviceVault& vault;
    ~Closing() { vault.Close(); }
  } close_vault{vault};
  ASSERT_NO_FATAL_FAILURE(StartHostLink(vault, "3"));

  const auto tokens = HourTokens();
  Result<std::shared_ptr<ruri::Gate>> made_gate = DeviceGate(*signal_, tokens, vault);
  ASSERT_TRUE(made_gate) << made_gate.error().Text();
  const std::shared_ptr<ruri::Gate> gate = *made_gate;
  const clients::profile::ConnectionProfile profile = DeviceStreamProfile(vault);

  std::unique_ptr<desktopstate::Runtime> owned_runtime = ss::EligibleRuntime();
  desktopstate::Runtime& runtime = *owned_runtime;
  struct ClosingRuntime {
    desktopstate::Runtime& runtime;
    ~ClosingRuntime() { runtime.Close(); }
  } close_runtime{runtime};
  auto verifier = std::make_shared<CountingVerifier>();
  ASSERT_NO_FATAL_FAILURE(BindRuntime(runtime, verifier, vault, tokens, gate));
  auto canvas = std::make_shared<ReadyCanvasHost>();
  runtime.SetRDPCanvas(canvas);
  const std::shared_ptr<desktopstate::Document> document = desktopstate::NewDocument("doc-1", 2, nullptr);
  const std::shared_ptr<desktopstate::sessionMeta> record = StreamRecord(document);
  sync::Signal registered;

  const ss::AutomaticReconnectStart automatic =
      ss::RuntimeAutomaticReconnectStart(runtime, RetryParts(runtime, record, profile, nullptr));

  // Each generation's open is the sealed stream engine's, its native engine the stand-in; the
  // watch the open installs starts the automatic cycle.
  auto log = std::make_shared<sst::ScriptedNativeLog>();
  sst::ScriptedNativeOptions options;
  options.presented = [&canvas](std::uint64_t g) { canvas->Presented(g); };
  ss::SealedStreamParts parts;
  parts.profiles.resolveAny = [&](const std::shared_ptr<desktopstate::Document>&, const std::string&,
                                  std::int64_t) -> Result<clients::profile::ConnectionProfile> { return profile; };
  parts.profiles.unavailableCode = [](const clients::profile::ConnectionProfile& p, bool available) -> std::string {
    if (!p.Stream || !p.Stream->Target.Ruri) return "STREAM_CREDENTIAL_UNSUPPORTED";
    return available ? "" : "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE";
  };
  parts.profiles.local_custody_code = [] { return std::string("STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE"); };
  parts.native = sst::ScriptedNativeFactory(options, log);
  parts.reconnect = automatic;
  clients::sessions::Factory factory = [&](const Context& ctx) -> Result<std::shared_ptr<engine::SessionEngine>> {
    if (Status up = registered.Wait(ctx); !up) return Fail(up.error());
    Result<std::shared_ptr<engine::SessionEngine>> made = ss::newSealedStreamEngine(runtime, ctx, record, parts);
    if (!made) return Fail(made.error());
    if (std::shared_ptr<ss::reconnectAttempt> attempt = ss::ReconnectAttemptFrom(ctx)) {
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<ss::reconnectEngine>(*made, attempt));
    }
    return made;
  };

  EndingSession ending{runtime, document, record, registered};
  SessionFeed feed(runtime);
  const auto nla_lines = [&] {
    const std::string worker = Log("KIVHostStreamWorker");
    std::size_t n = 0;
    for (std::size_t at = worker.find("nla kivshadow"); at != std::string::npos;
         at = worker.find("nla kivshadow", at + 1)) {
      ++n;
    }
    return n;
  };

  std::uint64_t first = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectSession(runtime, document, record, factory, first));
  registered.Fire();
  const auto state = [&] { return SessionState(runtime, record->id); };
  const std::function<std::string()> seen = [&] {
    std::string events;
    for (const std::string& e : canvas->Events()) events += e + "; ";
    std::string failure;
    {
      std::lock_guard lock(log->mu);
      failure = log->failure;
    }
    return "session " + state() + "\ncanvas " + events + "\nengine " + failure + "\nopens " +
           std::to_string(log->opens.load()) + " authorised " + std::to_string(log->certificates_authorised.load()) +
           " consumed " + std::to_string(log->consumed.load()) + "\n" + All();
  };

  // The first generation: one sealed establishment.
  ASSERT_TRUE(Eventually([&] { return state() == "connected " + std::to_string(first) + " "; }, 60s)) << seen();
  EXPECT_TRUE(canvas->StreamSurfaceReady(document, record->id, first));
  EXPECT_EQ(log->certificates_authorised.load(), 1) << seen();
  EXPECT_EQ(log->certificates_refused.load(), 0) << seen();
  EXPECT_EQ(log->consumed.load(), 1) << seen();
  EXPECT_EQ(log->password_size.load(), p2p::streamcredentialv1::kOfferPasswordSize);
  EXPECT_TRUE(Eventually([&] { return nla_lines() == 1; }, 10s)) << seen();
  EXPECT_EQ(verifier->asked.load(), 1) << seen();
  const std::shared_ptr<ss::streamConnection> old_connection = ss::StreamOf(*record);
  ASSERT_NE(old_connection, nullptr);
  EXPECT_EQ(old_connection->generation(), first);
  EXPECT_EQ(CycleOf(runtime, *record), nullptr);

  // The host's link program goes away: the session fails and a cycle starts.
  std::string first_worker;
  std::shared_ptr<ss::ruzOzarReconnect> cycle;
  ASSERT_NO_FATAL_FAILURE(KillHostLink(runtime, *record, seen, first_worker, cycle));
  EXPECT_TRUE(Eventually([&] { return feed.Changed("failed", first, "KIV_RURI_TRANSPORT_LOST"); }, 10s)) << seen();
  EXPECT_TRUE(old_connection->retired());

  // The link program runs again; the cycle's retry is a second sealed establishment.
  ASSERT_NO_FATAL_FAILURE(AwaitReconnected(runtime, document, *record, *canvas, cycle, first, first_worker, seen));
  // Each established generation took its own password once and was read by a worker as NLA; no
  // certificate was refused, and the system was asked once per authorised certificate.
  EXPECT_EQ(log->consumed.load(), 2) << seen();
  EXPECT_EQ(log->certificates_authorised.load(), 2) << seen();
  EXPECT_EQ(log->certificates_refused.load(), 0) << seen();
  EXPECT_TRUE(Eventually([&] { return nla_lines() == 2; }, 10s)) << seen();
  EXPECT_EQ(verifier->asked.load(), 2) << seen();
}

}  // namespace
}  // namespace kiv::cmd
