// The host's v3 signalling against a service written apart from the link's code
// (testdata/v3_service.py): it builds every canonical form and signature itself, so the host's
// proofs, digests and verifications are checked against a second reading of their layout.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "contract/contract.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostchannel/control.h"
#include "p2p/hostchannel/registration.h"
#include "p2p/outbound/outbound_testing.h"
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

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::byte x : b) {
    out += digits[std::to_integer<int>(x) >> 4];
    out += digits[std::to_integer<int>(x) & 15];
  }
  return out;
}

class IndependentV3ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = signal::fixture::TestCA::Mint();
    std::string dir = ::testing::TempDir() + "/v3service-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    std::ofstream(cert) << ca_.cert_pem;
    std::ofstream(key) << ca_.key_pem;
    const Bytes seed = crypto::RandomBytes(32);
    auto pair = crypto::Ed25519FromSeed(Secret(seed));
    ASSERT_TRUE(pair);
    auto pins = wire::NewServerPins(std::string(avt::kIssuer), std::string(avt::kEnvironment), kKid,
                                    ByteView(pair->public_key.data(), pair->public_key.size()));
    ASSERT_TRUE(pins) << pins.error().Text();
    service_ = std::make_unique<outbound::testing::Process>(std::vector<std::string>{
        "/usr/bin/python3", KIV_HOSTCHANNEL_TESTDATA "/v3_service.py", cert, key, Hex(seed), kKid,
        std::string(avt::kIssuer), std::string(avt::kEnvironment), std::to_string(kGeneration),
        std::to_string(kRevision), digest_});
    ASSERT_TRUE(service_->WaitForOutput(" ready")) << service_->Output();
    std::smatch m;
    const std::string out = service_->Output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("listening (\\d+) ready"))) << out;
    outbound::PolicyOptions o;
    o.TrustRoots = outbound::RootSet{ca_.root_pem};
    auto c = hostadapter::testing::Settings(SystemClock(), "wss://127.0.0.1:" + m[1].str() + "/",
                                            std::make_shared<hostadapter::testing::UnusedStore>(),
                                            std::make_shared<ruri::testing::FakePolicyStore>(),
                                            *outbound::Policy::New(o));
    c.FramePins = *pins;
    auto normalized = hostadapter::normalize(c);
    ASSERT_TRUE(normalized) << normalized.error().Text();
    config_ = *normalized;
  }

  void TearDown() override {
    service_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The service's line for a step it verified, with its words after the step's name.
  std::vector<std::string> Verified(const std::string& step) {
    EXPECT_TRUE(service_->WaitForOutput("verified " + step + " ")) << service_->Output();
    std::smatch m;
    const std::string out = service_->Output();
    if (!std::regex_search(out, m, std::regex("verified " + step + " ([^\\n]*)"))) return {};
    std::vector<std::string> words;
    std::istringstream in(m[1].str());
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }

  void ExpectNoFault() { EXPECT_EQ(service_->Output().find("fault"), std::string::npos) << service_->Output(); }

  signal::fixture::TestCA ca_;
  std::string dir_;
  std::string digest_ = encoding::Base64UrlEncode(Bytes(32, std::byte{4}));
  std::unique_ptr<outbound::testing::Process> service_;
  hostadapter::SupervisorConfig config_;
};

// The service checked the connector signature over its own proof form, the challenge digest and
// the tuple's digest; the host accepted the acknowledgment, which names the capability digest the
// service computed: both readings of the capability form agree.
TEST_F(IndependentV3ServiceTest, RegistrationVerifiesOnBothSides) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto r = Register(ctx, kGeneration, kRevision, digest_, config_);
  ASSERT_TRUE(r) << r.error().Text() << service_->Output();
  const auto words = Verified("register-proof");
  ASSERT_EQ(words.size(), 4u) << service_->Output();
  EXPECT_EQ(words[0], config_.HostID);
  EXPECT_EQ(words[1], r->registration.info.ChannelID);
  EXPECT_EQ(words[2], "ruzozar-session-auth-v3-unattended-v1");
  EXPECT_EQ(r->registration.info.AssociationGeneration, kGeneration);
  EXPECT_TRUE(r->registration.snapshot.valid());
  r->ws->Cut();
  EXPECT_TRUE(service_->WaitForOutput("closed")) << service_->Output();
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
  EXPECT_EQ(service_->Output().find("verified"), std::string::npos) << service_->Output();
}

// The control dial: the service checked the control proof's signature over its own form and the
// challenge digest; the host accepted the control acknowledgment with its nulls.
TEST_F(IndependentV3ServiceTest, AControlDialVerifiesOnBothSides) {
  auto dialer = NewControlDuplexDialer(config_);
  ASSERT_TRUE(dialer) << dialer.error().Text();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto ch = (*dialer)->DialControlDuplex(ctx);
  ASSERT_TRUE(ch) << ch.error().Text() << service_->Output();
  const auto words = Verified("control-auth-proof");
  ASSERT_EQ(words.size(), 2u) << service_->Output();
  EXPECT_EQ(words[0], config_.HostID);
  EXPECT_EQ(words[1], (*ch)->ChannelID());
  const std::string hello = "{\"policy\":1}";
  ASSERT_TRUE((*ch)->Write(ctx, ByteView(reinterpret_cast<const std::byte*>(hello.data()), hello.size())));
  EXPECT_TRUE(service_->WaitForOutput("received " + hello)) << service_->Output();
  (*ch)->Close();
  EXPECT_TRUE(service_->WaitForOutput("closed")) << service_->Output();
  ExpectNoFault();
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
