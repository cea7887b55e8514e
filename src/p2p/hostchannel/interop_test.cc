// The host's v3 signalling against a service written apart from the link's code
// (testdata/v3_service.py): it builds every canonical form and signature itself, so the host's
// proofs, digests and verifications are checked against a second reading of their layout.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "contract/contract.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostchannel/admission_source_testing.h"
#include "p2p/hostchannel/channel.h"
#include "p2p/hostchannel/channel_testing.h"
#include "p2p/hostchannel/continuation.h"
#include "p2p/hostchannel/control.h"
#include "p2p/hostchannel/registration.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/pairing/factorhost_testing.h"
#include "p2p/ruri/accesspolicy_testing.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"
#include "p2p/ruzozarwirev3/host.h"
#include "p2p/ruzozarwirev3/wire_error.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::hostchannel {
namespace {

namespace avt = ruzozaractivationv1::testing;
namespace wire = ruzozarwirev3;

class ContractsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

constexpr uint64_t kGeneration = 3;
constexpr uint64_t kRevision = 9;
constexpr const char* kKid = "py-service-1";
constexpr uint64_t kNow = 1'800'000'000;

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::byte x : b) {
    out += digits[std::to_integer<int>(x) >> 4];
    out += digits[std::to_integer<int>(x) & 15];
  }
  return out;
}

// The service on 127.0.0.1 under a minted root, with its frame key pinned for the host.
struct Started {
  signal::fixture::TestCA ca;
  std::string dir;
  std::string port;
  wire::ServerPins pins;
  std::unique_ptr<outbound::testing::Process> process;

  ~Started() {
    process.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string URL() const { return "wss://127.0.0.1:" + port + "/"; }
  outbound::Policy Trusting() const {
    outbound::PolicyOptions o;
    o.TrustRoots = outbound::RootSet{ca.root_pem};
    return *outbound::Policy::New(o);
  }
  // The service's line for a step it verified, with its words after the step's name.
  std::vector<std::string> Verified(const std::string& step) {
    EXPECT_TRUE(process->WaitForOutput("verified " + step + " ")) << process->Output();
    // The line may have arrived in parts: read on until it ends.
    const std::regex line("verified " + step + " ([^\\n]*)\n");
    std::smatch m;
    std::string out = process->Output();
    for (int i = 0; i < 100 && !std::regex_search(out, m, line); ++i) {
      process->WaitForOutput("\x01never printed", 20);
      out = process->Output();
    }
    if (!std::regex_search(out, m, line)) return {};
    std::vector<std::string> words;
    std::istringstream in(m[1].str());
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }
  void ExpectNoFault() { EXPECT_EQ(process->Output().find("fault"), std::string::npos) << process->Output(); }
};

// Starts the service at the Unix time `now` for the tuple; `open` is the session plan, if any.
// `clock` in place of `now`: "@PATH", a file holding the service's time.
void Start(Started& s, uint64_t now, uint64_t generation, uint64_t revision, const std::string& digest,
           const std::string& open = std::string(), const std::string& clock = std::string()) {
  s.ca = signal::fixture::TestCA::Mint();
  // A folder of this test's own: other runs of it may be writing their own certificates.
  std::string dir = ::testing::TempDir() + "/v3service-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  s.dir = dir;
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::ofstream(cert) << s.ca.cert_pem;
  std::ofstream(key) << s.ca.key_pem;
  const Bytes seed = crypto::RandomBytes(32);
  auto pair = crypto::Ed25519FromSeed(Secret(seed));
  ASSERT_TRUE(pair);
  auto pins = wire::NewServerPins(std::string(avt::kIssuer), std::string(avt::kEnvironment), kKid,
                                  ByteView(pair->public_key.data(), pair->public_key.size()));
  ASSERT_TRUE(pins) << pins.error().Text();
  s.pins = *pins;
  std::vector<std::string> argv{"/usr/bin/python3",         KIV_HOSTCHANNEL_TESTDATA "/v3_service.py",
                                cert,
                                key,
                                Hex(seed),
                                kKid,
                                std::string(avt::kIssuer),
                                std::string(avt::kEnvironment),
                                std::to_string(generation),
                                std::to_string(revision),
                                digest,
                                clock.empty() ? std::to_string(now) : clock};
  if (!open.empty()) argv.push_back(open);
  s.process = std::make_unique<outbound::testing::Process>(argv);
  ASSERT_TRUE(s.process->WaitForOutput(" ready")) << s.process->Output();
  std::smatch m;
  const std::string out = s.process->Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("listening (\\d+) ready"))) << out;
  s.port = m[1].str();
}

