// The management channel against an activation service written apart from the link's code
// (testdata/activation_service.py): it computes every signing byte itself, so the host's
// challenges, requests and receipts are checked against a second reading of their layout.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/hostactivation/state_testing.h"
#include "p2p/hostadapter/activation.h"
#include "p2p/hostadapter/activation_testing.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostadapter/management.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/ruri/accesspolicy_testing.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"
#include "p2p/signal/fixture_testing.h"
#include "platform/roots/temp_root_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::hostadapter {
namespace {

namespace av = ruzozaractivationv1;
namespace avt = ruzozaractivationv1::testing;

// Observes by taking the receipt's record as the mirror's, without a state file.
// A bound send writes `bound_bytes` as given.
class MirrorOnly final : public hostactivation::Store {
 public:
  MirrorOnly() : Store(nullptr, std::string(avt::kHostID), std::string()) {}
  Result<av::BoundRequestCompletion> BindArchivedRequest(std::string_view, std::string_view) override {
    if (bound_bytes.empty()) return Fail(Error::New("not bound here"));
    av::BoundRequestCompletion c;
    c.request = bound_bytes;
    c.bound = true;
    return c;
  }
  std::string bound_bytes;
  Result<ObservedReceipt> ObserveServerReceipt(const av::Value& receipt, const av::ReceiptSnapshot&) override {
    ObservedReceipt out;
    out.checkpoint.Record =
        avt::Must("server-record", avt::Text(*avt::Parse(receipt.Encode()).Find("value")->Find("record")));
    return out;
  }
};

// The service on 127.0.0.1 with a certificate and key, and the port it listens on.
struct Started {
  std::unique_ptr<outbound::testing::Process> process;
  std::string port;
};
Started StartService(const std::string& cert, const std::string& key) {
  Started s;
  s.process = std::make_unique<outbound::testing::Process>(std::vector<std::string>{
      "/usr/bin/python3", KIV_HOSTADAPTER_TESTDATA "/activation_service.py", cert, key,
      std::string(avt::kServerCurrentSeedHex), std::string(avt::kCurrentKID), std::string(avt::kIssuer),
      std::string(avt::kEnvironment), std::to_string(avt::kHorizon),
      // The deployment of the golden records the host is provisioned with.
      *avt::Parse(avt::kNeverRecordJSON).Find("deploymentId")->if_string()});
  EXPECT_TRUE(s.process->WaitForOutput(" ready")) << s.process->Output();
  std::smatch m;
  const std::string out = s.process->Output();
  if (std::regex_search(out, m, std::regex("listening (\\d+) ready"))) s.port = m[1].str();
  return s;
}

SupervisorConfig ConfigFor(std::string url, outbound::Policy policy, std::shared_ptr<MirrorOnly> store = nullptr) {
  if (!store) store = std::make_shared<MirrorOnly>();
  return *normalize(testing::Settings(SystemClock(), std::move(url), std::move(store),
                                      std::make_shared<ruri::testing::FakePolicyStore>(), std::move(policy)));
}

class IndependentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = signal::fixture::TestCA::Mint();
    // A folder of this test's own: other runs of it may be writing their own certificates.
    std::string dir = ::testing::TempDir() + "/activation-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    std::ofstream(cert) << ca_.cert_pem;
    std::ofstream(key) << ca_.key_pem;
    Started started = StartService(cert, key);
    ASSERT_FALSE(started.port.empty());
    service_ = std::move(started.process);
    outbound::PolicyOptions o;
    o.TrustRoots = outbound::RootSet{ca_.root_pem};
    config_ = ConfigFor("wss://127.0.0.1:" + started.port + "/", *outbound::Policy::New(o), store_);
  }

  void TearDown() override {
    service_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  signal::fixture::TestCA ca_;
  std::shared_ptr<MirrorOnly> store_ = std::make_shared<MirrorOnly>();
  std::string dir_;
  std::unique_ptr<outbound::testing::Process> service_;
  SupervisorConfig config_;
};

