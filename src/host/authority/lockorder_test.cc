// Debug builds catch a call back into the authority from a callback it runs with its lock held.
#include <gtest/gtest.h>

#include "host/authority/authority.h"
#include "host/authority/fixture_testing.h"

using namespace std::chrono_literals;

namespace kiv::host::authority {

using machineservice::Frame;

namespace {

using testing::AttendedStreamPolicy;
using testing::AuthorityFixture;

class LockOrderDeathTest : public AuthorityFixture {};

#if KIV_DEBUG_CHECKS
TEST_F(LockOrderDeathTest, ReentryFromAStreamLeaseCallbackAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Make(AttendedStreamPolicy());
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  ASSERT_TRUE(a->Attach(runtime).has_value());
  ASSERT_TRUE(a->StartAttendedStream(ctx, owner).has_value());
  int calls = 0;
  ASSERT_TRUE(a->WithStreamLease(
                   runtime, false,
                   [&](Duration remaining, const Frame& lease) -> Status {
                     ++calls;
                     EXPECT_EQ(remaining, Duration(5s));
                     EXPECT_EQ(lease.Mode, kModeStream);
                     return Ok();
                   },
                   Req(kModeStream))
                  .has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_DEATH(
      (void)a->WithStreamLease(
          runtime, false,
          [&](Duration, const Frame&) -> Status {
            (void)a->GetSnapshot();
            return Ok();
          },
          Req(kModeStream)),
      "authority.mu");
}
#endif

}  // namespace
}  // namespace kiv::host::authority
