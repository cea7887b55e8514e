#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "p2p/ruriclient/session.h"
#include "p2p/ruriclient/session_testing.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::ruriclient {
namespace {

using testing::DialLocal;
using testing::EchoServer;
using testing::Recorder;
using testing::ScriptedHost;
using testing::ServiceClient;

// A live session closed while bytes flow and while other tasks renew the token, answer approvals
// and read the transport and statistics: Close returns, "closed" comes once and last, and every
// task of the client ends.
TEST(SessionConcurrencyTest, CloseDuringALiveBridge) {
  signal::fixture::Service svc;
  ScriptedHost host(svc);
  ASSERT_TRUE(svc.NextSession());
  EchoServer echo;
  Recorder rec;
  const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  auto client = StartClient(Context::Background(), ServiceClient(svc, host.Pub(), device, rec));
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(svc.NextSession());
  ASSERT_TRUE(host.TakeSession());
  ASSERT_TRUE(host.Answer());
  auto host_bridge = std::async(std::launch::async, [&] {
    return host.Bridge(ByteView(device.public_key.data(), device.public_key.size()), echo, svc.LeasePublicKey());
  });
  const int local = DialLocal(**client);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::vector<char> chunk(4096, 'z');
    while (!stop.load()) {
      if (::write(local, chunk.data(), chunk.size()) <= 0) return;
    }
  });
  std::vector<char> buf(65536);
  std::size_t got = 0;
  while (got < 64 * 1024) {
    const ssize_t n = ::read(local, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  std::vector<std::thread> others;
  others.emplace_back([&] {
    for (int i = 0; i < 50; ++i) (*client)->UpdateToken("token-" + std::to_string(i));
  });
  others.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      (*client)->RespondApproval("nobody", true);
      (void)(*client)->NetworkTransport();
      (void)(*client)->Stats();
      (void)(*client)->CurrentStreamStatus();
    }
  });
  EXPECT_TRUE(signal::fixture::Within(std::chrono::seconds(10), [&] { (*client)->Close(); }));
  for (auto& t : others) t.join();
  stop.store(true);
  ::shutdown(local, SHUT_RDWR);
  writer.join();
  ::close(local);
  // The host may hear of the closed peer connection only when its own limits run out; end it.
  host.CloseAgent();
  EXPECT_TRUE(signal::fixture::Within(std::chrono::seconds(10), [&] { (void)host_bridge.get(); }));
  const auto states = rec.States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), State::kClosed);
  EXPECT_EQ(std::count(states.begin(), states.end(), State::kClosed), 1);
  EXPECT_TRUE(signal::fixture::Within(std::chrono::seconds(10), [&] { (void)(*client)->Completion()->Wait(Context::Background()); }));
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
