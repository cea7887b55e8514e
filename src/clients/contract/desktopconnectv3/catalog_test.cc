#include "clients/contract/desktopconnectv3/catalog.h"

#include <gtest/gtest.h>

#include "clients/contract/desktopconnectv2/catalog.h"
#include "clients/contract/desktopconnectv2/goldens_testing.h"

namespace kiv::clients::contract::desktopconnectv3 {
namespace {

TEST(DesktopV3CatalogTest, OrderIsTheCataloguesOwn) {
  std::vector<std::uint32_t> low_ids;
  for (const Method& m : Methods()) {
    low_ids.push_back(m.ID & 0xFFFF);
    EXPECT_EQ(m.ID >> 16, 0xC303u) << m.Name;
    EXPECT_EQ(m.Operation.rfind("ipc.desktop-connect-v3.", 0), 0u) << m.Name;
  }
  const std::vector<std::uint32_t> want{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                                        0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x15, 0x16, 0x19, 0x18, 0x17,
                                        0x20, 0x21, 0x22, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x14};
  EXPECT_EQ(low_ids, want);
  EXPECT_EQ(Methods().back().Name, "RespondCertificate");
  EXPECT_EQ(MethodsForWorkspace(false), Methods());
  EXPECT_EQ(MethodsForWorkspace(true), Methods());
  EXPECT_EQ(MethodsForQualification(), Methods());
}

TEST(DesktopV3CatalogTest, DigestsEqualTheIndependentGoldens) {
  auto goldens = desktopconnectv2::testing::LoadGoldens();
  ASSERT_FALSE(goldens.empty()) << "the golden generator did not run (/usr/bin/python3, python3-cryptography)";
  EXPECT_EQ(CatalogDigestForQualification(false), goldens["v3-qualification"]);
  EXPECT_EQ(CatalogDigestForQualification(true), goldens["v3-qualification"]);
  EXPECT_EQ(desktopconnectv2::CatalogOrderDigest({}, 3), goldens["v3-empty"]);
  EXPECT_EQ(desktopconnectv2::CatalogOrderDigest({}, 3),
            "fd87b9244d8ad08b8b42cd2f2542cc8a67c36686cc929a0da9276833cd662339");
  // Not in id order, so the sorted form differs; the same entries under version 2 differ too.
  EXPECT_EQ(desktopconnectv2::SortedCatalogDigest(Methods(), 3, ""), goldens["v3-sorted"]);
  EXPECT_NE(goldens["v3-sorted"], goldens["v3-qualification"]);
  EXPECT_EQ(desktopconnectv2::catalogDigest(Methods()), goldens["v3-as-version-2"]);
}

TEST(DesktopV3CatalogTest, LookupsByCommand) {
  struct Case {
    const char* command;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"sessions.key", 0xC3030019},
      {"prompt.certificate.respond", 0xC3030014},
      {"account.deleteStatus", 0xC3030029},
      {"desktop.subscribe", 0xC3030003},
      {"tasks.list", std::nullopt},
      {"sessions.key\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto found = MethodForCommand(c.command);
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (found) {
      EXPECT_EQ(found->ID, *c.id);
    }
    EXPECT_EQ(WorkspaceMethodForCommand(c.command), found);
  }
  EXPECT_FALSE(desktopconnectv2::RDPVNCDomainMethodForCommand("sessions.key"));
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv3
