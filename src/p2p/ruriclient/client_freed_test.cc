// The client's token and device key leave no copy in freed memory: neither the first token nor a
// newer one, through the client's start, its updates, its close and its end. This binary runs
// on the scanning allocator of freed_scan_testing.
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "p2p/ruriclient/client.h"
#include "p2p/ruriclient/client_testing.h"

namespace kiv::p2p::ruriclient {
namespace {

using ::kiv::testing::FreedMemoryScan;
using testing::Valid;
using testing::WaitForEnd;

Bytes RandomBytes(std::size_t n) {
  std::random_device rd;
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::byte>(rd());
  return b;
}

// Runs a client through its life: started, its token read and replaced, closed, completed and
// released.
void RunClient(ClientConfig cfg, std::string newer) {
  auto client = StartClientWith(Context::Background(), std::move(cfg), WaitForEnd);
  ASSERT_TRUE(client) << client.error().Text();
  (void)(*client)->getToken();
  (*client)->UpdateToken(std::move(newer));
  ASSERT_TRUE((*client)->TakeUpdatedToken().has_value());
  (void)(*client)->getToken();
  (*client)->Close();
  ASSERT_TRUE((*client)->Completion()->Wait(Context::Background()));
}

TEST(ClientFreedMemoryTest, NoFreedBlockHoldsTheTokens) {
  for (int which : {0, 1}) {
    const std::string first = "first-token-0123456789-abcdef";
    const std::string newer = "newer-token-0123456789-abcdef";
    ClientConfig cfg = Valid();
    cfg.Token = first;
    std::string update = newer;
    FreedMemoryScan scan(AsBytes(which == 0 ? first : newer));
    RunClient(std::move(cfg), std::move(update));
    EXPECT_EQ(scan.Hits(), 0u) << (which == 0 ? "first token: " : "newer token: ") << scan.Report();
  }
}

TEST(ClientFreedMemoryTest, NoFreedBlockHoldsTheDeviceKey) {
  ClientConfig cfg = Valid();
  cfg.DevicePriv = RandomBytes(64);
  const Bytes seed(cfg.DevicePriv.begin(), cfg.DevicePriv.begin() + 32);
  FreedMemoryScan scan(seed);
  RunClient(std::move(cfg), "another-token-0123456789");
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
