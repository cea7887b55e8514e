// The controller over the real preview run: a paired package with the scripted connector as the
// link program. The connector registers, answers one device command, and ends with the stop.
#include <gtest/gtest.h>

#include <thread>

#include "host/hostcontroller/controller.h"
#include "host/hostcontroller/controller_testing.h"
#include "host/hostmanager/run_testing.h"

namespace kiv::host::hostcontroller {
namespace {

namespace fs = std::filesystem;
using hostmanager::testing::PutPrivate;
using hostmanager::testing::RunFixture;

template <class Pred>
bool Awaited(Controller& c, Pred pred) {
  // Bounded for a stuck run only: the connector's records arrive on their own thread.
  for (int i = 0; i < 60'000; ++i) {
    if (pred(c.Snapshot())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred(c.Snapshot());
}

TEST(ControllerPreviewRunTest, ServesThroughTheConnectorAndStops) {
  RunFixture f;
  f.State();
  f.Paired(true);
  PutPrivate(f.state + "/host.key", std::string(64, 'k'));
  fs::copy_file(KIV_CONNECTOR_FIXTURE, f.bundle + "/kiv-ruri.exe");
  ASSERT_EQ(::chmod((f.bundle + "/kiv-ruri.exe").c_str(), 0700), 0);
  PutPrivate(f.bundle + "/script",
             std::string(R"(emit {"v":1,"generation":{G},"sequence":1,"type":"registered","hostId":"h1","route":"direct-host"})") +
                 "\nanswer 2\nhang\n");
  f.rdp.Certificates("rdp.pem", {"abc"});

  ControllerSystem system;
  system.locale = [] { return std::string("en"); };
  BindPreview(system, f.setting);
  testing::SwitchedAdmission admission;
  auto controller = Controller::New(admission.func(), system, false);
  EXPECT_TRUE(controller->Snapshot().Mode.empty()) << "no preference saved yet";

  const Context ctx = Context::Background();
  Snapshot s = controller->Check(ctx, "windows-rdp");
  ASSERT_EQ(s.ErrorCode, "") << s.ErrorCode;
  EXPECT_TRUE(s.LocalReady);
  s = controller->StartAccessDevices(ctx, "windows-rdp", false, true);
  ASSERT_EQ(s.Generation, 1u);
  ASSERT_TRUE(Awaited(*controller, [](const Snapshot& now) { return now.Phase == "ready" || now.Phase == "failed"; }));
  s = controller->Snapshot();
  ASSERT_EQ(s.Phase, "ready") << s.ErrorCode;
  EXPECT_EQ(s.HostID, "h1");
  EXPECT_EQ(s.Route, "direct-host");
  EXPECT_EQ(s.CertificateSHA256.size(), 95u);
  EXPECT_TRUE(s.Registered);

  // A device command goes to the connector and its answer comes back.
  DeviceCommand list;
  list.Action = "list";
  Result<DeviceResult> devices = controller->DeviceAction(ctx, 1, list);
  ASSERT_TRUE(devices) << devices.error().Text();
  EXPECT_FALSE(devices->RequestId.empty());

  ASSERT_TRUE(controller->StopContext(ctx));
  s = controller->Snapshot();
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_EQ(s.ErrorCode, "");
  // The saved preference is the checked mode.
  auto again = Controller::New(admission.func(), system, false);
  EXPECT_EQ(again->Snapshot().Mode, "windows-rdp");
  EXPECT_TRUE(again->Snapshot().Paired);
}

}  // namespace
}  // namespace kiv::host::hostcontroller
