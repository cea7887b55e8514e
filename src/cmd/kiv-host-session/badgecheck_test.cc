#include "cmd/kiv-host-session/badgecheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/authority/offcause.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"

// Last: Xlib's macros would rename the project's own names.
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>

// GTK, its fonts and its bus keep caches for the life of the process, which the leak checker
// would report at exit; leaks of this project's own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libdbus-1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libatk\nleak:libX11.so\n";
}

namespace kiv::cmd::session {
namespace {

using std::chrono::milliseconds;

TEST(BadgeCheckTest, AScreenThatDoesNotShowTheBadgeIsRetriedAt10_20_40MsThenReadsCloaked) {
  platform::desktop::testing::Xvfb server;
  ASSERT_TRUE(server.ok()) << "Xvfb did not start";
  auto o = platform::desktop::ConnectLocal(server.display());
  ASSERT_TRUE(o.has_value());
  Display* other = o->get();

  FakeClock clock;
  std::atomic<bool> done{false};
  std::optional<Error> shown, hidden;
  std::vector<int64_t> hidden_at;
  std::atomic<bool> created{false}, redirected{false};
  std::string create_error;
  // The badge lives on a thread of its own, as on GTK's; this one moves the clock.
  std::thread ui([&] {
    auto badge = native::badgewindow::BadgeWindow::Create(server.display(), "KIV Host", 3);
    if (!badge) {
      create_error = badge.error().Text();
      done = true;
      return;
    }
    shown = CheckBadge(clock, **badge);
    created = true;
    while (!redirected) std::this_thread::sleep_for(milliseconds(1));
    const MonoTime start = clock.Monotonic();
    hidden = CheckBadge(clock, **badge);
    hidden_at.push_back(std::chrono::duration_cast<milliseconds>(clock.Monotonic() - start).count());
    done = true;
  });
  while (!created && !done) std::this_thread::sleep_for(milliseconds(1));
  if (created) {
    XCompositeRedirectSubwindows(other, DefaultRootWindow(other), CompositeRedirectManual);
    XSync(other, False);
    redirected = true;
  }
  while (!done) {
    if (clock.WaitForTimers(1, milliseconds(20))) clock.Advance(milliseconds(5));
  }
  ui.join();
  ASSERT_EQ(create_error, "");
  EXPECT_FALSE(shown.has_value()) << shown->Text();
  ASSERT_TRUE(hidden.has_value());
  const auto* f = As<host::authority::BadgeFailure>(*hidden);
  ASSERT_NE(f, nullptr) << hidden->Text();
  EXPECT_EQ(f->predicate, "cloaked");
  EXPECT_EQ(f->expected, "no");
  EXPECT_EQ(f->actual, "yes");
  // Three pauses of 10, 20 and 40 ms on the clock before the last run.
  EXPECT_EQ(hidden_at, std::vector<int64_t>{70});
}

}  // namespace
}  // namespace kiv::cmd::session
