#include "clients/credentials/lease.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/timefmt/timefmt.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/credentials/errors.h"

namespace kiv::clients::credentials {
namespace {

using testing::PasswordRecord;
using namespace std::chrono_literals;

class LeaseTest : public testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Store(PasswordRecord("pw", "hunter2")));
  }
  Result<std::shared_ptr<Lease>> Take(std::string_view id, std::string_view kind = kKindPassword,
                                      ValidFunction valid = [] { return true; }) {
    return Acquire(clock_, service_.get(), epoch_, id, kind, std::move(valid));
  }
  static std::string PasswordOf(Lease& lease) {
    Result<Material> m = lease.Copy();
    if (!m || !m->Password) return "<refused>";
    std::string out = ToString(m->Password->View());
    m->Clear();
    return out;
  }
  Registrations Registered(std::string_view id) { return RegistrationsOf(service_.get(), id); }

  FakeClock clock_;
};

TEST_F(LeaseTest, CopyHandsOutFreshMaterialUntilClosed) {
  Result<std::shared_ptr<Lease>> lease = Take("pw");
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(Registered("pw"), (Registrations{1, 0}));
  Result<Material> first = (*lease)->Copy();
  ASSERT_TRUE(first && first->Password);
  first->Clear();  // the caller's copy; the lease's own stays
  EXPECT_EQ(PasswordOf(**lease), "hunter2");
  EXPECT_EQ((*lease)->metadata().ID, "pw");
  (*lease)->Close();
  (*lease)->Close();
  EXPECT_TRUE(Is((*lease)->Copy().error(), ErrInvalidCredential()));
  EXPECT_EQ(Registered("pw"), Registrations{});
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "closing stops the deadline timer";
}

TEST_F(LeaseTest, DeadlineIsSixtySeconds) {
  Result<std::shared_ptr<Lease>> lease = Take("pw");
  ASSERT_TRUE(lease);
  clock_.Advance(59s);
  EXPECT_EQ(PasswordOf(**lease), "hunter2");
  clock_.Advance(1s);
  EXPECT_EQ(PasswordOf(**lease), "<refused>");
  EXPECT_TRUE((*lease)->closed()) << "the timer closed it";
  EXPECT_EQ(Registered("pw"), Registrations{});
}

TEST_F(LeaseTest, ExpiryBeforeTheDeadlineShortensIt) {
  Record r = PasswordRecord("soon", "x");
  r.Metadata.ExpiresAt = json::Field<std::string>(timefmt::Format(clock_.Now() + 10s));
  ASSERT_TRUE(Store(r));
  Result<std::shared_ptr<Lease>> lease = Take("soon");
  ASSERT_TRUE(lease) << lease.error().Text();
  clock_.Advance(9s);
  EXPECT_EQ(PasswordOf(**lease), "x");
  clock_.Advance(1s);
  EXPECT_EQ(PasswordOf(**lease), "<refused>");
  EXPECT_TRUE((*lease)->closed());
}

