#include "p2p/linkcompose/off.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostadapter/policysession_testing.h"
#include "p2p/linkcompose/compose.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/accesspolicy.h"

namespace kiv::p2p::linkcompose {
namespace {

using durable::testing::TestDir;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kOther = "HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4=";
constexpr std::string_view kHostID = "22x6gb4at4th75ryhdb8g6nbhfbg5ew0";

std::string ConfigText(const std::string& state, const std::string& reauth, const std::string& policy_kid = "",
                       const std::string& policy_pub = "") {
  return R"({"servingBaseline":"v3","v3":{"frameKid":"f1","framePubBase64":")" + std::string(kKey) +
         R"(","activationKid":"a1","activationPubBase64":")" + std::string(kOther) + R"(","policyKid":")" +
         policy_kid + R"(","policyPubBase64":")" + policy_pub + R"(","reauthAuthorizationUrls":[)" + reauth +
         R"(]},"signalUrl":"wss://signal.example/ws","stateDir":")" + state +
         R"(","environment":"dev","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
         R"("lease":{"issuer":"https://signal.example/v3","kid":"k1","pubBase64":")" +
         std::string(kKey) + "\"}}";
}

linkconfig::resolvedConfig Config(const std::string& state, const std::string& reauth = R"("https://auth.example/r")",
                                  const std::string& policy_kid = "", const std::string& policy_pub = "") {
  Result<linkconfig::resolvedConfig> r =
      linkconfig::loadConfigData(ConfigText(state, reauth, policy_kid, policy_pub), "t", false);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : linkconfig::resolvedConfig{};
}

// A secret store that keeps its record in memory.
class MemoryStore final : public pairing::UnattendedSecretBackend {
 public:
  Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view, ByteView expected, ByteView next) override {
    const ByteView now = record_.View();
    if (!std::equal(now.begin(), now.end(), expected.begin(), expected.end())) return false;
    record_ = Secret(next);
    return true;
  }
  Result<Secret> LoadProtectedUnattendedSecret(std::string_view) override { return record_.Clone(); }

 private:
  Secret record_;
};

// Makes the owner folder without the platform's custody checks.
class PassingNamespace final : public ownerauth::NamespaceVerifier {
 public:
  Status Prepare(const std::string& state_dir) override {
    std::filesystem::create_directories(state_dir + "/owner");
    return Ok();
  }
  Status Verify(const std::string&) override { return Ok(); }
};

// Every check passing, each one replaceable by a row.
struct Checks {
  bool state_dir = true, profile = true, custody = true, store_present = true, store_fails = false;
  OffChecks Make() const {
    OffChecks c;
    c.StateDir = [v = state_dir](const std::string&) { return v; };
    c.Profile = [v = profile] { return v; };
    c.Custody = [v = custody](const std::string&) -> Status {
      if (!v) return Fail(ownerauth::ErrProfileRefused());
      return Ok();
    };
    c.SecretBackend = [present = store_present,
                     fails = store_fails](const std::string&) -> Result<std::shared_ptr<pairing::UnattendedSecretBackend>> {
      if (fails) return Fail(Error::New("secret store refused"));
      if (!present) return std::shared_ptr<pairing::UnattendedSecretBackend>();
      return std::shared_ptr<pairing::UnattendedSecretBackend>(std::make_shared<MemoryStore>());
    };
    c.Namespace = std::make_shared<PassingNamespace>();
    return c;
  }
};

TEST(OffDecision, EveryCheckMustPassForOffToBeOffered) {
  TestDir dir;
  struct Row {
    const char* name;
    Checks checks;
    std::string reauth;
    bool prod = false;
  };
  const std::string base = R"("https://auth.example/r")";
  const std::vector<Row> rows = {
      {"ordinary user", {.profile = false}, base},
      {"no re-authentication base", {}, ""},
      {"environment prod", {}, base, true},
      {"state folder unusable", {.state_dir = false}, base},
      {"custody refused", {.custody = false}, base},
      {"secret store fails", {.store_fails = true}, base},
      {"no secret store", {.store_present = false}, base},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    linkconfig::resolvedConfig config = Config(dir.path(), row.reauth);
    if (row.prod) config.Environment = "prod";
    Result<OffDependencies> off = composeOffWithChecks(kHostID, row.checks.Make(), config);
    ASSERT_TRUE(off) << off.error().Text();
    EXPECT_FALSE(off->Configured);
    EXPECT_FALSE(off->Secrets);
    EXPECT_FALSE(off->Grants);
  }
}

