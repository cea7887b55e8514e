#include "base/canonical/labeled_fields.h"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "base/canonical/bytes_testing.h"

namespace kiv::canonical {
namespace {

using testing::B;
using testing::Cat;

Bytes T(std::string_view s) {
  ByteView v = AsBytes(s);
  return Bytes(v.begin(), v.end());
}

TEST(LabeledFieldsTest, ExactBytes) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const Case cases[] = {
      {"label alone, no length, no terminator", LabeledFields("ab").Take(), T("ab")},
      {"empty label", LabeledFields("").Text("x").Take(), B({1, 0, 0, 0, 0, 0, 0, 0, 'x'})},
      {"empty field is its zero length", LabeledFields("L").Field({}).Take(),
       B({'L', 0, 0, 0, 0, 0, 0, 0, 0})},
      {"integer: length 8 little-endian, value big-endian", LabeledFields("").Uint64(0x0102030405060708).Take(),
       B({8, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"length above one byte", LabeledFields("").Field(Bytes(300, std::byte{7})).Take(),
       Cat({B({0x2c, 1, 0, 0, 0, 0, 0, 0}), Bytes(300, std::byte{7})})},
      {"text keeps its zero bytes", LabeledFields("").Text(std::string_view("a\0b", 3)).Take(),
       B({3, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b'})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(LabeledFieldsTest, TheDeviceIdInputIs75Bytes) {
  Bytes b = LabeledFields("ruzozar/device-id/v1").Text("ed25519").Field(Bytes(32, std::byte{9})).Take();
  EXPECT_EQ(b.size(), 75u);
}

TEST(LabeledFieldsTest, FieldBoundariesAreUnambiguous) {
  EXPECT_NE(LabeledFields("x").Text("ab").Text("c").Take(), LabeledFields("x").Text("a").Text("bc").Take());
}

}  // namespace
}  // namespace kiv::canonical
