#include "host/linkcmd/command_folder_testing.h"
#include "host/linkcmd/policy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/json/record.h"
#include "contract/contract.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostadapter/policysession_testing.h"
#include "p2p/ruri/policystore_testing.h"
#include "host/linkcmd/linkcmd.h"
#include "p2p/linkcompose/v3.h"

namespace kiv::host::linkcmd {
namespace {

namespace ht = p2p::hostadapter::testing;
namespace golden = p2p::ruzozarcontrolv1::testing;

constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The service's signed REQUIRED state at a revision, as the file holds it.
std::string SignedRequired(std::uint64_t revision) {
  return json::EncodeRecord(p2p::ruri::testing::PolicyStoreFixture::Required(revision), json::WriteOptions{});
}

class PolicyCommand : public testing::CommandFolderTest {
 protected:
  PolicyCommand() : CommandFolderTest("kiv-policycmd-") {}
  void SetUp() override {
    CommandFolderTest::SetUp();
    if (HasFatalFailure()) return;
    snapshot_ = root_ + "/required.json";
    WriteConfig("dev");
  }
  void WriteConfig(const std::string& environment) {
    const std::string policy_pub = encoding::Base64Encode(golden::Hex(golden::kServerPubHex));
    std::ofstream(config_, std::ios::trunc)
        << R"({"servingBaseline":"v3","v3":{"frameKid":"f1","framePubBase64":")" << kKey
        << R"(","activationKid":"a1","activationPubBase64":")" << kKey << R"(","policyKid":")" << golden::kKid
        << R"(","policyPubBase64":")" << policy_pub << R"(","reauthAuthorizationUrls":[]},)"
        << R"("signalUrl":"wss://signal.example/ws","stateDir":")" << state_ << R"(","environment":")" << environment
        << R"(","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
        << R"("lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")" << kKey << "\"}}";
  }
  Status Run(const std::vector<std::string>& args) { return cmdPolicy(Context::Background(), args, stream_); }
  std::string Err() { return Written(); }
  // The REQUIRED revision the state folder's store holds; 0 for none.
  std::uint64_t Held() {
    auto config = p2p::linkconfig::loadConfig(config_, false);
    EXPECT_TRUE(config);
    auto opened = p2p::linkcompose::openV3Policy(ht::HostKey(), nullptr, 0, *config);
    EXPECT_TRUE(opened.store);
    if (!opened.store) return 0;
    auto a = opened.store->Availability();
    return a.Snapshot ? a.Snapshot->Value.PolicyRevision : 0;
  }

  std::string snapshot_;
};

TEST_F(PolicyCommand, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "policy requires install-required"},
      {{"install"}, "policy requires install-required"},
      {{"install-required", "--config", config_}, "--config and --snapshot are required"},
      {{"install-required", "--snapshot", snapshot_}, "--config and --snapshot are required"},
      {{"install-required", "--config", config_, "--snapshot", snapshot_, "extra"}, "--config and --snapshot are required"},
      {{"install-required", "--config", config_, "--", "--snapshot", snapshot_}, "--config and --snapshot are required"},
      {{"install-required", "--bogus", "x"}, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    Status got = Run(c.args);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_EQ(Err(), "") << "nothing is announced before the arguments hold";
}

TEST_F(PolicyCommand, InstallsASignedRequiredSnapshotFromTheFile) {
  std::ofstream(snapshot_) << SignedRequired(9) << "\n  \n";
  Status got = Run({"install-required", "--config", config_, "--snapshot", snapshot_});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Err(),
            "kiv-link: policy install-required is lab-only and deprecated; activate/run sync REQUIRED over the control "
            "channel\n");
  EXPECT_EQ(Held(), 9u);
}

TEST_F(PolicyCommand, RefusedSnapshotFiles) {
  const std::string good = SignedRequired(9);
  std::string extra = good;
  extra.insert(extra.size() - 1, R"(,"extra":1)");
  std::string forged = SignedRequired(9);
  forged.replace(forged.find("\"policyRevision\":9"), 18, "\"policyRevision\":8");
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the error's text, or its beginning when it ends in '*'
  } cases[] = {
      {"two values", good + good, "invalid policy snapshot"},
      {"value and text", good + " trailing", "invalid policy snapshot"},
      {"extra member", extra, "json: unknown member*"},
      {"cut at 8193 bytes", good.substr(0, good.size() - 1) + std::string(9000, ' ') + "}", "json: *"},
      {"signature does not verify", forged, "ruri: policy unavailable"},
  };
  for (const Case& c : cases) {
    std::ofstream(snapshot_, std::ios::trunc) << c.text;
    Status got = Run({"install-required", "--config", config_, "--snapshot", snapshot_});
    ASSERT_FALSE(got) << c.name;
    const std::string text = got.error().Text();
    if (c.want.back() == '*') {
      EXPECT_EQ(text.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
  }
  EXPECT_EQ(Held(), 0u) << "nothing was installed";
}

TEST_F(PolicyCommand, ProductionIsRefusedSilently) {
  WriteConfig("prod");
  std::ofstream(snapshot_) << SignedRequired(9);
  Status got = Run({"install-required", "--config", config_, "--snapshot", snapshot_});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), p2p::linkcompose::ErrV3Refusal().Text());
  EXPECT_EQ(Err(), "");
}

TEST_F(PolicyCommand, RuntimeLockHeldElsewhereRefusesTheInstall) {
  std::ofstream(snapshot_) << SignedRequired(9);
  auto held = p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state_);
  ASSERT_TRUE(held) << held.error().Text();
  Status got = Run({"install-required", "--config", config_, "--snapshot", snapshot_});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("host-running: ", 0), 0u) << got.error().Text();
  (*held)->Release();
  EXPECT_EQ(Held(), 0u);
  EXPECT_TRUE(Run({"install-required", "--config", config_, "--snapshot", snapshot_}));
  EXPECT_EQ(Held(), 9u);
}


// A stop signal that came before the install: the command did not finish, and the entry says it
// was stopped (not "context canceled") and exits with 128 plus the signal's number.
TEST_F(PolicyCommand, AStopSignalBeforeTheInstallIsSaidAsAStop) {
  std::ofstream(snapshot_) << SignedRequired(9);
  auto [stopped, cancel] = WithCancel(Context::Background());
  cancel();
  EntryIo io{stderr, stream_, [ctx = stopped] { return ctx; }, [] { return SIGTERM; }};
  EXPECT_EQ(Entry({"policy", "install-required", "--config", config_, "--snapshot", snapshot_}, io), 128 + SIGTERM);
  const std::string said = Err();
  const std::string want = "kiv-link policy: stopped (termination request)\n";
  ASSERT_GE(said.size(), want.size()) << said;
  EXPECT_EQ(said.substr(said.size() - want.size()), want) << said;
  EXPECT_EQ(Held(), 0u);
}


}  // namespace
}  // namespace kiv::host::linkcmd
