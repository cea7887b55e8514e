// What a hostile peer can make the agent hold, and what the agent's life cycle leaves behind.
#include "p2p/transport/agent.h"

#include <dirent.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "p2p/transport/agent_testing.h"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace kiv::p2p::transport {
namespace {

using testing::LoopbackConfig;

// Bytes the process has allocated and not freed.
std::size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

int CountEntries(const char* dir) {
  int n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
int Threads() { return CountEntries("/proc/self/task"); }

// Remote candidates that come before the peer's description wait for it. A peer that trickles
// without end (its description never sent) must not make that wait grow for as long as it
// sends: past a bound the agent refuses or drops them.
TEST(AgentReview, CandidatesBeforeTheDescriptionAreBounded) {
  auto a = NewAgent(nullptr, LoopbackConfig("sid-flood"));
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->OfferInit("kiv"));
  constexpr int kFlood = 200'000;
  const std::size_t before = AllocatedBytes();
  int refused = 0;
  for (int i = 0; i < kFlood; ++i) {
    sigwire::ICECandidate c;
    c.Candidate = fmt::format("candidate:{} 1 udp 2122260223 10.{}.{}.{} {} typ host generation 0 ufrag abcd", i,
                              (i >> 16) & 255, (i >> 8) & 255, i & 255, 1024 + i % 60000);
    if (!(*a)->AddRemoteCandidate(c)) ++refused;
  }
  const std::size_t grown = AllocatedBytes() - std::min(AllocatedBytes(), before);
  EXPECT_LT(grown, std::size_t{4} << 20) << kFlood << " candidates (" << refused << " refused) left " << grown
                                         << " bytes held";
  EXPECT_TRUE((*a)->Close());
}

// Agents made, negotiated part way and closed, and one agent recreated many times, leave no
// descriptor open.
TEST(AgentReview, CloseAndRecreateLeaveNoDescriptors) {
  {  // warm-up: libraries' one-time descriptors
    auto a = NewAgent(nullptr, LoopbackConfig("sid-warm"));
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->OfferInit("kiv"));
    ASSERT_TRUE((*a)->Close());
  }
  const int start = OpenDescriptors();
  ASSERT_GT(start, 0);
  for (int i = 0; i < 20; ++i) {
    auto a = NewAgent(nullptr, LoopbackConfig("sid-cycle"));
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->OfferInit("kiv"));
    ASSERT_TRUE((*a)->Close());
  }
  EXPECT_EQ(OpenDescriptors(), start) << "after 20 agents closed";
  auto a = NewAgent(nullptr, LoopbackConfig("sid-recreate"));
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->OfferInit("kiv"));
  const int with_one = OpenDescriptors();
  const int threads_with_one = Threads();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE((*a)->Recreate());
    ASSERT_TRUE((*a)->OfferInit("kiv"));
  }
  // The connections Recreate replaced are closed; each must let go of its sockets and its loop
  // thread then, not when the agent is closed at last.
  EXPECT_LE(OpenDescriptors(), with_one) << "after 20 recreations";
  EXPECT_LE(Threads(), threads_with_one) << "after 20 recreations";
  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ(OpenDescriptors(), start) << "after the recreated agent closed (the agent object still alive)";
}

}  // namespace
}  // namespace kiv::p2p::transport
