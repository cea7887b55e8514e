// A v3 admission's workers against its retirement: the factor run, liveness checks and factor
// cancels on other threads while the admission retires, and a preparation (which signs with the
// transport key) cut short by retirement, so that the clean-up's wait for the workers before it
// wipes the key is what ThreadSanitizer watches.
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

}  // namespace
}  // namespace kiv::p2p::ruriclient
