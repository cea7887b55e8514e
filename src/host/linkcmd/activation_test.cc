#include "host/linkcmd/activation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/durable/durable.h"
#include "contract/contract.h"
#include "host/linkcmd/command_folder_testing.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostadapter/activation.h"
#include "p2p/hostadapter/policysession_testing.h"
#include "p2p/linkcompose/v3.h"
#include "p2p/linkconfig/linkconfig.h"
#include "p2p/ruzozaractivationv1/contract.h"
#include "p2p/ruzozaractivationv1/highwater.h"

namespace kiv::host::linkcmd {
namespace {

namespace ht = p2p::hostadapter::testing;

constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The golden host of the service fixtures, whose key the state folder holds.
constexpr char kHostID[] = "22x6gb4at4th75ryhdb8g6nbhfbg5ew0";
constexpr char kDeployment[] = "AwMDAwMDAwMDAwMDAwMDAw";
constexpr char kInstallation[] = "BgYGBgYGBgYGBgYGBgYGBg";

class ActivationCommand : public testing::CommandFolderTest {
 protected:
  ActivationCommand() : CommandFolderTest("kiv-activationcmd-") {}
  void SetUp() override {
    CommandFolderTest::SetUp();
    if (HasFatalFailure()) return;
    WriteConfig("dev");
  }
  // The signal URL names a loopback port nobody listens on.
  void WriteConfig(const std::string& environment) {
    std::ofstream(config_, std::ios::trunc)
        << R"({"servingBaseline":"v3","v3":{"frameKid":"f1","framePubBase64":")" << kKey
        << R"(","activationKid":"a1","activationPubBase64":")" << kKey
        << R"(","policyKid":"","policyPubBase64":"","reauthAuthorizationUrls":[]},)"
        << R"("signalUrl":"wss://127.0.0.1:1/ws","stateDir":")" << state_ << R"(","environment":")" << environment
        << R"(","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
        << R"("lease":{"issuer":"https://signal.example/v3","kid":"k1","pubBase64":")" << kKey << "\"}}";
  }
  Status Run(std::string_view verb, const std::vector<std::string>& args) {
    PrepareStateDirFunc prepare = [this](const std::string& dir) {
      ++prepared_;
      return p2p::hostactivation::PrepareStateDir(dir);
    };
    return cmdActivationWithState(Context::Background(), verb, args, prepare, stream_, stderr);
  }
  std::string Out() { return Written(); }
  Status Provision() {
    return Run("provision", {"--config", config_, "--deployment", kDeployment, "--installation", kInstallation});
  }
  p2p::hostactivation::LocalSnapshot Snapshot() {
    auto backend = p2p::hostactivation::PrepareStateDir(state_);
    EXPECT_TRUE(backend);
    auto store = p2p::linkcompose::openActivationStore(*backend, ht::HostKey());
    EXPECT_TRUE(store);
    auto snap = (*store)->Snapshot();
    EXPECT_TRUE(snap) << snap.error().Text();
    return *snap;
  }

  int prepared_ = 0;
};

TEST_F(ActivationCommand, ArgumentErrors) {
  const std::string flags = "--config is required; unexpected arguments are refused";
  struct Case {
    std::string verb;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"start", {"--config", config_}, "activation requires status, provision or repair"},
      {"repair", {"--config", config_}, flags},
      {"status", {"--config", config_, "--confirm", "token"}, flags},
      {"activate", {"--config", config_, "--confirm", ""}, flags},
      {"activate", {"--config", config_, "extra"}, flags},
      {"provision", {"--deployment", kDeployment}, flags},
      {"status", {}, flags},
      {"status", {"--config", config_, "--deployment", kDeployment}, "flag provided but not defined: -deployment"},
      {"provision", {"--config", config_, "--bogus", "x"}, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    Status s = Run(c.verb, c.args);
    ASSERT_FALSE(s) << c.verb;
    EXPECT_EQ(s.error().Text(), c.want) << c.verb;
  }
  EXPECT_EQ(prepared_, 0);
  EXPECT_EQ(Out(), "");
}

