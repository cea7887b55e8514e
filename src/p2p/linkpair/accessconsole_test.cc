#include "p2p/linkpair/accessconsole.h"

#include <unistd.h>

#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "p2p/linkpair/console_testing.h"
#include "base/crypto/crypto.h"
#include "base/durable/test_dir.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "p2p/ruri/enabledtargets.h"
#include "p2p/ruri/paired.h"
#include "p2p/ruri/refusal.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::linkpair {
namespace {

using durable::testing::TestDir;
namespace fx = signal::fixture;
namespace cpt = clientpairing::testing;

using Pipe = testing::ConsolePipe;

ruri::HostConfig Host(const std::string& paired_path) {
  ruri::HostConfig c;
  c.ServingBaseline = ruri::ServingBaseline::kLegacyM1C;
  c.HostPriv = std::make_shared<const Secret>(crypto::Ed25519Generate().secret_key.View());
  c.PairedPath = paired_path;
  return c;
}

TEST(AccessDeviceConsole, ChoiceTable) {
  TestDir dir;
  struct Case {
    std::string name;
    bool wanted, legacy_dev;
    std::function<void(ruri::HostConfig&)> change;
    std::string want;  // empty: accepted
    bool disabled;
  };
  const Case cases[] = {
      {"not wanted", false, false, nullptr, "", true},
      {"legacy dev mode", true, true, nullptr, "", true},
      {"host key of 32 bytes", true, false,
       [](ruri::HostConfig& c) { c.HostPriv = std::make_shared<const Secret>(Bytes(32)); }, "ruri: admission refused",
       false},
      {"no baseline", true, false, [](ruri::HostConfig& c) { c.ServingBaseline = ruri::ServingBaseline::kUnspecified; },
       "access-devices requires an authenticated serving baseline", false},
      {"the link's default manager", true, false, nullptr, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ruri::HostConfig c = Host(dir / (tc.name + ".json"));
    c.LegacyDevMode = tc.legacy_dev;
    if (tc.change) tc.change(c);
    Status s = configureAccessDeviceConsole(Context::Background(), c, tc.wanted, false);
    if (tc.want.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(c.DisableAccessDevices, tc.disabled);
      EXPECT_EQ(c.AccessDevices != nullptr, !tc.disabled);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), tc.want);
      EXPECT_FALSE(c.AccessDevices);
    }
  }
}

// A console-owned run on a host with no device: its set-up shows a code and waits for that
// enrolment, approved at the console; once serving runs, the console's commands are served.
TEST(AccessDeviceConsole, ConsoleOwnedRunEnrolsTheFirstDeviceBeforeServing) {
  fx::Options o;
  o.access_receipts = true;
  o.access_proof_with_lease_key = true;
  fx::Service service(o);
  TestDir dir;
  ruri::HostConfig c = Host(dir / "paired.json");
  c.SignalURL = service.URL();
  c.Lease.Pub = service.LeasePublicKey();
  c.OutboundPolicy = fx::Trusting(service);
  c.EnabledTargets = ruri::MutableEnabledTargetProvider::New("1", {"rdp"}, {{"rdp", "127.0.0.1:3389"}}).value();
  Pipe console, screen;
  FILE* out = ::fdopen(::dup(screen.w), "w");
  const Context ctx = Context::Background();
  ASSERT_TRUE(configureAccessDeviceConsoleOwned(ctx, c, console.r, out, out));
  ASSERT_TRUE(c.AccessDevices);
  ASSERT_TRUE(c.AccessDeviceSetup && c.AccessDeviceReady);
  ASSERT_TRUE(c.AccessDevices->AttachFor(c));

  std::future<Status> setup = std::async(std::launch::async, [&] { return c.AccessDeviceSetup(ctx, *c.AccessDevices); });
  const std::string shown = screen.Line();
  ASSERT_EQ(shown.rfind("Add access device: ", 0), 0u) << shown;
  EXPECT_NE(shown.find("Z; remote admission paused)"), std::string::npos) << shown;
  cpt::Input input(shown.substr(19, 14));
  clientpairing::Config dc = cpt::AccessConfig(service, input);
  dc.SignalReceiptPin = service.LeasePublicKey();
  auto device = clientpairing::Prepare(std::move(dc));
  ASSERT_TRUE(device) << device.error().Text();
  cpt::Running running = cpt::Start(**device, Context::Background());
  const std::string prompt = screen.Line();
  const std::size_t at = prompt.find("Type approve ");
  if (at == std::string::npos) {
    auto r = running.Wait();
    ADD_FAILURE() << (r ? (*r ? "device ok" : r->error().Text()) : "device running");
  }
  ASSERT_NE(at, std::string::npos) << prompt;
  console.Type(prompt.substr(at + 5, 40) + "\n");
  ASSERT_EQ(setup.wait_for(fx::kWait), std::future_status::ready);
  Status s = setup.get();
  ASSERT_TRUE(s) << s.error().Text();
  auto enrolled = running.Wait();
  ASSERT_TRUE(enrolled);
  EXPECT_TRUE(*enrolled);

  c.AccessDeviceReady(ctx, *c.AccessDevices);
  EXPECT_EQ(screen.Line(),
            "Host device actions: add-access-device (fresh code; cancels the previous pending code), "
            "reconcile-access-devices");
  console.Type("reconcile-access-devices\n");
  EXPECT_EQ(screen.Line(), "Host device action committed");
  EXPECT_EQ(screen.Line().substr(0, 20), "Host device actions:");
  c.AccessDevices->detach();
  c = ruri::HostConfig{};  // the last hook goes: the loop ends
  std::fclose(out);
}

}  // namespace
}  // namespace kiv::p2p::linkpair
