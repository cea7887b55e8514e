// A device's catch-up watch against the signalling service written apart from the link's code
// (src/p2p/hostchannel/testdata/v3_service.py): the service builds the watch bytes from their
// layout and checks the device's proof over its own nonce, so a fault the client's codec shares
// with the tree's fixture shows here.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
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
#include "p2p/hostid/hostid.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruriclient/remoteaccess.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::ruriclient {
namespace {

constexpr const char* kToken = "device-token-py";
constexpr const char* kEnrollment = "enrollment-000000000001";

struct WatchService {
  signal::fixture::TestCA ca = signal::fixture::TestCA::Mint();
  std::string dir, port;
  crypto::Ed25519KeyPair host = crypto::Ed25519Generate();
  crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  std::unique_ptr<outbound::testing::Process> process;

  Bytes ConnectorKey() const { return Bytes(host.public_key.begin(), host.public_key.end()); }
  Bytes DeviceKey() const { return Bytes(device.public_key.begin(), device.public_key.end()); }
  std::string HostID() const { return hostid::deriveHostID(ConnectorKey()); }

  ~WatchService() {
    process.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void Start(std::uint64_t after, const std::string& fault) {
    dir = ::testing::TempDir() + "/watch-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    std::ofstream(cert) << ca.cert_pem;
    std::ofstream(key) << ca.key_pem;
    json::Object device_plan{{"pub", encoding::HexEncode(DeviceKey())},
                             {"deviceId", registry::DeviceID(DeviceKey())},
                             {"enrollmentId", kEnrollment}};
    json::Object client{{"principal", registry::testing::Principal(1)},
                        {"hostId", HostID()},
                        {"token", kToken},
                        {"device", json::Value(std::move(device_plan))},
                        {"watch", json::Value(json::Object{{"afterRevision", static_cast<std::int64_t>(after)}})}};
    if (!fault.empty()) client.push_back({"fault", json::Value(fault)});
    const std::string plan = json::Encode(json::Value(json::Object{{"client", json::Value(std::move(client))}}),
                                          json::WriteOptions{});
    const Bytes seed = crypto::RandomBytes(32);
    process = std::make_unique<outbound::testing::Process>(std::vector<std::string>{
        "/usr/bin/python3", KIV_HOSTCHANNEL_TESTDATA "/v3_service.py", cert, key, encoding::HexEncode(seed), "py-frames-1",
        "https://signal.test", "test", "2", "9", encoding::Base64UrlEncode(Bytes(32, std::byte{0})), "0", plan});
    ASSERT_TRUE(process->WaitForOutput(" ready")) << process->Output();
    std::smatch m;
    const std::string out = process->Output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("listening (\\d+) ready"))) << out;
    port = m[1].str();
  }

  // The device's config; `signer` signs its proofs.
  RemoteAccessConfig Config(const crypto::Ed25519KeyPair& signer) const {
    RemoteAccessConfig c;
    c.SignalURL = "wss://127.0.0.1:" + port + "/";
    c.Token = kToken;
    outbound::PolicyOptions o;
    o.TrustRoots = outbound::RootSet{ca.root_pem};
    c.OutboundPolicy = *outbound::Policy::New(o);
    c.Request.Principal = registry::testing::Principal(1);
    c.Request.HostID = HostID();
    c.Request.ConnectorPub = ConnectorKey();
    c.Request.DeviceID = registry::DeviceID(DeviceKey());
    c.Request.EnrollmentID = kEnrollment;
    c.DevicePub = DeviceKey();
    const Secret key = signer.secret_key.Clone();
    c.Sign = [key = std::make_shared<Secret>(key.Clone())](const Context&, ByteView message) -> Result<Bytes> {
      Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(*key, message);
      if (!sig) return Fail(sig.error());
      return Bytes(sig->begin(), sig->end());
    };
    return c;
  }
};

TEST(RemoteAccessInterop, TheServiceChecksTheWatchProofItself) {
  struct Row {
    const char* name;
    bool own_key;
    const char* fault;
    const char* line;  // what the service must print
    const char* want;
  };
  const Row rows[] = {
      {"the device's proof", true, "", "verified access-device-watch 7", "ok"},
      {"a proof by another key", false, "", "fault watch proof", "Host access device management unavailable"},
      {"the service checking another nonce", true, "watch-nonce", "fault watch proof",
       "Host access device management unavailable"},
  };
  for (const Row& r : rows) {
    WatchService py;
    py.Start(7, r.fault);
    if (::testing::Test::HasFatalFailure()) return;
    const crypto::Ed25519KeyPair other = crypto::Ed25519Generate();
    const RemoteAccessConfig config = py.Config(r.own_key ? py.device : other);
    FakeClock clock;
    auto run = std::async(std::launch::async, [&] {
      return CatchUpAccessDevices(Context::Background(clock), Bytes(32, std::byte{9}), 7,
                                  [](const signal::AccessDeviceBundle&) { return Ok(); }, config);
    });
    EXPECT_TRUE(py.process->WaitForOutput(r.line)) << r.name << "\n" << py.process->Output();
    // A refused watch ends with the connection; no notice follows a verified one, and the 2 s
    // window then completes the catch-up.
    if (std::string(r.want) != "ok") {
      EXPECT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << r.name;
    }
    clock.Advance(std::chrono::seconds(2));
    Status got = run.get();
    EXPECT_EQ(got ? "ok" : got.error().Text(), r.want) << r.name << "\n" << py.process->Output();
  }
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