TEST(OffDecision, AnInvalidReauthenticationBaseIsRefusedByTheFileAndNotOfferedHere) {
  TestDir dir;
  const std::string text = ConfigText(dir.path(), R"("http://auth.example/r")");
  EXPECT_FALSE(linkconfig::loadConfigData(text, "t", false));
  // The same base in an already loaded configuration.
  linkconfig::resolvedConfig config = Config(dir.path());
  config.V3->ReauthAuthorizationUrls = {"https://auth.example/r?next=1"};
  Result<OffDependencies> off = composeOffWithChecks(kHostID, Checks{}.Make(), config);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(off->Configured);
}

TEST(OffDecision, ConfiguredWithTheHostsManagerGrantsAndKeys) {
  TestDir dir;
  struct Row {
    const char* name;
    std::string policy_kid, policy_pub;
    std::string want_kid;
    std::string_view want_key;
  };
  const std::vector<Row> rows = {
      {"frame key doubles as policy key", "", "", "f1", kKey},
      {"own policy key", "p1", std::string(kOther), "p1", kOther},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const OffChecks checks = Checks{}.Make();
    Result<OffDependencies> off = composeOffWithChecks(
        kHostID, checks, Config(dir.path(), R"("https://auth.example/r","https://auth.example:8443/x")",
                                row.policy_kid, row.policy_pub));
    ASSERT_TRUE(off) << off.error().Text();
    EXPECT_TRUE(off->Configured);
    ASSERT_TRUE(off->Secrets);
    ASSERT_TRUE(off->Grants);
    EXPECT_EQ(off->Namespace, checks.Namespace);
    EXPECT_EQ(off->AuthorizationURLs, (std::vector<std::string>{"https://auth.example/r", "https://auth.example:8443/x"}));
    ASSERT_EQ(off->PolicyKeys.size(), 1u);
    EXPECT_EQ(off->PolicyKeys.begin()->first, row.want_kid);
    EXPECT_EQ(encoding::Base64Encode(off->PolicyKeys.begin()->second), row.want_key);
    // The manager is the host's and answers to the grants: nothing is armed, so a set is refused.
    EXPECT_EQ(off->Secrets->ObserveUnattendedSecret().State, pairing::UnattendedSecretState::kAbsent);
    EXPECT_FALSE(off->Secrets->Set());
  }
}

TEST(OffDecision, AnEmptyHostIDWithEverythingInPlaceFails) {
  TestDir dir;
  Result<OffDependencies> off = composeOffWithChecks("", Checks{}.Make(), Config(dir.path()));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(), "p2p/pairing: unattended secret unavailable");
}

TEST(OffBootstrap, RefusesUnusableKeysBeforeAnythingIsDialled) {
  TestDir dir;
  const Secret key = Secret::Random(64);
  struct Row {
    const char* name;
    std::function<void(OffDependencies&, linkconfig::resolvedConfig&)> edit;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"no policy key", [](OffDependencies& o, linkconfig::resolvedConfig&) { o.PolicyKeys.clear(); },
       "ruri: policy unavailable"},
      {"empty key id",
       [](OffDependencies& o, linkconfig::resolvedConfig&) {
         o.PolicyKeys = {{"", Bytes(32, std::byte{1})}};
       },
       "ruri: policy unavailable"},
      {"short policy key",
       [](OffDependencies& o, linkconfig::resolvedConfig&) {
         o.PolicyKeys = {{"p1", Bytes(31, std::byte{1})}};
       },
       "ruri: policy unavailable"},
      {"frame key not canonical",
       [](OffDependencies&, linkconfig::resolvedConfig& c) { c.V3->FramePubBase64 = std::string(kKey.substr(1)); },
       ErrV3Refusal().Text()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    linkconfig::resolvedConfig config = Config(dir.path());
    Result<OffDependencies> off = composeOffWithChecks(kHostID, Checks{}.Make(), config);
    ASSERT_TRUE(off && off->Configured);
    row.edit(*off, config);
    int dials = 0;
    offBootstrapServices services;
    services.Dialer = [&](const hostadapter::SupervisorConfig&) -> Result<std::unique_ptr<hostchannel::ControlDuplexDialer>> {
      ++dials;
      return Fail(Error::New("dial refused"));
    };
    OffBootstrapResult got = bootstrapOffWithServices(Context::Background(), key, nullptr, config, *off, nullptr, nullptr,
                                                services);
    ASSERT_FALSE(got.Err);
    EXPECT_EQ(got.Err.error().Text(), row.want);
    EXPECT_FALSE(got.Runtime);
    EXPECT_FALSE(got.Deps.Supervisor);
    EXPECT_EQ(dials, 0);
  }
}

