#include "platform/secureattention/secureattention.h"

#include <gtest/gtest.h>

#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

TEST(SecureAttentionTest, TheLibraryIsNotFoundOnThisPlatform) {
  // Callers turn this into "unsupported": nothing on Linux may raise the sequence for a service.
  Result<std::shared_ptr<SecureAttention>> sas = LoadSecureAttention();
  ASSERT_FALSE(sas.has_value());
  EXPECT_TRUE(IsWinError(sas.error(), kErrorModNotFound)) << sas.error().Text();
}

}  // namespace
}  // namespace kiv::platform
