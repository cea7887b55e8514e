#include "p2p/linkcompose/v3.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/state_testing.h"
#include "p2p/linkcompose/compose.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/servingbaseline.h"

namespace kiv::p2p::linkcompose {
namespace {

using durable::testing::TestDir;
namespace ct = ::kiv::p2p::ruzozaractivationv1::testing;
namespace ht = ::kiv::p2p::hostactivation::testing;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kOther = "HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4=";
const std::string kRefusal =
    "ruri: serving baseline refused: v3-composition-incomplete (verified dev V3 dependencies are required until G-SV3)";

linkconfig::resolvedConfig Config(const std::string& environment, const std::string& state,
                                  const std::string& policy_kid = "", const std::string& policy_pub = "") {
  const std::string text = R"({"servingBaseline":"v3","v3":{"frameKid":"f1","framePubBase64":")" + std::string(kKey) +
                           R"(","activationKid":"a1","activationPubBase64":")" + std::string(kOther) +
                           R"(","policyKid":")" + policy_kid + R"(","policyPubBase64":")" + policy_pub +
                           R"(","reauthAuthorizationUrls":[]},"signalUrl":"wss://signal.example/ws","stateDir":")" +
                           state + R"(","environment":")" + environment +
                           R"(","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
                           R"("lease":{"issuer":"https://signal.example/v3","kid":"k1","pubBase64":")" +
                           std::string(kKey) + "\"}}";
  Result<linkconfig::resolvedConfig> r = linkconfig::loadConfigData(text, "t", false);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : linkconfig::resolvedConfig{};
}

TEST(V3Keys, OnlyTheCanonicalNonZeroKeyPasses) {
  const std::string zero = encoding::Base64Encode(Bytes(32, std::byte{0}));
  const std::string unpadded(kKey.substr(0, kKey.size() - 1));
  // The same 32 bytes with the last character's unused bits set: decodes alike, encodes otherwise.
  std::string noncanonical(kKey);
  noncanonical[noncanonical.size() - 2] = 'f';
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {{std::string(kKey), true}, {unpadded, false}, {noncanonical, false},
                        {zero, false}, {encoding::Base64Encode(Bytes(31, std::byte{1})), false}, {"", false}};
  for (const Case& c : cases) {
    Result<Bytes> key = v3PublicKey(c.text);
    EXPECT_EQ(static_cast<bool>(key), c.ok) << c.text;
    if (!c.ok && !key) {
      EXPECT_EQ(key.error().Text(), kRefusal) << c.text;
    }
    if (c.ok && key) {
      EXPECT_EQ(encoding::Base64Encode(*key), c.text);
    }
  }
}

