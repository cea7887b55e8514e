// Review demonstrations for the admission authority owner: an attempt that registers just after
// the unattended secret changed.
#include <gtest/gtest.h>

#include "p2p/ruri/admission.h"

namespace kiv::p2p::ruri {
namespace {

// A serving loop checks that the authority is live, then registers its attempt. When the
// unattended secret changes between the two, the attempt registers with an owner that is already
// retired: no later step cancels it (the change's cancellations ran before it registered), so the
// session goes on under the secret that was just rotated or cleared. The owner must end such an
// attempt at once, as it ends those registered before the change.
TEST(AdmissionAuthorityOwnerReview, AnAttemptRegisteredAfterTheRetirementIsCancelled) {
  for (const char* action : {"rotate", "clear"}) {
    AdmissionAuthorityOwner owner;
    owner.Publish({true, "kiv-connect-unattended-v1"});
    int cancelled = 0;
    ASSERT_FALSE(owner.Retired());  // the serving loop's check
    ASSERT_TRUE(owner.RevokeUnattendedSecret("host", 2, action));
    ASSERT_TRUE(owner.Retired());
    owner.BeginAttempt([&] { ++cancelled; });  // the registration that follows it
    EXPECT_EQ(cancelled, 1) << action << ": an attempt under the retired authority was left running";
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
