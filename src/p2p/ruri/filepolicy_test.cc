#include "p2p/ruri/filepolicy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "p2p/ruri/policystore_testing.h"
#include "p2p/ruri/admission_testing.h"

namespace kiv::p2p::ruri {
namespace {

using testing::PolicyStoreFixture;
namespace golden = ruzozarcontrolv1::testing;

// An admission owner whose invalidations are counted: Arm publishes an authority and keeps one
// attempt registered, which an invalidation cancels.
struct CountedOwner {
  std::shared_ptr<AdmissionAuthorityOwner> owner = testing::NewOwner();
  int invalidations = 0;
  bool pending = false;
  void Arm(const AdmissionAuthoritySnapshot& a = testing::RequiredAuthority()) {
    testing::Publish(*owner, a);
    if (pending) return;
    pending = true;
    owner->BeginAttempt([this] {
      ++invalidations;
      pending = false;
    });
  }
};

using testing::UnattendedFor;

class FilePolicy : public ::testing::Test {
 protected:
  FilePolicy() : f(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  std::shared_ptr<FilePolicyProvider> Provider() {
    return std::make_shared<FilePolicyProvider>(f.path, f.verifier, f.secrets, golden::Hex(golden::kConnectorPubHex),
                                                f.off, &f.clock);
  }
  void AtDeadline(const PolicyStoreFixture::OffRun& run, int plus) {
    f.clock.SetWallTime(Time::FromUnixSeconds(static_cast<std::int64_t>(*run.pending.Value.RelaxationExpiresAt) + plus));
  }
  PolicyStoreFixture f;
};

TEST_F(FilePolicy, AMissingFileIsAbsentOnceAndAnIncompleteProviderPublishesNothing) {
  auto incomplete = std::make_shared<FilePolicyProvider>(f.path, nullptr, f.secrets,
                                                         golden::Hex(golden::kConnectorPubHex), f.off, &f.clock);
  PolicyAvailability a = incomplete->Observe();
  EXPECT_EQ(a.Status, PolicyStatus::kUnavailable);
  EXPECT_EQ(a.Reason, "nil-provider");
  EXPECT_EQ(a.ProcessObservationGeneration, 0u);
  EXPECT_EQ(FilePolicyProvider(f.path, f.verifier, f.secrets, Bytes(31), f.off, &f.clock).Observe().Reason,
            "nil-provider");

  auto p = Provider();
  CountedOwner counted;
  ASSERT_TRUE(p->SetAdmissionAuthorityOwner(counted.owner));
  for (int i = 0; i < 2; ++i) {
    counted.Arm();
    a = p->Observe();
    EXPECT_EQ(a.Status, PolicyStatus::kAbsentNew);
    EXPECT_EQ(a.Reason, "");
    EXPECT_EQ(a.ProcessObservationGeneration, 1u);
  }
  EXPECT_EQ(counted.invalidations, 1);
  // The store reports the same missing file as corrupt.
  EXPECT_EQ(f.OpenOk()->Availability().Reason, "corrupt");
}

TEST_F(FilePolicy, EachFailureHasItsReasonAndIdentity) {
  auto store = f.OpenOk();
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
  const std::string good = f.FileText();
  DurablePolicyRecord unsigned_record = f.FileRecord();
  unsigned_record.Snapshot.Kid = "other";
  DurablePolicyRecord foreign_phase = f.FileRecord();
  foreign_phase.Phase = "paused";
  struct Case {
    const char* what;
    std::function<void()> make;
    PolicyStatus status;
    const char* reason;
    bool new_identity = true;
  };
  const std::vector<Case> cases = {
      {"ready", [&] { f.WriteFile(good); }, PolicyStatus::kReadyRequired, ""},
      {"not a record", [&] { f.WriteFile("{\"v\":1,"); }, PolicyStatus::kUnavailable, "corrupt"},
      {"unpinned signature", [&] { f.WriteFile(EncodePolicyRecord(unsigned_record)); }, PolicyStatus::kUnavailable,
       "corrupt"},
      // Another record failing validation is the same observation as the last one.
      {"unknown phase", [&] { f.WriteFile(EncodePolicyRecord(foreign_phase)); }, PolicyStatus::kUnavailable, "corrupt",
       false},
      {"unreadable",
       [&] {
         std::filesystem::remove(f.path);
         std::filesystem::create_directory(f.path);
       },
       PolicyStatus::kUnavailable, "read-error"},
      {"ready again",
       [&] {
         std::filesystem::remove(f.path);
         f.WriteFile(good);
       },
       PolicyStatus::kReadyRequired, ""},
  };
  auto p = Provider();
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    c.make();
    PolicyAvailability a = p->Observe();
    EXPECT_EQ(a.Status, c.status) << c.what;
    EXPECT_EQ(a.Reason, c.reason) << c.what;
    // The generation counts each change of identity once.
    if (c.new_identity) ++generation;
    EXPECT_EQ(a.ProcessObservationGeneration, generation) << c.what;
    EXPECT_EQ(a.Snapshot.has_value(), c.status != PolicyStatus::kUnavailable) << c.what;
    EXPECT_EQ(p->Observe().ProcessObservationGeneration, generation) << c.what << ": observed again";
  }
  PolicyAvailability a = p->Observe();
  EXPECT_EQ(a.StateDigest, *PolicyStateDigestText(PolicyStoreFixture::Required(9).Value));
  EXPECT_TRUE(ResolvePolicy(a, a).Ready);
}

TEST_F(FilePolicy, AnOlderFileIsStaleUntilANewerOneIsWritten) {
  auto store = f.OpenOk();
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
  const std::string older = f.FileText();
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(10)));
  const std::string newer = f.FileText();
  auto p = Provider();
  ASSERT_EQ(p->Observe().Status, PolicyStatus::kReadyRequired);
  f.WriteFile(older);
  for (int i = 0; i < 2; ++i) {
    PolicyAvailability a = p->Observe();
    EXPECT_EQ(a.Status, PolicyStatus::kUnavailable);
    EXPECT_EQ(a.Reason, "stale");
    EXPECT_EQ(a.ProcessObservationGeneration, 2u);
  }
  // The same observation generation with another value is a regression too.
  DurablePolicyRecord same_generation = *DecodePolicyRecord(newer);
  same_generation.Snapshot = PolicyStoreFixture::Required(10, 4);
  f.WriteFile(EncodePolicyRecord(same_generation));
  EXPECT_EQ(p->Observe().Reason, "stale");
  f.WriteFile(newer);
  EXPECT_EQ(p->Observe().Status, PolicyStatus::kReadyRequired);
  f.WriteFile(older);
  EXPECT_EQ(p->Observe().Reason, "stale");
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(11)));
  PolicyAvailability a = p->Observe();
  EXPECT_EQ(a.Status, PolicyStatus::kReadyRequired);
  EXPECT_EQ(a.Snapshot->Value.PolicyRevision, 11u);
}

