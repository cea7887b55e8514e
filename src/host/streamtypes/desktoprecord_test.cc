// The desktop observer's 12-byte record against its golden vector.
#include <gtest/gtest.h>

#include "host/streamtypes/desktoprecord.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/golden_testing.h"

namespace kiv::host::streamtypes {
namespace {


TEST(DesktopRecordWire, GoldenVectorBothWays) {
  const Bytes golden = testing::ReadGolden("desktop_record.hex");
  ASSERT_EQ(golden.size(), kDesktopRecordSize);
  const desktopRecord want{2, 0x0102030405060708ull};
  auto out = EncodeDesktopRecord(want);
  EXPECT_EQ(Bytes(out.begin(), out.end()), golden);
  Result<desktopRecord> r = DecodeDesktopRecord(golden);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, want);
}

TEST(DesktopRecordWire, OnlyTwelveBytes) {
  const Bytes golden = testing::ReadGolden("desktop_record.hex");
  for (size_t size : {0u, 4u, 11u, 13u, 16u}) {
    Bytes b = golden;
    b.resize(size);
    Result<desktopRecord> r = DecodeDesktopRecord(b);
    ASSERT_FALSE(r) << size;
    EXPECT_TRUE(Is(r.error(), machineservice::ErrAuthorityRefused())) << size;
  }
  // A class above 4 still decodes: the reader, not the codec, marks its observer failed for it.
  Bytes b = golden;
  b[0] = std::byte{5};
  Result<desktopRecord> r = DecodeDesktopRecord(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Class, 5u);
}

}  // namespace
}  // namespace kiv::host::streamtypes
