#include "base/json/shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "base/json/json.h"

namespace kiv::json {
namespace {

Value Read(std::string_view text) {
  Result<Value> v = DecodeStrict(text, Limits(1 << 16, 64, {DepthRule::Scalars::kCount, DepthRule::Root::kLevel0}));
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

using K = StrictKind;

TEST(StrictShape, MembersKindsAndFolding) {
  const StrictShape shape = {{"kind", K::kText},         {"note", K::kTextOrNull, false}, {"n", K::kInteger, false},
                             {"u", K::kUnsigned, false}, {"any", K::kAny, false},         {"list", K::kArray, false},
                             {"obj", K::kObject, false}};
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {R"({"kind":"a"})", true},
      {R"({})", false},                          // a required member missing
      {R"({"kind":null})", false},               // null is no text
      {R"({"KIND":"a"})", true},                 // ASCII case folded
      {R"({"\u212aind":"a"})", true},            // KELVIN SIGN folds to "k"
      {R"({"kind":"a","other":1})", false},      // an undeclared member
      {R"({"kind":"a","NOTE!":null})", false},   // folding does not drop punctuation
      {R"({"kind":1,"Kind":"a"})", true},        // the last of equal names counts
      {R"({"kind":"a","Kind":1})", false},
      {R"({"kind":"a","note":null})", true},
      {R"({"kind":"a","note":"x"})", true},
      {R"({"kind":"a","note":1})", false},
      {R"({"kind":"a","n":-9223372036854775808})", true},
      {R"({"kind":"a","n":9223372036854775808})", false},
      {R"({"kind":"a","n":1.0})", false},
      {R"({"kind":"a","n":"1"})", false},
      {R"({"kind":"a","u":18446744073709551615})", true},
      {R"({"kind":"a","u":18446744073709551616})", false},
      {R"({"kind":"a","u":-1})", false},
      {R"({"kind":"a","u":1e2})", false},
      {R"({"kind":"a","any":null})", true},
      {R"({"kind":"a","list":[]})", true},
      {R"({"kind":"a","list":{}})", false},
      {R"({"kind":"a","obj":{}})", true},
      {R"({"kind":"a","obj":[]})", false},
      {R"([{"kind":"a"}])", false},              // not an object
      {R"("kind")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Shaped(Read(c.text), shape), c.want) << c.text;
}

TEST(StrictShape, EveryElement) {
  const StrictShape shape = {{"id", K::kText}};
  const Value good = Read(R"([{"id":"a"},{"ID":"b"}])");
  const Value one_bad = Read(R"([{"id":"a"},{"id":2}])");
  const Value empty = Read("[]");
  const Value object = Read(R"({"id":"a"})");
  EXPECT_TRUE(EveryElement(&good, shape));
  EXPECT_TRUE(EveryElement(&empty, shape));
  EXPECT_FALSE(EveryElement(&one_bad, shape));
  EXPECT_FALSE(EveryElement(&object, shape));
  EXPECT_FALSE(EveryElement(nullptr, shape));
}

TEST(StrictShape, Accessors) {
  const Value doc = Read(R"({"Name":"x","num":-3,"big":18446744073709551615,"z":null,"name":"y"})");
  EXPECT_EQ(TextOf(doc, "name"), "y");  // the last of "Name" and "name"
  EXPECT_EQ(TextOf(doc, "NAME"), "y");
  EXPECT_EQ(TextOf(doc, "num"), "");
  EXPECT_EQ(TextOf(doc, "absent"), "");
  EXPECT_EQ(UnsignedOf(doc, "big"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(UnsignedOf(doc, "num"), 0u);
  EXPECT_EQ(IntegerOf(doc, "num"), -3);
  EXPECT_EQ(IntegerOf(doc, "big"), 0);
  EXPECT_TRUE(IsNull(doc, "Z"));
  EXPECT_FALSE(IsNull(doc, "absent"));
  EXPECT_FALSE(IsNull(doc, "num"));

  const Value* found = Folded(*doc.if_object(), "BIG");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found->if_number(), "18446744073709551615");
  EXPECT_EQ(Folded(Read("[1]"), "name"), nullptr);
  EXPECT_EQ(TextOf(Read("\"name\""), "name"), "");
}

}  // namespace
}  // namespace kiv::json
