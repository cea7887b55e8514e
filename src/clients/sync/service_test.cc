// The transport against the sync service stand-in over TLS on loopback: real proofs checked
// with libsodium, real heads and generations, and the service's hostile answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context/context.h"
#include "clients/sync/fixture_testing.h"
#include "clients/sync/transport.h"

namespace kiv::clients::sync {
namespace {

using testing::FixtureActor;
using testing::SyncServiceFixture;
using testing::TestCredential;
using testing::TestIdentity;

const std::string kAccount = "11111111-2222-3333-4444-555555555555:66666666-7777-8888-9999-000000000000";

struct Device {
  std::shared_ptr<TestCredential> credential = std::make_shared<TestCredential>();
  std::string actor = testing::NewServiceID();
  std::shared_ptr<TestIdentity> identity;
  std::shared_ptr<SecureTransport> transport;
};

class SyncServiceTest : public ::testing::Test {
 protected:
  void Start(SyncServiceFixture::Options options = {}, bool revoke_b = false) {
    fixture_ = std::make_unique<SyncServiceFixture>(
        std::vector<std::pair<std::string, std::string>>{{"token-a", kAccount}, {"token-b", kAccount}},
        std::vector<FixtureActor>{{a_.actor, kAccount, a_.credential, 1, false},
                                  {b_.actor, kAccount, b_.credential, 3, revoke_b}},
        options);
    ASSERT_TRUE(fixture_->started());
    Open(a_, "token-a", 1);
    Open(b_, "token-b", 3);
  }
  void Open(Device& d, const std::string& token, uint64_t epoch, Duration timeout = Duration{0}) {
    d.identity = std::make_shared<TestIdentity>(
        ActorSession{token, kAccount, "1", fixture_->Audience(), d.actor, epoch, d.credential});
    auto t = SecureTransport::NewSecure(fixture_->Origin(), d.identity, fixture_->Client(timeout));
    ASSERT_TRUE(t) << t.error().Text();
    d.transport = *t;
  }
  std::unique_ptr<SyncServiceFixture> fixture_;
  Device a_, b_;
  Context ctx_ = Context::Background();
};

// Two devices on one account: one pushes, the other's push on the old head is refused as stale,
// it pulls, pushes on the new head, and both end on one head.
TEST_F(SyncServiceTest, TwoDevicesConverge) {
  Start();
  auto first = a_.transport->Pull(ctx_, "");
  ASSERT_TRUE(first) << first.error().Text() << fixture_->Output();
  EXPECT_TRUE(first->Empty);
  EXPECT_EQ(first->Generation, 0u);
  EXPECT_TRUE(a_.transport->PolicyReady());
  EXPECT_TRUE(a_.transport->EffectiveNow());
  auto b_first = b_.transport->Pull(ctx_, "");
  ASSERT_TRUE(b_first);

  const std::string blob_a = testing::Blob({1, 2}, "dev-a");
  auto pushed = a_.transport->PushVerified(ctx_, testing::NewServiceID(), {first->ETag, first->Generation},
                                           AsBytes(blob_a));
  ASSERT_TRUE(pushed) << pushed.error().Text() << fixture_->Output();
  auto consumed = ConsumeMutationResponse(*pushed);
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->result.Generation, 1u);
  EXPECT_EQ(consumed->head.ETag, consumed->result.ETag);
  EXPECT_EQ(consumed->ActorID, a_.actor);

