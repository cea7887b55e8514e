#include "clients/contract/clientconnectv3/catalog.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "clients/contract/desktopconnectaiv3/catalog.h"
#include "clients/contract/desktopconnectv2/goldens_testing.h"

namespace kiv::clients::contract::clientconnectv3 {
namespace {

const char* const kBases[] = {"desktop-rdp-v3",    "desktop-rdp-vnc-v3", "desktop-ssh-v3",    "desktop-vnc-v3",
                              "mobile-manager-v3", "mobile-rdp-v3",      "mobile-rdp-vnc-v3", "mobile-vnc-v3"};

std::string AIName(const std::string& base) { return base.substr(0, base.size() - 3) + "-ai-v3"; }

std::string LowIDs(const std::vector<Method>& methods) {
  std::string out;
  for (const Method& m : methods) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%s%04x", out.empty() ? "" : ",", m.ID & 0xFFFF);
    out += buffer;
  }
  return out;
}

TEST(ClientConnectV3CatalogTest, MembershipByTheRuleEqualsTheTable) {
  auto goldens = desktopconnectv2::testing::LoadGoldens();
  ASSERT_FALSE(goldens.empty()) << "the golden generator did not run (/usr/bin/python3, python3-cryptography)";
  const std::size_t sizes[] = {23, 23, 20, 21, 19, 22, 22, 20};
  for (std::size_t i = 0; i < std::size(kBases); ++i) {
    const std::string base = kBases[i];
    SCOPED_TRACE(base);
    auto methods = Methods(base);
    ASSERT_TRUE(methods);
    EXPECT_EQ(methods->size(), sizes[i]);
    EXPECT_EQ(LowIDs(*methods), goldens["cc3-ids-" + base]);
    for (const Method& m : *methods) EXPECT_EQ(m.Operation.rfind("ipc.client-connect-v3.", 0), 0u) << m.Name;
    // An AI form has exactly its base variant's catalogue, and a digest of its own.
    auto ai = Methods(AIName(base));
    ASSERT_TRUE(ai);
    EXPECT_EQ(*ai, *methods);
    EXPECT_EQ(Digest(base), goldens["cc3-digest-" + base]);
    EXPECT_EQ(Digest(AIName(base)), goldens["cc3-digest-" + AIName(base)]);
    EXPECT_NE(Digest(base), Digest(AIName(base)));
    EXPECT_EQ(MethodsForQualification(base, true).value(), MethodsForQualification(base, false).value());
  }
  // Variants with the same entries still digest apart, by their names.
  EXPECT_EQ(Methods("desktop-rdp-v3").value(), Methods("desktop-rdp-vnc-v3").value());
  EXPECT_NE(Digest("desktop-rdp-v3"), Digest("desktop-rdp-vnc-v3"));
  // An unknown variant digests the header and its own name.
  EXPECT_EQ(Digest("Desktop-rdp-v3"), goldens["cc3-digest-unknown"]);
}

TEST(ClientConnectV3CatalogTest, VariantsAndLookups) {
  struct Case {
    const char* variant;
    bool known;
    bool ai;
    const char* base;
  };
  const Case cases[] = {
      {"desktop-ssh-ai-v3", true, true, "desktop-ssh-v3"},  {"desktop-ssh-v3", true, false, "desktop-ssh-v3"},
      {"mobile-manager-ai-v3", true, true, "mobile-manager-v3"}, {"Desktop-ssh-v3", false, false, "Desktop-ssh-v3"},
      {"desktop-ssh-v2", false, false, "desktop-ssh-v2"},   {"desktop-ssh", false, false, "desktop-ssh"},
      {"desktop-ssh-ai-v4", false, false, "desktop-ssh-ai-v4"}, {"", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    EXPECT_EQ(IsAI(c.variant), c.ai);
    EXPECT_EQ(BaseVariant(c.variant), c.base);
    auto methods = Methods(c.variant);
    EXPECT_EQ(methods.has_value(), c.known);
    if (!c.known) {
      EXPECT_TRUE(Is(methods.error(), ErrUnknownVariant()));
      EXPECT_TRUE(Is(DirectBindings(c.variant).error(), ErrUnknownVariant()));
      EXPECT_TRUE(Is(MethodsForQualification(c.variant, true).error(), ErrUnknownVariant()));
      EXPECT_TRUE(MethodsForWorkspace(c.variant, false).empty());
      EXPECT_FALSE(MethodForCommand(c.variant, "desktop.bootstrap"));
      EXPECT_FALSE(WorkspaceMethodForCommand(c.variant, "desktop.bootstrap"));
    }
  }
  EXPECT_FALSE(MethodForCommand("desktop-ssh-v3", "sessions.canvasRect"));
  EXPECT_EQ(MethodForCommand("mobile-vnc-v3", "library.rdpProfile.save")->ID, 0xC3030012u);
  EXPECT_EQ(WorkspaceMethodForCommand("mobile-vnc-v3", "library.rdpProfile.save")->ID, 0xC3030012u);
  for (const char* missing : {"prompt.hostKey.respond", "sessions.canvasRect", "prompt.certificate.respond",
                              "sessions.secureAttention"}) {
    EXPECT_FALSE(MethodForCommand("mobile-manager-v3", missing)) << missing;
  }
  EXPECT_FALSE(MethodForCommand("desktop-rdp-v3", "sessions.key"));  // a desktop-connect v3 command only
}

TEST(ClientConnectV3CatalogTest, DirectBindingsInTableOrder) {
  struct Case {
    const char* variant;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"desktop-rdp-v3", {"TerminalAttach"}},
      {"desktop-rdp-vnc-v3", {"TerminalAttach", "VncAttach"}},
      {"desktop-ssh-ai-v3", {"TerminalAttach", "AutomationReadiness"}},
      {"desktop-vnc-ai-v3", {"TerminalAttach", "VncAttach", "AutomationReadiness"}},
      {"mobile-manager-v3", {}},
      {"mobile-rdp-v3", {}},
      {"mobile-rdp-ai-v3", {"AutomationReadiness"}},
      {"mobile-manager-ai-v3", {"AutomationReadiness"}},
      {"mobile-vnc-v3", {"VncAttach"}},
      {"mobile-rdp-vnc-ai-v3", {"VncAttach", "AutomationReadiness"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    auto bindings = DirectBindings(c.variant);
    ASSERT_TRUE(bindings);
    std::vector<std::string> names;
    for (const DirectBinding& b : *bindings) names.push_back(b.Name);
    EXPECT_EQ(names, c.names);
  }
  auto all = DirectBindings("desktop-vnc-ai-v3").value();
  EXPECT_EQ(all[0], (DirectBinding{0xC3030101, "TerminalAttach", "terminal.attach", "native.terminal-attach"}));
  EXPECT_EQ(all[1], (DirectBinding{0xC3030102, "VncAttach", "vnc.attach", "native.vnc-attach"}));
  EXPECT_EQ(all[2], (DirectBinding{0xC3030103, "AutomationReadiness", "tasks.automation.readiness",
                                   "native.automation-readiness"}));
}

TEST(ClientConnectV3CatalogTest, CommandDigestIsTheAIDigestForm) {
  EXPECT_EQ(CommandDigest(desktopconnectaiv3::Methods()), desktopconnectaiv3::CatalogDigest());
  std::vector<Method> reversed = Methods("desktop-rdp-v3").value();
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(CommandDigest(reversed), CommandDigest(Methods("desktop-rdp-v3").value()));
}

TEST(ClientConnectV3CatalogTest, AutomationReadinessValidity) {
  struct Case {
    AutomationReadiness r;
    bool valid;
  };
  const Case cases[] = {
      {{"s", 1, "rdp", true, ""}, true},
      {{"", 9007199254740991u, "vnc", false, "notConnected"}, true},
      {{"s", 1, "vnc", false, "protocolUnsupported"}, true},
      {{"s", 1, "rdp", true, "notConnected"}, false},
      {{"s", 1, "rdp", false, ""}, false},
      {{"s", 1, "rdp", false, "busy"}, false},
      {{"s", 1, "ssh", true, ""}, false},
      {{"s", 0, "rdp", true, ""}, false},
      {{"s", 9007199254740992u, "rdp", true, ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.Valid(), c.valid) << c.r.Protocol << " " << c.r.Generation << " " << c.r.Ready << " " << c.r.Reason;
  }
}

}  // namespace
}  // namespace kiv::clients::contract::clientconnectv3