// Hands out the world's dialer for the control channel the bootstrap makes.
class SharedDialer final : public hostchannel::ControlDuplexDialer {
 public:
  explicit SharedDialer(std::shared_ptr<hostchannel::ControlDuplexDialer> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<hostchannel::ControlDuplex>> DialControlDuplex(const Context& ctx) const override {
    return inner_->DialControlDuplex(ctx);
  }

 private:
  std::shared_ptr<hostchannel::ControlDuplexDialer> inner_;
};

// The bootstrap against the control service of the test world: the configuration names no policy
// key of its own, so the frame key ("frameKid") must verify the service's REQUIRED state for the
// first attach to pass. Serving then runs recovery and composes the stack, which admits nothing
// for a host that was never activated: that failure comes back and the runtime is closed.
TEST(OffBootstrap, RunsActivationThenServingAfterTheFirstAttach) {
  namespace ht = hostadapter::testing;
  namespace golden = ruzozarcontrolv1::testing;
  ht::SessionWorld w("linkcompose-off");
  TestDir dir;
  const std::string state = dir.path() + "/state";
  auto backend = hostactivation::PrepareStateDir(state);
  ASSERT_TRUE(backend);
  const Secret key = ht::HostKey();
  auto activation = openActivationStore(*backend, key);
  ASSERT_TRUE(activation);
  const std::string frame_pub = encoding::Base64Encode(golden::Hex(golden::kServerPubHex));
  std::string text = ConfigText(state, R"("https://auth.example/r")");
  const std::string from = std::string("\"frameKid\":\"f1\",\"framePubBase64\":\"") + std::string(kKey);
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(),
               "\"frameKid\":\"" + std::string(golden::kKid) + "\",\"framePubBase64\":\"" + frame_pub);
  Result<linkconfig::resolvedConfig> config = linkconfig::loadConfigData(text, "t", false);
  ASSERT_TRUE(config) << config.error().Text();

  OffDependencies off;
  off.Secrets = w.secrets;
  off.Grants = std::make_shared<ownerauth::Grants>(std::string(golden::kHostID), w.clock);
  off.Namespace = std::make_shared<PassingNamespace>();
  Result<std::map<std::string, Bytes, std::less<>>> keys = configuredPolicyKeys(*config);
  ASSERT_TRUE(keys);
  off.PolicyKeys = *keys;
  off.AuthorizationURLs = config->V3->ReauthAuthorizationUrls;
  off.Configured = true;
  auto targets = EnabledTargetProvider(*config);
  ASSERT_TRUE(targets);

  std::vector<std::string> steps;
  std::shared_ptr<ruri::PolicyStoreView> recovered_policy;
  offBootstrapServices services;
  services.Now = &w.clock;
  services.Dialer = [&](const hostadapter::SupervisorConfig& c)
      -> Result<std::unique_ptr<hostchannel::ControlDuplexDialer>> {
    steps.push_back("activation");
    EXPECT_EQ(c.HostID, golden::kHostID);
    EXPECT_TRUE(c.Activation == *activation);
    return std::unique_ptr<hostchannel::ControlDuplexDialer>(std::make_unique<SharedDialer>(w.dialer));
  };
  services.Recover = [&](const Context&, const hostadapter::SupervisorConfig& c) -> Status {
    steps.push_back("recover");
    recovered_policy = c.Policy;
    return Ok();
  };
  OffBootstrapResult got;
  std::thread boot([&] {
    got = bootstrapOffWithServices(Context::Background(w.clock), key, *activation, *config, off, *targets,
                                   std::make_shared<consoleCodeDisplay>(false), services);
  });
  EXPECT_NE(w.AttachRequired(0, 9), nullptr);
  boot.join();
  EXPECT_EQ(steps, (std::vector<std::string>{"activation", "recover"}));
  // Recovery ran over the store the bootstrap opened, which the first attach made ready.
  auto store = std::dynamic_pointer_cast<ruri::DurablePolicyStore>(recovered_policy);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Availability().Status, ruri::PolicyStatus::kReadyRequired);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Err.error().Text(), ErrV3Refusal().Text());
  EXPECT_FALSE(got.Runtime);
  EXPECT_FALSE(got.Deps.Supervisor);
  EXPECT_FALSE(std::filesystem::exists(state + "/owner/owner.sock"));
}

}  // namespace
}  // namespace kiv::p2p::linkcompose