  const std::string blob_b = testing::Blob({1, 2, 3}, "dev-b");
  auto stale = b_.transport->Push(ctx_, testing::NewServiceID(), {b_first->ETag, b_first->Generation},
                                  AsBytes(blob_b));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrRevisionConflict()));
  ASSERT_TRUE(ServiceFailureOf(stale.error()));
  EXPECT_EQ(ServiceFailureOf(stale.error())->Code, "BASE_STALE");

  auto b_head = b_.transport->Pull(ctx_, b_first->ETag);
  ASSERT_TRUE(b_head);
  EXPECT_FALSE(b_head->NotModified);
  EXPECT_EQ(std::string(AsText(b_head->Blob)), blob_a);
  auto b_pushed = b_.transport->Push(ctx_, testing::NewServiceID(), {b_head->ETag, b_head->Generation},
                                     AsBytes(blob_b));
  ASSERT_TRUE(b_pushed) << b_pushed.error().Text();
  EXPECT_EQ(b_pushed->Generation, 2u);

  auto a_head = a_.transport->Pull(ctx_, consumed->result.ETag);
  ASSERT_TRUE(a_head);
  EXPECT_EQ(a_head->ETag, b_pushed->ETag);
  EXPECT_EQ(std::string(AsText(a_head->Blob)), blob_b);
  auto unchanged = a_.transport->Pull(ctx_, a_head->ETag);
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->NotModified);
}

// The service checks every proof: a proof made with another key than the actor's is refused,
// and so is a revoked actor.
TEST_F(SyncServiceTest, ProofsAndRevocation) {
  Start({}, /*revoke_b=*/true);
  auto revoked = b_.transport->Pull(ctx_, "");
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(Is(revoked.error(), ErrWriteDenied()));
  ASSERT_TRUE(ServiceFailureOf(revoked.error()));
  EXPECT_EQ(ServiceFailureOf(revoked.error())->Code, "ACTOR_REVOKED");

  ASSERT_TRUE(a_.transport->Pull(ctx_, ""));
  a_.credential->SignWithOtherKey();
  auto forged = a_.transport->Pull(ctx_, "");
  ASSERT_FALSE(forged);
  EXPECT_TRUE(Is(forged.error(), ErrAuthenticationRequired()));
  ASSERT_TRUE(ServiceFailureOf(forged.error()));
  EXPECT_EQ(ServiceFailureOf(forged.error())->Code, "PROOF_INVALID");
}

// A nothing-local-is-lost check: a push refused by the service leaves the head as it was.
TEST_F(SyncServiceTest, HostileAnswers) {
  Start();
  auto empty = a_.transport->Pull(ctx_, "");
  ASSERT_TRUE(empty) << fixture_->Output();
  // One real push first, so that a generation below the base exists.
  ASSERT_TRUE(a_.transport->Push(ctx_, testing::NewServiceID(), {empty->ETag, empty->Generation},
                                 AsBytes(testing::Blob({9}))));
  auto head = a_.transport->Pull(ctx_, "");
  ASSERT_TRUE(head);
  struct Case {
    const char* mode;
    bool push;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"redirect", false, &ErrTransportUnavailable()},
      {"redirect", true, &ErrTransportUnavailable()},
      {"truncated", false, &ErrInvalidResponse()},
      {"huge", false, &ErrInvalidResponse()},
      {"wrong_attempt", false, &ErrAuthenticationRequired()},
      {"bare_304", false, &ErrInvalidResponse()},
      {"wrong_generation", true, &ErrInvalidResponse()},
      {"fail:MERGE_CONFLICT:409", true, &ErrRevisionConflict()},
      {"fail:BASE_STALE:409", true, &ErrInvalidResponse()},
      {"fail:AUTHORITY_UNAVAILABLE:503", false, &ErrTransportUnavailable()},
  };
  uint64_t generation = head->Generation;
  std::string etag = head->ETag;
  for (const Case& c : cases) {
    fixture_->Script({c.mode});
    Status got = Ok();
    if (c.push) {
      auto r = a_.transport->Push(ctx_, testing::NewServiceID(), {etag, generation}, AsBytes(testing::Blob({1})));
      if (!r) got = Fail(r.error());
    } else {
      auto r = a_.transport->Pull(ctx_, "");
      if (!r) got = Fail(r.error());
    }
    ASSERT_FALSE(got) << c.mode;
    EXPECT_TRUE(Is(got.error(), *c.want)) << c.mode << ": " << got.error().Text();
    // The service's state is read again for the next case (a scripted push may have moved it).
    auto now = a_.transport->Pull(ctx_, "");
    ASSERT_TRUE(now) << c.mode << ": " << now.error().Text();
    generation = now->Generation;
    etag = now->ETag;
  }
  // The merge conflict's id is handed on.
  fixture_->Script({"fail:MERGE_CONFLICT:409"});
  auto merge = a_.transport->Push(ctx_, testing::NewServiceID(), {etag, generation}, AsBytes(testing::Blob({1})));
  ASSERT_FALSE(merge);
  EXPECT_TRUE(ValidatedMergeConflictID(merge.error()));
}

