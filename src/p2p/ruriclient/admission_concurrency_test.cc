// A v3 admission's workers against its retirement: the factor run, liveness checks and factor
// cancels on other threads while the admission retires, a preparation (which signs with the
// transport key) cut short by retirement, and a stream session's control requests beside its
// bytes, so that the clean-up's wait for the workers before it wipes the key is what
// ThreadSanitizer watches.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/admissionv3_testing.h"
#include "base/crypto/crypto.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruriclient/prelude.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruriclient {
namespace {

bool Fired(sync::Signal& s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  return static_cast<bool>(s.Wait(ctx));
}

TEST(AdmissionConcurrencyTest, TheFactorAndChecksRaceRetirement) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testing::AdmissionService svc;
    auto serving = svc.Serve({});
    auto c = StartClientAdmissionV3(Context::Background(svc.Clock()), svc.Config());
    ASSERT_TRUE(c) << c.error().Text();
    ClientAdmissionV3& a = **c;
    const ClientAdmissionCaptureV3 capture = a.Capture();
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      const std::string text = svc.FactorSecret();
      Bytes secret(AsBytes(text).begin(), AsBytes(text).end());
      (void)a.RunFactor(Context::Background(), secret, [] { return Ok(); }, capture);
    });
    threads.emplace_back([&] {
      while (!stop.load()) {
        (void)a.Check(Context::Background(), capture);
        (void)a.LiveSnapshot();
      }
    });
    threads.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
      a.CancelFactor();
      a.Retire();
    });
    threads.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
      a.Abort();
    });
    EXPECT_TRUE(Fired(a.Done()));
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_FALSE(a.Check(Context::Background(), capture));
  }
}

TEST(AdmissionConcurrencyTest, RetirementDuringThePreparationWaitsForIt) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testing::EchoServer echo;
    testing::AdmissionService svc;
    auto serving = svc.Serve({.echo = &echo});
    auto c = StartClientAdmissionV3(Context::Background(svc.Clock()), svc.Config());
    ASSERT_TRUE(c) << c.error().Text();
    ClientAdmissionV3& a = **c;
    const ClientAdmissionCaptureV3 capture = a.Capture();
    const std::string text = svc.FactorSecret();
    Bytes secret(AsBytes(text).begin(), AsBytes(text).end());
    ASSERT_TRUE(a.RunFactor(Context::Background(), secret, [] { return Ok(); }, capture));
    std::thread preparing([&] { (void)a.Prepare(Context::Background(), capture); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
    a.Retire();
    EXPECT_TRUE(Fired(a.Done()));
    preparing.join();
    EXPECT_EQ(a.NetworkTransport(), "");
  }
}

// A stream session's control requests race its bridge's bytes (both write the data channel) and
// its retirement: the completion observer, the bridge and the live-frame task end before the
// clean-up wipes the key.
TEST(AdmissionConcurrencyTest, StreamControlRequestsRaceTheBridgeAndRetirement) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    testing::EchoServer echo;
    testing::AdmissionService svc;
    auto serving = svc.Serve({.device = true, .echo = &echo, .target = "stream"});
    ClientAdmissionConfigV3 cfg = svc.Config();
    cfg.Device = svc.Device();
    cfg.Authorization.Target = "stream";
    cfg.StreamControlVersion = 2;
    cfg.Transport.DisconnectedTimeout = std::chrono::hours(1);
    cfg.Transport.FailedTimeout = std::chrono::hours(1);
    std::atomic<int> frames = 0;
    cfg.StreamControl = [&frames](const ruri::StreamControlFrame&) { ++frames; };
    cfg.StreamPrelude = [](const Context& ctx, streamcredentialv1::ByteStream& channel,
                           const VerifiedClientStream&) -> Status {
      if (Status w = channel.WriteAll(ctx, AsBytes(std::string_view("cred"))); !w) return w;
      std::byte ok[2];
      return channel.ReadFull(ctx, ok);
    };
    auto c = StartClientAdmissionV3(Context::Background(svc.Clock()), std::move(cfg));
    ASSERT_TRUE(c) << c.error().Text();
    ClientAdmissionV3& a = **c;
    const ClientAdmissionCaptureV3 capture = a.Capture();
    const std::string text = svc.FactorSecret();
    Bytes secret(AsBytes(text).begin(), AsBytes(text).end());
    ASSERT_TRUE(a.RunFactor(Context::Background(), secret, [] { return Ok(); }, capture));
    ASSERT_TRUE(a.Prepare(Context::Background(), capture));
    ASSERT_TRUE(a.Publish(capture));
    auto conn = a.TakeConnection();
    ASSERT_TRUE(conn) << conn.error().Text();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(frames.load(), 0);  // the host's capabilities arrived
    std::atomic<bool> stop = false;
    std::atomic<int> answered = 0;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      const Bytes chunk = crypto::RandomBytes(4096);
      std::byte buf[4096];
      while (!stop.load()) {
        auto w = (*conn)->Write(chunk);
        if (w.err || w.n == 0) return;
        auto r = (*conn)->Read(buf);
        if (r.err || r.n == 0) return;
      }
    });
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (a.RequestStreamStatus(Context::Background()).second) ++answered;
        (void)a.StreamSASEligible();
        (void)a.RequestStreamSAS(Context::Background());
        (void)a.CurrentStreamStatus();
      }
    });
    threads.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + round * 50));
      a.Retire();
    });
    EXPECT_TRUE(Fired(a.Done()));
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_FALSE(a.CurrentStreamStatus().second);
  }
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