TEST_F(FilePolicy, APastDeadlineEffectiveOffCountsOnlyWhileTheOwnerHoldsItsCapability) {
  auto store = f.OpenOk();
  PolicyStoreFixture::OffRun run = f.ToEffectiveOff(*store);
  auto p = Provider();
  PolicyAvailability a = p->Observe();
  ASSERT_EQ(a.Status, PolicyStatus::kReadyOff);
  EXPECT_EQ(ResolvePolicy(a, a).Code, "OFF");
  std::optional<OffCapabilityInstallation> c = p->ObservedEffectiveOff();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Durable);
  EXPECT_EQ(c->PolicyDigest, a.StateDigest);
  EXPECT_EQ(c->PolicyObservationGeneration, a.ProcessObservationGeneration);
  EXPECT_EQ(c->SecretToken, "unattended:4:salt:true");
  EXPECT_EQ(c->Deadline, static_cast<std::int64_t>(*run.pending.Value.RelaxationExpiresAt));

  // Without an owner: expired one second after the deadline.
  AtDeadline(run, 1);
  auto lone = Provider();
  EXPECT_EQ(lone->Observe().Reason, "stale");

  // With the owner holding exactly that capability: still READY_OFF.
  AtDeadline(run, -1);
  CountedOwner counted;
  const AdmissionAuthoritySnapshot authority = UnattendedFor(*c);
  testing::Publish(*counted.owner, authority);
  ASSERT_TRUE(p->SetAdmissionAuthorityOwner(counted.owner));
  EXPECT_FALSE(counted.owner->hasInstalledOffCapability(*c)) << "bound; only a session's activation installs it";
  ASSERT_TRUE(counted.owner->withExact(
      authority, [&] { return counted.owner->installOffCapabilityLocked(f.clock.Now(), authority); }));
  EXPECT_TRUE(counted.owner->hasInstalledOffCapability(*c));
  AtDeadline(run, 1);
  a = p->Observe();
  EXPECT_EQ(a.Status, PolicyStatus::kReadyOff);
  EXPECT_EQ(a.ProcessObservationGeneration, c->PolicyObservationGeneration);

  // Another provider's capability with the same members is not the installed one.
  OffCapabilityInstallation foreign = *c;
  foreign.Source = std::make_shared<const OffCapabilitySource>();
  EXPECT_FALSE(counted.owner->hasInstalledOffCapability(foreign));

  // Once the owner is invalidated the capability is gone and the record is expired.
  counted.owner->Invalidate();
  a = p->Observe();
  EXPECT_EQ(a.Status, PolicyStatus::kUnavailable);
  EXPECT_EQ(a.Reason, "stale");
  EXPECT_FALSE(p->ObservedEffectiveOff());
}

