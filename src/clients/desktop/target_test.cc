#include "clients/desktop/target.h"

#include <string>

#include <gtest/gtest.h>

namespace kiv::clients::desktop {
namespace {

struct NoControls final : platform::secureinput::SecureControls {
  Result<platform::secureinput::SecureResult> Request(const Context&,
                                                      const platform::secureinput::SecureRequest&) override {
    return Fail(Error::New("no dialogs here"));
  }
};

TEST(DesktopWindowSize, FollowsThePrimaryWorkArea) {
  struct Row {
    std::optional<WorkArea> area;
    int w, h, min_w, min_h;
    bool fallback;
  } rows[] = {
      {WorkArea{1920, 1080}, 1440, 900, 640, 480, false},
      {WorkArea{1000, 700}, 968, 636, 640, 480, false},
      {WorkArea{600, 500}, 568, 436, 568, 436, false},
      {std::nullopt, 800, 600, 640, 480, true},
      {WorkArea{32, 1000}, 800, 600, 640, 480, true},
      {WorkArea{1000, 64}, 800, 600, 640, 480, true},
      {WorkArea{33, 65}, 1, 1, 1, 1, false},
  };
  for (const Row& r : rows) {
    WindowSize s = DesktopWindowSize(r.area);
    const std::string at = r.area ? std::to_string(r.area->Width) + "x" + std::to_string(r.area->Height) : "none";
    EXPECT_EQ(s.Width, r.w) << at;
    EXPECT_EQ(s.Height, r.h) << at;
    EXPECT_EQ(s.MinWidth, r.min_w) << at;
    EXPECT_EQ(s.MinHeight, r.min_h) << at;
    EXPECT_EQ(s.fallback, r.fallback) << at;
  }
}

TEST(DesktopTarget, ClientTargetOffersSSHOnlyAndPassesTheChecks) {
  NoControls controls;
  desktopConnectTarget t = DesktopClientTarget("/assets", "/data", "dravo://localhost", &controls, nullptr);
  t.Configure = [](DesktopConfigureArgs&) { return Ok(); };
  EXPECT_FALSE(t.EnableVNC || t.EnableRDP || t.EnableStream || t.EnableAccessDevices || t.TasksCandidate);
  EXPECT_EQ(t.AssetPlatform, "windows");
  EXPECT_EQ(t.Provider, "windows");
  EXPECT_EQ(t.IdentityNamespace, "com.brimwater.connect");
  EXPECT_EQ(t.DocumentURL, "dravo://localhost/");
  Status ok = CheckDesktopTarget(t);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text());
}

TEST(DesktopTarget, RefusalsBeforeAnythingIsBuilt) {
  NoControls controls;
  auto base = [&] {
    desktopConnectTarget t = DesktopClientTarget("/assets", "/data", "dravo://localhost", &controls, nullptr);
    t.Configure = [](DesktopConfigureArgs&) { return Ok(); };
    return t;
  };
  struct Row {
    std::string name;
    std::function<void(desktopConnectTarget&)> change;
    std::string refusal;
  } rows[] = {
      {"no assets", [](auto& t) { t.Assets.reset(); }, "desktop target configuration unavailable"},
      {"no data root", [](auto& t) { t.DataDir.clear(); }, "desktop target configuration unavailable"},
      {"no controls", [](auto& t) { t.Controls = nullptr; }, "desktop target configuration unavailable"},
      {"no hook", [](auto& t) { t.Configure = nullptr; }, "desktop target configuration unavailable"},
      {"other namespace", [](auto& t) { t.IdentityNamespace = "com.example.other"; },
       "desktop login composition unavailable"},
      {"origin differs", [](auto& t) { t.Origin = "dravo://elsewhere"; }, "desktop native origin mismatch"},
      {"unknown document", [](auto& t) { t.DocumentURL = "https://evil.example/"; },
       "desktop native origin mismatch"},
  };
  for (const Row& r : rows) {
    desktopConnectTarget t = base();
    r.change(t);
    Status s = CheckDesktopTarget(t);
    ASSERT_FALSE(s) << r.name;
    EXPECT_EQ(s.error().Text(), r.refusal) << r.name;
  }
}

}  // namespace
}  // namespace kiv::clients::desktop