TEST_F(IndependentServiceTest, AFirstActivationVerifiesOnBothSides) {
  SentReceipt read = freshRead(Context::Background(), config_);
  ASSERT_TRUE(read.status) << read.status.error().Text() << service_->Output();
  ASSERT_TRUE(read.receipt.Server);
  std::string current = read.receipt.Server->Record.Encode();
  EXPECT_EQ(view(read.receipt.Server->Record).State, "never");

  const std::string tx = *randomID();
  std::string ack_digest;  // of the last request sent: the ack
  const struct {
    const char* operation;
    const char* outcome;
  } steps[] = {{"begin", "pending"}, {"commit", "activated"}, {"ack", "acknowledged"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.operation);
    const av::Value server = avt::Must("server-record", current);
    json::Object fields{{"transactionId", json::Value(tx)},
                        {"expectedRevision", json::Value(view(server).Revision)},
                        {"expectedRecordDigestBase64", json::Value(avt::DigestText(av::ServerRecordDigest(server)))},
                        {"localRecordDigestBase64", avt::Digest32(4)},
                        {"associationGeneration", json::Value(3)},
                        {"policyRevision", json::Value(9)},
                        {"policyStateDigestBase64", avt::Digest32(8)}};
    auto channel = openManagement(Context::Background(), config_);
    ASSERT_TRUE(channel) << channel.error().Text() << service_->Output();
    auto built = (*channel)->request(step.operation, std::move(fields));
    ASSERT_TRUE(built) << built.error().Text();
    SentReceipt sent = (*channel)->send(Context::Background(), built->request, built->snapshot, false);
    (*channel)->Close();
    ASSERT_TRUE(sent.status) << sent.status.error().Text() << service_->Output();
    EXPECT_EQ(sent.receipt.Outcome, step.outcome);
    // The service verified the connector signature over the request digest the host computes.
    const std::string digest = avt::DigestText(av::RequestDigest(built->request));
    EXPECT_TRUE(service_->WaitForOutput(std::string("verified ") + step.operation + " " + digest)) << service_->Output();
    current = sent.receipt.Server->Record.Encode();
    ack_digest = digest;
  }
  const record done = view(avt::Must("server-record", current));
  EXPECT_EQ(done.State, "activated");
  EXPECT_EQ(done.HostAckDigestBase64, ack_digest);
  EXPECT_EQ(service_->Output().find("fault"), std::string::npos) << service_->Output();
}

// The driver itself, on a real store, runs a whole first activation against the service: each
// request's signature is checked there over the service's own reading of its signing bytes.
TEST_F(IndependentServiceTest, TheDriverActivatesAgainstTheService) {
  auto root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  auto backend = hostactivation::PrepareStateDir(root->path() + "/state", SystemClock());
  ASSERT_TRUE(backend) << backend.error().Text();
  auto store = *hostactivation::Store::Open(*backend, std::string(avt::kHostID), std::string(avt::kKeyDigest));
  const hostactivation::stateObject never = hostactivation::testing::NeverState();
  ASSERT_TRUE(store->Provision(avt::Must("local-record", avt::LocalHistory().never), never.HighWater, never.Anchor));
  auto lease = hostactivation::AcquireRuntimeLock(*backend);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto policy = std::make_shared<ruri::testing::FakePolicyStore>();
  policy->Set(testing::Policy(9));
  SupervisorConfig c = config_;
  c.Activation = store;
  c.Policy = policy;
  c.Wait = [](const Context& ctx, Duration d) { return waitContext(ctx, d / 1000); };
  std::vector<std::string> steps, retries;
  c.OnStatus = [&](const ActivationResult& r) { (r.State == "retrying" ? retries : steps).push_back(r.String()); };

  // A run that cannot finish ends at the deadline instead of retrying for ever.
  auto [ctx, cancel] = WithDeadline(Context::Background(), SystemClock().Monotonic() + 20s);
  auto [result, err] = Activate(ctx, lease->get(), c);
  ASSERT_TRUE(err) << err.error().Text() << "\n" << (retries.empty() ? "" : retries.front()) << service_->Output();
  EXPECT_EQ(result.State, "activated");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].rfind("pending: ", 0), 0u);
  EXPECT_EQ(steps[1].rfind("activated: ", 0), 0u);
  EXPECT_EQ(steps[2].rfind("activated: ", 0), 0u);
  EXPECT_TRUE(retries.empty());
  auto p = store->Snapshot();
  ASSERT_TRUE(p);
  EXPECT_TRUE(completedActivation(*p));
  for (const char* op : {"begin", "commit", "ack"}) {
    EXPECT_TRUE(service_->WaitForOutput(std::string("verified ") + op + " ")) << service_->Output();
  }
  EXPECT_EQ(service_->Output().find("fault"), std::string::npos) << service_->Output();
}

