// kiv-link as the host manager's connector child: started in its job with the two preview pipes,
// a pairing registers its window with the signalling service on loopback and reports the code
// on the event pipe; Stop ends it.
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "host/hostmanager/connector.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::host::hostmanager {
namespace {

TEST(KivLinkConnector, PairingReportsItsWindowAndStops) {
  durable::testing::TestDir dir;
  const std::string roots = dir / "roots.pem";
  const std::string config = dir / "ruzozar.json";
  // The child gets this process's environment: kiv-link trusts the service's root through it.
  p2p::signal::fixture::Options options;
  options.access_receipts = true;
  options.access_proof_with_lease_key = true;
  auto service = std::make_unique<p2p::signal::fixture::Service>(options);
  std::ofstream(roots) << service->RootPEM();
  ASSERT_EQ(::setenv("SSL_CERT_FILE", roots.c_str(), 1), 0);
  std::ofstream(config) << R"({"signalUrl":")" << service->URL() << R"(","stateDir":")" << (dir / "state")
                        << R"(","environment":"prod","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
                        << R"("approvalPolicy":"on","lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")"
                        << encoding::Base64Encode(service->LeasePublicKey()) << R"("}})";

  std::mutex mu;
  std::condition_variable cv;
  std::vector<PreviewEvent> events;
  auto runtime = std::make_shared<PreviewRuntime>();
  runtime->Generation = 41;
  runtime->Event = [&](const PreviewEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
    return Ok();
  };
  storage prepared;
  prepared.bundle = dir.path();
  prepared.snapshot = config;
  prepared.executable = KIV_LINK;
  prepared.preview = runtime;
  auto child = startConnector(prepared, true, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !events.empty(); }))
        << "no record from kiv-link";
    const PreviewEvent& window = events.front();
    EXPECT_EQ(window.Type, "pair-window") << window.Error;
    EXPECT_GE(window.Code.size(), 8u);
    EXPECT_GT(window.Expiry, 0);
    EXPECT_FALSE(window.HostID.empty());
  }
  // The window was registered with the service before its record was written.
  EXPECT_TRUE(service->NextSession(std::chrono::seconds(20))) << "kiv-link never reached the signalling service";
  EXPECT_FALSE((*child)->Done().IsSet()) << "the window stays open until a device claims it";
  auto bounded = WithTimeout(Context::Background(), std::chrono::seconds(3));
  Status stopped = (*child)->Stop(bounded.first);
  EXPECT_TRUE(stopped) << stopped.error().Text();
  ASSERT_TRUE((*child)->Done().IsSet());
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kiv::host::hostmanager