TEST_F(FilePolicy, BindingAnOwnerAfterTheDeadlineOfAnUninstalledCapabilityIsRefused) {
  auto store = f.OpenOk();
  PolicyStoreFixture::OffRun run = f.ToEffectiveOff(*store);
  auto p = Provider();
  ASSERT_EQ(p->Observe().Status, PolicyStatus::kReadyOff);
  const OffCapabilityInstallation c = *p->ObservedEffectiveOff();
  AtDeadline(run, 0);
  auto owner = testing::NewOwner();
  testing::Publish(*owner, UnattendedFor(c));
  EXPECT_FALSE(p->SetAdmissionAuthorityOwner(owner));
  // Not bound: a second owner may still be tried.
  AtDeadline(run, -1);
  auto other = testing::NewOwner();
  testing::Publish(*other, testing::RequiredAuthority());
  EXPECT_FALSE(p->SetAdmissionAuthorityOwner(other)) << "the capability does not match a host-code authority";
  testing::Publish(*other, UnattendedFor(c));
  EXPECT_TRUE(p->SetAdmissionAuthorityOwner(other));
  EXPECT_FALSE(p->SetAdmissionAuthorityOwner(owner));
  EXPECT_TRUE(p->SetAdmissionAuthorityOwner(other));
  EXPECT_FALSE(p->SetAdmissionAuthorityOwner(nullptr));
}

