#include "contract/boundary/rules.h"

#include <gtest/gtest.h>

#include "contract/boundary/pointer.h"
#include "contract/boundary/raw_limits.h"
#include "contract/contractset/contractset.h"

namespace kiv::contract::boundary {
namespace {

using contractset::ContractId;

std::string Entry(const std::string& path) {
  return ContractId("/contracts/client/entries/" + path);
}

TEST(RulesTest, KnownOperations) {
  EXPECT_TRUE(IsKnownInboundOperation("ipc.ruzozar-factor.resync"));
  EXPECT_TRUE(IsKnownInboundOperation("ipc.ruzozar-add.connectExisting"));
  EXPECT_TRUE(IsKnownInboundOperation("ruzozar.device-authority-validate"));
  EXPECT_TRUE(IsKnownInboundOperation("settings.validate"));
  for (const char* op : {"ipc.ruzozar-unattended-password.prompt",
                         "ipc.ruzozar-unattended-password.response", "ipc.qualification.workspace",
                         "ipc.desktop-connect-v2.tasks-read", "ruzozar.unknown", ""}) {
    EXPECT_FALSE(IsKnownInboundOperation(op)) << op;
  }
}

TEST(RulesTest, EntryLists) {
  struct Case {
    std::string op;
    std::vector<std::string> entries;
  } cases[] = {
      {"ipc.desktop-connect-v3.credential-write", {Entry("desktop-connect/v3/command")}},
      {"ipc.desktop-connect-v3.session-connect",
       {Entry("desktop-connect/v3/command"), Entry("desktop-connect-ai/v3/command")}},
      {"ipc.desktop-connect-v3.envelope",
       {Entry("desktop-connect/v3/envelope"), Entry("desktop-connect-ai/v3/envelope")}},
      {"ipc.ruzozar-factor.prompt", {Entry("ruzozar-factor/v1/prompt")}},
      {"ipc.kiv-host-pairing.snapshot", {Entry("kiv-host-pairing/v1/status")}},
      {"ipc.ruzozar-add.reply", {Entry("ruzozar-add/v1/reply")}},
      {"ipc.client-connect-v3.certificate-response", {Entry("client-connect/v3/command")}},
      {"ui.view", {Entry("v1/ipc-envelope"), Entry("v1/vault-snapshot")}},
      {"sync.candidate-commit",
       {Entry("v1/sync-blob"),
        ContractId("/contracts/client/profile/v1/library#/$defs/ProviderFolderOverlay"),
        ContractId("/contracts/client/profile/v1/vault#/$defs/CredentialMetadata")}},
      {"ruzozar.off-device-proof-validate", {Entry("v1/ruzozar-off-device-proof")}},
      {"ruzozar.connect-factor-runtime", {Entry("v1/ruzozar-connect-factor")}},
      {"ruzozar.policy-snapshot-verify", {Entry("v1/ruzozar-policy-control")}},
      {"ruzozar.policy-control-runtime", {Entry("v1/ruzozar-policy-control")}},
      {"ruzozar.policy-relax-request", {Entry("v1/ruzozar-set-host-access-policy")}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string>* got = rules::OperationEntries(c.op);
    ASSERT_NE(got, nullptr) << c.op;
    EXPECT_EQ(*got, c.entries) << c.op;
  }
}

TEST(RulesTest, ProvenanceSet) {
  int required = 0, not_required = 0;
  for (const std::string& op : rules::Operations()) {
    (rules::ProvenanceRequired(op) ? required : not_required)++;
  }
  // The local stores, the shell's IPC, the link validations and the exports: 40 operations.
  EXPECT_EQ(not_required, 40);
  EXPECT_EQ(required, 136);
  for (const char* op : {"ipc.devices-list", "ui.view", "provider.refresh", "sync.download",
                         "host.task-request", "ipc.reply.not"}) {
    EXPECT_EQ(rules::ProvenanceRequired(op), std::string(op) != "ipc.reply.not") << op;
  }
  for (const char* op : {"ipc.reply", "library.local-write", "ruzozar.lease-validate",
                         "settings.validate", "ipc.shell-event"}) {
    EXPECT_FALSE(rules::ProvenanceRequired(op)) << op;
  }
}

TEST(RulesTest, Arms) {
  const IpcArm* resync = rules::OperationArm("ipc.ruzozar-pairing.resync");
  ASSERT_NE(resync, nullptr);
  EXPECT_EQ(resync->values, std::vector<std::string>{"desktop.resync"});
  const IpcArm* add = rules::OperationArm("ipc.ruzozar-add.connectExisting");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->values, std::vector<std::string>{"ruzozar.add.connectExisting"});
  const IpcArm* pairing = rules::OperationArm("ipc.kiv-host-pairing.begin");
  ASSERT_NE(pairing, nullptr);
  EXPECT_EQ(pairing->values, std::vector<std::string>{"host.pairing.begin"});
  const IpcArm* prompt = rules::OperationArm("ipc.ruzozar-factor.prompt");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->messageType, "prompt");
  EXPECT_EQ(prompt->discriminator, "event");
  const IpcArm* ai_event = rules::OperationArm("ipc.desktop-connect-ai-v3.event");
  ASSERT_NE(ai_event, nullptr);
  EXPECT_EQ(ai_event->values.size(), 13u);
  for (const char* op : {"ipc.client-connect-v3.session-connect", "ipc.desktop-connect-v3.reply",
                         "ipc.desktop-connect-ai-v3.prompt", "ipc.ruzozar-add.reply"}) {
    EXPECT_EQ(rules::OperationArm(op), nullptr) << op;
  }
  EXPECT_TRUE(rules::ArmCheckedEntry(Entry("v1/ipc-envelope")));
  EXPECT_FALSE(rules::ArmCheckedEntry(Entry("v1/vault-snapshot")));
  EXPECT_FALSE(rules::ArmCheckedEntry(Entry("client-connect/v3/command")));
}

TEST(RulesTest, Allowances) {
  const Allowance* a = rules::SensitiveAllowance("library.local-write", "/profiles/3/securityPolicy");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->origin, "inert-local-opaque");
  EXPECT_NE(rules::SensitiveAllowance("library.local-write", "/profiles//securityPolicy"), nullptr);
  EXPECT_EQ(rules::SensitiveAllowance("library.local-write", "/profiles/3/securityPolicy/x"), nullptr);
  EXPECT_EQ(rules::SensitiveAllowance("library.local-write", "/securityPolicy"), nullptr);
  EXPECT_EQ(rules::SensitiveAllowance("library.local-read2", "/profiles/3/securityPolicy"), nullptr);
  EXPECT_NE(rules::SensitiveAllowance("provider.refresh", ""), nullptr);
  EXPECT_EQ(rules::SensitiveAllowance("provider.refresh", "/x"), nullptr);
  EXPECT_NE(rules::StructuralAllowance("task-library.local-write", ""), nullptr);
  EXPECT_EQ(rules::StructuralAllowance("task-library.local-write", "/tasks"), nullptr);
  EXPECT_TRUE(rules::ForbiddenOrigin("model-derived"));
  EXPECT_FALSE(rules::ForbiddenOrigin("user-authored"));
  EXPECT_TRUE(rules::LocalRetention("settings.validate"));
  EXPECT_FALSE(rules::LocalRetention("sync.upload"));
}