TEST_F(LeaseTest, RefusalsLeaveNothingRegistered) {
  Record past = PasswordRecord("past", "x");
  past.Metadata.ExpiresAt = json::Field<std::string>(timefmt::Format(clock_.Now()));
  ASSERT_TRUE(Store(past));
  Record garbled = PasswordRecord("garbled", "x");
  garbled.Metadata.ExpiresAt = json::Field<std::string>("next week");
  ASSERT_TRUE(Store(garbled));
  ASSERT_TRUE(PutRaw("credential/bad-material",
                     "{\"Metadata\":{\"id\":\"bad-material\",\"name\":\"n\",\"kind\":\"password\"},"
                     "\"Material\":{\"Password\":\"eA==\",\"PrivateKey\":\"eA==\",\"Passphrase\":null}}"));
  struct Case {
    std::string id, kind;
  };
  for (const Case& c : std::vector<Case>{{"past", "password"},
                                         {"garbled", "password"},
                                         {"pw", "ssh-key"},
                                         {"pw", "vnc"},
                                         {"bad-material", "password"},
                                         {"absent", "password"}}) {
    Result<std::shared_ptr<Lease>> lease = Take(c.id, c.kind);
    EXPECT_TRUE(Is(lease.error(), ErrInvalidCredential())) << c.id << " " << c.kind;
    EXPECT_EQ(Registered(c.id), Registrations{}) << c.id;
  }
  EXPECT_FALSE(Take("pw", kKindPassword, [] { return false; }));
  EXPECT_FALSE(Take("pw", kKindPassword, nullptr));
  EXPECT_FALSE(Acquire(clock_, nullptr, epoch_, "pw", kKindPassword, [] { return true; }));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(LeaseTest, PredicateTurningFalseBeforeArmingClosesTheLease) {
  int calls = 0;
  Result<std::shared_ptr<Lease>> lease = Take("pw", kKindPassword, [&] { return ++calls < 3; });
  EXPECT_TRUE(Is(lease.error(), ErrInvalidCredential()));
  EXPECT_EQ(calls, 3) << "before, inside and after the read";
  EXPECT_EQ(Registered("pw"), Registrations{});
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(LeaseTest, RetireBetweenRegistrationAndArmingRefuses) {
  int calls = 0;
  Registrations seen_at_retire;
  Result<std::shared_ptr<Lease>> lease = Take("pw", kKindPassword, [&] {
    if (++calls == 3) {  // after the read registered the lease, before it is armed
      seen_at_retire = Registered("pw");
      Retire(service_.get(), "pw");
    }
    return true;
  });
  EXPECT_EQ(seen_at_retire, (Registrations{1, 0}));
  EXPECT_TRUE(Is(lease.error(), ErrInvalidCredential()));
  EXPECT_EQ(Registered("pw"), Registrations{});
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "no timer armed for a retired lease";
}

TEST_F(LeaseTest, LockingTheVaultEndsAnOpenLease) {
  Result<std::shared_ptr<Lease>> lease = Take("pw");
  ASSERT_TRUE(lease);
  ASSERT_TRUE(service_->Lock());
  EXPECT_EQ(PasswordOf(**lease), "<refused>");
  EXPECT_TRUE((*lease)->Lifetime().Done());
  EXPECT_TRUE((*lease)->closed()) << "the lifetime watch closed it";
  EXPECT_EQ(Registered("pw"), Registrations{});

  // Reopened: the old epoch is refused, the new one leases.
  ASSERT_TRUE(service_->Unlock(Context::Background(), false, AsBytes(testing::kPassphrase)));
  EXPECT_TRUE(Is(Take("pw").error(), ErrInvalidCredential()));
  epoch_ = service_->State().Epoch;
  EXPECT_TRUE(Take("pw"));
}

TEST_F(LeaseTest, RetireClosesLeasesAndCancelsUses) {
  Result<std::shared_ptr<Lease>> a = Take("pw");
  Result<std::shared_ptr<Lease>> b = Take("pw");
  ASSERT_TRUE(a && b);
  int cancelled = 0;
  Result<std::shared_ptr<ActiveUse>> use = BeginUse(service_.get(), epoch_, "pw", [&] { ++cancelled; });
  ASSERT_TRUE(use) << use.error().Text();
  EXPECT_EQ(Registered("pw"), (Registrations{2, 1}));
  Retire(service_.get(), "pw");
  EXPECT_TRUE((*a)->closed());
  EXPECT_TRUE((*b)->closed());
  EXPECT_EQ(PasswordOf(**a), "<refused>");
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE((*use)->Finish());
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(Registered("pw"), Registrations{});
  Retire(service_.get(), "pw");  // nothing registered: nothing happens
  EXPECT_EQ(cancelled, 1);
}

TEST_F(LeaseTest, FinishWithoutRetireIsTrueAndLeavesTheRegistry) {
  Result<std::shared_ptr<ActiveUse>> use = BeginUse(service_.get(), epoch_, "pw", [] {});
  ASSERT_TRUE(use);
  EXPECT_EQ(Registered("pw"), (Registrations{0, 1}));
  EXPECT_TRUE((*use)->Finish());
  EXPECT_EQ(Registered("pw"), Registrations{});
  Retire(service_.get(), "other");
  EXPECT_TRUE((*use)->Finish());
}

TEST_F(LeaseTest, BeginUsePassesTheVaultErrorsThrough) {
  EXPECT_TRUE(Is(BeginUse(service_.get(), epoch_, "absent", [] {}).error(), vault::ErrRecordMissing()));
  EXPECT_TRUE(Is(BeginUse(service_.get(), epoch_ + 1, "pw", [] {}).error(), vault::ErrLocked()));
  ASSERT_TRUE(PutRaw("credential/mismatch", "{\"Metadata\":{\"id\":\"other\"},\"Material\":{}}"));
  EXPECT_TRUE(Is(BeginUse(service_.get(), epoch_, "mismatch", [] {}).error(), ErrInvalidCredential()));
  EXPECT_TRUE(Is(BeginUse(service_.get(), epoch_, "pw", nullptr).error(), ErrInvalidCredential()));
  EXPECT_EQ(Registered("absent"), Registrations{});
  EXPECT_EQ(Registered("pw"), Registrations{});
}

TEST_F(LeaseTest, SameIdInAnotherVaultIsAnotherKey) {
  vault::Service other(dir_ + "/other.vault", vault::testing::kCheap);
  ASSERT_TRUE(other.Unlock(Context::Background(), true, AsBytes(testing::kPassphrase)));
  ASSERT_TRUE(other.Update(other.State().Epoch, [](vault::Tx& tx) { return Put(&tx, PasswordRecord("pw", "other")); }));
  Result<std::shared_ptr<Lease>> mine = Take("pw");
  Result<std::shared_ptr<Lease>> theirs = Acquire(clock_, &other, other.State().Epoch, "pw", kKindPassword, [] { return true; });
  ASSERT_TRUE(mine && theirs);
  Retire(&other, "pw");
  EXPECT_TRUE((*theirs)->closed());
  EXPECT_EQ(PasswordOf(**mine), "hunter2");
  (*mine)->Close();
  (void)other.Lock();
}

TEST_F(LeaseTest, HolderAndTimerClosingTogetherCloseOnce) {
  for (int round = 0; round < 20; ++round) {
    Result<std::shared_ptr<Lease>> lease = Take("pw");
    ASSERT_TRUE(lease);
    std::thread holder([&] { (*lease)->Close(); });
    clock_.Advance(kLeaseLifetime);
    holder.join();
    EXPECT_TRUE((*lease)->closed());
    EXPECT_EQ(Registered("pw"), Registrations{});
  }
}

}  // namespace
}  // namespace kiv::clients::credentials