TEST_F(ActivationCommand, ProdIsRefusedBeforeTheStateFolderIsTouched) {
  WriteConfig("prod");
  std::filesystem::remove_all(state_);
  for (const char* verb : {"activate", "status", "provision", "repair"}) {
    std::vector<std::string> args = {"--config", config_};
    if (std::string_view(verb) == "repair") args.insert(args.end(), {"--confirm", "t"});
    Status s = Run(verb, args);
    ASSERT_FALSE(s) << verb;
    EXPECT_EQ(s.error().Text(), p2p::linkcompose::ErrV3Refusal().Text()) << verb;
  }
  EXPECT_EQ(prepared_, 0);
  EXPECT_FALSE(std::filesystem::exists(state_));
  EXPECT_EQ(Out(), "");
}

TEST_F(ActivationCommand, ProvisionWritesTheFirstLocalRecordAndPrintsNothing) {
  Status s = Provision();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Out(), "");
  const p2p::hostactivation::LocalSnapshot snap = Snapshot();
  // Golden: the host and key digest of the fixture key, the record digest of its first record.
  p2p::ruzozaractivationv1::HighWater want;
  want.Side = "local";
  want.Source = kInstallation;
  want.Status = "current";
  want.Digest = snap.HighWater.Digest;
  want.Host = kHostID;
  want.KeyDigest = "ELpoLIrRNROXHotWiBqri9cCu4B3luyoGTLHNalNbm0";
  want.Deployment = kDeployment;
  want.Installation = kInstallation;
  want.Revision = 1;
  want.RecordRevision = 1;
  want.Accepted = 1;
  want.Observed = 1;
  EXPECT_EQ(snap.HighWater, want);
  EXPECT_EQ(snap.HighWater.Digest, "jdBEH0M1a841H5fDd1LfVz9jybWP9h9aMGj9a2UyIiQ");
  EXPECT_EQ(snap.Anchor, (p2p::ruzozaractivationv1::HighWaterAnchor{kInstallation,
                                                               p2p::ruzozaractivationv1::HighWaterCheckpointDigest(want), 1}));
  EXPECT_FALSE(snap.Exchange);

  // The record is in state never: status shows it (no REQUIRED policy synced yet, so it reports
  // waiting for one and fails with the policy's unavailability).
  Status status = Run("status", {"--config", config_});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "ruri: policy unavailable");
  EXPECT_EQ(Out().substr(0, 38), "retrying: required-policy-unavailable ") << Out();
  // The same provisioning again is accepted; another one is the store's refusal, changing nothing.
  EXPECT_TRUE(Provision());
  Status other = Run("provision", {"--config", config_, "--deployment", kDeployment, "--installation",
                                   "BwcHBwcHBwcHBwcHBwcHBw"});
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Text().empty());
  EXPECT_EQ(Snapshot().HighWater, want);
}

TEST_F(ActivationCommand, ASecondCommandIsRefusedWhileTheLockIsHeld) {
  auto backend = p2p::hostactivation::PrepareStateDir(state_);
  ASSERT_TRUE(backend);
  auto lease = p2p::linkcompose::acquireCommandRuntimeLock(*backend, state_);
  ASSERT_TRUE(lease);
  Status s = Run("status", {"--config", config_});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "host-running: hostactivation: runtime lock held");
  EXPECT_EQ(Out(), "");
  (*lease)->Release();
  // Released by every command on its way out, failed or not.
  ASSERT_TRUE(Provision());
  Status activated = Run("activate", {"--config", config_});
  ASSERT_FALSE(activated) << "nobody serves the control channel";
  auto again = p2p::linkcompose::acquireCommandRuntimeLock(*backend, state_);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST_F(ActivationCommand, AFailedActivationStillPrintsItsResult) {
  ASSERT_TRUE(Provision());
  Status s = Run("activate", {"--config", config_});
  ASSERT_FALSE(s);
  const std::string out = Out();
  EXPECT_EQ(out, p2p::hostadapter::ActivationResult{}.String() + "\n");
  // No transaction was begun: the sync failed before the activation.
  EXPECT_FALSE(Snapshot().Exchange);
}

}  // namespace
}  // namespace kiv::host::linkcmd
