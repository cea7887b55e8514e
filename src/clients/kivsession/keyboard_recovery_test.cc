#include "clients/kivsession/keyboard_recovery.h"

#include <gtest/gtest.h>

namespace kiv::clients::kivsession {
namespace {

TEST(KeyboardRecovery, InterruptNeedsOwnership) {
  KeyboardRecovery r;
  EXPECT_FALSE(r.Interrupt(0));
  EXPECT_FALSE(r.Pending(0));
  r.Own(0);
  EXPECT_TRUE(r.Interrupt(0));
  EXPECT_TRUE(r.Pending(0));
}

TEST(KeyboardRecovery, GenerationsScopeEveryCall) {
  KeyboardRecovery r;
  r.Bind(5);
  r.Own(5);
  EXPECT_TRUE(r.Interrupt(5));
  EXPECT_TRUE(r.Pending(5));
  EXPECT_FALSE(r.Pending(4));
  // A newer generation: not owned, the recovery stays owed.
  r.Bind(6);
  EXPECT_TRUE(r.Pending(6));
  EXPECT_FALSE(r.Pending(5));
  EXPECT_FALSE(r.Interrupt(6));
  r.Own(5);  // a late call of the old generation takes nothing
  EXPECT_FALSE(r.Interrupt(6));
  r.Own(6);
  EXPECT_FALSE(r.Pending(6));  // owning again settles the recovery
  EXPECT_TRUE(r.Interrupt(6));
  // An older bind changes nothing.
  r.Bind(3);
  EXPECT_TRUE(r.Pending(6));
  EXPECT_FALSE(r.Interrupt(3));
}

TEST(KeyboardRecovery, Cancelling) {
  KeyboardRecovery r;
  r.Bind(2);
  r.Own(2);
  r.CancelPending();  // nothing pending: still owned
  EXPECT_TRUE(r.Interrupt(2));
  r.CancelPending();
  EXPECT_FALSE(r.Pending(2));
  EXPECT_FALSE(r.Interrupt(2));  // ownership ended with it
  r.Own(2);
  r.Cancel();
  EXPECT_FALSE(r.Interrupt(2));
}

TEST(KeyboardRecovery, AnAbsentRecordAnswersFalse) {
  Own(nullptr, 1);
  Cancel(nullptr);
  EXPECT_FALSE(Interrupt(nullptr, 1));
  EXPECT_FALSE(Pending(nullptr, 1));
  KeyboardRecovery r;
  Own(&r, 0);
  EXPECT_TRUE(Interrupt(&r, 0));
  EXPECT_TRUE(Pending(&r, 0));
  Cancel(&r);
  EXPECT_FALSE(Pending(&r, 0));
}

}  // namespace
}  // namespace kiv::clients::kivsession