TEST_F(FilePolicy, ConfirmationChangesTheIdentityAndIsNeverExpiredByTime) {
  auto store = f.OpenOk();
  PolicyStoreFixture::OffRun run = f.ToEffectiveOff(*store);
  auto p = Provider();
  const PolicyAvailability effective = p->Observe();
  ASSERT_EQ(effective.Status, PolicyStatus::kReadyOff);
  ASSERT_TRUE(store->ConfirmEffectiveOff(f.Evidence(run.ack)));
  const std::string confirmed_text = f.FileText();
  PolicyAvailability a = p->Observe();
  EXPECT_EQ(a.Status, PolicyStatus::kReadyOff);
  EXPECT_EQ(a.StateDigest, effective.StateDigest);
  EXPECT_EQ(a.ProcessObservationGeneration, effective.ProcessObservationGeneration + 1);
  ASSERT_TRUE(p->ObservedEffectiveOff());
  EXPECT_TRUE(p->ObservedEffectiveOff()->Durable);
  AtDeadline(run, 86400);
  EXPECT_EQ(p->Observe().Status, PolicyStatus::kReadyOff);
  EXPECT_EQ(store->ConfirmedOffDigest(), a.StateDigest);

  // The record between the two confirmation writes ("confirming-off") expires with the deadline,
  // whatever the owner holds.
  DurablePolicyRecord confirming = *DecodePolicyRecord(confirmed_text);
  confirming.Phase = "confirming-off";
  confirming.OffCommit.reset();
  confirming.ObservationGeneration += 1;
  f.WriteFile(EncodePolicyRecord(confirming));
  auto fresh = Provider();
  EXPECT_EQ(fresh->Observe().Reason, "stale");
  AtDeadline(run, -1);
  EXPECT_EQ(fresh->Observe().Status, PolicyStatus::kReadyOff);
  EXPECT_FALSE(fresh->ObservedEffectiveOff()->Durable);
}

TEST_F(FilePolicy, GoingBackToRequiredInvalidatesAndForgetsTheCapability) {
  auto store = f.OpenOk();
  f.ToEffectiveOff(*store);
  auto p = Provider();
  CountedOwner counted;
  ASSERT_TRUE(p->SetAdmissionAuthorityOwner(counted.owner));
  counted.Arm();
  const PolicyAvailability off = p->Observe();
  ASSERT_EQ(off.Status, PolicyStatus::kReadyOff);
  ASSERT_TRUE(p->ObservedEffectiveOff());
  counted.Arm();
  p->Observe();
  EXPECT_EQ(counted.invalidations, 1) << "an unchanged file invalidates nothing";
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(11)));
  counted.Arm();
  PolicyAvailability a = p->Observe();
  EXPECT_EQ(a.Status, PolicyStatus::kReadyRequired);
  EXPECT_EQ(a.ProcessObservationGeneration, off.ProcessObservationGeneration + 1);
  EXPECT_EQ(counted.invalidations, 2);
  EXPECT_FALSE(p->ObservedEffectiveOff());
  // An expired record is published under a ready identity as durability-uncertain (the owner's
  // next change to OFF has a new password generation).
  f.secrets->s.PasswordGeneration = 5;
  f.secrets->s.Token = "unattended:5:salt:true";
  auto relax = f.Relax(11);
  const SignedPolicyStateSnapshot late = f.Pending(*relax, 12, static_cast<std::uint64_t>(f.Now()));
  auto late_ack = store->PrepareOff(golden::kChannel, relax.get(), late);
  ASSERT_FALSE(late_ack);
  EXPECT_TRUE(Is(late_ack.error(), ErrPolicyRelaxationExpired()));
  a = p->Observe();
  EXPECT_EQ(a.Status, PolicyStatus::kUnavailable);
  EXPECT_EQ(a.Reason, "durability-uncertain");
}

// The provider made by the store shares its file, keys, secret and confirmation verifier.
TEST_F(FilePolicy, TheStoresProviderSeesWhatTheStoreWrites) {
  auto store = f.OpenOk();
  auto p = store->NewFilePolicyProvider(&f.clock);
  EXPECT_EQ(p->Observe().Status, PolicyStatus::kAbsentNew);
  PolicyStoreFixture::OffRun run = f.ToEffectiveOff(*store);
  ASSERT_TRUE(store->ConfirmEffectiveOff(f.Evidence(run.ack)));
  PolicyAvailability a = p->Observe();
  EXPECT_EQ(a.Status, PolicyStatus::kReadyOff);
  EXPECT_TRUE(p->ObservedEffectiveOff()->Durable);
  // Two providers' capabilities never compare equal.
  auto q = store->NewFilePolicyProvider(&f.clock);
  ASSERT_EQ(q->Observe().Status, PolicyStatus::kReadyOff);
  EXPECT_NE(p->ObservedEffectiveOff()->Source, q->ObservedEffectiveOff()->Source);
}

}  // namespace
}  // namespace kiv::p2p::ruri
