#include "platform/bootid/bootid.h"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(BootID, Parse) {
  Result<BootID> id = ParseBootID("0123abcd-ef01-4567-89AB-cdef01234567\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (BootID{0x01, 0x23, 0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67}));
  for (const char* bad : {"", "00000000-0000-0000-0000-000000000000", "0123abcd-ef01-4567-89ab-cdef0123456",
                          "0123abcd+ef01-4567-89ab-cdef01234567", "0123abcd-ef01-4567-89ab-cdef0123456g",
                          "0123abcdef01-4567-89ab-cdef01234567xx"}) {
    Result<BootID> r = ParseBootID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrBootIDUnavailable()));
  }
}

TEST(BootID, TheRunningSystemHasOneAndItIsStable) {
  Result<BootID> a = ReadBootID();
  ASSERT_TRUE(a) << a.error().Text();
  Result<BootID> b = ReadBootID();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(ReadBootID("/nonexistent/boot_id"));
}

}  // namespace
}  // namespace kiv::platform
