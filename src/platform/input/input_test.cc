#include "platform/input/input.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/desktop/xlib.h"

namespace kiv::platform::input {
namespace {

using desktop::testing::RunningTool;
using desktop::testing::Xvfb;

TEST(ScanCodes, KeyCodeIsTheScanCodePlusEightAndExtendedCodesHaveTheirTable) {
  struct Case {
    uint32_t scan;
    bool extended;
    std::optional<unsigned> keycode;
  } cases[] = {
      {0x01, false, 9},    // escape
      {0x1e, false, 38},   // a
      {0x1c, false, 36},   // return
      {0x7f, false, 135},  // the last scan code
      {0x1c, true, 104},   // keypad enter
      {0x1d, true, 105},   // right control
      {0x38, true, 108},   // right alt
      {0x48, true, 111},   // up
      {0x4b, true, 113},   // left
      {0x53, true, 119},   // delete
      {0x5b, true, 133},   // left meta
      {0x00, false, std::nullopt},
      {0x80, false, std::nullopt},
      {0x1e, true, std::nullopt},  // no extended key there
  };
  for (const auto& c : cases) EXPECT_EQ(KeycodeForScan(c.scan, c.extended), c.keycode) << c.scan << " " << c.extended;
}

TEST(AbsolutePositions, TheLastPixelIsTheTopOfTheRangeAndEveryPixelComesBack) {
  EXPECT_EQ(ToAbsolute(1919, 1920), 65535u);
  EXPECT_EQ(ToAbsolute(0, 1920), 0u);
  EXPECT_EQ(ToAbsolute(960, 1920), 960u * 65535u / 1919u);
  EXPECT_EQ(ToAbsolute(5, 1), 0u);
  for (int extent : {2, 640, 1080, 1920, 4096}) {
    for (int p = 0; p < extent; ++p) ASSERT_EQ(FromAbsolute(ToAbsolute(p, extent), extent), p) << extent;
  }
  EXPECT_EQ(FromAbsolute(70000, 1920), 1919);
}

class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "Xvfb did not start";
    auto c = desktop::ConnectLocal(server_.display());
    ASSERT_TRUE(c.has_value());
    connection_ = std::move(*c);
  }
  // xev on the root window, once it has selected the events it reports.
  std::unique_ptr<RunningTool> StartXev() {
    auto xev = std::make_unique<RunningTool>(
        std::vector<std::string>{"xev", "-root", "-event", "keyboard", "-event", "button", "-event", "mouse"},
        server_.display());
    for (int i = 0; i < 500; ++i) {
      XWindowAttributes a{};
      XGetWindowAttributes(connection_.get(), DefaultRootWindow(connection_.get()), &a);
      if ((a.all_event_masks & KeyPressMask) != 0 && (a.all_event_masks & ButtonPressMask) != 0) return xev;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // bound for a starting program
    }
    ADD_FAILURE() << "xev did not start";
    return xev;
  }
  // Waits until xev's output holds text (xev writes each event as it comes).
  static bool Saw(const RunningTool& xev, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (xev.Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static int Count(const std::string& out, const std::string& text) {
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  Xvfb server_{{.width = 1920, .height = 1080}};
  desktop::XConnection connection_;
};

TEST_F(InjectorTest, ScanCodeKeysReachAnotherClientAsTheirKeys) {
  auto injector = Injector::Open(connection_.get());
  ASSERT_TRUE(injector.has_value()) << injector.error().Text();
  auto xev = StartXev();
  ASSERT_TRUE(injector->Key(0x1e, false, false).has_value());
  ASSERT_TRUE(injector->Key(0x1e, false, true).has_value());
  ASSERT_TRUE(injector->Key(0x48, true, false).has_value());
  ASSERT_TRUE(injector->Key(0x48, true, true).has_value());
  ASSERT_TRUE(Saw(*xev, "keycode 111 (keysym 0xff52, Up)"));
  std::string out = xev->Output();
  EXPECT_EQ(Count(out, "keycode 38 (keysym 0x61, a)"), 2) << out;  // press and release
  EXPECT_EQ(Count(out, "KeyRelease event"), 2) << out;
  EXPECT_FALSE(injector->Key(0x1e, true, false).has_value());
}

TEST_F(InjectorTest, UnicodeUnitsAreTypedOnTheSpareKeyAndSurrogatePairsAreOneCharacter) {
  auto injector = Injector::Open(connection_.get());
  ASSERT_TRUE(injector.has_value());
  unsigned spare = injector->spare_keycode();
  auto xev = StartXev();
  // Each character is awaited before the next remaps the key: a client that reads its key map
  // lazily can see a key pressed right after two quick remaps with the older map.
  std::string key = "keycode " + std::to_string(spare) + " (keysym ";
  struct Typed {
    std::vector<uint16_t> units;
    std::string keysym;
  } typed[] = {{{0x00e9}, "0xe9, eacute)"}, {{0x20ac}, "0x10020ac, U20AC)"}, {{0xd83d, 0xde00}, "0x101f600, U0001F600)"}};
  for (const auto& t : typed) {
    for (uint16_t unit : t.units) {
      ASSERT_TRUE(injector->Unicode(unit, false).has_value());
      ASSERT_TRUE(injector->Unicode(unit, true).has_value());
    }
    EXPECT_TRUE(Saw(*xev, key + t.keysym)) << xev->Output();
  }
  std::string out = xev->Output();
  EXPECT_EQ(Count(out, "KeyPress event"), 3) << out;
  EXPECT_FALSE(injector->Unicode(0xdc00, false).has_value()) << "a low surrogate alone";

  // The spare key's mapping is given back.
  auto* display = connection_.get();
  injector = Fail(Error::New("closed"));
  int per = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(spare), 1, &per);
  ASSERT_NE(map, nullptr);
  for (int i = 0; i < per; ++i) EXPECT_EQ(map[i], 0u);
  XFree(map);
}

TEST_F(InjectorTest, ButtonsMovesAndWheelNotches) {
  auto injector = Injector::Open(connection_.get());
  ASSERT_TRUE(injector.has_value());
  ASSERT_TRUE(injector->MoveTo(1919, 1079).has_value());
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(connection_.get(), DefaultRootWindow(connection_.get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 1919);
  EXPECT_EQ(ry, 1079);

  auto xev = StartXev();
  ASSERT_TRUE(injector->MoveTo(100, 200).has_value());
  for (uint32_t b = 1; b <= 5; ++b) {
    ASSERT_TRUE(injector->Button(b, false).has_value());
    ASSERT_TRUE(injector->Button(b, true).has_value());
  }
  EXPECT_FALSE(injector->Button(6, false).has_value());
  // 360 forward is three notches; 60 + 60 back is one; 119 right is none until 1 more comes.
  ASSERT_TRUE(injector->Wheel(false, 360).has_value());
  ASSERT_TRUE(injector->Wheel(false, -60).has_value());
  ASSERT_TRUE(injector->Wheel(false, -60).has_value());
  ASSERT_TRUE(injector->Wheel(true, 119).has_value());
  ASSERT_TRUE(injector->Wheel(true, 1).has_value());
  ASSERT_TRUE(injector->Wheel(true, -240).has_value());
  ASSERT_TRUE(injector->Key(0x01, false, false).has_value());  // a marker after the rest
  ASSERT_TRUE(Saw(*xev, "keycode 9 "));
  std::string out = xev->Output();
  EXPECT_NE(out.find("root:(100,200)"), std::string::npos) << out;
  std::vector<int> presses;
  for (size_t at = out.find("ButtonPress event"); at != std::string::npos; at = out.find("ButtonPress event", at + 1)) {
    size_t b = out.find("button ", at);
    presses.push_back(std::stoi(out.substr(b + 7)));
  }
  EXPECT_EQ(presses, (std::vector<int>{1, 3, 2, 8, 9, 4, 4, 4, 5, 7, 6, 6})) << out;
}

}  // namespace
}  // namespace kiv::platform::input
