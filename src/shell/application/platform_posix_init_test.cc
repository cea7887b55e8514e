// The GTK3 platform application is what opens GTK in a program: nothing before it has to. Each
// case runs in a child process of its own, where GTK has never been opened.
#include "shell/application/platform_posix.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "base/clock/clock.h"
#include "platform/desktop/xvfb_testing.h"
#include "shell/application/dispatch.h"

namespace kiv::shell::application {
namespace {

// Exit codes of the child: 0 the case held, 1 the platform application was refused, 2 it was
// made where it should have been refused.
int MakeThePlatformAndAWindow() {
  MainThreadDispatch dispatch(SystemClock(), nullptr);
  auto platform = GtkPlatformApp::New(dispatch);
  if (!platform) return 1;
  // The first toolkit call of a window.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return 3;
  gtk_widget_destroy(window);
  return 0;
}

int RefuseWithoutADisplay() {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  MainThreadDispatch dispatch(SystemClock(), nullptr);
  auto platform = GtkPlatformApp::New(dispatch);
  if (platform) return 2;
  return platform.error().Text() == "gtk: cannot open the display" ? 0 : 1;
}

TEST(GtkPlatformInit, ThePlatformApplicationOpensGtkOnItsDisplayForTheWindowsAfterIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  platform::desktop::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.failure();
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  EXPECT_EXIT(std::exit(MakeThePlatformAndAWindow()), ::testing::ExitedWithCode(0), "");
}

TEST(GtkPlatformInit, WithoutADisplayThePlatformApplicationIsRefused) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(std::exit(RefuseWithoutADisplay()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::shell::application