TEST(V3Keys, AuthorizationBases) {
  const std::pair<std::string, bool> cases[] = {
      {"https://auth.example/reauth", true},   {"https://auth.example:8443/a", true},
      {"http://auth.example/a", false},        {"https://auth.example/a?x=1", false},
      {"https://auth.example/a?", false},      {"https://auth.example/a#f", false},
      {"https://user@auth.example/a", false},  {"https://:443/a", false},
      {"https:opaque", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(validAuthorizationBase(url), ok) << url;
}

TEST(V3Keys, PolicyKeysAndEnvironment) {
  TestDir dir;
  // With "policyKid" empty, the frame key is the one policy key.
  Result<std::map<std::string, Bytes, std::less<>>> frame = configuredPolicyKeys(Config("dev", dir.path()));
  ASSERT_TRUE(frame) << frame.error().Text();
  ASSERT_EQ(frame->size(), 1u);
  EXPECT_EQ(frame->begin()->first, "f1");
  EXPECT_EQ(encoding::Base64Encode(frame->begin()->second), kKey);
  Result<std::map<std::string, Bytes, std::less<>>> policy =
      configuredPolicyKeys(Config("dev", dir.path(), "p1", std::string(kOther)));
  ASSERT_TRUE(policy) << policy.error().Text();
  EXPECT_EQ(policy->begin()->first, "p1");
  EXPECT_EQ(encoding::Base64Encode(policy->begin()->second), kOther);
  // Every composing function refuses outside "dev".
  linkconfig::resolvedConfig prod = Config("prod", dir.path());
  ASSERT_TRUE(prod.V3);
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  EXPECT_EQ(configuredPolicyKeys(prod).error().Text(), kRefusal);
  EXPECT_EQ(policyVerifier(prod).error().Text(), kRefusal);
  EXPECT_EQ(openV3Policy(key.secret_key, nullptr, 0, prod).err.error().Text(), kRefusal);
  EXPECT_EQ(composeV3Dependencies(key.secret_key, prod).error().Text(), kRefusal);
  EXPECT_EQ(composeHostConfigWithV3(key.secret_key, {}, "/p", prod, ruri::ServingBaseline::kV3).error().Text(),
            kRefusal);
  // A flag other than 0 or 1, or 1 without a provider.
  linkconfig::resolvedConfig dev = Config("dev", dir.path());
  EXPECT_EQ(openV3Policy(key.secret_key, nullptr, 2, dev).err.error().Text(), kRefusal);
  EXPECT_EQ(openV3Policy(key.secret_key, nullptr, 1, dev).err.error().Text(), kRefusal);
  EXPECT_FALSE(std::filesystem::exists(dir / "policy-state.v1"));
}

TEST(V3Keys, OffMembers) {
  linkconfig::fileV3 v3;
  EXPECT_TRUE(validateOffMembers(v3));
  v3.PolicyPubBase64 = std::string(kKey);
  EXPECT_EQ(validateOffMembers(v3).error().Text(), kRefusal);  // key without its id
  v3.PolicyKid = "p1";
  EXPECT_TRUE(validateOffMembers(v3));
  v3.ReauthAuthorizationUrls = {"https://auth.example/a", "https://auth.example/a#x"};
  EXPECT_EQ(validateOffMembers(v3).error().Text(), kRefusal);
}

TEST(V3Composition, ConsoleCodeDisplay) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  pairing::DisplayCode code;
  code.Typed = "ABCD-EFGH";
  consoleCodeDisplay off(false, out);
  Status refused = off.ShowConnectCode("s1", code);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "ruri: admission refused");
  consoleCodeDisplay on(true, out);
  ASSERT_TRUE(on.ShowConnectCode("s1", code));
  std::fclose(out);
  EXPECT_EQ(std::string(buf, len), "kiv-link: connect-code sid=s1 code=ABCD-EFGH\n");
  std::free(buf);
}

TEST(V3Composition, CommandRuntimeLockIsExclusive) {
  TestDir dir;
  const std::string state = dir / "state";
  ASSERT_TRUE(hostactivation::PrepareStateDir(state));
  // Without a backend the lease is taken on the folder alone.
  Result<std::shared_ptr<hostactivation::RuntimeLease>> first = acquireCommandRuntimeLock(nullptr, state);
  ASSERT_TRUE(first) << first.error().Text();
  Result<std::shared_ptr<hostactivation::RuntimeLease>> second = acquireCommandRuntimeLock(nullptr, state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "host-running: hostactivation: runtime lock held");
  (*first)->Release();
  EXPECT_TRUE(acquireCommandRuntimeLock(nullptr, state));
  inertRuntimeDirectory inert(state);
  EXPECT_TRUE(Is(inert.Load().error(), hostactivation::ErrActivationStateConflict()));
  EXPECT_TRUE(Is(inert.Lock().error(), hostactivation::ErrActivationStateConflict()));
}

TEST(V3Composition, ActivationStoreNeedsBackendAndWholeKey) {
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  EXPECT_EQ(openActivationStore(nullptr, key.secret_key).error().Text(), kRefusal);
  TestDir dir;
  auto backend = hostactivation::PrepareStateDir(dir / "state");
  ASSERT_TRUE(backend);
  EXPECT_EQ(openActivationStore(*backend, Secret(key.secret_key.View().first(32))).error().Text(), kRefusal);
  Result<std::shared_ptr<hostactivation::Store>> store = openActivationStore(*backend, key.secret_key);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ((*store)->Observe(), 1);  // never
}

