// The native secret sheet through the window shell's secure input front: the dialog runs on a UI
// thread of the test, and the presentation owners follow it.
#include "clients/presentation/secret_sheet.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/secureinput/front.h"

namespace kiv::clients::presentation {
namespace {

namespace si = shell::secureinput;

struct SecretSheetTest : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<presentationOwners> owners = presentationOwners::Make(clock, {});
  std::vector<std::string> phases_seen;  // by the dialog, on the UI thread
  bool present = true;

  si::PresentationDriver Driver() {
    si::PresentationDriver d;
    d.schedule = [](std::function<void()> step) { std::thread(std::move(step)).detach(); };
    d.ownerIsLive = [](uintptr_t) { return true; };
    d.ownerOnThread = [](uintptr_t) { return true; };
    d.show = [this](si::SecureDialog& dialog) {
      phases_seen.push_back(owners->snapshot().Phase);
      if (present && dialog.request().OwnerPresented) dialog.request().OwnerPresented(true);
      phases_seen.push_back(owners->snapshot().Phase);
      if (present && dialog.request().OwnerPresented) dialog.request().OwnerPresented(false);
      phases_seen.push_back(owners->snapshot().Phase);
      return si::ConsentReply();
    };
    return d;
  }
  platform::secureinput::SecureRequest Request() {
    platform::secureinput::SecureRequest r;
    r.Kind = std::string(platform::secureinput::kVaultManual);
    r.Window = 42;
    return r;
  }
};

TEST_F(SecretSheetTest, TheSheetOwnsTheAreaWhileTheDialogIsUpAndHandsItBack) {
  // The area is the session surface's, acknowledged, before the dialog.
  const uint64_t session = owners->begin(31, 1, 1, 1);
  ASSERT_TRUE(owners->installed(session, 3));
  ASSERT_TRUE(owners->acknowledge(session, 3));
  bool heard_true = false, heard_false = false;
  NativeSecretSheetControls controls(std::make_shared<si::SecureInput>(Driver()),
                                     [this](uintptr_t window) { return window == 42 ? owners : nullptr; });
  auto request = Request();
  request.OwnerPresented = [&](bool on) { (on ? heard_true : heard_false) = true; };
  auto result = controls.Request(Context::Background(clock), request);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(result->Confirmed);
  EXPECT_EQ(phases_seen, (std::vector<std::string>{"native-pending", "native-controls", "native-cleanup"}));
  EXPECT_TRUE(heard_true && heard_false);  // the caller's own callback still hears the dialog
  auto s = owners->snapshot();
  EXPECT_EQ(s.Transition, session + 2);
  EXPECT_EQ(s.Predecessor, kSurfaceNativeSecret);
  EXPECT_EQ(s.Successor, 31u);  // back to the surface that owned the area before
  EXPECT_EQ(s.Phase, "pending");
  EXPECT_FALSE(owners->allowed(session, 3));  // the old turn's input gate is closed
}

TEST_F(SecretSheetTest, ADialogThatNeverShowsStillHandsTheAreaBack) {
  present = false;
  NativeSecretSheetControls controls(std::make_shared<si::SecureInput>(Driver()),
                                     [this](uintptr_t) { return owners; });
  ASSERT_TRUE(controls.Request(Context::Background(clock), Request()));
  EXPECT_EQ(phases_seen, (std::vector<std::string>{"native-pending", "native-pending", "native-pending"}));
  auto s = owners->snapshot();
  EXPECT_EQ(s.Predecessor, kSurfaceNativeSecret);
  EXPECT_EQ(s.Successor, kSurfaceStartupManager);  // nothing owned the area before: the manager
  EXPECT_EQ(s.Phase, "pending");
}

TEST_F(SecretSheetTest, AWindowWithoutPresentationOwnersPassesThrough) {
  NativeSecretSheetControls controls(std::make_shared<si::SecureInput>(Driver()), [](uintptr_t) { return nullptr; });
  ASSERT_TRUE(controls.Request(Context::Background(clock), Request()));
  EXPECT_EQ(owners->snapshot(), presentationOwnerState{});
}

}  // namespace
}  // namespace kiv::clients::presentation