TEST(PointerTest, MatchesAndEscapes) {
  struct Case {
    std::string pattern, pointer;
    bool match;
  } cases[] = {
      {"", "", true},           {"", "/a", false},        {"/a", "", false},
      {"/*", "/x", true},       {"/*", "/", true},        {"/*/b", "/a/b/c", false},
      {"/a/*/c", "/a/0/c", true}, {"/a/*/c", "/a/0/d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PointerMatches(c.pattern, c.pointer), c.match) << c.pattern << " " << c.pointer;
  EXPECT_EQ(EscapePointer("a/b~c"), "a~1b~0c");
  EXPECT_EQ(UnescapePointerToken("a~1b~0c"), "a/b~c");
  EXPECT_EQ(UnescapePointerToken("~01"), "~1");
}

TEST(RawLimitsTest, Table) {
  struct Case {
    std::string entry, op;
    int64_t bytes, depth;
    RawLimits want;
  } cases[] = {
      {"", "ipc.desktop-connect-v2.reply", 100, 0, {100, 24}},
      {"", "ipc.desktop-connect-v2.reply", 10000000, 0, {262144, 24}},
      {"", "ipc.desktop-connect-v2.reply", 0, 0, {262144, 24}},
      {"", "ipc.desktop-connect-v2.reply", -5, 30, {262144, 24}},
      {"", "ipc.anything", 0, 3, {16384, 3}},
      {"", "ruzozar.factor-validate", 0, 0, {4096, 3}},
      {"", "ruzozar.other", 0, 0, {16384, 6}},
      {"", "library.local-write", 0, 0, {0, 0}},
      {"", "library.local-write", 500, 7, {500, 7}},
      {Entry("desktop-connect-ai/v3/reply"), "ipc.desktop-connect-ai-v3.reply", 0, 0, {786432, 24}},
      {Entry("desktop-connect-ai/v3/reply"), "ipc.desktop-connect-ai-v3.reply", 1000, 0, {1000, 24}},
      {Entry("desktop-connect-ai/v3/command"), "ipc.desktop-connect-v3.session-connect", 0, 0, {32768, 24}},
      {Entry("desktop-connect-ai/v3/envelope"), "ipc.desktop-connect-v3.envelope", 0, 0, {16384, 24}},
      {Entry("desktop-connect/v3/reply"), "ipc.desktop-connect-v3.reply", 0, 0, {16384, 24}},
  };
  for (const auto& c : cases) {
    RawLimits got = EntryRawLimits(c.entry, c.op, c.bytes, c.depth);
    EXPECT_EQ(got.bytes, c.want.bytes) << c.op << " " << c.entry;
    EXPECT_EQ(got.depth, c.want.depth) << c.op << " " << c.entry;
  }
}

}  // namespace
}  // namespace kiv::contract::boundary
