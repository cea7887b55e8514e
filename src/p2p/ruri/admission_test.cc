#include "p2p/ruri/admission.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruri/admission_testing.h"

namespace kiv::p2p::ruri {
namespace {

using testing::NewOwner;
using testing::Publish;
using testing::RequiredAuthority;
using testing::UnattendedAuthority;

std::string Verdict(const Status& s) { return s ? "ok" : s.error().Text(); }

// A capability of one provider matching UnattendedAuthority().
OffCapabilityInstallation Capability(bool durable = false, std::int64_t deadline = 100) {
  static const auto source = std::make_shared<const OffCapabilitySource>();
  OffCapabilityInstallation c;
  c.Durable = durable;
  c.Source = source;
  c.PolicyDigest = "digest";
  c.AssociationGeneration = 3;
  c.PolicyRevision = 9;
  c.PolicyObservationGeneration = 4;
  c.PasswordGeneration = 2;
  c.SecretToken = "token-2";
  c.Deadline = deadline;
  return c;
}

Status Install(AdmissionAuthorityOwner& owner, const AdmissionAuthoritySnapshot& s, std::int64_t now) {
  return owner.withExact(s, [&] { return owner.installOffCapabilityLocked(Time::FromUnixSeconds(now), s); });
}

TEST(AdmissionAuthoritySnapshot, ValidityAndTheEightMatchedFields) {
  const struct {
    const char* name;
    std::function<void(AdmissionAuthoritySnapshot&)> change;
    bool valid;
  } cases[] = {
      {"host code", [](AdmissionAuthoritySnapshot&) {}, true},
      {"unattended",
       [](AdmissionAuthoritySnapshot& s) { s = UnattendedAuthority(); }, true},
      {"host code with a password generation", [](AdmissionAuthoritySnapshot& s) { s.PasswordGeneration = 1; }, false},
      {"host code with a token", [](AdmissionAuthoritySnapshot& s) { s.UnattendedSecretToken = "t"; }, false},
      {"unattended with generation 0",
       [](AdmissionAuthoritySnapshot& s) { s = UnattendedAuthority(3, 9, 4, 0, "token-2"); }, false},
      {"unattended with no token", [](AdmissionAuthoritySnapshot& s) { s = UnattendedAuthority(3, 9, 4, 2, ""); },
       false},
      {"another purpose", [](AdmissionAuthoritySnapshot& s) { s.FactorPurpose = "kiv-connect-factor-v2"; }, false},
      {"zero association", [](AdmissionAuthoritySnapshot& s) { s.AssociationGeneration = 0; }, false},
      {"zero revision", [](AdmissionAuthoritySnapshot& s) { s.PolicyRevision = 0; }, false},
      {"zero observation", [](AdmissionAuthoritySnapshot& s) { s.PolicyObservationGeneration = 0; }, false},
      {"no target version", [](AdmissionAuthoritySnapshot& s) { s.TargetSnapshotVersion.clear(); }, false},
      {"no host session", [](AdmissionAuthoritySnapshot& s) { s.HostSessionGeneration.clear(); }, false},
      {"no endpoint", [](AdmissionAuthoritySnapshot& s) { s.Endpoint.clear(); }, false},
      {"no lease digest", [](AdmissionAuthoritySnapshot& s) { s.LeaseAuthorizationDigest.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionAuthoritySnapshot s = RequiredAuthority();
    c.change(s);
    EXPECT_EQ(ValidAdmissionAuthoritySnapshot(s), c.valid);
    auto owner = NewAdmissionAuthorityOwner(s);
    EXPECT_EQ(static_cast<bool>(owner), c.valid);
    if (!owner) {
      EXPECT_EQ(owner.error().Text(), "ruri: admission refused");
    }
  }

  const AdmissionAuthoritySnapshot base = UnattendedAuthority();
  const struct {
    const char* name;
    std::function<void(AdmissionAuthoritySnapshot&)> change;
    bool same;
  } fields[] = {
      {"endpoint", [](AdmissionAuthoritySnapshot& s) { s.Endpoint = "127.0.0.1:3389"; }, true},
      {"lease digest", [](AdmissionAuthoritySnapshot& s) { s.LeaseAuthorizationDigest = "other"; }, true},
      {"association", [](AdmissionAuthoritySnapshot& s) { ++s.AssociationGeneration; }, false},
      {"revision", [](AdmissionAuthoritySnapshot& s) { ++s.PolicyRevision; }, false},
      {"observation", [](AdmissionAuthoritySnapshot& s) { ++s.PolicyObservationGeneration; }, false},
      {"target version", [](AdmissionAuthoritySnapshot& s) { s.TargetSnapshotVersion = "E:2"; }, false},
      {"host session", [](AdmissionAuthoritySnapshot& s) { s.HostSessionGeneration = "host-session-2"; }, false},
      {"purpose", [](AdmissionAuthoritySnapshot& s) { s.FactorPurpose = "kiv-connect-factor-v1"; }, false},
      {"password generation", [](AdmissionAuthoritySnapshot& s) { ++s.PasswordGeneration; }, false},
      {"token", [](AdmissionAuthoritySnapshot& s) { s.UnattendedSecretToken = "token-3"; }, false},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    AdmissionAuthoritySnapshot s = base;
    f.change(s);
    EXPECT_EQ(SameAdmissionAuthority(base, s), f.same);
  }
}

TEST(AdmissionAuthorityOwner, AHostCodeAuthorityOutlivesAnUnattendedChange) {
  auto owner = NewOwner();
  int cancelled = 0;
  owner->BeginAttempt([&] { ++cancelled; });
  const AdmissionTicket before = owner->Ticket();
  ASSERT_TRUE(owner->RevokeUnattendedSecret("host", 2, "rotate"));
  EXPECT_FALSE(owner->Retired());
  EXPECT_EQ(owner->Ticket(), before);
  EXPECT_EQ(cancelled, 0);
}

TEST(AdmissionAuthorityOwner, AnyOtherAuthorityRetiresAndItsAttemptsAreCancelledOutsideTheLock) {
  const struct {
    const char* name;
    AdmissionAuthoritySnapshot first;
    bool withdraw;
  } cases[] = {{"unattended", UnattendedAuthority(), false}, {"withdrawn host code", RequiredAuthority(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = NewOwner(c.first);
    int cancelled = 0;
    std::uint64_t first = 0;
    if (c.withdraw) owner->Invalidate();
    // Each cancel function calls back into the owner, which would deadlock under its lock.
    first = owner->BeginAttempt([&] {
      ++cancelled;
      owner->EndAttempt(first);
      EXPECT_TRUE(owner->Retired());
    });
    if (c.withdraw) {
      EXPECT_EQ(cancelled, 1) << "a watcher of a withdrawn owner is cancelled at once";
      cancelled = 0;
      Publish(*owner, c.first);
      first = owner->BeginAttempt([&] {
        ++cancelled;
        owner->EndAttempt(first);
      });
      owner->Invalidate();
      EXPECT_EQ(cancelled, 1);
      cancelled = 0;
      owner->BeginAttempt([&] { ++cancelled; });
      EXPECT_EQ(cancelled, 1);
      const AdmissionTicket before = owner->Ticket();
      ASSERT_TRUE(owner->RevokeUnattendedSecret("host", 2, "clear")) << "a withdrawn owner is withdrawn again";
      EXPECT_NE(owner->Ticket(), before);
      continue;
    }
    owner->BeginAttempt([&] { ++cancelled; });
    const std::uint64_t ended = owner->BeginAttempt([&] { ++cancelled; });
    owner->EndAttempt(ended);
    ASSERT_TRUE(owner->RevokeUnattendedSecret("host", 2, "clear"));
    EXPECT_TRUE(owner->Retired());
    EXPECT_EQ(cancelled, 2);
    ASSERT_TRUE(owner->RevokeUnattendedSecret("host", 3, "set"));
    EXPECT_EQ(cancelled, 2);  // each attempt is cancelled once
  }
}

// A serving loop checks that the authority is live, then registers its watcher. When the
// unattended secret changes between the two, the watcher reaches an owner that is already
// withdrawn and missed the change's cancellations: it is cancelled at once, outside the lock.
// Once a new authority is published, watchers are registered again and wait for the next change.
TEST(AdmissionAuthorityOwner, AnAttemptBegunAfterTheRetirementIsCancelledAtOnce) {
  for (const char* action : {"rotate", "clear"}) {
    SCOPED_TRACE(action);
    auto owner = NewOwner(UnattendedAuthority());
    int cancelled = 0;
    ASSERT_FALSE(owner->Retired());  // the serving loop's check
    ASSERT_TRUE(owner->RevokeUnattendedSecret("host", 2, action));
    ASSERT_TRUE(owner->Retired());
    std::uint64_t late = 0;
    late = owner->BeginAttempt([&] {
      ++cancelled;
      EXPECT_TRUE(owner->Retired());
      owner->EndAttempt(late);
    });
    EXPECT_EQ(cancelled, 1) << "an attempt under the retired authority was left running";

    Publish(*owner, UnattendedAuthority());
    const std::uint64_t next = owner->BeginAttempt([&] { ++cancelled; });
    EXPECT_NE(next, late);
    EXPECT_EQ(cancelled, 1);
    ASSERT_TRUE(owner->RevokeUnattendedSecret("host", 3, action));
    EXPECT_EQ(cancelled, 2);
  }
}

TEST(AdmissionAuthorityOwner, WithoutAnOwnerEveryCallRefuses) {
  EXPECT_EQ(Verdict(RevokeUnattendedSecret(nullptr, "host", 1, "set")), "ruri: admission refused");
  const AdmissionPublicationTicket none = Ticket(nullptr);
  EXPECT_EQ(none, AdmissionPublicationTicket{});
  auto owner = NewOwner();
  EXPECT_FALSE(owner->PublishWithTicket(RequiredAuthority(), none)) << "a ticket with no owner";
  auto other = NewOwner();
  EXPECT_FALSE(owner->PublishWithTicket(RequiredAuthority(7), other->Ticket())) << "another owner's ticket";
  EXPECT_EQ(owner->Current()->AssociationGeneration, 3U);
}

TEST(AdmissionAuthorityOwner, ATicketPublishesOnlyWhileNothingElseWasPublishedOrRetired) {
  const AdmissionAuthoritySnapshot required = RequiredAuthority();
  auto owner = NewOwner(required);
  const AdmissionTicket read = owner->Ticket();
  EXPECT_EQ(read.Epoch, 0U);
  auto next = owner->PublishWithTicket(required, read);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, owner->Ticket());
  EXPECT_EQ(*next, read) << "confirming the published authority changes nothing";
  AdmissionAuthoritySnapshot other = required;
  other.PolicyRevision = 10;
  auto replaced = owner->PublishWithTicket(other, read);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Epoch, 1U);
  EXPECT_FALSE(owner->PublishWithTicket(required, read)) << "a spent ticket";
  Publish(*owner, required);
  const struct {
    const char* name;
    std::function<void()> between;
  } moves[] = {
      {"a publication", [&] { Publish(*owner, other); }},
      {"a retirement", [&] { owner->Invalidate(); }},
      {"a marked retirement", [&] { EXPECT_TRUE(owner->MarkRetired().empty()); }},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    const AdmissionTicket t = owner->Ticket();
    const std::optional<AdmissionAuthoritySnapshot> was = owner->Current();
    m.between();
    auto r = owner->PublishWithTicket(required, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ruri: admission refused");
    EXPECT_NE(owner->Ticket(), t);
    if (owner->Current()) {
      EXPECT_NE(owner->Current(), was) << "a refused publication changed the owner";
    }
  }
  AdmissionAuthoritySnapshot invalid = required;
  invalid.PolicyRevision = 0;
  const AdmissionTicket t = owner->Ticket();
  EXPECT_FALSE(owner->PublishWithTicket(invalid, t)) << "an invalid snapshot";
  EXPECT_EQ(owner->Ticket(), t);
  EXPECT_FALSE(owner->Current());
  // A snapshot identical to the withdrawn one is published with a new epoch.
  auto again = owner->PublishWithTicket(required, t);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Epoch, t.Epoch + 1);
  ASSERT_TRUE(owner->Current());
  EXPECT_EQ(*owner->Current(), required);
}

// A per-session publication differs from the registration's only in its endpoint and lease
// digest: it keeps the ticket, the OFF capability and the stored endpoint and digest.
TEST(AdmissionAuthorityOwner, APerSessionSnapshotKeepsTheEpochAndTheStoredEndpoint) {
  const AdmissionAuthoritySnapshot registration = UnattendedAuthority();
  auto owner = NewOwner(registration);
  int cancelled = 0;
  owner->BeginAttempt([&] { ++cancelled; });
  const OffCapabilityInstallation c = Capability();
  ASSERT_TRUE(owner->bindOffCapability(&c, Time::FromUnixSeconds(50), true));
  ASSERT_TRUE(Install(*owner, registration, 50));
  AdmissionAuthoritySnapshot session = registration;
  session.Endpoint = "127.0.0.1:3389";
  session.LeaseAuthorizationDigest = "bGVhc2U";
  const AdmissionTicket t = owner->Ticket();
  auto r = owner->PublishWithTicket(session, t);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, t);
  EXPECT_EQ(owner->Current()->Endpoint, registration.Endpoint);
  EXPECT_EQ(owner->Current()->LeaseAuthorizationDigest, registration.LeaseAuthorizationDigest);
  EXPECT_TRUE(owner->hasInstalledOffCapability(c));
  EXPECT_EQ(cancelled, 0);
}

// Two opens overlap: each takes its ticket before its factor exchange and publishes the same
// authority afterwards. Neither publication may make the other's ticket stale.
TEST(AdmissionAuthorityOwner, OverlappingOpensConfirmingTheSameAuthorityAreBothAccepted) {
  const AdmissionAuthoritySnapshot required = RequiredAuthority();
  auto owner = NewOwner(required);
  const AdmissionTicket first = owner->Ticket();
  const AdmissionTicket second = owner->Ticket();
  int cancelled = 0;
  owner->BeginAttempt([&] { ++cancelled; });
  auto a = owner->PublishWithTicket(required, first);
  ASSERT_TRUE(a);
  auto b = owner->PublishWithTicket(required, second);
  ASSERT_TRUE(b) << "the second open was refused by the first one's publication";
  EXPECT_TRUE(owner->PublishWithTicket(required, *a));
  EXPECT_TRUE(owner->PublishWithTicket(required, *b));
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(owner->Ticket(), first);
}

// Watchers under one authority end when another is published in its place; a publication of the
// same authority leaves them running.
TEST(AdmissionAuthorityOwner, PublishingAnotherAuthorityEndsTheAttemptsAdmittedUnderTheOldOne) {
  const AdmissionAuthoritySnapshot required = RequiredAuthority();
  AdmissionAuthoritySnapshot other = required;
  other.AssociationGeneration = 4;
  auto owner = NewOwner(required);
  int cancelled = 0;
  std::uint64_t first = 0;
  first = owner->BeginAttempt([&] {
    ++cancelled;
    owner->EndAttempt(first);  // reads the owner: must run outside its lock
  });
  owner->BeginAttempt([&] { ++cancelled; });
  Publish(*owner, required);
  EXPECT_EQ(cancelled, 0) << "the same authority ended its attempts";
  Publish(*owner, other);
  EXPECT_EQ(cancelled, 2) << "attempts under the replaced authority kept running";
  Publish(*owner, required);
  EXPECT_EQ(cancelled, 2) << "an attempt was cancelled twice";
}

// Revoking the unattended secret withdraws an OFF authority: a ticket read before it publishes
// nothing, nothing is available, and the installed OFF capability is gone even when the same
// authority is published again afterwards.
TEST(AdmissionAuthorityOwner, RevokingTheUnattendedSecretWithdrawsTheAuthority) {
  const AdmissionAuthoritySnapshot off = UnattendedAuthority();
  auto owner = NewOwner(off);
  const OffCapabilityInstallation c = Capability(true);
  ASSERT_TRUE(owner->bindOffCapability(&c, Time::FromUnixSeconds(50), true));
  EXPECT_FALSE(owner->hasInstalledOffCapability(c)) << "bound is not installed";
  ASSERT_TRUE(Install(*owner, off, 50));
  ASSERT_TRUE(owner->hasInstalledOffCapability(c));
  const AdmissionTicket before = owner->Ticket();
  ASSERT_TRUE(owner->RevokeUnattendedSecret("host", 2, "clear"));
  EXPECT_NE(owner->Ticket(), before);
  EXPECT_FALSE(owner->Current());
  EXPECT_FALSE(owner->hasInstalledOffCapability(c));
  auto late = owner->PublishWithTicket(off, before);
  ASSERT_FALSE(late) << "an open past its factor exchange republished the revoked secret's authority";
  EXPECT_TRUE(Is(late.error(), ErrAdmissionRefused()));
  EXPECT_FALSE(owner->Current());
  ASSERT_TRUE(owner->PublishWithTicket(off, owner->Ticket()));
  EXPECT_FALSE(owner->hasInstalledOffCapability(c)) << "the OFF capability outlived the withdrawal";
  EXPECT_FALSE(Install(*owner, off, 50)) << "the candidate outlived the withdrawal";
}

// MarkRetired withdraws at once and hands the effects to its caller, who runs them once its own
// lock is released.
TEST(AdmissionAuthorityOwner, MarkRetiredWithdrawsAtOnceAndLeavesTheEffectsToItsCaller) {
  auto owner = NewOwner(UnattendedAuthority());
  int cancelled = 0;
  owner->BeginAttempt([&] { ++cancelled; });
  const AdmissionTicket before = owner->Ticket();
  std::vector<std::function<void()>> effects = owner->MarkRetired();
  EXPECT_TRUE(owner->Retired());
  EXPECT_NE(owner->Ticket(), before);
  EXPECT_FALSE(owner->PublishWithTicket(UnattendedAuthority(), before));
  EXPECT_EQ(cancelled, 0) << "an effect ran inside MarkRetired";
  ASSERT_EQ(effects.size(), 1U);
  for (auto& effect : effects) effect();
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(owner->MarkRetired().empty()) << "a second withdrawal has nothing left to retire";
}

TEST(AdmissionAuthorityOwner, WithExactRunsOnlyUnderThePublishedAuthority) {
  const AdmissionAuthoritySnapshot required = RequiredAuthority();
  auto owner = NewOwner(required);
  int ran = 0;
  auto fn = [&] {
    ++ran;
    return Ok();
  };
  AdmissionAuthoritySnapshot moved = required;
  moved.Endpoint = "elsewhere";
  EXPECT_TRUE(owner->withExact(moved, fn)) << "the endpoint takes no part";
  AdmissionAuthoritySnapshot other = required;
  other.PolicyRevision = 10;
  EXPECT_EQ(Verdict(owner->withExact(other, fn)), "ruri: admission refused");
  EXPECT_EQ(Verdict(owner->withExact(required, [] { return Fail(ErrAdmissionRefused()); })),
            "ruri: admission refused");
  owner->Invalidate();
  EXPECT_EQ(Verdict(owner->withExact(required, fn)), "ruri: admission refused");
  EXPECT_EQ(ran, 1);
}

TEST(AdmissionAuthorityOwner, OffCapabilityBindingAndInstallation) {
  const struct {
    const char* name;
    AdmissionAuthoritySnapshot published;
    bool withdraw;
    OffCapabilityInstallation capability;
    std::int64_t now;
    bool installed_first;  // the same capability was installed before the deadline
    const char* bind;
    const char* install;  // at `now`
  } cases[] = {
      {"provisional before its deadline", UnattendedAuthority(), false, Capability(), 99, false, "ok", "ok"},
      {"provisional at its deadline", UnattendedAuthority(), false, Capability(), 100, false,
       "ruri: admission refused", "ruri: admission refused"},
      {"expired but the installed one", UnattendedAuthority(), false, Capability(), 150, true, "ok", "ok"},
      {"durable after its deadline", UnattendedAuthority(), false, Capability(true), 150, false, "ok", "ok"},
      {"withdrawn owner", UnattendedAuthority(), true, Capability(), 50, false, "ruri: admission refused",
       "ruri: admission refused"},
      {"host-code authority", RequiredAuthority(), false, Capability(), 50, false, "ruri: admission refused", "ok"},
      {"other password generation", UnattendedAuthority(3, 9, 4, 5, "token-2"), false, Capability(), 50, false,
       "ruri: admission refused", "ruri: admission refused"},
      {"other token", UnattendedAuthority(3, 9, 4, 2, "token-9"), false, Capability(), 50, false,
       "ruri: admission refused", "ruri: admission refused"},
      {"other observation", UnattendedAuthority(3, 9, 5), false, Capability(), 50, false, "ruri: admission refused",
       "ruri: admission refused"},
      {"no digest", UnattendedAuthority(), false,
       [] {
         auto c = Capability();
         c.PolicyDigest.clear();
         return c;
       }(),
       50, false, "ruri: admission refused", "ruri: admission refused"},
      {"no source", UnattendedAuthority(), false,
       [] {
         auto c = Capability();
         c.Source.reset();
         return c;
       }(),
       50, false, "ruri: admission refused", "ruri: admission refused"},
      {"unset deadline", UnattendedAuthority(), false, Capability(true, 0), 50, false, "ruri: admission refused",
       "ruri: admission refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = NewOwner(c.published);
    if (c.installed_first) {
      ASSERT_TRUE(owner->bindOffCapability(&c.capability, Time::FromUnixSeconds(50), true));
      ASSERT_TRUE(Install(*owner, c.published, 50));
    }
    if (c.withdraw) owner->Invalidate();
    EXPECT_EQ(Verdict(owner->bindOffCapability(&c.capability, Time::FromUnixSeconds(c.now), true)), c.bind);
    const Status installed = Install(*owner, c.published, c.now);
    EXPECT_EQ(Verdict(installed), c.install);
    EXPECT_EQ(owner->hasInstalledOffCapability(c.capability),
              installed && c.published.FactorPurpose == kAdmissionPurposeUnattended);
  }
  auto owner = NewOwner(UnattendedAuthority());
  EXPECT_EQ(Verdict(owner->bindOffCapability(nullptr, Time::FromUnixSeconds(1), true)), "ruri: admission refused");
  EXPECT_EQ(Verdict(Install(*owner, UnattendedAuthority(), 1)), "ruri: admission refused") << "no candidate";
  // Without the expiry flag a provisional capability past its deadline is bound, but still not
  // installable.
  const OffCapabilityInstallation late = Capability();
  EXPECT_TRUE(owner->bindOffCapability(&late, Time::FromUnixSeconds(150), false));
  EXPECT_EQ(Verdict(Install(*owner, UnattendedAuthority(), 150)), "ruri: admission refused");
}

TEST(AdmissionAuthorityOwner, SameOffCapabilityComparesEveryMemberAndTheSourceByIdentity) {
  const OffCapabilityInstallation base = Capability();
  const struct {
    const char* name;
    std::function<void(OffCapabilityInstallation&)> change;
    bool same;
  } cases[] = {
      {"a copy", [](OffCapabilityInstallation&) {}, true},
      {"an equal source of another provider",
       [](OffCapabilityInstallation& c) { c.Source = std::make_shared<const OffCapabilitySource>(); }, false},
      {"durable", [](OffCapabilityInstallation& c) { c.Durable = true; }, false},
      {"digest", [](OffCapabilityInstallation& c) { c.PolicyDigest = "other"; }, false},
      {"association", [](OffCapabilityInstallation& c) { ++c.AssociationGeneration; }, false},
      {"revision", [](OffCapabilityInstallation& c) { ++c.PolicyRevision; }, false},
      {"observation", [](OffCapabilityInstallation& c) { ++c.PolicyObservationGeneration; }, false},
      {"password generation", [](OffCapabilityInstallation& c) { ++c.PasswordGeneration; }, false},
      {"token", [](OffCapabilityInstallation& c) { c.SecretToken = "other"; }, false},
      {"deadline", [](OffCapabilityInstallation& c) { ++c.Deadline; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OffCapabilityInstallation other = base;
    c.change(other);
    EXPECT_EQ(sameOffCapability(&base, &other), c.same);
  }
  for (auto blank : {std::function<void(OffCapabilityInstallation&)>(
                         [](OffCapabilityInstallation& c) { c.Deadline = 0; }),
                     std::function<void(OffCapabilityInstallation&)>(
                         [](OffCapabilityInstallation& c) { c.PolicyDigest.clear(); }),
                     std::function<void(OffCapabilityInstallation&)>(
                         [](OffCapabilityInstallation& c) { c.SecretToken.clear(); }),
                     std::function<void(OffCapabilityInstallation&)>(
                         [](OffCapabilityInstallation& c) { c.Source.reset(); })}) {
    OffCapabilityInstallation c = base;
    blank(c);
    EXPECT_FALSE(sameOffCapability(&c, &c)) << "an incomplete installation is never the same as another";
  }
  EXPECT_FALSE(sameOffCapability(&base, nullptr));
  EXPECT_FALSE(sameOffCapability(nullptr, &base));
}

}  // namespace
}  // namespace kiv::p2p::ruri
