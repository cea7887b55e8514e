// Review demonstrations for the host access store's transactions: sequences after which a
// principal's devices can no longer be managed.
#include <gtest/gtest.h>

#include "p2p/ruri/hostaccess.h"
#include "p2p/ruri/hostaccess_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::ErrInvalidAuthority;
using registry::HostAccessEvent;
using testing::DevicePub;
using testing::HostFixture;
using testing::Id;
using testing::Principal;

constexpr std::int64_t kExpiry = 1767225600;  // 2026-01-01T00:00:00Z

// An enrollment committed without an access-device authorization has no expiry, so no expired
// abort can ever undo it, and the revoke of the principal's devices waits for its receipt. Such an
// enrollment must not also hold the principal's next enrollment: nothing the host can do would
// then ever let the principal enroll or revoke a device again if the service never answers.
TEST(HostAccessStoreReview, AnEnrollmentThatCannotExpireDoesNotHoldTheNextOne) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const std::string p = Principal(1);
  const HostAccessEvent e1 = f.Enroll(p, 1);
  ASSERT_TRUE(f.store.CommitEnrollment(0, "Laptop", e1, "", {}));
  const registry::HostAccessState s1 = f.State(p);

  // No abort exists for it, however late, and the principal's revocations wait for it.
  const HostAccessEvent abort = f.h.Revoke(s1, e1.DeviceID, e1.EnrollmentID, Id("abort", 1));
  Result<PairedStore> aborted = f.store.CompleteExpiredAbort(Time::FromUnixSeconds(kExpiry + 86400 * 365), e1, abort);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(Is(aborted.error(), ErrInvalidAuthority())) << aborted.error().Text();
  Result<PairedStore> revoked = f.store.RevokeDevice(1, abort);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(Is(revoked.error(), ErrFinishEnrollment())) << revoked.error().Text();

  // A new enrollment of the same principal, on the ledger as it stands, is still admitted, and it
  // can itself be aborted once it expires: its revoke directly follows it.
  const HostAccessEvent e2 = f.h.Enroll(s1, DevicePub(2), Id("enroll", 2));
  Result<PairedStore> second = f.store.CommitEnrollment(1, "Phone", e2, "", {f.Authorize(s1, 2, kExpiry, "Phone")});
  ASSERT_TRUE(second) << second.error().Text();
  const HostAccessEvent abort2 = f.h.Revoke(f.State(p), e2.DeviceID, e2.EnrollmentID, Id("abort", 2));
  Result<PairedStore> undone = f.store.CompleteExpiredAbort(Time::FromUnixSeconds(kExpiry), e2, abort2);
  EXPECT_TRUE(undone) << undone.error().Text();
}

}  // namespace
}  // namespace kiv::p2p::ruri