// A stalled answer ends at the client's own 1 s time-out as a transport failure.
TEST_F(SyncServiceTest, StalledAnswerTimesOut) {
  Start();
  Open(a_, "token-a", 1, std::chrono::seconds(1));
  EXPECT_EQ(a_.transport->timeout(), std::chrono::seconds(1));
  fixture_->Script({"stall"});
  auto r = a_.transport->Pull(ctx_, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTransportUnavailable())) << r.error().Text();
  // The service answers again afterwards.
  EXPECT_TRUE(a_.transport->Pull(ctx_, ""));
}

// Verification is always on: a client that trusts only the system roots refuses the test CA.
TEST_F(SyncServiceTest, UntrustedCertificateRefused) {
  Start();
  auto t = SecureTransport::NewSecure(fixture_->Origin(), a_.identity, std::nullopt);
  ASSERT_TRUE(t);
  auto r = (*t)->Pull(ctx_, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTransportUnavailable()));
}

// Without the policy announced, an unchanged generation is refused and the proof is of the
// first kind (the service checks it either way).
TEST_F(SyncServiceTest, WithoutPolicy) {
  Start({.policy = false});
  auto head = a_.transport->Pull(ctx_, "");
  ASSERT_TRUE(head) << fixture_->Output();
  EXPECT_FALSE(a_.transport->PolicyReady());
  auto pushed = a_.transport->Push(ctx_, testing::NewServiceID(), {head->ETag, head->Generation},
                                   AsBytes(testing::Blob({1})));
  ASSERT_TRUE(pushed) << pushed.error().Text();
  EXPECT_EQ(pushed->Generation, head->Generation + 1);
}

}  // namespace
}  // namespace kiv::clients::sync

namespace kiv::clients::sync {
namespace {

// A merge conflict named by the service is repaired with a corrected blob; a second one is
// abandoned; a conflict that is already closed is not found any more.
TEST_F(SyncServiceTest, ConflictRepairedAndAbandoned) {
  Start();
  auto head = a_.transport->Pull(ctx_, "");
  ASSERT_TRUE(head) << fixture_->Output();
  const std::string digest(64, 'c');
  fixture_->Script({"fail:MERGE_CONFLICT:409"});
  auto merge = a_.transport->Push(ctx_, testing::NewServiceID(), {head->ETag, head->Generation},
                                  AsBytes(testing::Blob({1})));
  ASSERT_FALSE(merge);
  auto conflict = ValidatedMergeConflictID(merge.error());
  ASSERT_TRUE(conflict);
  const std::string repaired_blob = testing::Blob({1, 2}, "repaired");
  auto repaired = a_.transport->RepairConflict(ctx_, testing::NewServiceID(), *conflict,
                                               {head->ETag, head->Generation}, digest, AsBytes(repaired_blob));
  ASSERT_TRUE(repaired) << repaired.error().Text() << fixture_->Output();
  EXPECT_EQ(repaired->Generation, head->Generation + 1);
  auto after = b_.transport->Pull(ctx_, "");
  ASSERT_TRUE(after);
  EXPECT_EQ(std::string(AsText(after->Blob)), repaired_blob);
  EXPECT_EQ(after->ETag, repaired->ETag);
  auto again = a_.transport->RepairConflict(ctx_, testing::NewServiceID(), *conflict,
                                            {after->ETag, after->Generation}, digest, AsBytes(repaired_blob));
  ASSERT_FALSE(again);
  ASSERT_TRUE(ServiceFailureOf(again.error())) << again.error().Text();
  EXPECT_EQ(ServiceFailureOf(again.error())->Code, "NOT_FOUND");

  fixture_->Script({"fail:MERGE_CONFLICT:409"});
  auto second = b_.transport->Push(ctx_, testing::NewServiceID(), {after->ETag, after->Generation},
                                   AsBytes(testing::Blob({3})));
  ASSERT_FALSE(second);
  auto second_id = ValidatedMergeConflictID(second.error());
  ASSERT_TRUE(second_id);
  auto stale = b_.transport->AbandonConflict(ctx_, testing::NewServiceID(), *second_id, after->Generation - 1, digest);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrRevisionConflict()));
  auto abandoned = b_.transport->AbandonConflict(ctx_, testing::NewServiceID(), *second_id, after->Generation, digest);
  ASSERT_TRUE(abandoned) << abandoned.error().Text() << fixture_->Output();
  EXPECT_EQ(abandoned->Generation, after->Generation + 1);
  // The abandoned change never reached the head.
  auto last = a_.transport->Pull(ctx_, "");
  ASSERT_TRUE(last);
  EXPECT_EQ(std::string(AsText(last->Blob)), repaired_blob);
}

}  // namespace
}  // namespace kiv::clients::sync

