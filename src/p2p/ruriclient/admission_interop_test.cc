// A v3 admission against a signalling service written apart from the link's code
// (src/p2p/hostchannel/testdata/v3_service.py in its client roles): it builds every signed form
// itself (the client-auth-ok-v3 bytes, the lease, the access-device admission bytes and proof hash,
// the connect-factor context) and runs the host's side of the factor, so a fault the client's codec
// shares with the tree's own fixture shows here. Each spoiled record must be refused by the client,
// and the service checks the client's device proof and factor confirmation on its own.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "base/sync/signal.h"
#include "p2p/hostid/hostid.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/pairing/factor_testing.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/admissionv3_testing.h"
#include "p2p/ruzozarwirev3/signing.h"
#include "p2p/session/lease.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::ruriclient {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr const char* kFrameKID = "py-frames-1";
constexpr const char* kLeaseKID = "py-lease-1";
constexpr const char* kIssuer = "https://signal.test";
constexpr const char* kCode = "1K3MQ8ZP4X0D";
constexpr const char* kEnrollment = "enrollment-000000000001";

std::string B64(ByteView b) { return encoding::Base64UrlEncode(b); }

// The service with its keys, the host's connector key and an enrolled device of the principal.
struct PyService {
  signal::fixture::TestCA ca = signal::fixture::TestCA::Mint();
  std::string dir;
  std::string port;
  Bytes frame_seed = crypto::RandomBytes(32), lease_seed = crypto::RandomBytes(32), host_seed = crypto::RandomBytes(32);
  crypto::Ed25519KeyPair frames = *crypto::Ed25519FromSeed(Secret(frame_seed));
  crypto::Ed25519KeyPair lease = *crypto::Ed25519FromSeed(Secret(lease_seed));
  crypto::Ed25519KeyPair host = *crypto::Ed25519FromSeed(Secret(host_seed));
  crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  registry::HostAccessEvent checkpoint;
  std::unique_ptr<outbound::testing::Process> process;
  session::EpochGuard epochs;
  session::LeaseVerifier verifier;
  FakeClock clock{Time::FromUnixSeconds(static_cast<std::int64_t>(kNow))};
  std::shared_ptr<testing::AdmissionClock> admission_clock = std::make_shared<testing::AdmissionClock>(clock);
  // Fired by the admission's own clean-up as its last step, also after a refused start, which gives the
  // caller nothing to wait on: the test ends only once the admission closed what it opened.
  std::shared_ptr<sync::Signal> cleaned = std::make_shared<sync::Signal>();

  PyService() {
    registry::testing::TestHost th;
    th.key = {host.secret_key.Clone(), ConnectorKey()};
    th.host_id = HostID();
    checkpoint = th.Enroll(th.New(std::string(pairing::testing::kPrincipal)),
                           Bytes(device.public_key.begin(), device.public_key.end()), kEnrollment);
    verifier.ExpectedIss = kIssuer;
    verifier.Current = {kLeaseKID, Bytes(lease.public_key.begin(), lease.public_key.end())};
    verifier.Epochs = &epochs;
  }
  ~PyService() {
    process.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  Bytes ConnectorKey() const { return Bytes(host.public_key.begin(), host.public_key.end()); }
  std::string HostID() const { return hostid::deriveHostID(ConnectorKey()); }

  // Starts the service; `fault` names the record it spoils.
  void Start(const std::string& fault) {
    dir = ::testing::TempDir() + "/v3client-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    std::ofstream(cert) << ca.cert_pem;
    std::ofstream(key) << ca.key_pem;
    json::Object device_plan{{"pub", encoding::HexEncode(Bytes(device.public_key.begin(), device.public_key.end()))},
                             {"deviceId", checkpoint.Grant->DeviceID},
                             {"enrollmentId", kEnrollment},
                             {"revision", static_cast<std::int64_t>(checkpoint.Revision)},
                             {"head", B64(registry::HostEventHash(checkpoint))}};
    json::Object client{{"principal", std::string(pairing::testing::kPrincipal)},
                        {"hostId", HostID()},
                        {"hostSeed", encoding::HexEncode(host_seed)},
                        {"leaseSeed", encoding::HexEncode(lease_seed)},
                        {"leaseKid", kLeaseKID},
                        {"iss", kIssuer},
                        {"token", "client-token-py"},
                        {"target", "rdp"},
                        {"associationGeneration", 2},
                        {"policyRevision", 9},
                        {"code", kCode},
                        {"device", json::Value(std::move(device_plan))}};
    if (!fault.empty()) client.push_back({"fault", json::Value(fault)});
    const std::string plan = json::Encode(json::Value(json::Object{{"client", json::Value(std::move(client))}}),
                                          json::WriteOptions{});
    process = std::make_unique<outbound::testing::Process>(std::vector<std::string>{
        "/usr/bin/python3", KIV_HOSTCHANNEL_TESTDATA "/v3_service.py", cert, key, encoding::HexEncode(frame_seed),
        kFrameKID, kIssuer, "test", "2", "9", B64(Bytes(32, std::byte{0})), std::to_string(kNow), plan});
    ASSERT_TRUE(process->WaitForOutput(" ready")) << process->Output();
    std::smatch m;
    const std::string out = process->Output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("listening (\\d+) ready"))) << out;
    port = m[1].str();
  }

  ClientAdmissionConfigV3 Config() {
    ClientAdmissionConfigV3 c;
    c.SignalURL = "wss://127.0.0.1:" + port + "/";
    c.Token = "client-token-py";
    outbound::PolicyOptions o;
    o.TrustRoots = outbound::RootSet{ca.root_pem};
    c.OutboundPolicy = *outbound::Policy::New(o);
    session::AuthorizationExpectation& e = c.Authorization;
    e.Principal = std::string(pairing::testing::kPrincipal);
    e.HostID = HostID();
    e.Target = "rdp";
    e.AssociationGeneration = 2;
    e.PolicyRevision = 9;
    e.TwoFactorRequired = true;
    e.SecondFactor = "host-code";
    c.ConnectorKey = ConnectorKey();
    c.LeaseVerifier = &verifier;
    c.FramePins = *ruzozarwirev3::NewServerPins(kIssuer, "test", kFrameKID,
                                                ByteView(frames.public_key.data(), frames.public_key.size()));
    c.Clock = admission_clock;
    c.SetupDeadline = clock.Now() + std::chrono::seconds(120);
    c.OwnerDeadline = clock.Now() + std::chrono::seconds(3600);
    c.Current = [] { return Ok(); };
    c.OnRetired = [cleaned = cleaned](std::function<void()>) {
      return std::function<void()>([cleaned] { cleaned->Fire(); });
    };
    ClientDeviceAdmissionV3 d;
    d.Checkpoint = checkpoint;
    d.Grant = *checkpoint.Grant;
    auto device_key = std::make_shared<Secret>(device.secret_key.Clone());
    d.Sign = [device_key](const Context&, ByteView bytes) -> Result<Bytes> {
      auto sig = crypto::Ed25519Sign(*device_key, bytes);
      if (!sig) return Fail(sig.error());
      return Bytes(sig->begin(), sig->end());
    };
    c.Device = std::move(d);
    return c;
  }
};

