// The three layouts of signed link content against the bytes testdata/layouts.py writes from
// their rules alone.
#include <gtest/gtest.h>

#include "base/canonical/canonical.h"
#include "base/canonical/labeled_fields.h"
#include "base/canonical/labeled_json.h"
#include "base/canonical/ruzozar_fields.h"
#include "base/encoding/encoding.h"

namespace kiv::canonical {
namespace {

using encoding::HexEncode;

TEST(CanonicalLayouts, LabeledFieldsMatchTheScript) {
  const Bytes b = LabeledFields("kiv-claim-client-v1")
                      .Text("7K3M")
                      .Text("")
                      .Uint64((std::uint64_t{1} << 63) + 5)
                      .Field(Bytes(3, std::byte{0xff}))
                      .Take();
  EXPECT_EQ(HexEncode(b),
            "6b69762d636c61696d2d636c69656e742d76310400000000000000374b334d00000000000000000800000000000000800000"
            "00000000050300000000000000ffffff");
}

TEST(CanonicalLayouts, RuzozarFieldsMatchTheScript) {
  auto b = RuzozarFields("access-device-admission")
               .Text("sid-1")
               .Text("")
               .Decimal(std::uint64_t{18446744073709551615u})
               .Decimal(std::int64_t{-42})
               .Field(Bytes{std::byte{0}, std::byte{1}})
               .Take();
  ASSERT_TRUE(b);
  EXPECT_EQ(HexEncode(*b),
            "72757a6f7a61722f6163636573732d6465766963652d61646d697373696f6e2f763100000000057369642d310000000000000014"
            "3138343436373434303733373039353531363135000000032d3432000000020001");
}

TEST(CanonicalLayouts, LabeledJSONMatchesTheScript) {
  const std::string b = LabeledJSON("KIV-P2P-TRANSCRIPT-V1", R"({"v":1,"sid":"s","gen":7})");
  EXPECT_EQ(HexEncode(AsBytes(b)),
            "4b49562d5032502d5452414e5343524950542d5631007b2276223a312c22736964223a2273222c2267656e223a377d");
}

}  // namespace
}  // namespace kiv::canonical
