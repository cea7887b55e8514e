#include "clients/streamsessions/ruzozar_authority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding/encoding.h"
#include "base/sync/ranked_mutex.h"
#include "clients/identity/permits_testing.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/fences.h"
#include "clients/signin/errors.h"
#include "clients/vault/store/store.h"
#include "clients/vault/store/store_testing.h"

namespace kiv::clients::streamsessions {
namespace {

using identity::permits_testing::FakeCoordinator;
using identity::permits_testing::kObject;

class AuthorityTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    service_ = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    ASSERT_TRUE(service_->Unlock(ctx_, true, AsBytes("correct horse battery")));
    coordinator_->SignIn(kObject, std::chrono::hours(1));
  }
  // An authority of the document bound to the sign-in and the vault's current lifetime.
  std::shared_ptr<ruzOzarAuthority> Bound() {
    auto a = ruzOzarAuthority::newRuzOzarAuthority(document_);
    identity::PreparedAccountWrite p = identity::PrepareAccountWrite(coordinator_, &ctx_);
    EXPECT_TRUE(p.status && p.permit);
    const std::uint64_t epoch = service_->State().Epoch;
    Result<Context> lifetime = service_->Lifetime(epoch);
    EXPECT_TRUE(lifetime);
    a->Bind(p.permit, std::nullopt, lifetime.value_or(Context::Background()), service_.get(), epoch);
    return a;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc-1", 1, nullptr);
  std::shared_ptr<FakeCoordinator> coordinator_ = std::make_shared<FakeCoordinator>();
  std::unique_ptr<vault::Service> service_;
};

bool IsRetired(const Status& s) { return !s && s.error().SameAs(ruri::ErrAuthorityRetired()); }

TEST_F(AuthorityTest, CommitRunsOnlyWhileEveryLayerIsCurrent) {
  int runs = 0;
  auto count = [&runs] {
    ++runs;
    return Ok();
  };
  auto a = Bound();
  ASSERT_TRUE(a->Commit(&ctx_, count));
  EXPECT_EQ(runs, 1);

  // The caller's side: no context, an ended one, no mutation.
  auto ended = WithCancel(ctx_);
  ended.second();
  EXPECT_TRUE(IsRetired(a->Commit(nullptr, count)));
  EXPECT_TRUE(IsRetired(a->Commit(&ended.first, count)));
  EXPECT_TRUE(IsRetired(a->Commit(&ctx_, nullptr)));
  // Never bound.
  EXPECT_TRUE(IsRetired(ruzOzarAuthority::newRuzOzarAuthority(document_)->Commit(&ctx_, count)));
  EXPECT_EQ(runs, 1);

  // The mutation's own error passes through.
  const Error own = Error::New("disk full");
  Status failed = a->Commit(&ctx_, [&] { return Status(Fail(own)); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(own));
}

// The link's custody steps take its host fences inside the commit (a pairing's management
// reservation, a pin's publication): they rank before the sign-in's lock, so the sign-in layer
// must not hold that lock while the mutation runs.
TEST_F(AuthorityTest, AMutationMayTakeTheLinksHostFencesUnderAWritePermit) {
  auto a = Bound();
  std::shared_ptr<ruri::HostFences> fences = ruri::HostFences::New();
  const std::string principal =
      std::string(identity::permits_testing::kTenant) + ":" + std::string(identity::permits_testing::kObject);
  int fenced = 0;
  Status s = a->Commit(&ctx_, [&] {
    return fences->WithMutation(principal, "host-1", [&](ruri::HostMutation&) {
      ++fenced;
      return Ok();
    });
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(fenced, 1);
  // The sign-in is still checked first.
  coordinator_->Lapse();
  Status lapsed = a->Commit(&ctx_, [&] {
    ++fenced;
    return Ok();
  });
  ASSERT_FALSE(lapsed);
  EXPECT_EQ(lapsed.error().Text(), "not-signed-in/session-lapsed");
  EXPECT_EQ(fenced, 1);
}

TEST_F(AuthorityTest, OuterLayersRefuseWithTheirOwnErrors) {
  int runs = 0;
  auto count = [&runs] {
    ++runs;
    return Ok();
  };
  {
    auto a = Bound();
    ASSERT_TRUE(service_->Lock());
    ASSERT_TRUE(service_->Unlock(ctx_, false, AsBytes("correct horse battery")));
    const Status s = a->Commit(&ctx_, count);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), vault::ErrLocked())) << s.error().Text();
  }
  {
    auto a = Bound();
    coordinator_->Lapse();
    const Status s = a->Commit(&ctx_, count);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "not-signed-in/session-lapsed");
    coordinator_->SignIn(kObject, std::chrono::hours(1));
  }
  {
    auto a = Bound();
    document_->Revoke();
    const Status s = a->Commit(&ctx_, count);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
    EXPECT_TRUE(a->retired());  // the document's retirement retired it
  }
  EXPECT_EQ(runs, 0);
  // An authority of a retired document is born retired.
  EXPECT_TRUE(ruzOzarAuthority::newRuzOzarAuthority(document_)->retired());
}

