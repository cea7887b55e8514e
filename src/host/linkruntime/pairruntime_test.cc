#include "host/linkruntime/pairruntime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/durable/test_dir.h"
#include "host/machineservice/refusal.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/keyfile/keyfile.h"

namespace kiv::host::linkruntime {
namespace {
namespace hm = host::machineservice;

struct Gate final : PairTargets {
  std::atomic<bool> ok{true};
  bool valid() const override { return ok.load(); }
};

class PairRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_ / "state";
    ASSERT_TRUE(p2p::keyfile::CreateProtectedDir(state_).status);
    auto rt = acquireServingPairRuntime(nullptr, state_);
    ASSERT_TRUE(rt) << rt.error().Text();
    rt_ = std::move(*rt);
  }
  durable::testing::TestDir dir_;
  std::string state_;
  std::unique_ptr<servingPairRuntime> rt_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  Bytes pub_ = Bytes(32, std::byte{7});
};

TEST_F(PairRuntimeTest, OneBorrowerAtATimeInItsOwnFolder) {
  EXPECT_FALSE(acquireServingPairRuntime(nullptr, state_)) << "the folder's lock is held";
  EXPECT_FALSE(rt_->borrow(Context::Background(), state_)) << "no targets bound yet";
  EXPECT_FALSE(rt_->bind(Bytes(31), gate_, {}));
  ASSERT_TRUE(rt_->bind(pub_, gate_, {}));
  EXPECT_FALSE(rt_->bind(pub_, gate_, {})) << "bound once";
  ASSERT_TRUE(rt_->validate());

  auto first = rt_->borrow(Context::Background(), state_);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = rt_->borrow(Context::Background(), state_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), p2p::hostactivation::ErrRuntimeLockHeld()));
  EXPECT_EQ(second.error().Text(), "hostactivation: runtime lock held");
  first->release();
  first->release();  // once only
  EXPECT_TRUE(first->ctx.Done());

  auto other = rt_->borrow(Context::Background(), state_ + "/other");
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), hm::ErrAuthorityRefused()));
  gate_->ok = false;
  EXPECT_FALSE(rt_->validate());
  EXPECT_FALSE(rt_->borrow(Context::Background(), state_)) << "a lapsed gate lends nothing";
  gate_->ok = true;
  auto again = rt_->borrow(Context::Background(), state_);
  ASSERT_TRUE(again);
  again->release();
}

TEST_F(PairRuntimeTest, CloseEndsBorrowedContextsAndWaitsForTheirRelease) {
  ASSERT_TRUE(rt_->bind(pub_, gate_, {}));
  auto b = rt_->borrow(Context::Background(), state_);
  ASSERT_TRUE(b);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    rt_->close();
    closed = true;
  });
  std::mutex m;
  std::condition_variable_any cv;
  {
    std::unique_lock l(m);
    EXPECT_FALSE(b->ctx.Wait(l, cv, [] { return false; })) << "the borrowed context ends with the runtime";
  }
  EXPECT_FALSE(closed.load()) << "close waits for the borrower";
  b->release();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(rt_->validate());
  EXPECT_FALSE(rt_->borrow(Context::Background(), state_));
  auto next = acquireServingPairRuntime(nullptr, state_);
  EXPECT_TRUE(next) << "the lock is released";
}

TEST_F(PairRuntimeTest, CancelEndsBorrowersWithoutWaitingAndLendsNothingMore) {
  ASSERT_TRUE(rt_->bind(pub_, gate_, {}));
  auto b = rt_->borrow(Context::Background(), state_);
  ASSERT_TRUE(b);
  rt_->cancel();  // returns with the borrower still holding
  EXPECT_TRUE(b->ctx.Done());
  EXPECT_FALSE(rt_->validate());
  auto late = rt_->borrow(Context::Background(), state_);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), Canceled())) << late.error().Text();
  EXPECT_FALSE(acquireServingPairRuntime(nullptr, state_)) << "the lock stays until close";
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    rt_->close();
    closed = true;
  });
  ::usleep(20000);
  EXPECT_FALSE(closed.load()) << "close still waits for the borrower";
  b->release();
  closer.join();
  EXPECT_TRUE(acquireServingPairRuntime(nullptr, state_));
}

}  // namespace
}  // namespace kiv::host::linkruntime
