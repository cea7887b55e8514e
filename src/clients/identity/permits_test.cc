#include "clients/identity/permits.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clients/identity/permits_testing.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity {
namespace {

using signin::ErrSessionLapsed;
using permits_testing::FakeCoordinator;
using permits_testing::kObject;
using permits_testing::kOtherObject;
using permits_testing::kTenant;

class PermitsTest : public ::testing::Test {
 protected:
  PermitsTest() : owner_(std::make_shared<FakeCoordinator>()) {}
  AccountWritePermit Write() {
    PreparedAccountWrite p = PrepareAccountWrite(owner_, &ctx_);
    EXPECT_TRUE(p.status) << p.status.error().Text();
    EXPECT_TRUE(p.permit.has_value());
    return p.permit ? *p.permit : AccountWritePermit();
  }
  std::shared_ptr<FakeCoordinator> owner_;
  const Context ctx_ = Context::Background();
};

// Every change of the captured state refuses a write permit, for good.
TEST_F(PermitsTest, WritePermitCurrentnessMatrix) {
  struct Case {
    std::string what;
    std::function<void(FakeCoordinator&)> change;
    bool current;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](FakeCoordinator&) {}, true},
      {"one second before expiry", [](FakeCoordinator& c) { c.fake_clock.Advance(std::chrono::seconds(3599)); }, true},
      {"at the lease's expiry", [](FakeCoordinator& c) { c.fake_clock.Advance(std::chrono::seconds(3600)); }, false},
      {"retiring", [](FakeCoordinator& c) { c.Locked([](auto& s) { s.retiring = true; }); }, false},
      {"fenced", [](FakeCoordinator& c) { c.Locked([](auto& s) { s.fenced = true; }); }, false},
      {"refresh required", [](FakeCoordinator& c) { c.Locked([](auto& s) { s.status.State = "refreshRequired"; }); },
       false},
      {"lease dropped", [](FakeCoordinator& c) { c.Locked([](auto& s) { s.lease.reset(); }); }, false},
      {"epoch changed", [](FakeCoordinator& c) { c.Locked([](auto& s) { s.epoch.ProcessIncarnation[5] = std::byte{9}; }); },
       false},
      {"account writes retired", [](FakeCoordinator& c) { c.RetireAccountWrites(); }, false},
      {"custody generation moved, lease kept", [](FakeCoordinator& c) { c.custody_generation = 2; }, false},
      {"same account, new lease", [](FakeCoordinator& c) { c.Locked([&](auto&) { c.ReplaceLeaseLocked(std::chrono::hours(2)); }); },
       true},
      {"another account", [](FakeCoordinator& c) { c.SignIn(kOtherObject, std::chrono::hours(1)); }, false},
      {"lapse and the same account again",
       [](FakeCoordinator& c) {
         c.Lapse();
         c.SignIn(kObject, std::chrono::hours(1));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    owner_ = std::make_shared<FakeCoordinator>();
    owner_->SignIn(kObject, std::chrono::hours(1));
    AccountWritePermit permit = Write();
    EXPECT_EQ(permit.Principal(), std::string(kTenant) + ":" + std::string(kObject));
    c.change(*owner_);
    Status current = permit.Current(&ctx_);
    EXPECT_EQ(bool(current), c.current) << (current ? "" : current.error().Text());
    if (!current) {
      EXPECT_TRUE(current.error().SameAs(ErrSessionLapsed())) << current.error().Text();
    }
    bool ran = false;
    Status committed = permit.Commit(&ctx_, [&] {
      ran = true;
      return Ok();
    });
    EXPECT_EQ(bool(committed), c.current);
    EXPECT_EQ(ran, c.current);
  }
}

TEST_F(PermitsTest, PrepareRefusesWithoutASignedInSessionAndRecordsItsRow) {
  PreparedAccountWrite none = PrepareAccountWrite(owner_, &ctx_);
  EXPECT_FALSE(none.permit);
  ASSERT_FALSE(none.status);
  EXPECT_TRUE(Is(none.status.error(), ErrSessionLapsed()));
  owner_->SignIn(kObject, std::chrono::hours(1));
  owner_->dispatch_generation = 5;  // a dispatch under an older account epoch
  EXPECT_FALSE(PrepareAccountWrite(owner_, &ctx_).permit);
  owner_->dispatch_generation.reset();
  EXPECT_TRUE(PrepareAccountWrite(owner_, &ctx_).permit);
  std::vector<clientdiagnostics::Row> rows = owner_->Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Stage, 3);
  EXPECT_EQ(rows[0].Cause, 7);
  EXPECT_EQ(rows[0].Error, 7);
  EXPECT_EQ(rows[2].Stage, 3);
  EXPECT_EQ(rows[2].Cause, 0);
  EXPECT_EQ(rows[2].Error, 0);
}