struct InteropCase {
  const char* name;
  std::string fault;     // the record the service spoils; empty: none
  bool opens;            // the admission opens (to the factor challenge)
  bool factor;           // the factor succeeds
  std::vector<std::string> verified;  // the steps the service verified
};

void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

class AdmissionInteropTest : public ::testing::TestWithParam<InteropCase> {};

TEST_P(AdmissionInteropTest, TheClientTakesOnlyWhatTheServiceSignedRight) {
  const InteropCase& tc = GetParam();
  PyService py;
  py.Start(tc.fault);
  ASSERT_NE(py.process, nullptr);
  auto opened = StartClientAdmissionV3(Context::Background(py.clock), py.Config());
  EXPECT_EQ(static_cast<bool>(opened), tc.opens) << (opened ? "" : opened.error().Text()) << py.process->Output();
  if (opened) {
    const ClientAdmissionCaptureV3 capture = (*opened)->Capture();
    EXPECT_EQ(capture.DeviceAuthorization.EnrollmentID, kEnrollment);
    EXPECT_EQ(capture.DeviceAuthorization.Type, "access-device-authorized-v3");
    Bytes secret(AsBytes(std::string_view(kCode)).begin(), AsBytes(std::string_view(kCode)).end());
    Status ran = (*opened)->RunFactor(Context::Background(), secret, [] { return Ok(); }, capture);
    EXPECT_EQ(static_cast<bool>(ran), tc.factor) << (ran ? "" : ran.error().Text()) << py.process->Output();
    EXPECT_EQ((*opened)->FactorComplete(), tc.factor);
    (*opened)->Retire();
    auto [wait, give_up] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    EXPECT_TRUE((*opened)->Done().Wait(wait));
  }
  {
    auto [wait, give_up] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    EXPECT_TRUE(py.cleaned->Wait(wait)) << "the admission's clean-up never ended";
  }
  for (const std::string& step : tc.verified) {
    EXPECT_TRUE(py.process->WaitForOutput("verified " + step + " ")) << py.process->Output();
  }
  // The service found nothing wrong in what the client sent.
  py.process->WaitForOutput("closed", 5'000);
  EXPECT_EQ(py.process->Output().find("fault"), std::string::npos) << py.process->Output();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AdmissionInteropTest,
    ::testing::Values(InteropCase{"NoFault", "", true, true, {"access-device-proof", "confirm-a"}},
                      InteropCase{"ClientAuthOKSignature", "auth-ok-signature", false, false, {}},
                      InteropCase{"LeaseSignature", "lease-signature", false, false, {}},
                      InteropCase{"DeviceChallengeSignature", "device-challenge-signature", false, false, {}},
                      InteropCase{"DeviceAuthorizedSignature", "device-authorized-signature", false, false,
                                  {"access-device-proof"}},
                      InteropCase{"FactorContextSignature", "factor-context-signature", false, false,
                                  {"access-device-proof"}},
                      InteropCase{"ConfirmB", "confirm-b", true, false, {"access-device-proof", "confirm-a"}}),
    [](const ::testing::TestParamInfo<InteropCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::p2p::ruriclient
