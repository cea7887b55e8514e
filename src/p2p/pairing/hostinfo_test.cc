#include "p2p/pairing/hostinfo.h"

#include <gtest/gtest.h>

namespace kiv::p2p::pairing {
namespace {

TEST(NormalizeHostNameV2, Table) {
  struct Case {
    std::string name;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"  Lab   Box  ", true, "Lab Box"},
      {"Lab\xC2\xA0\xE2\x80\x83" "Box", true, "Lab Box"},  // no-break space and em space are spaces
      {"", true, ""},
      {"     ", true, ""},
      {"Cafe\xCC\x81", true, "Caf\xC3\xA9"},  // decomposed é composes
      {"Lab\tBox", false, ""},
      {"Lab\nBox", false, ""},
      {"Lab\xE2\x80\x8B" "Box", false, ""},  // U+200B, a format character
      {"Lab\xE2\x80\xA8" "Box", false, ""},  // U+2028
      {"Lab\xE2\x80\xA9" "Box", false, ""},  // U+2029
      {"Lab\xFF", false, ""},
      {"\xED\xA0\x80", false, ""},  // an encoded surrogate
      {std::string(128, 'a'), true, std::string(128, 'a')},
      {std::string(129, 'a'), false, ""},
      {std::string(64, 'a') + std::string(128, ' ') + std::string(63, 'b'), true,
       std::string(64, 'a') + " " + std::string(63, 'b')},  // 255 characters collapse to 128
      {std::string(257, ' '), false, ""},
      {std::string(1025, ' '), false, ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeHostNameV2(c.name);
    ASSERT_EQ(bool(got), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrInvalidHostMetadata()));
    }
  }
  // 256 characters that collapse to 128 pass; 200 three-byte characters exceed 512 bytes after.
  EXPECT_TRUE(NormalizeHostNameV2(std::string(126, 'a') + std::string(129, ' ') + "b"));
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xE4\xB8\x80";
  EXPECT_FALSE(NormalizeHostNameV2(wide));
}

HostInfo Good() {
  HostInfo h;
  h.HostID = "4kvettpbzr80kg1gtz55cz1ks943148m";
  h.ConnectorVersion = "1.4.0+build_7-rc";
  h.HostOS = "linux";
  h.HostName = " Lab  Box ";
  h.Targets = {"vnc", "rdp"};
  return h;
}

TEST(CanonicalHostInfoV2, CanonicalizesEveryField) {
  auto got = CanonicalHostInfoV2(Good());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->HostOS, "linux");
  EXPECT_EQ(got->OS, "linux");
  EXPECT_EQ(got->HostName, "Lab Box");
  EXPECT_EQ(got->Targets, (std::vector<std::string>{"rdp", "vnc"}));
  HostInfo from_os = Good();
  from_os.HostOS.clear();
  from_os.OS = " Windows\n";
  auto os = CanonicalHostInfoV2(from_os);
  ASSERT_TRUE(os);
  EXPECT_EQ(os->HostOS, "windows");
  EXPECT_EQ(os->OS, "windows");
}

TEST(CanonicalHostInfoV2, RefusalTable) {
  struct Case {
    std::string name;
    void (*change)(HostInfo&);
  };
  const Case cases[] = {
      {"no host id", [](HostInfo& h) { h.HostID.clear(); }},
      {"version of 65", [](HostInfo& h) { h.ConnectorVersion = std::string(65, '1'); }},
      {"version with a space", [](HostInfo& h) { h.ConnectorVersion = "1.4 beta"; }},
      {"empty version", [](HostInfo& h) { h.ConnectorVersion.clear(); }},
      {"abbreviated os", [](HostInfo& h) { h.HostOS = "win"; }},
      {"no os", [](HostInfo& h) { h.HostOS.clear(); }},
      {"os over 16 bytes", [](HostInfo& h) { h.HostOS = "linux           x"; }},
      {"non-ASCII os", [](HostInfo& h) { h.HostOS = "l\xC3\xAFnux"; }},
      {"tab in the name", [](HostInfo& h) { h.HostName = "a\tb"; }},
      {"repeated target", [](HostInfo& h) { h.Targets = {"rdp", "rdp"}; }},
      {"upper-case target", [](HostInfo& h) { h.Targets = {"RDP"}; }},
      {"padded target", [](HostInfo& h) { h.Targets = {" rdp"}; }},
      {"no target", [](HostInfo& h) { h.Targets.clear(); }},
      {"four targets", [](HostInfo& h) { h.Targets = {"rdp", "vnc", "stream", "ssh"}; }},
  };
  for (const Case& c : cases) {
    HostInfo h = Good();
    c.change(h);
    auto got = CanonicalHostInfoV2(h);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrInvalidHostMetadata())) << c.name;
  }
}

}  // namespace
}  // namespace kiv::p2p::pairing
