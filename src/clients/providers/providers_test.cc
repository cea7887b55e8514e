#include "clients/providers/providers.h"

#include <string>

#include <gtest/gtest.h>

namespace kiv::clients::providers {
namespace {

TEST(ProvidersErrors, TextsAreExact) {
  EXPECT_EQ(ErrPlatformRequired().Text(), "provider platform is required");
  EXPECT_EQ(ErrIntegrationUnavailable().Text(), "provider integration unavailable");
  EXPECT_EQ(ErrMobileStub().Text(), "mobile RDP/VNC is a stub in the global client");
  EXPECT_EQ(ErrUnauthorizedRole().Text(), "unauthorized-role");
  EXPECT_EQ(ErrAttemptConsumed().Text(), "provider attempt already consumed");
}

// What a set answers for each of the four ids, and its canonical form.
struct SetCase {
  std::string platform;
  bool rdp_switch, vnc_switch, enable;
  bool rdp, ssh, vnc, stream;  // Allows
  std::string rdp_id, ssh_id, vnc_id;
  std::string json;
};

TEST(ProviderSet, PerPlatformTable) {
  const SetCase cases[] = {
      {"windows", true, true, true, true, true, true, true, "shared-rdp", "shared-ssh", "shared-vnc",
       R"({"rdp":"shared-rdp","ssh":"shared-ssh","vnc":"shared-vnc"})"},
      {"macos", true, false, true, true, true, false, true, "shared-rdp", "shared-ssh", "disabled-vnc",
       R"({"rdp":"shared-rdp","ssh":"shared-ssh","vnc":"disabled-vnc"})"},
      {"linux", false, true, true, false, true, true, true, "disabled-rdp", "shared-ssh", "shared-vnc",
       R"({"rdp":"disabled-rdp","ssh":"shared-ssh","vnc":"shared-vnc"})"},
      // The enable switch turns both canvas providers off, whatever their own switches say.
      {"linux", true, true, false, false, true, false, true, "disabled-rdp", "shared-ssh", "disabled-vnc",
       R"({"rdp":"disabled-rdp","ssh":"shared-ssh","vnc":"disabled-vnc"})"},
      {"ios", true, true, true, true, false, true, false, "ios-rdp", "shared-ssh", "ios-vnc",
       R"({"rdp":"ios-rdp","ssh":"shared-ssh","vnc":"ios-vnc"})"},
      {"android", true, true, true, true, false, true, false, "android-rdp", "shared-ssh", "android-vnc",
       R"({"rdp":"android-rdp","ssh":"shared-ssh","vnc":"android-vnc"})"},
      {"android", false, false, true, false, false, false, false, "mobile-stub-rdp", "shared-ssh", "mobile-stub-vnc",
       R"({"rdp":"mobile-stub-rdp","ssh":"shared-ssh","vnc":"mobile-stub-vnc"})"},
      {"ios", true, true, false, false, false, false, false, "mobile-stub-rdp", "shared-ssh", "mobile-stub-vnc",
       R"({"rdp":"mobile-stub-rdp","ssh":"shared-ssh","vnc":"mobile-stub-vnc"})"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.json);
    auto set = NewProviderSet(c.platform, c.rdp_switch, c.vnc_switch, c.enable);
    ASSERT_TRUE(set) << set.error().Text();
    EXPECT_TRUE(set->Configured());
    EXPECT_EQ(set->Platform(), c.platform);
    EXPECT_EQ(set->Allows("rdp"), c.rdp);
    EXPECT_EQ(set->Allows("ssh"), c.ssh);
    EXPECT_EQ(set->Allows("vnc"), c.vnc);
    EXPECT_EQ(set->Allows("stream"), c.stream);
    EXPECT_EQ(set->Provider("rdp"), c.rdp_id);
    EXPECT_EQ(set->Provider("ssh"), c.ssh_id);
    EXPECT_EQ(set->Provider("vnc"), c.vnc_id);
    EXPECT_EQ(set->Provider("stream"), "");  // no stored id; only an ios set with stream on has one
    EXPECT_EQ(set->CanonicalJSON(), c.json);
    EXPECT_EQ(set->Digest(), DigestProviderSetJSON(AsBytes(c.json)));
    // Ids are compared exactly.
    for (const char* other : {"RDP", "Vnc", "", "rdp ", "telnet"}) {
      EXPECT_FALSE(set->Allows(other)) << other;
      EXPECT_EQ(set->Provider(other), "") << other;
    }
  }
}

TEST(ProviderSet, UnknownPlatformsAreRefusedWithTheZeroSet) {
  struct Case {
    std::string platform;
    const Error* want;
  };
  const Case cases[] = {
      {"", &ErrPlatformRequired()},
      {"Windows", &ErrIntegrationUnavailable()},
      {"freebsd", &ErrIntegrationUnavailable()},
      {"ios ", &ErrIntegrationUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    auto set = NewProviderSet(c.platform, true, true, true);
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().SameAs(*c.want));
  }
  const ProviderSet zero;
  EXPECT_FALSE(zero.Configured());
  for (const char* id : {"rdp", "ssh", "vnc", "stream"}) EXPECT_FALSE(zero.Allows(id)) << id;
}

TEST(ProviderSet, IOSStreamTable) {
  auto ios = NewProviderSet("ios", true, true, true);
  ASSERT_TRUE(ios);
  EXPECT_FALSE(ios->Allows("stream"));

  auto on = ios->WithIOSStream(true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->Allows("stream"));
  EXPECT_EQ(on->Provider("stream"), "ios-stream-rdp-wire");
  // The stream member comes third, between ssh and vnc.
  EXPECT_EQ(on->CanonicalJSON(),
            R"({"rdp":"ios-rdp","ssh":"shared-ssh","stream":"ios-stream-rdp-wire","vnc":"ios-vnc"})");
  // SHA-256 of that text, computed outside this code.
  EXPECT_EQ(on->Digest(), "08573ab3e8dad1c22b3c9e7e65596479503f2f5d75904652963dd54267d32c5d");
  // The original is a value: untouched by the copy.
  EXPECT_FALSE(ios->Allows("stream"));

  auto off = on->WithIOSStream(false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Allows("stream"));
  EXPECT_EQ(off->Provider("stream"), "");
  EXPECT_EQ(*off, *ios);

  // Stream on a set whose canvas providers are off is still offered.
  auto stub = NewProviderSet("ios", false, false, true)->WithIOSStream(true);
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->CanonicalJSON(),
            R"({"rdp":"mobile-stub-rdp","ssh":"shared-ssh","stream":"ios-stream-rdp-wire","vnc":"mobile-stub-vnc"})");

  // Any set but a configured ios one: refused, and the answer is the zero set's refusal only.
  const ProviderSet others[] = {*NewProviderSet("android", true, true, true), *NewProviderSet("windows", true, true, true),
                                ProviderSet{}};
  for (const ProviderSet& other : others) {
    SCOPED_TRACE(other.Platform());
    auto refused = other.WithIOSStream(true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().SameAs(ErrIntegrationUnavailable()));
  }
}

TEST(ProviderSet, DigestIsLowerHexSha256) {
  // SHA-256 vectors computed outside this code.
  EXPECT_EQ(DigestProviderSetJSON({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto windows = NewProviderSet("windows", true, true, true);
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->Digest(), "937c74c1b33538133e9c834ad229846df37e4cf400083ebc29deabc826d583b5");
}

}  // namespace
}  // namespace kiv::clients::providers
