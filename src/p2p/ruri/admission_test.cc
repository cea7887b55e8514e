#include "p2p/ruri/admission.h"

#include <functional>

#include <gtest/gtest.h>

namespace kiv::p2p::ruri {
namespace {

TEST(AdmissionAuthorityOwner, AHostCodeAuthorityOutlivesAnUnattendedChange) {
  AdmissionAuthorityOwner owner;
  owner.Publish({true, "kiv-connect-factor-v1"});
  int cancelled = 0;
  owner.BeginAttempt([&] { ++cancelled; });
  ASSERT_TRUE(owner.RevokeUnattendedSecret("host", 2, "rotate"));
  EXPECT_FALSE(owner.Retired());
  EXPECT_EQ(cancelled, 0);
}

TEST(AdmissionAuthorityOwner, AnyOtherAuthorityRetiresAndItsAttemptsAreCancelledOutsideTheLock) {
  for (const AdmissionAuthority& a : {AdmissionAuthority{true, "kiv-connect-unattended-v1"},
                                      AdmissionAuthority{false, "kiv-connect-factor-v1"}}) {
    AdmissionAuthorityOwner owner;
    owner.Publish(a);
    int cancelled = 0;
    std::uint64_t first = 0;
    // Each cancel function calls back into the owner, which would deadlock under its lock.
    first = owner.BeginAttempt([&] {
      ++cancelled;
      owner.EndAttempt(first);
      EXPECT_TRUE(owner.Retired());
    });
    owner.BeginAttempt([&] { ++cancelled; });
    const std::uint64_t ended = owner.BeginAttempt([&] { ++cancelled; });
    owner.EndAttempt(ended);
    ASSERT_TRUE(owner.RevokeUnattendedSecret("host", 2, "clear"));
    EXPECT_TRUE(owner.Retired());
    EXPECT_EQ(cancelled, 2);
    ASSERT_TRUE(owner.RevokeUnattendedSecret("host", 3, "set"));
    EXPECT_EQ(cancelled, 2);  // each attempt is cancelled once
  }
}

// A serving loop checks that the authority is live, then registers its attempt. When the
// unattended secret changes between the two, the attempt reaches an owner that is already retired
// and missed the change's cancellations: it is cancelled at once, outside the lock (its cancel
// function reads the owner and ends its attempt). Once a new authority is published, attempts are
// registered again and wait for the next change.
TEST(AdmissionAuthorityOwner, AnAttemptBegunAfterTheRetirementIsCancelledAtOnce) {
  for (const char* action : {"rotate", "clear"}) {
    SCOPED_TRACE(action);
    AdmissionAuthorityOwner owner;
    owner.Publish({true, "kiv-connect-unattended-v1"});
    int cancelled = 0;
    ASSERT_FALSE(owner.Retired());  // the serving loop's check
    ASSERT_TRUE(owner.RevokeUnattendedSecret("host", 2, action));
    ASSERT_TRUE(owner.Retired());
    std::uint64_t late = 0;
    late = owner.BeginAttempt([&] {
      ++cancelled;
      EXPECT_TRUE(owner.Retired());
      owner.EndAttempt(late);
    });
    EXPECT_EQ(cancelled, 1) << "an attempt under the retired authority was left running";

    owner.Publish({true, "kiv-connect-unattended-v1"});
    const std::uint64_t next = owner.BeginAttempt([&] { ++cancelled; });
    EXPECT_NE(next, late);
    EXPECT_EQ(cancelled, 1);
    ASSERT_TRUE(owner.RevokeUnattendedSecret("host", 3, action));
    EXPECT_EQ(cancelled, 2);
  }
}

TEST(AdmissionAuthorityOwner, WithoutAnOwnerTheHookRefuses) {
  auto s = RevokeUnattendedSecret(nullptr, "host", 1, "set");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAdmissionRefused()));
}

TEST(AdmissionAuthorityOwner, ATicketPublishesOnlyWhileNothingElseWasPublishedOrRetired) {
  AdmissionAuthorityOwner owner;
  const AdmissionAuthority required{true, "kiv-connect-factor-v1", 3, 9, 4};
  owner.Publish(required);
  const AdmissionTicket read = owner.Ticket();
  auto next = owner.PublishWithTicket(required, read);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, owner.Ticket());
  EXPECT_FALSE(owner.PublishWithTicket(required, read)) << "a spent ticket";
  const struct {
    const char* name;
    std::function<void()> between;
  } moves[] = {
      {"a publication", [&] { owner.Publish(required); }},
      {"a retirement", [&] { owner.Invalidate(); }},
  };
  for (const auto& m : moves) {
    const AdmissionTicket t = owner.Ticket();
    m.between();
    auto r = owner.PublishWithTicket(required, t);
    ASSERT_FALSE(r) << m.name;
    EXPECT_EQ(r.error().Text(), "ruri: admission refused");
  }
  EXPECT_FALSE(owner.PublishWithTicket({false, "kiv-connect-factor-v1"}, owner.Ticket())) << "an unavailable one";
  EXPECT_FALSE(owner.Current());
  ASSERT_TRUE(owner.PublishWithTicket(required, owner.Ticket()));
  ASSERT_TRUE(owner.Current());
  EXPECT_EQ(owner.Current()->PolicyRevision, 9U);
}

}  // namespace
}  // namespace kiv::p2p::ruri