TEST_F(PermitsTest, CommitRecordsExactlyOneRowAndRunsUnderTheStateLock) {
  owner_->SignIn(kObject, std::chrono::hours(1));
  AccountWritePermit permit = Write();
  owner_->rows.clear();

  bool lock_was_held = false;
  ASSERT_TRUE(permit.Commit(&ctx_, [&] {
    lock_was_held = !owner_->mu().try_lock();
    if (!lock_was_held) owner_->mu().unlock();
    return Ok();
  }));
  EXPECT_TRUE(lock_was_held) << "the write ran without the coordinator's state lock";
  ASSERT_EQ(owner_->Rows().size(), 1u);
  EXPECT_EQ(owner_->Rows()[0].Stage, 4);
  EXPECT_EQ(owner_->Rows()[0].Cause, 0);
  EXPECT_EQ(owner_->Rows()[0].Expiry, 5);
  // fn's own error comes back unchanged.
  const Error mine = Error::New("write failed");
  EXPECT_TRUE(permit.Commit(&ctx_, [&]() -> Status { return Fail(mine); }).error().SameAs(mine));

  owner_->rows.clear();
  EXPECT_FALSE(permit.Commit(&ctx_, nullptr));
  ASSERT_EQ(owner_->Rows().size(), 1u);
  EXPECT_EQ(owner_->Rows()[0].Stage, 4);
  EXPECT_EQ(owner_->Rows()[0].Cause, 25);
  EXPECT_EQ(owner_->Rows()[0].Error, 2);

  owner_->rows.clear();
  owner_->fake_clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(permit.Commit(&ctx_, [] { return Ok(); }));
  ASSERT_EQ(owner_->Rows().size(), 1u);
  EXPECT_EQ(owner_->Rows()[0].Stage, 4);
  EXPECT_EQ(owner_->Rows()[0].Error, 7);
  EXPECT_EQ(owner_->Rows()[0].Cause, 18);
  EXPECT_EQ(owner_->Rows()[0].Expiry, 2);

  owner_->rows.clear();
  owner_->Lapse();
  EXPECT_FALSE(permit.Commit(&ctx_, [] { return Ok(); }));
  ASSERT_EQ(owner_->Rows().size(), 1u);
  EXPECT_GE(owner_->Rows()[0].Cause, 18);
  EXPECT_LE(owner_->Rows()[0].Cause, 26);
  EXPECT_EQ(owner_->Rows()[0].Expiry, 1);
}

TEST_F(PermitsTest, ACustodyFailureAtCommitRevokesTheSession) {
  owner_->SignIn(kObject, std::chrono::hours(1));
  AccountWritePermit permit = Write();
  owner_->rows.clear();
  owner_->custody_ok = false;
  bool ran = false;
  Status s = permit.Commit(&ctx_, [&] {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), signin::ErrCustodyUnavailable()));
  EXPECT_FALSE(ran);
  EXPECT_EQ(owner_->revocations, 1);
  ASSERT_EQ(owner_->Rows().size(), 1u);
  EXPECT_EQ(owner_->Rows()[0].Cause, 22);
  // Current passes the custody error through without revoking.
  EXPECT_TRUE(Is(permit.Current(&ctx_).error(), signin::ErrCustodyUnavailable()));
  EXPECT_EQ(owner_->revocations, 1);
}