class IndependentV3ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start(service_, kNow, kGeneration, kRevision, digest_));
    auto c = hostadapter::testing::Settings(clock_, service_.URL(), std::make_shared<hostadapter::testing::UnusedStore>(),
                                            std::make_shared<ruri::testing::FakePolicyStore>(), service_.Trusting());
    c.FramePins = service_.pins;
    auto normalized = hostadapter::normalize(c);
    ASSERT_TRUE(normalized) << normalized.error().Text();
    config_ = *normalized;
  }

  std::vector<std::string> Verified(const std::string& step) { return service_.Verified(step); }
  void ExpectNoFault() { service_.ExpectNoFault(); }

  FakeClock clock_{Time::FromUnixSeconds(static_cast<int64_t>(kNow))};
  std::string digest_ = encoding::Base64UrlEncode(Bytes(32, std::byte{4}));
  Started service_;
  hostadapter::SupervisorConfig config_;
};

// The service checked the connector signature over its own proof form, the challenge digest and
// the tuple's digest; the host accepted the acknowledgment, which names the capability digest the
// service computed: both readings of the capability form agree.
TEST_F(IndependentV3ServiceTest, RegistrationVerifiesOnBothSides) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto r = Register(ctx, kGeneration, kRevision, digest_, config_);
  ASSERT_TRUE(r) << r.error().Text() << service_.process->Output();
  const auto words = Verified("register-proof");
  ASSERT_EQ(words.size(), 4u) << service_.process->Output();
  EXPECT_EQ(words[0], config_.HostID);
  EXPECT_EQ(words[1], r->registration.info.ChannelID);
  EXPECT_EQ(words[2], "ruzozar-session-auth-v3-unattended-v1");
  EXPECT_EQ(r->registration.info.AssociationGeneration, kGeneration);
  EXPECT_TRUE(r->registration.snapshot.valid());
  r->ws->Cut();
  EXPECT_TRUE(service_.process->WaitForOutput("closed")) << service_.process->Output();
  ExpectNoFault();
}