TEST_F(AuthorityTest, RetirementKeepsTheFirstReasonAndRunsCallbacksOnce) {
  auto a = Bound();
  int first = 0, detached = 0, late = 0;
  a->OnRetired([&] { ++first; });
  std::function<void()> detach = a->OnRetired([&] { ++detached; });
  detach();
  a->OnRetired(nullptr)();  // nothing to detach
  a->RetireWithReason(kReasonVaultLocked);
  a->RetireWithReason(kReasonAccountChanged);
  EXPECT_EQ(a->reason(), "vaultLocked");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(detached, 0);
  std::function<void()> after = a->OnRetired([&] { ++late; });
  EXPECT_EQ(late, 1);  // ran before OnRetired returned
  after();
  detach();  // after retirement: finds nothing
  EXPECT_TRUE(IsRetired(a->Commit(&ctx_, [] { return Ok(); })));

  auto b = Bound();
  b->RetireWithReason(kReasonAccountChanged);
  b->Close();
  EXPECT_EQ(b->reason(), "accountChanged");
  // Closed: the document no longer reaches it, so revoking the document cannot run a stale hook.
  document_->Revoke();
  EXPECT_EQ(b->reason(), "accountChanged");
}

// A pairing with a worker whose custody write runs through its own authority.
class FakePairing final : public VaultLockExposure {
 public:
  FakePairing(std::shared_ptr<ruzOzarAuthority> authority, bool finished)
      : authority_(std::move(authority)), finished_state_(finished) {
    worker_ = std::thread([this] {
      // The ceremony runs until its authority retires.
      Context ctx = authority_->context();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      (void)ctx.Wait(lock, cv, [] { return false; });
      ended_write = authority_->Commit(&background_, [] { return Ok(); }).has_value();
      done_->Fire();
    });
  }
  ~FakePairing() override {
    authority_->Retire();
    worker_.join();
  }
  std::shared_ptr<sync::Signal> FailPairingForVaultLock() override {
    std::lock_guard lock(mu_);
    authority_->RetireWithReason(kReasonVaultLocked);
    if (!finished_state_) state = "failed";
    return done_;
  }
  std::string state = "saving";
  std::atomic<bool> ended_write{true};

 private:
  std::mutex mu_;
  std::shared_ptr<ruzOzarAuthority> authority_;
  bool finished_state_;
  Context background_ = Context::Background();
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  std::thread worker_;
};

TEST_F(AuthorityTest, VaultLockFailsPairingsWaitsForThemThenLocks) {
  auto pairing = std::make_shared<FakePairing>(Bound(), false);
  sync::RankedMutex vault_mu{desktopstate::kLinkVaultLockRank, "test.link-vault"};
  int stops = 0;
  ASSERT_TRUE(lockRuzOzarVault(vault_mu, [&] { ++stops; },
                               [&] { return std::vector<std::shared_ptr<VaultLockExposure>>{pairing}; }, *service_));
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(pairing->state, "failed");
  EXPECT_FALSE(pairing->ended_write.load());  // the worker ended, refused, before the vault locked
  EXPECT_FALSE(service_->State().Unlocked);
  // No exposures: only the automatic unlock stop and the lock.
  ASSERT_TRUE(service_->Unlock(ctx_, false, AsBytes("correct horse battery")));
  ASSERT_TRUE(lockRuzOzarVault(vault_mu, [&] { ++stops; }, nullptr, *service_));
  EXPECT_EQ(stops, 2);
  EXPECT_FALSE(service_->State().Unlocked);
}

// The vault lock races a live session's custody writes: every write either lands before the lock
// returns or is refused; none runs after it.
TEST_F(AuthorityTest, VaultLockAgainstLiveSessionCommits) {
  auto session = Bound();
  std::atomic<bool> session_current{true};
  session->SetWithSession([&](const ruzOzarAuthority::Mutation& m) -> Status {
    if (!session_current.load()) return Fail(Error::New("session generation is no longer current"));
    return m();
  });
  std::atomic<bool> locked{false};
  std::atomic<int> landed{0}, refused{0}, late{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      Context ctx = Context::Background();
      for (int i = 0; i < 200; ++i) {
        Status s = session->Commit(&ctx, [&] {
          if (locked.load()) ++late;
          return Ok();
        });
        s ? ++landed : ++refused;
      }
    });
  }
  auto pairing = std::make_shared<FakePairing>(Bound(), false);
  sync::RankedMutex vault_mu{desktopstate::kLinkVaultLockRank, "test.link-vault"};
  ASSERT_TRUE(lockRuzOzarVault(vault_mu, nullptr,
                               [&] { return std::vector<std::shared_ptr<VaultLockExposure>>{pairing}; }, *service_));
  locked.store(true);
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(landed.load() + refused.load(), 800);
  const Status after = session->Commit(&ctx_, [] { return Ok(); });
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), vault::ErrLocked())) << after.error().Text();
}

}  // namespace
}  // namespace kiv::clients::streamsessions