// The service's own check is real: a request signed by another key over the same bytes gets no
// receipt.
TEST_F(IndependentServiceTest, ARequestSignedByAnotherKeyGetsNoReceipt) {
  auto channel = openManagement(Context::Background(), config_);
  ASSERT_TRUE(channel) << channel.error().Text() << service_->Output();
  auto built = (*channel)->request("read", std::nullopt);
  ASSERT_TRUE(built) << built.error().Text();
  auto bytes = av::RequestBytes(built->request);
  ASSERT_TRUE(bytes);
  auto other = crypto::Ed25519Sign(Secret(Bytes(32, std::byte{0x44})), *bytes);
  ASSERT_TRUE(other);
  store_->bound_bytes = avt::With(built->request.Encode(), "connectorSigBase64", json::Value(b64(ByteView(*other))));
  SentReceipt sent = (*channel)->send(Context::Background(), built->request, built->snapshot, true);
  EXPECT_FALSE(sent.status);
  EXPECT_TRUE(service_->WaitForOutput("fault signature")) << service_->Output();
  EXPECT_EQ(service_->Output().find("verified"), std::string::npos) << service_->Output();
}

// One exchange through an active policy: tinyproxy checks the credentials and forwards the
// CONNECT to the fixture proxy, which resolves the service's name to its loopback port.
TEST(IndependentServiceProxyTest, AReadCrossesTinyproxysConnect) {
  outbound::testing::TestPKI pki;
  const auto leaf = pki.Issue({"activation.test"}, {});
  Started started = StartService(leaf.cert_path, leaf.key_path);
  ASSERT_FALSE(started.port.empty());
  outbound::testing::FixtureProxy names("127.0.0.1");
  names.Map("activation.test:443", "127.0.0.1:" + started.port);
  const std::uint16_t port = outbound::testing::FreePort("127.0.0.1");
  auto tinyproxy = outbound::testing::StartTinyproxy("127.0.0.1", port, "actuser", "act-pass-27", names.Address(), pki.dir());
  auto policy = outbound::Policy::New({.HTTPSProxy = "http://actuser:act-pass-27@127.0.0.1:" + std::to_string(port),
                                       .TrustRoots = outbound::RootSet{pki.ca_pem()}});
  ASSERT_TRUE(policy) << policy.error().Text();
  ASSERT_TRUE(policy->Active());
  const SupervisorConfig config = ConfigFor("wss://activation.test/activation", *policy);

  SentReceipt read = freshRead(Context::Background(), config);
  ASSERT_TRUE(read.status) << read.status.error().Text() << started.process->Output();
  EXPECT_EQ(read.receipt.Outcome, "observed");
  ASSERT_TRUE(read.receipt.Server);
  EXPECT_EQ(view(read.receipt.Server->Record).State, "never");
  const std::vector<std::string> requests = names.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("CONNECT activation.test:443 ", 0), 0u) << requests[0];
  EXPECT_TRUE(started.process->WaitForOutput("verified read ")) << started.process->Output();
}

}  // namespace
}  // namespace kiv::p2p::hostadapter
