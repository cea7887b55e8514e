#include "clients/nativeconnect/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::clients::nativeconnect {
namespace {

constexpr std::uint32_t kRead = 0xC3000008;
constexpr std::uint32_t kWrite = 0xC3000001;

std::string Outcome(const Result<Release>& r) { return r ? "ok" : r.error().Text(); }

TEST(Admission, CallAndReadLimits) {
  auto a = NewAdmission();
  std::vector<Release> held;
  for (int i = 0; i < 8; ++i) {
    auto r = a->Acquire(1, kWrite);
    ASSERT_TRUE(r) << i;
    held.push_back(*r);
  }
  EXPECT_EQ(Outcome(a->Acquire(1, kWrite)), "document call limit");
  EXPECT_EQ(Outcome(a->Acquire(1, kRead)), "document call limit");  // the call limit is tested first
  auto other = a->Acquire(2, kWrite);
  EXPECT_TRUE(other);
  held[0]();
  held[0]();  // acts once
  EXPECT_EQ(a->CallsInFlight(1), 7);
  auto next = a->Acquire(1, kRead);
  ASSERT_TRUE(next);
  EXPECT_EQ(a->CallsInFlight(1), 8);
  (*next)();
  EXPECT_EQ(a->CallsInFlight(1), 7);

  auto b = NewAdmission();
  auto read = b->Acquire(1, kRead);
  ASSERT_TRUE(read);
  EXPECT_EQ(Outcome(b->Acquire(1, kRead)), "document read limit");
  EXPECT_TRUE(b->Acquire(2, kRead));  // another document
  std::vector<Release> writes;
  for (int i = 0; i < 7; ++i) writes.push_back(*b->Acquire(1, kWrite));
  EXPECT_EQ(Outcome(b->Acquire(1, kWrite)), "document call limit");
  (*read)();
  EXPECT_EQ(Outcome(b->Acquire(1, kRead)), "ok");
}

TEST(Admission, EntriesLeaveWithTheirLastCall) {
  auto a = NewAdmission();
  auto r1 = *a->Acquire(5, kWrite);
  auto r2 = *a->Acquire(5, kRead);
  EXPECT_EQ(a->Documents(), 1u);
  r1();
  r2();
  EXPECT_EQ(a->Documents(), 0u);
  EXPECT_EQ(a->CallsInFlight(5), 0);
  // A release run after the admission is gone does nothing.
  Release late = *a->Acquire(6, kWrite);
  a.reset();
  late();
}

TEST(Admission, UpdateFence) {
  auto a = NewAdmission();
  auto read = *a->Acquire(1, kRead);
  EXPECT_TRUE(a->UpdateIdle());
  auto fence = a->FenceForUpdate();  // only reads in flight
  ASSERT_TRUE(fence);
  EXPECT_FALSE(a->UpdateIdle());
  EXPECT_EQ(Outcome(a->FenceForUpdate()), "client update busy");
  EXPECT_EQ(Outcome(a->Acquire(2, kRead)), "client restarting for update");
  EXPECT_EQ(Outcome(a->Acquire(2, kWrite)), "client restarting for update");
  read();  // releases work while fenced
  EXPECT_EQ(a->Documents(), 0u);
  (*fence)();
  (*fence)();
  EXPECT_TRUE(a->UpdateIdle());
  auto write = *a->Acquire(3, kWrite);
  EXPECT_FALSE(a->UpdateIdle());
  EXPECT_EQ(Outcome(a->FenceForUpdate()), "client work active");
  write();
  EXPECT_TRUE(a->FenceForUpdate());
}

TEST(Admission, ReadMethodsOfACatalogue) {
  auto a = NewAdmissionWithReadMethods({7, 9});
  auto r = *a->Acquire(1, 7);
  EXPECT_EQ(Outcome(a->Acquire(1, 9)), "document read limit");
  EXPECT_TRUE(a->Acquire(1, kRead));  // not a read here
  EXPECT_EQ(Outcome(a->FenceForUpdate()), "client work active");
  r();
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