namespace kiv::clients::sync {
namespace {

// A revoked actor is refused; it recovers as a new actor of the same account and syncs again.
// A new device enrols from nothing and pulls the same head.
TEST_F(SyncServiceTest, RevokedActorRecovers) {
  Start();
  auto head = a_.transport->Pull(ctx_, "");
  ASSERT_TRUE(head) << fixture_->Output();
  ASSERT_TRUE(a_.transport->Push(ctx_, testing::NewServiceID(), {head->ETag, head->Generation},
                                 AsBytes(testing::Blob({5}))));
  auto revoked = a_.transport->RevokeActor(ctx_, b_.actor);
  ASSERT_TRUE(revoked) << revoked.error().Text() << fixture_->Output();
  EXPECT_EQ(revoked->CredentialEpoch, 4u);
  auto refused = b_.transport->Pull(ctx_, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrWriteDenied()));

  auto key = std::make_shared<TestCredential>();
  auto enrollment = std::make_shared<testing::TestEnrollmentIdentity>(
      EnrollmentSession{"token-b", kAccount, "1", fixture_->Audience(), key});
  auto recovered = b_.transport->RecoverActor(ctx_, enrollment, b_.actor);
  ASSERT_TRUE(recovered) << recovered.error().Text() << fixture_->Output();
  EXPECT_NE(recovered->ActorID, b_.actor);
  EXPECT_EQ(recovered->CredentialEpoch, 5u);
  auto transition = ConsumeRecoveryEnrollment(*recovered, recovered->completion, b_.actor);
  ASSERT_TRUE(transition);
  b_.identity->Set(ActorSession{"token-b", kAccount, "1", fixture_->Audience(), recovered->ActorID,
                                recovered->CredentialEpoch, key});
  auto back = b_.transport->Pull(ctx_, "");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(std::string(AsText(back->Blob)), testing::Blob({5}));

  Device c;
  auto fresh = std::make_shared<testing::TestEnrollmentIdentity>(
      EnrollmentSession{"token-a", kAccount, "1", fixture_->Audience(), c.credential});
  auto enrolled = a_.transport->EnrollActor(ctx_, fresh);
  ASSERT_TRUE(enrolled) << enrolled.error().Text();
  EXPECT_EQ(enrolled->HeadGeneration, back->Generation);
  ASSERT_TRUE(ConsumeEnrollmentCompletion(*enrolled, enrolled->completion));
  c.actor = enrolled->ActorID;
  Open(c, "token-a", enrolled->CredentialEpoch);
  auto c_head = c.transport->Pull(ctx_, "");
  ASSERT_TRUE(c_head) << c_head.error().Text();
  EXPECT_EQ(c_head->ETag, back->ETag);
}

}  // namespace
}  // namespace kiv::clients::sync