TEST_F(PermitsTest, ContextCarriesTheTaskAuthorityOfThePermit) {
  owner_->SignIn(kObject, std::chrono::hours(1));
  AccountWritePermit permit = Write();
  Result<Context> bound = permit.Context(&ctx_);
  ASSERT_TRUE(bound);
  std::shared_ptr<const TaskAuthority> authority = TaskAuthorityFromContext(*bound);
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->principal, permit.Principal());
  EXPECT_TRUE(authority->current());
  owner_->Lapse();
  EXPECT_FALSE(authority->current());
  EXPECT_FALSE(bound->Done()) << "binding a context cancels nothing";
}

TEST_F(PermitsTest, ReadBindingCommitsAfterExpiryButNotAfterAnAccountChange) {
  owner_->SignIn(kObject, std::chrono::hours(1));
  Epoch epoch;
  owner_->Locked([&](auto& s) { epoch = s.epoch; });
  AccountReadBinding binding(owner_, epoch, std::string(kTenant) + ":" + std::string(kObject));
  owner_->fake_clock.Advance(std::chrono::hours(2));
  EXPECT_TRUE(binding.Commit(&ctx_, [] { return Ok(); })) << "an expired lease alone refused the binding";
  owner_->custody_generation = 3;
  EXPECT_FALSE(binding.Commit(&ctx_, [] { return Ok(); }));
  owner_->custody_generation = 1;
  owner_->SignIn(kOtherObject, std::chrono::hours(1));
  EXPECT_FALSE(binding.Commit(&ctx_, [] { return Ok(); }));
  EXPECT_FALSE(AccountReadBinding().Commit(&ctx_, [] { return Ok(); }));
  EXPECT_EQ(AccountReadBinding().Principal(), "");
}

TEST_F(PermitsTest, LibraryAffiliation) {
  // Signed out before library recovery finished: "unassigned", recovering.
  Result<LibraryAffiliationPermit> unassigned = PrepareLibraryAffiliation(owner_, &ctx_);
  ASSERT_TRUE(unassigned) << unassigned.error().Text();
  EXPECT_EQ(unassigned->Principal(), "unassigned");
  EXPECT_TRUE(unassigned->Recovering());
  EXPECT_TRUE(unassigned->Current(&ctx_));
  owner_->Locked([](auto& s) { s.fenced = true; });
  EXPECT_FALSE(unassigned->Current(&ctx_)) << "fenced, yet an unassigned affiliation stayed current";
  owner_->Locked([](auto& s) { s.fenced = false; });
  EXPECT_TRUE(unassigned->Current(&ctx_));
  owner_->SignIn(kObject, std::chrono::hours(1));
  EXPECT_FALSE(unassigned->Commit(&ctx_, [] { return Ok(); })) << "signed in, yet unassigned stayed current";

  Result<LibraryAffiliationPermit> account = PrepareLibraryAffiliation(owner_, &ctx_);
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->Recovering());
  owner_->Locked([](auto& s) { s.fenced = true; });
  EXPECT_TRUE(account->Current(&ctx_)) << "being fenced alone refused an account's affiliation";
  owner_->Locked([](auto& s) { ++s.librarySelectionGeneration; });
  EXPECT_FALSE(account->Current(&ctx_));
  owner_->Locked([](auto& s) { s.retiring = true; });
  EXPECT_FALSE(PrepareLibraryAffiliation(owner_, &ctx_));
  owner_->Locked([](auto& s) {
    s.retiring = false;
    s.account = {};
    s.status.State = "signedOut";
  });
  EXPECT_FALSE(PrepareLibraryAffiliation(owner_, &ctx_)) << "fenced without an account or recovered account";
}

}  // namespace
}  // namespace kiv::clients::identity

