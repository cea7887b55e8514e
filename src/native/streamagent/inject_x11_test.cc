// The agent's injection on a real display, seen by xev.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "native/streamagent/agent_testing.h"
#include "native/streamagent/grants.h"
#include "native/streamagent/inject.h"
#include "native/streamagent/xsink.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/desktop/xlib.h"

namespace kiv::native::streamagent {
namespace {

using platform::desktop::testing::RunningTool;
using platform::desktop::testing::Xvfb;

TEST(InjectX11, AKeyHeldWhenItsConnectionRetiresGetsExactlyOneKeyUp) {
  Xvfb server({.width = 1920, .height = 1080});
  ASSERT_TRUE(server.ok()) << "Xvfb did not start";
  auto connection = platform::desktop::ConnectLocal(server.display());
  ASSERT_TRUE(connection.has_value());
  Display* d = connection->get();
  auto x = platform::input::Injector::Open(d);
  ASSERT_TRUE(x.has_value());
  XInputSink sink(*x, 1920, 1080);
  InputInjector injector(sink);
  InjectionScene scene;
  scene.capture_proven = true;
  scene.frame_width = 1920;
  scene.frame_height = 1080;
  scene.virtual_width = 1920;
  scene.virtual_height = 1080;
  scene.desktop_current = [] { return true; };
  scene.publishable = [] { return true; };

  RunningTool xev({"xev", "-root", "-event", "keyboard", "-event", "mouse"}, server.display());
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, DefaultRootWindow(d), &a);
    listening = (a.all_event_masks & KeyPressMask) != 0;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // bound for xev's start
  }
  ASSERT_TRUE(listening) << "xev did not start";

  AgentRecord down;
  down.kind = kInputScan;
  down.connection = testing::IdOf(1);
  down.args[0] = 0x1e;
  ASSERT_EQ(injector.Inject(down, scene).result, InjectResult::kInjected);
  AgentRecord move = down;
  move.kind = kInputMove;
  move.args = {1919, 1079, 0, 0, 0, 0};
  ASSERT_EQ(injector.Inject(move, scene).result, InjectResult::kInjected);
  Id16 one = testing::IdOf(1);
  ASSERT_TRUE(injector.ReleasePressed(&one, false, true, [] { return true; }));
  ASSERT_TRUE(injector.ReleasePressed(&one, false, true, [] { return true; }));
  // Escape, pressed after, marks the end of what xev must have seen.
  ASSERT_TRUE(x->Key(0x01, false, false).has_value());
  std::string out;
  for (int i = 0; i < 500 && out.find("keycode 9 ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // bound for xev's output
    out = xev.Output();
  }
  auto count = [&out](const std::string& s) {
    int n = 0;
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("KeyPress event"), 2) << out;   // a, then the escape marker
  EXPECT_EQ(count("KeyRelease event"), 1) << out;  // one release of a
  EXPECT_NE(out.find("root:(1919,1079)"), std::string::npos) << out;
}

}  // namespace
}  // namespace kiv::native::streamagent
