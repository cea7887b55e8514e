#include "p2p/ruri/admission.h"

#include <functional>
#include <memory>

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
  EXPECT_EQ(*next, read) << "confirming the published authority changes nothing";
  AdmissionAuthority other = required;
  other.PolicyRevision = 10;
  auto replaced = owner.PublishWithTicket(other, read);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, read);
  EXPECT_FALSE(owner.PublishWithTicket(required, read)) << "a spent ticket";
  owner.Publish(required);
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

// Two opens overlap: each takes its ticket before its factor exchange and publishes the same
// authority afterwards. Neither publication may make the other's ticket stale.
TEST(AdmissionAuthorityOwner, OverlappingOpensConfirmingTheSameAuthorityAreBothAccepted) {
  AdmissionAuthorityOwner owner;
  const AdmissionAuthority required{true, "kiv-connect-factor-v1", 3, 9, 4};
  owner.Publish(required);
  const AdmissionTicket first = owner.Ticket();
  const AdmissionTicket second = owner.Ticket();
  int cancelled = 0;
  owner.BeginAttempt([&] { ++cancelled; });
  auto a = owner.PublishWithTicket(required, first);
  ASSERT_TRUE(a);
  auto b = owner.PublishWithTicket(required, second);
  ASSERT_TRUE(b) << "the second open was refused by the first one's publication";
  // Each open's later freshness check with its kept ticket still passes.
  EXPECT_TRUE(owner.PublishWithTicket(required, *a));
  EXPECT_TRUE(owner.PublishWithTicket(required, *b));
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(owner.Ticket(), first);
}

// Attempts admitted under one authority end when another is published in its place, by either
// way of publishing; a publication of the same authority leaves them running.
TEST(AdmissionAuthorityOwner, PublishingAnotherAuthorityEndsTheAttemptsAdmittedUnderTheOldOne) {
  const AdmissionAuthority required{true, "kiv-connect-factor-v1", 3, 9, 4};
  AdmissionAuthority other = required;
  other.AssociationGeneration = 4;
  const struct {
    const char* name;
    std::function<void(AdmissionAuthorityOwner&, const AdmissionAuthority&)> publish;
  } ways[] = {
      {"with a ticket", [](AdmissionAuthorityOwner& o, const AdmissionAuthority& a) {
         ASSERT_TRUE(o.PublishWithTicket(a, o.Ticket()));
       }},
      {"plainly", [](AdmissionAuthorityOwner& o, const AdmissionAuthority& a) { o.Publish(a); }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    AdmissionAuthorityOwner owner;
    owner.Publish(required);
    int cancelled = 0;
    std::uint64_t first = 0;
    first = owner.BeginAttempt([&] {
      ++cancelled;
      owner.EndAttempt(first);  // reads the owner: must run outside its lock
    });
    owner.BeginAttempt([&] { ++cancelled; });
    w.publish(owner, required);
    EXPECT_EQ(cancelled, 0) << "the same authority ended its attempts";
    w.publish(owner, other);
    EXPECT_EQ(cancelled, 2) << "attempts under the replaced authority kept running";
    w.publish(owner, required);
    EXPECT_EQ(cancelled, 2) << "an attempt was cancelled twice";
  }
}

// Revoking the unattended secret withdraws an OFF authority: a ticket read before it publishes
// nothing, nothing is available, and the installed OFF capability is gone even when the same
// authority is published again afterwards.
TEST(AdmissionAuthorityOwner, RevokingTheUnattendedSecretWithdrawsTheAuthority) {
  AdmissionAuthorityOwner owner;
  const AdmissionAuthority off{true, "kiv-connect-unattended-v1", 3, 9, 4, 2, "token-2"};
  owner.Publish(off);
  OffCapabilityInstallation c;
  c.Durable = true;
  c.Source = std::make_shared<const OffCapabilitySource>();
  c.PolicyDigest = "digest";
  c.AssociationGeneration = 3;
  c.PolicyRevision = 9;
  c.PolicyObservationGeneration = 4;
  c.PasswordGeneration = 2;
  c.SecretToken = "token-2";
  c.Deadline = 100;
  ASSERT_TRUE(owner.bindOffCapability(&c, Time::FromUnixSeconds(50), true));
  ASSERT_TRUE(owner.hasInstalledOffCapability(c));
  const AdmissionTicket before = owner.Ticket();
  ASSERT_TRUE(owner.RevokeUnattendedSecret("host", 2, "clear"));
  EXPECT_NE(owner.Ticket(), before);
  EXPECT_FALSE(owner.Current());
  EXPECT_FALSE(owner.hasInstalledOffCapability(c));
  auto late = owner.PublishWithTicket(off, before);
  ASSERT_FALSE(late) << "an open past its factor exchange republished the revoked secret's authority";
  EXPECT_TRUE(Is(late.error(), ErrAdmissionRefused()));
  EXPECT_FALSE(owner.Current());
  ASSERT_TRUE(owner.PublishWithTicket(off, owner.Ticket()));
  EXPECT_FALSE(owner.hasInstalledOffCapability(c)) << "the OFF capability outlived the withdrawal";
}

}  // namespace
}  // namespace kiv::p2p::ruri