// The host checks the service's challenge against its own reading of the form: a challenge for
// another tuple than the host's is refused on its content, one under another key than the pinned
// one on its signature, both before the host proves anything.
TEST_F(IndependentV3ServiceTest, EachSideRefusesWhatTheOtherDidNotSign) {
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto r = Register(ctx, kGeneration, kRevision + 1, digest_, config_);
    ASSERT_FALSE(r);
    const wire::WireError* w = wire::AsWireError(r.error());
    ASSERT_NE(w, nullptr) << r.error().Text();
    EXPECT_EQ(w->Text(), "signature-rejected:EXPECTATION");
  }
  auto c = config_;
  auto other = crypto::Ed25519FromSeed(Secret(Bytes(32, std::byte{7})));
  c.FramePins = *wire::NewServerPins(std::string(avt::kIssuer), std::string(avt::kEnvironment), kKid,
                                     ByteView(other->public_key.data(), other->public_key.size()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto r = Register(ctx, kGeneration, kRevision, digest_, c);
  ASSERT_FALSE(r);
  const wire::WireError* w = wire::AsWireError(r.error());
  ASSERT_NE(w, nullptr) << r.error().Text();
  EXPECT_EQ(w->Text(), "signature-rejected:SIGNATURE");
  EXPECT_EQ(service_.process->Output().find("verified"), std::string::npos) << service_.process->Output();
}

// The service's own checks are real: a proof the host did not make as the layout says gets no
// acknowledgment. Each case sends the register proof by hand over a real bootstrap and challenge.
TEST_F(IndependentV3ServiceTest, AProofOffItsLayoutGetsNoAcknowledgment) {
  const struct {
    const char* name;
    std::function<void(wire::RegisterProofV3&, std::string& signer)> change;
    const char* fault;
  } cases[] = {
      {"signed by another key", [](wire::RegisterProofV3&, std::string& signer) { signer = std::string(32, '\x44'); },
       "fault register proof signature"},
      {"another challenge's digest",
       [](wire::RegisterProofV3& p, std::string&) { p.ChallengeDigest = encoding::Base64UrlEncode(Bytes(32, std::byte{9})); },
       "fault register proof challenge digest"},
      {"another policy-state digest",
       [](wire::RegisterProofV3& p, std::string&) { p.PolicyStateDigest = encoding::Base64UrlEncode(Bytes(32, std::byte{5})); },
       "fault register proof policy digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto ws = DialSignal(ctx, config_, kRegistrationReadLimit);
    ASSERT_TRUE(ws) << ws.error().Text();
    auto opened = OpenScope(ctx, **ws, config_, "serve", "register-challenge-v3");
    ASSERT_TRUE(opened) << opened.error().Text();
    const auto challenge = opened->challenge.AsRegisterChallenge().first.Body.Value;
    auto challenge_digest = wire::RegisterChallengeDigest(challenge);
    ASSERT_TRUE(challenge_digest);
    wire::RegisterProofV3 proof{3, encoding::Base64UrlEncode(*challenge_digest), "ruzozar-session-auth-v3-unattended-v1",
                                digest_, encoding::Base64UrlEncode(Bytes(64))};
    std::string signer;
    c.change(proof, signer);
    auto bytes = wire::RegisterProofBytes(proof);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    auto sig = signer.empty() ? crypto::Ed25519Sign(config_.HostPriv.secret(), *bytes)
                              : crypto::Ed25519Sign(Secret(AsBytes(signer)), *bytes);
    ASSERT_TRUE(sig);
    proof.ConnectorSig = encoding::Base64UrlEncode(ByteView(sig->data(), sig->size()));
    ASSERT_TRUE(WriteFrame(ctx, **ws, wire::NewRegisterProof(proof)));
    EXPECT_TRUE(service_.process->WaitForOutput(c.fault)) << service_.process->Output();
    EXPECT_FALSE(ReadFrameOfKind(ctx, **ws, "host-auth-ok-v3")) << "acknowledged";
  }
  EXPECT_EQ(service_.process->Output().find("verified"), std::string::npos) << service_.process->Output();
}

// The same for the control proof: signed by another key, or naming another challenge.
TEST_F(IndependentV3ServiceTest, AControlProofOffItsLayoutGetsNoAcknowledgment) {
  const struct {
    const char* name;
    bool other_key;
    bool other_digest;
    const char* fault;
  } cases[] = {
      {"signed by another key", true, false, "fault control proof signature"},
      {"another challenge's digest", false, true, "fault control proof challenge digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto ws = DialSignal(ctx, config_, kControlFrameLimit);
    ASSERT_TRUE(ws) << ws.error().Text();
    auto opened = OpenScope(ctx, **ws, config_, "control", "control-auth-challenge-v3");
    ASSERT_TRUE(opened) << opened.error().Text();
    auto challenge_digest = wire::ControlAuthChallengeDigest(opened->challenge.AsControlAuthChallenge().first.Body.Value);
    ASSERT_TRUE(challenge_digest);
    wire::ControlAuthProofBody proof{
        encoding::Base64UrlEncode(c.other_digest ? Bytes(32, std::byte{9}) : *challenge_digest),
        std::string(kControlCapability), std::string()};
    auto bytes = wire::ControlAuthProofBytes(proof);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    auto sig = c.other_key ? crypto::Ed25519Sign(Secret(Bytes(32, std::byte{0x44})), *bytes)
                           : crypto::Ed25519Sign(config_.HostPriv.secret(), *bytes);
    ASSERT_TRUE(sig);
    proof.ConnectorSigBase64 = encoding::Base64UrlEncode(ByteView(sig->data(), sig->size()));
    ASSERT_TRUE(WriteFrame(ctx, **ws, wire::NewControlAuthProof(proof)));
    EXPECT_TRUE(service_.process->WaitForOutput(c.fault)) << service_.process->Output();
    EXPECT_FALSE(ReadFrameOfKind(ctx, **ws, "host-auth-ok-v3")) << "acknowledged";
  }
  EXPECT_EQ(service_.process->Output().find("verified"), std::string::npos) << service_.process->Output();
}

// The control dial: the service checked the control proof's signature over its own form and the
// challenge digest; the host accepted the control acknowledgment with its nulls.
TEST_F(IndependentV3ServiceTest, AControlDialVerifiesOnBothSides) {
  auto dialer = NewControlDuplexDialer(config_);
  ASSERT_TRUE(dialer) << dialer.error().Text();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto ch = (*dialer)->DialControlDuplex(ctx);
  ASSERT_TRUE(ch) << ch.error().Text() << service_.process->Output();
  const auto words = Verified("control-auth-proof");
  ASSERT_EQ(words.size(), 2u) << service_.process->Output();
  EXPECT_EQ(words[0], config_.HostID);
  EXPECT_EQ(words[1], (*ch)->ChannelID());
  const std::string hello = "{\"policy\":1}";
  ASSERT_TRUE((*ch)->Write(ctx, ByteView(reinterpret_cast<const std::byte*>(hello.data()), hello.size())));
  EXPECT_TRUE(service_.process->WaitForOutput("received " + hello)) << service_.process->Output();
  (*ch)->Close();
  EXPECT_TRUE(service_.process->WaitForOutput("closed")) << service_.process->Output();
  ExpectNoFault();
}

// The code display writes the typed code to a file the service's client leg reads.
class CodeFile final : public CodeDisplay {
 public:
  // `wrong`: the code with its last character changed, as a mistyped code.
  explicit CodeFile(std::string path, bool wrong = false) : path_(std::move(path)), wrong_(wrong) {}
  Status ShowConnectCode(const std::string&, const pairing::DisplayCode& code) override {
    std::string typed = code.Typed;
    if (wrong_) typed.back() = typed.back() == '0' ? '1' : '0';
    {
      std::ofstream(path_ + ".tmp") << typed;
    }
    std::filesystem::rename(path_ + ".tmp", path_);
    return Ok();
  }

 private:
  std::string path_;
  bool wrong_;
};

// The unattended custodian, as admission reads it.
class ManagedSecrets final : public AdmissionSecrets {
 public:
  explicit ManagedSecrets(std::shared_ptr<pairing::UnattendedSecretManager> m) : m_(std::move(m)) {}
  pairing::UnattendedSecretSnapshot ObserveUnattendedSecret() override { return m_->ObserveUnattendedSecret(); }
  Status SetLifecycle(std::shared_ptr<pairing::UnattendedSecretLifecycle> l) override {
    return m_->SetLifecycle(std::move(l));
  }

 private:
  std::shared_ptr<pairing::UnattendedSecretManager> m_;
};

const std::string kSid = "0123456789abcdef0123456789abcdef";

// A session open on a channel registered with the service: its lease is signed by the service's
// lease key over its own authorization digest, and its client leg of the connect factor is the
// service's own SPAKE2 over the factor context bytes it builds from that lease.
class IndependentV3SessionTest : public testing::AdmissionSourceTest {
 protected:
  void SetUp() override {
    AdmissionSourceTest::SetUp();
    const Bytes golden = hostadapter::testing::ConnectorKey();
    config.HostPriv = hostadapter::ClonedSecret(golden);
    auto pair = crypto::Ed25519FromSeed(Secret(ByteView(golden).subspan(0, crypto::kEd25519SeedSize)));
    ASSERT_TRUE(pair);
    key = std::move(*pair);
    host = pairing::DeriveHostID(ByteView(key.public_key.data(), key.public_key.size()));
    SetRequired();
    targets->Set({"7", {{"vnc", "127.0.0.1:5900"}}});
  }

  // The plan of the session the service opens once the channel is registered.
  std::string Plan(json::Object extra) {
    const ByteView lease_secret = lease_key.secret_key.View();
    const std::string seed = Hex(Bytes(lease_secret.begin(), lease_secret.begin() + crypto::kEd25519SeedSize));
    json::Object o{{"sid", json::Value(kSid)},
                   {"target", json::Value("vnc")},
                   {"principal", json::Value(testing::kPrincipal)},
                   {"iss", json::Value("https://signal.example.test")},
                   {"leaseKid", json::Value("lk1")},
                   {"leaseSeed", json::Value(seed)}};
    for (auto& m : extra) o.push_back(std::move(m));
    return json::Encode(json::Value(std::move(o)), json::WriteOptions{});
  }

  // Registers with the service under the policy's tuple and builds the channel over the source.
  // The service reads its time from a file the test keeps at the fake clock's.
  void Open(uint64_t generation, uint64_t revision, const std::string& plan) {
    clock_file = rig.dir + "/service-clock";
    SetServiceClock(rig.clock.Now());
    ASSERT_NO_FATAL_FAILURE(Start(service, 0, generation, revision, digest, plan, "@" + clock_file));
    config.FramePins = service.pins;
    source = Make();
    ASSERT_TRUE(source);
    auto c = hostadapter::testing::Settings(rig.clock, service.URL(), std::make_shared<hostadapter::testing::UnusedStore>(),
                                            std::make_shared<ruri::testing::FakePolicyStore>(), service.Trusting());
    c.FramePins = service.pins;
    c.Admission = source;
    auto normal = hostadapter::normalize(c);
    ASSERT_TRUE(normal) << normal.error().Text();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto r = Register(ctx, generation, revision, digest, *normal);
    ASSERT_TRUE(r) << r.error().Text() << service.process->Output();
    auto per_channel = *normal;
    per_channel.servingInfo = r->registration.info;
    per_channel.servingStream = r->registration.streamSupport;
    stream_support = r->registration.streamSupport;
    channel = Channel::New(Context::Background(rig.clock), std::move(r->ws), per_channel, r->registration.snapshot);
  }
  void TearDown() override {
    if (channel) channel->Close();
  }
  void SetServiceClock(Time t) {
    {
      std::ofstream(clock_file + ".tmp") << t.UnixSeconds();
    }
    std::filesystem::rename(clock_file + ".tmp", clock_file);
  }

  // The first frame the serving loop gets: the released session open, whose lease is kept.
  void ExpectReleased() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(8));
    auto first = channel->Inbound().Receive(ctx);
    ASSERT_TRUE(first) << service.process->Output();
    auto m = wire::Decode(first->Raw);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Kind(), "session-open-v3");
    EXPECT_EQ(m->AsSessionOpen().first.Value.SID, kSid);
    released_lease = m->AsSessionOpen().first.Value.LeaseJWS;
    auto bound = source->CurrentBinding();
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->Stage(kSid), OpenStage::kAdmitted);
    EXPECT_EQ(source->Completions(), 1u);
  }

  void OpenOff(const std::function<void(std::string&)>& edit);
  // A refused factor: the host answers the service's confirm-a with one session-cancel-v3, and
  // nothing of the session is left or released.
  void ExpectRefused() {
    // The service's leg runs its factor in Python: on a loaded machine that alone can take seconds.
    EXPECT_TRUE(service.process->WaitForOutput("fault expected confirm-b got session-cancel-v3", 30'000))
        << service.process->Output();
    EXPECT_EQ(service.process->Output().find("verified confirm-b"), std::string::npos);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    EXPECT_FALSE(channel->Inbound().Receive(ctx)) << "a refused open was released";
    EXPECT_EQ(source->Completions(), 0u);
    auto bound = source->CurrentBinding();
    ASSERT_TRUE(bound);
    // The refusal is sent before the open's last exit steps have run; one of them settles the
    // attempt budget with a durable write, which a machine busy writing can hold for seconds.
    for (int i = 0; i < 3000 && bound->Stage(kSid) != OpenStage::kNone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(bound->Stage(kSid), OpenStage::kNone);
  }

  std::string digest = encoding::Base64UrlEncode(Bytes(32, std::byte{4}));
  Started service;
  std::shared_ptr<AdmissionSourceImpl> source;
  std::shared_ptr<Channel> channel;
  std::string clock_file;
  std::string released_lease;
  bool stream_support = false;
};

// REQUIRED: the host verifies the service's lease, shows the code, and the service's client leg,
// keyed by the code it read, checks the host's context signature and its confirmation.
TEST_F(IndependentV3SessionTest, AHostCodeOpenIsAdmittedAgainstTheServicesClientLeg) {
  const std::string code = rig.dir + "/code";
  config.Display = std::make_shared<CodeFile>(code);
  ASSERT_NO_FATAL_FAILURE(Open(3, 9, Plan({{"codeFile", json::Value(code)}})));
  ASSERT_NO_FATAL_FAILURE(ExpectReleased());
  EXPECT_EQ(service.Verified("challenge").size(), 1u);
  EXPECT_EQ(service.Verified("confirm-b"), std::vector<std::string>{kSid});
  service.ExpectNoFault();
}

// OFF under a real custodian's password: the plan's password is the custodian's, or `edit`'s change
// of it.
void IndependentV3SessionTest::OpenOff(const std::function<void(std::string&)>& edit) {
  auto manager = std::make_shared<pairing::UnattendedSecretManager>(
      host, std::make_shared<pairing::testing::MemorySecretBackend>(), std::make_shared<pairing::testing::ApprovingOwner>());
  auto password = manager->Set();
  ASSERT_TRUE(password) << password.error().Text();
  const pairing::UnattendedSecretSnapshot secret = manager->ObserveUnattendedSecret();
  config.Secrets = std::make_shared<ManagedSecrets>(manager);
  ruri::PolicyStateSnapshot v = ruri::testing::GoldenEffective();
  v.HostID = host;
  v.PasswordGeneration = secret.PasswordGeneration;
  v.KdfSaltBase64 = secret.KDFSaltBase64;
  {
    std::lock_guard g(policy->mu);
    policy->availability = Ready(ruri::PolicyStatus::kReadyOff, v);
  }
  std::string typed(password->view());
  if (edit) edit(typed);
  ASSERT_NO_FATAL_FAILURE(Open(v.AssociationGeneration, v.PolicyRevision,
                               Plan({{"password", json::Value(typed)},
                                     {"passwordGeneration", json::Value(secret.PasswordGeneration)},
                                     {"kdfSalt", json::Value(secret.KDFSaltBase64)}})));
}

// OFF: the unattended password of a real custodian keys the service's client leg.
TEST_F(IndependentV3SessionTest, AnUnattendedOpenIsAdmittedAgainstTheServicesClientLeg) {
  ASSERT_NO_FATAL_FAILURE(OpenOff(nullptr));
  ASSERT_NO_FATAL_FAILURE(ExpectReleased());
  EXPECT_EQ(service.Verified("confirm-b"), std::vector<std::string>{kSid});
  service.ExpectNoFault();
}

// The serving loop takes the admitted session and attaches its continuation: at the first tick the
// host asks the service for a renewal on the channel, and the service's answer, signed over its own
// form with the lease under the next epoch, is verified and installed.
TEST_F(IndependentV3SessionTest, AnAdmittedSessionsLeaseIsRenewedByTheService) {
  const std::string code = rig.dir + "/code";
  config.Display = std::make_shared<CodeFile>(code);
  ASSERT_NO_FATAL_FAILURE(Open(3, 9, Plan({{"codeFile", json::Value(code)}, {"renew", json::Value(true)}})));
  ASSERT_NO_FATAL_FAILURE(ExpectReleased());
  auto prepared = source->PrepareAuthorizedSession(released_lease, rig.clock.Now());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  auto verified = source->AdmittedLeaseForTest(kSid);
  ASSERT_TRUE(verified);
  std::mutex mu;
  HostContinuationLiveV3 live{*verified, Time::FromUnixSeconds(static_cast<int64_t>(verified->Claims().Exp)),
                              rig.clock.Now(), true, false};
  std::vector<uint64_t> installed;
  HostContinuationAttachmentV3 a;
  a.Snapshot = [&] {
    std::lock_guard l(mu);
    return live;
  };
  a.Install = [&](const session::VerifiedLeaseContextV3& previous, const session::VerifiedLeaseContextV3& renewed,
                  const bridge::VerifiedLeaseContext&, Time, Time) -> Status {
    std::lock_guard l(mu);
    if (previous.Claims().Epoch != live.Lease.Claims().Epoch) return Fail(Error::New("test: stale"));
    live.Lease = renewed;
    installed.push_back(renewed.Claims().Epoch);
    return Ok();
  };
  auto c = source->AttachHostContinuationV3(*prepared, a);
  ASSERT_TRUE(c) << c.error().Text();
  const std::size_t timers = rig.clock.PendingTimers();
  ASSERT_TRUE((*c)->Start());
  ASSERT_TRUE(rig.clock.WaitForTimers(timers + 1));
  // Another timer of the open may still be pending when the ticker arms its own; a tick that found
  // no armed ticker is repeated once.
  for (int tick = 0; tick < 2; ++tick) {
    SetServiceClock(rig.clock.Now() + kDefaultRenewalInterval);
    rig.clock.Advance(kDefaultRenewalInterval);
    if (service.process->WaitForOutput("verified lease-renew ", 3000)) break;
  }
  const auto words = service.Verified("lease-renew");
  ASSERT_EQ(words.size(), 2u) << service.process->Output();
  EXPECT_EQ(words[0], kSid);
  EXPECT_TRUE(service.process->WaitForOutput("sent lease-renew-ok " + kSid + " 2")) << service.process->Output();
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard l(mu);
      if (!installed.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard l(mu);
    EXPECT_EQ(installed, std::vector<uint64_t>{2});
  }
  EXPECT_FALSE((*c)->Done().Fired());
  EXPECT_FALSE(channel->Done());
  (*c)->Close();
  service.ExpectNoFault();
}

// The host's confirmation check against the service's leg: a mistyped host code and a wrong
// unattended password both fail at confirm-a, and the host refuses the session once.
TEST_F(IndependentV3SessionTest, AMistypedHostCodeIsRefused) {
  const std::string code = rig.dir + "/code";
  config.Display = std::make_shared<CodeFile>(code, true);
  ASSERT_NO_FATAL_FAILURE(Open(3, 9, Plan({{"codeFile", json::Value(code)}})));
  ExpectRefused();
}

TEST_F(IndependentV3SessionTest, AWrongUnattendedPasswordIsRefused) {
  ASSERT_NO_FATAL_FAILURE(OpenOff([](std::string& p) { p[0] = p[0] == 'A' ? 'B' : 'A'; }));
  ExpectRefused();
}

// A host whose targets have a "stream" endpoint claims the stream capability: the service checks
// that proof form too and the host accepts the capability digest it names.
TEST_F(IndependentV3SessionTest, AStreamHostRegistersWithTheStreamCapability) {
  targets->Set({"8", {{"vnc", "127.0.0.1:5900"}, {"stream", "127.0.0.1:7000"}}});
  ASSERT_NO_FATAL_FAILURE(Open(3, 9, std::string()));
  const auto words = service.Verified("register-proof");
  ASSERT_EQ(words.size(), 4u) << service.process->Output();
  EXPECT_EQ(words[2], "ruzozar-session-auth-v3-unattended-stream-v1");
  EXPECT_TRUE(stream_support);
  EXPECT_FALSE(channel->Done());
  service.ExpectNoFault();
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
