// Product catalogs against their contracts, and the product transports' validators.
#include "clients/uiprocessor/catalogs.h"

#include <gtest/gtest.h>

#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"
#include "contract/contractset/files.h"

namespace kiv::clients::uiprocessor {
namespace {

namespace nc = nativeconnect;
using testing::Command;

class CatalogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

std::vector<std::uint32_t> DirectIDs(const nc::NativeCatalog& c) {
  std::vector<std::uint32_t> ids;
  for (const auto& m : c.DirectMethods()) ids.push_back(m.ID);
  return ids;
}

TEST_F(CatalogsTest, EachCatalogAgreesWithItsContract) {
  struct Case {
    const char* name;
    CatalogResult catalog;
    std::size_t methods;
    std::vector<std::uint32_t> reads;
    std::vector<std::uint32_t> direct;
  };
  const Case cases[] = {
      {"mobile", MobileProductCatalog(), 18, {0xC3020007}, {}},
      {"plain", ProductCatalog(), 18, {0xC3020007}, {0xC3020101}},
      {"VNC", ProductCatalogWithVNC(), 18, {0xC3020007}, {0xC3020101, 0xC3020102}},
      {"VNC domain", ProductCatalogWithVNCDomain(), 19, {0xC3020007}, {0xC3020101, 0xC3020102}},
      {"RDP/VNC domain", ProductCatalogWithRDPVNCDomain(), 22, {0xC3020007}, {0xC3020101, 0xC3020102}},
      {"desktop-ssh-v3", ProductCatalogV3("desktop-ssh-v3"), 20, {0xC3030007}, {0xC3030101}},
      {"mobile-manager-v3", ProductCatalogV3("mobile-manager-v3"), 19, {0xC3030007}, {}},
      {"desktop-rdp-vnc-v3", ProductCatalogV3("desktop-rdp-vnc-v3"), 23, {0xC3030007}, {0xC3030101, 0xC3030102}},
      {"desktop-rdp-ai-v3", ProductCatalogV3("desktop-rdp-ai-v3"), 40, {0xC3030020, 0xC3030030}, {0xC3030101, 0xC3030103}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.catalog) << c.catalog.error().Text();
    EXPECT_EQ((*c.catalog)->Methods().size(), c.methods);
    EXPECT_EQ((*c.catalog)->ReadMethods(), c.reads);
    auto direct = DirectIDs(**c.catalog);
    std::sort(direct.begin(), direct.end());
    EXPECT_EQ(direct, c.direct);
  }
  auto ssh = *ProductCatalogV3("desktop-ssh-v3");
  EXPECT_TRUE(ssh->MethodByCommand("library.vncProfile.save"));
  EXPECT_TRUE(ssh->MethodByCommand("library.rdpProfile.save"));
  EXPECT_FALSE(ssh->MethodByCommand("prompt.certificate.respond"));
  auto manager = *ProductCatalogV3("mobile-manager-v3");
  EXPECT_FALSE(manager->MethodByCommand("prompt.hostKey.respond"));
  EXPECT_FALSE(manager->MethodByCommand("prompt.certificate.respond"));
  EXPECT_EQ(AIProductCatalog("desktop-ssh-v3").error().Text(), "AI family unavailable");
  EXPECT_EQ(ProductCatalogV3("desktop-nothing-v3").error().Text(), "unknown client-connect v3 variant");
  auto again = *ProductCatalogV3("desktop-ssh-v3");
  EXPECT_NE(again.get(), ssh.get());
  EXPECT_EQ(again->Digest(), ssh->Digest());
}

TEST_F(CatalogsTest, ValidatorsCheckTheEntryThenTheContract) {
  const std::string base = kiv::contract::contractset::ContractId("/contracts/client/");
  const nc::NativeDocumentIdentity id{7, "main", "dravo://localhost/", "desktop-1", 1, 4, 2};
  const std::string v2 = Command("sessions.list", R"({"contextGeneration":4,"requestNonce":"n-1"})");
  const std::string v3 = Command("sessions.list", R"({"contextGeneration":4,"requestNonce":"n-1"})", 3);
  auto text = [](const Status& s) { return s ? std::string("ok") : s.error().Text(); };
  auto command2 = DesktopV2CommandValidator(testing::DesktopAuthority);
  EXPECT_EQ(text(command2("ipc.desktop-connect-v2.session-read", base + "entries/desktop-connect/v2/command", AsBytes(v2), id)),
            "ok");
  EXPECT_EQ(text(command2("ipc.desktop-connect-v2.session-read", base + "entries/desktop-connect/v2/reply", AsBytes(v2), id)),
            "desktop command entry mismatch");
  EXPECT_EQ(text(DesktopV2ReplyValidator(testing::DesktopAuthority)("", base + "entries/desktop-connect/v2/command",
                                                                    AsBytes(v2), id)),
            "desktop reply entry mismatch");
  // Without an authority both contexts are absent, and the contract refuses the provenance.
  const std::string absent =
      text(DesktopV2CommandValidator(nullptr)("ipc.desktop-connect-v2.session-read",
                                              base + "entries/desktop-connect/v2/command", AsBytes(v2), id));
  EXPECT_NE(absent, "ok");
  EXPECT_NE(absent, "desktop command entry mismatch");

  auto command3 = ClientConnectV3CommandValidator(testing::DesktopAuthority, "desktop-ssh-v3");
  EXPECT_EQ(text(command3("ipc.client-connect-v3.session-read", base + "entries/client-connect/v3/command", AsBytes(v3), id)),
            "ok");
  EXPECT_EQ(text(command3("ipc.client-connect-v3.session-read", base + "entries/desktop-connect/v2/command", AsBytes(v3), id)),
            "client-connect v3 command entry mismatch");
  EXPECT_EQ(text(ClientConnectV3ReplyValidator(testing::DesktopAuthority)("", base + "entries/client-connect/v3/command",
                                                                          AsBytes(v3), id)),
            "client-connect v3 reply entry mismatch");
  // Unreadable bytes under the prepare operation go to the ordinary check.
  EXPECT_NE(text(command3("ipc.client-connect-v3.intent-prepare", base + "entries/client-connect/v3/command",
                          AsBytes(std::string("{")), id)),
            "ok");
}

TEST_F(CatalogsTest, ProductTransports) {
  EXPECT_TRUE(NewProductTransport(testing::DesktopAuthority));
  EXPECT_TRUE(newProductTransportWithCatalog(testing::DesktopAuthority, false, true, false));
  EXPECT_TRUE(NewProductTransportV3(testing::DesktopAuthority, "desktop-rdp-v3"));
  EXPECT_EQ(NewProductTransportV3(testing::DesktopAuthority, "desktop-nothing-v3").error().Text(),
            "unknown client-connect v3 variant");
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
