#include "clients/contract/desktopconnectv2/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "clients/contract/desktopconnectv2/goldens_testing.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

std::vector<std::uint32_t> LowIDs(const std::vector<Method>& methods) {
  std::vector<std::uint32_t> out;
  for (const Method& m : methods) out.push_back(m.ID & 0xFFFF);
  return out;
}

std::vector<std::uint32_t> Range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

std::vector<std::uint32_t> Concat(std::vector<std::uint32_t> a, std::vector<std::uint32_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DesktopV2CatalogTest, SizesAndOrdersAreByID) {
  struct Case {
    const char* name;
    std::vector<Method> methods;
    std::vector<std::uint32_t> low_ids;
  };
  const Case cases[] = {
      {"base", BaseMethods(), Concat(Range(0x01, 0x10), {0x15, 0x16})},
      {"vnc", VNCDomainMethods(), Concat(Range(0x01, 0x11), {0x15, 0x16})},
      {"rdp-vnc", RDPVNCDomainMethods(), Concat(Range(0x01, 0x13), {0x15, 0x16, 0x17})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LowIDs(c.methods), c.low_ids);
    for (const Method& m : c.methods) {
      EXPECT_EQ(m.ID >> 16, 0xC302u) << m.Name;
      EXPECT_EQ(m.Operation.rfind("ipc.desktop-connect-v2.", 0), 0u) << m.Name;
    }
  }
  EXPECT_EQ(BaseMethods().size(), 18u);
  EXPECT_EQ(VNCDomainMethods().size(), 19u);
  EXPECT_EQ(RDPVNCDomainMethods().size(), 22u);
}

TEST(DesktopV2CatalogTest, DigestsEqualTheIndependentGoldens) {
  auto goldens = testing::LoadGoldens();
  ASSERT_FALSE(goldens.empty()) << "the golden generator did not run (/usr/bin/python3, python3-cryptography)";
  EXPECT_EQ(CatalogDigest(), goldens["v2-base"]);
  EXPECT_EQ(VNCDomainCatalogDigest(), goldens["v2-vnc"]);
  EXPECT_EQ(RDPVNCDomainCatalogDigest(), goldens["v2-rdp-vnc"]);
  EXPECT_EQ(catalogDigest({}), goldens["v2-empty"]);
  EXPECT_EQ(catalogDigest({}), "4b89381ceb336bfd98eb6afe6aea6c2fcfcbe78661e9ef36e74701649cf43791");

  // The three domain digests differ, and the secure-attention entry is part of the last one.
  EXPECT_NE(CatalogDigest(), VNCDomainCatalogDigest());
  EXPECT_NE(VNCDomainCatalogDigest(), RDPVNCDomainCatalogDigest());
  std::vector<Method> without_sas = RDPVNCDomainMethods();
  ASSERT_EQ(without_sas.back().Name, "RequestStreamSAS");
  without_sas.pop_back();
  EXPECT_EQ(catalogDigest(without_sas), goldens["v2-rdp-vnc-without-sas"]);
}

TEST(DesktopV2CatalogTest, DigestFormsAreSensitiveToVersionOrderAndSuffix) {
  std::vector<Method> methods = BaseMethods();
  // For a list in id order with no suffix the two forms agree.
  EXPECT_EQ(catalogDigest(methods), SortedCatalogDigest(methods, 2, ""));
  EXPECT_NE(CatalogOrderDigest(methods, 2), CatalogOrderDigest(methods, 3));

  std::vector<Method> swapped = methods;
  std::swap(swapped[3], swapped[4]);
  EXPECT_NE(catalogDigest(swapped), catalogDigest(methods));
  EXPECT_EQ(SortedCatalogDigest(swapped, 2, ""), SortedCatalogDigest(methods, 2, ""));
  EXPECT_NE(SortedCatalogDigest(methods, 2, "x"), SortedCatalogDigest(methods, 2, ""));

  // Every part of an entry is bound: a changed id, name, command or operation changes the digest.
  const std::string base = catalogDigest(methods);
  for (int part = 0; part < 4; ++part) {
    std::vector<Method> changed = methods;
    Method& m = changed[5];
    if (part == 0) m.ID += 1;
    if (part == 1) m.Name += "x";
    if (part == 2) m.Command += "x";
    if (part == 3) m.Operation += "x";
    EXPECT_NE(catalogDigest(changed), base) << "part " << part;
  }
  // Moving a byte between two adjacent texts changes the digest (the lengths are bound).
  std::vector<Method> shifted = methods;
  shifted[0].Name = "DesktopBootstrapd";
  shifted[0].Command = "esktop.bootstrap";
  EXPECT_NE(catalogDigest(shifted), base);
}

TEST(DesktopV2CatalogTest, LookupsCompareWholeCommands) {
  struct Case {
    const char* command;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"desktop.bootstrap", 0xC3020001},
      {"sessions.secureAttention", 0xC3020017},
      {"library.rdpProfile.save", 0xC3020012},
      {"credentials.delete", 0xC3020016},
      {"sessions.key", std::nullopt},
      {"prompt.certificate.respond", std::nullopt},
      {"sessions.connect ", std::nullopt},
      {"Sessions.connect", std::nullopt},
      {"sessions.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto found = RDPVNCDomainMethodForCommand(c.command);
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (found) {
      EXPECT_EQ(found->ID, *c.id);
    }
    EXPECT_EQ(contractMethodForCommand(c.command), found);
  }
  // The first match in list order wins.
  std::vector<Method> doubled{{1, "A", "same", "op"}, {2, "B", "same", "op"}};
  EXPECT_EQ(FindByCommand(doubled, "same")->ID, 1u);
}

TEST(DesktopV2CatalogTest, AccessorsHandOutCopies) {
  std::vector<Method> copy = RDPVNCDomainMethods();
  copy[0].Command = "changed";
  copy.clear();
  EXPECT_EQ(RDPVNCDomainMethods().size(), 22u);
  EXPECT_TRUE(RDPVNCDomainMethodForCommand("desktop.bootstrap"));
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv2
