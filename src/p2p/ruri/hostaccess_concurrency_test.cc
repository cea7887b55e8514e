// Writers of one process are serialised by the paired-store mutex: they never meet each other's
// writer lock, and every transaction sees the file the previous one wrote.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruri/hostaccess_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::testing::DevicePub;
using testing::HostFixture;
using registry::testing::Principal;

TEST(HostAccessStoreConcurrency, WritersOfOneProcessTakeTurns) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const registry::HostAccessEvent e = f.Enroll(Principal(1), 1);
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        bool good = (i % 2 == 0) ? static_cast<bool>(f.store.CommitEnrollment(0, "Laptop", e, "", {}))
                                 : static_cast<bool>(AppendPairedEntry(f.dir / "other/paired.json", "A",
                                                                       DevicePub(static_cast<unsigned>(k)), "", 0, ""));
        (good ? ok : failed)++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load(), 20);
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->access->Outbox.size(), 1u);  // one commit took effect, the others repeated it
}

}  // namespace
}  // namespace kiv::p2p::ruri
