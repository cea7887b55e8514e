#include "platform/identity/sid.h"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(ParseSIDTest, NumbersBetweenDashes) {
  auto n = ParseSIDNumbers("5-021-0-18446744073709551615");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 4u);
  EXPECT_EQ((*n)[0].value, 5u);
  EXPECT_EQ((*n)[1].text, "021");
  EXPECT_EQ((*n)[1].value, 21u);
  EXPECT_FALSE((*n)[1].Canonical());
  EXPECT_TRUE((*n)[2].Canonical());  // "0" itself
  EXPECT_EQ((*n)[3].value, 18446744073709551615u);
  EXPECT_FALSE((*n)[3].Fits32());
  for (const char* bad : {"", "-", "1-", "-1", "1--2", "+1", "1-x", " 1", "1 ", "0x10", "18446744073709551616"}) {
    EXPECT_FALSE(ParseSIDNumbers(bad)) << bad;
  }
  auto zeros = ParseSIDNumbers("0000000000000000000000000001");  // long, but its value fits
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->front().value, 1u);
}

TEST(ParseSIDTest, TakesTheTextApart) {
  auto p = ParseSID("s-1-05-21-4294967295");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->upper);
  EXPECT_EQ(p->revision.value, 1u);
  EXPECT_EQ(p->authority.text, "05");
  ASSERT_EQ(p->sub_authorities.size(), 2u);
  EXPECT_EQ(p->sub_authorities[1].value, 4294967295u);
  EXPECT_EQ(p->WidestNumber(), 10u);
  EXPECT_EQ(p->Canonical(), "S-1-5-21-4294967295");
  EXPECT_TRUE(p->Representable());

  auto two = ParseSID("S-1-5");
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->upper);
  EXPECT_TRUE(two->sub_authorities.empty());
  for (const char* bad : {"", "S", "S-", "S-1", "S-1-", "S-1-5-", "S--1-5", "X-1-5", "S1-5", "S-1-5-x", "S-1-5 "}) {
    EXPECT_FALSE(ParseSID(bad)) << bad;
  }
}

TEST(ParseSIDTest, RepresentableWithinTheBinaryWidths) {
  struct Case {
    const char* sid;
    bool representable;
  } cases[] = {
      {"S-1-5-18", true},
      {"S-2-5-18", false},                         // revision 1 only
      {"S-01-5-18", true},                         // revision by value
      {"S-1-281474976710655-1", true},             // 2^48 - 1
      {"S-1-281474976710656-1", false},            // 2^48
      {"S-1-5-4294967295", true},
      {"S-1-5-4294967296", false},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false},
  };
  for (const Case& c : cases) {
    auto p = ParseSID(c.sid);
    ASSERT_TRUE(p) << c.sid;
    EXPECT_EQ(p->Representable(), c.representable) << c.sid;
  }
}

}  // namespace
}  // namespace kiv::platform
