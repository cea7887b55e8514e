#include <gtest/gtest.h>

#include <optional>

#include "p2p/transport/stack.h"

namespace kiv::p2p::transport::stack {
namespace {

using S = PeerState;

// The numbers the agent's owner is told are the standard's.
TEST(PeerStateTest, StatesKeepTheStandardNumbers) {
  EXPECT_EQ(static_cast<int>(S::kNew), 1);
  EXPECT_EQ(static_cast<int>(S::kConnecting), 2);
  EXPECT_EQ(static_cast<int>(S::kConnected), 3);
  EXPECT_EQ(static_cast<int>(S::kDisconnected), 4);
  EXPECT_EQ(static_cast<int>(S::kFailed), 5);
  EXPECT_EQ(static_cast<int>(S::kClosed), 6);
}

// Every pair of states: closed is final, failed gives way only to closed, a change to the state
// the connection is in is not taken (so it is not reported twice), and any other change is.
TEST(PeerStateTest, TransitionTable) {
  const S all[] = {S::kNew, S::kConnecting, S::kConnected, S::kDisconnected, S::kFailed, S::kClosed};
  for (S from : all) {
    for (S to : all) {
      bool taken = from != to && from != S::kClosed && (from != S::kFailed || to == S::kClosed);
      std::optional<S> next = PeerTransition(from, to);
      SCOPED_TRACE(::testing::Message() << static_cast<int>(from) << " -> " << static_cast<int>(to));
      EXPECT_EQ(next.has_value(), taken);
      if (next) {
        EXPECT_EQ(*next, to);
      }
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::transport::stack