class NoDialer final : public ruri::HostV3ChannelDialer {
 public:
  Result<std::shared_ptr<ruri::HostV3Channel>> DialHostV3(const Context&, const std::string&) override {
    return Fail(Error::New("no channel"));
  }
};

// The v3 members of the host configuration come from the dependencies, on their provider.
TEST(V3Composition, DependenciesIntoTheHostConfiguration) {
  TestDir dir;
  linkconfig::resolvedConfig config = Config("dev", dir / "state");
  Result<std::shared_ptr<ruri::MutableEnabledTargetProvider>> targets = EnabledTargetProvider(config);
  ASSERT_TRUE(targets);
  v3Dependencies deps;
  deps.Admission = std::make_shared<ruri::UnavailableSessionAuthorizationAdmissionSource>();
  deps.Supervisor = std::make_shared<NoDialer>();
  deps.Targets = *targets;
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  const ruri::ServingV3Admission admission{"host-1"};
  Result<ruri::HostConfig> host = composeHostConfigWithV3(key.secret_key, {}, "/p", config, ruri::ServingBaseline::kV3,
                                                          admission, "gen2Replay", &deps);
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ(host->ServingBaseline, ruri::ServingBaseline::kV3);
  EXPECT_EQ(host->V3Admission, admission);
  EXPECT_EQ(host->SessionAuthorizationSource, deps.Admission);
  EXPECT_EQ(host->V3Channel, deps.Supervisor);
  EXPECT_EQ(host->EnabledTargets, *targets);
  EXPECT_EQ(host->DevFault, "gen2Replay");
  // The legacy baseline takes none of them.
  Result<ruri::HostConfig> legacy = composeHostConfigWithV3(key.secret_key, {}, "/p", config,
                                                            ruri::ServingBaseline::kLegacyM1C, admission, "", &deps);
  ASSERT_TRUE(legacy) << legacy.error().Text();
  EXPECT_FALSE(legacy->V3Channel);
  EXPECT_FALSE(legacy->SessionAuthorizationSource);
  EXPECT_TRUE(legacy->V3Admission.hostID.empty());
}

// A host that was provisioned but holds no REQUIRED policy has no serving stack: the late
// composition refuses with the v3 refusal and the serving configuration is not made.
TEST(V3Composition, NoStackWithoutAReadyPolicy) {
  TestDir dir;
  const std::string state = dir / "state";
  Result<std::shared_ptr<hostactivation::windowsFileBackend>> backend = hostactivation::PrepareStateDir(state);
  ASSERT_TRUE(backend) << backend.error().Text();
  {
    auto release = (*backend)->Lock();
    ASSERT_TRUE(release);
    const std::string doc = ht::Encoded(ht::NeverState());
    ASSERT_TRUE((*backend)->Swap(ByteView(), AsBytes(doc)));
    (*release)();
  }
  Bytes raw = ct::Hex(ct::kConnectorSeedHex);
  Bytes pub = ct::Hex(ct::kConnectorPubHex);
  raw.insert(raw.end(), pub.begin(), pub.end());
  const Secret key(raw);
  linkconfig::resolvedConfig config = Config("dev", state);
  // The supervisor settings themselves compose.
  Result<std::shared_ptr<hostactivation::Store>> store = openActivationStore(*backend, key);
  ASSERT_TRUE(store);
  Result<hostadapter::SupervisorConfig> settings = composeActivationConfig(key, *store, nullptr, 0, config);
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_EQ(settings->HostID, ct::kHostID);
  EXPECT_EQ(settings->SignalURL, "wss://signal.example/ws");
  EXPECT_EQ(settings->ActivationPins.CurrentKID, "a1");
  EXPECT_EQ(encoding::Base64Encode(settings->ActivationPins.Current), kOther);
  ASSERT_TRUE(settings->FramePins.Key("f1"));
  EXPECT_TRUE(settings->Admission);
  Result<ruri::HostConfig> host =
      composeHostConfigWithV3(key, {}, state + "/paired.json", config, ruri::ServingBaseline::kV3);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Text(), kRefusal);
}

}  // namespace
}  // namespace kiv::p2p::linkcompose
