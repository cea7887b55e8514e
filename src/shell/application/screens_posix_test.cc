// The application's screens from a display with two real monitors: TigerVNC's Xvnc, whose RandR
// gets a second output when a VNC client's desktop layout asks for two screens (told here over the
// server's local socket), with GDK at scale 2. xrandr is the independent actor that moves a
// monitor. The loop runs on the test's main thread, as a program's does.
#include "shell/application/platform_posix.h"

#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/application/app.h"
#include "shell/webview/display_testing.h"
#include "platform/desktop/xvfb_testing.h"

namespace kiv::shell::application {
namespace {

namespace xt = platform::desktop::testing;

// A VNC client's few messages: enough to ask the server for a desktop of several screens.
class LayoutClient {
 public:
  explicit LayoutClient(const std::string& socket_path) {
    // The server makes its socket while it starts: tried for a while.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      ::close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~LayoutClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  struct Head {
    int x, y, w, h;
  };

  // Shakes hands (3.8, no security), then asks for a w × h desktop of these screens; "" when the
  // server applied it, else what went wrong.
  std::string SetLayout(int w, int h, const std::vector<Head>& heads) {
    if (fd_ < 0) return "no connection to the server's socket";
    std::vector<uint8_t> b;
    if (!Read(b, 12)) return "no version";
    if (!Write(std::string("RFB 003.008\n"))) return "version not sent";
    if (!Read(b, 1) || b[0] == 0 || !Read(b, b[0])) return "no security types";
    bool none = false;
    for (uint8_t t : b) none = none || t == 1;
    if (!none) return "the server does not offer security type None";
    if (!Write(std::string("\x01", 1)) || !Read(b, 4) || b != std::vector<uint8_t>(4, 0)) return "security not passed";
    if (!Write(std::string("\x01", 1)) || !Read(b, 24)) return "no server init";
    bytes_per_pixel_ = b[4] / 8;
    uint32_t name_len = Be32(b, 20);
    if (!Read(b, name_len)) return "no desktop name";
    // SetEncodings: raw and the extended desktop size.
    std::string enc = {2, 0, 0, 2};
    Put32(enc, 0);
    Put32(enc, static_cast<uint32_t>(-308));
    // SetDesktopSize.
    std::string set = {static_cast<char>(251), 0};
    Put16(set, w);
    Put16(set, h);
    set += static_cast<char>(heads.size());
    set += '\0';
    for (size_t i = 0; i < heads.size(); ++i) {
      Put32(set, static_cast<uint32_t>(i + 1));
      Put16(set, heads[i].x);
      Put16(set, heads[i].y);
      Put16(set, heads[i].w);
      Put16(set, heads[i].h);
      Put32(set, 0);
    }
    // FramebufferUpdateRequest (one pixel): the server answers the layout in one.
    std::string request = {3, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    if (!Write(enc) || !Write(set) || !Write(request)) return "layout not sent";
    for (int messages = 0; messages < 16; ++messages) {
      if (!Read(b, 1)) return "no answer to the layout";
      if (b[0] == 2) continue;  // bell
      if (b[0] == 3) {          // cut text
        if (!Read(b, 7) || !Read(b, Be32(b, 3))) return "cut text cut short";
        continue;
      }
      if (b[0] != 0 || !Read(b, 3)) return "unexpected message " + std::to_string(b[0]);
      uint32_t rects = Be32({0, 0, b[1], b[2]}, 0);
      for (uint32_t r = 0; r < rects; ++r) {
        if (!Read(b, 12)) return "rectangle cut short";
        uint32_t reason = Be32({0, 0, b[0], b[1]}, 0), status = Be32({0, 0, b[2], b[3]}, 0);
        uint32_t rw = Be32({0, 0, b[4], b[5]}, 0), rh = Be32({0, 0, b[6], b[7]}, 0);
        auto encoding = static_cast<int32_t>(Be32(b, 8));
        if (encoding == 0) {
          if (!Read(b, static_cast<size_t>(rw) * rh * bytes_per_pixel_)) return "pixels cut short";
        } else if (encoding == -308) {
          if (!Read(b, 4) || !Read(b, 16u * b[0])) return "screens cut short";
          if (reason == 1) return status == 0 ? "" : "the server refused the layout: status " + std::to_string(status);
        } else {
          return "unexpected encoding " + std::to_string(encoding);
        }
      }
    }
    return "the server never answered the layout";
  }

 private:
  static uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
  }
  static void Put16(std::string& s, int v) {
    s += static_cast<char>((v >> 8) & 0xff);
    s += static_cast<char>(v & 0xff);
  }
  static void Put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  }
  bool Read(std::vector<uint8_t>& b, size_t n) {
    b.assign(n, 0);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  bool Write(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

  int fd_ = -1;
  size_t bytes_per_pixel_ = 4;
};

// The binary's display: Xvnc with two outputs, VNC-0 2560×1440 at (0,400) and VNC-1, the
// primary, 1920×1080 at (2560,0), both at GDK scale 2.
class TwoMonitorDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-screens-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Exit("no directory for the server's socket");
    dir_ = tmpl;
    // When the display number a server got is locked elsewhere, the start tries again with another
    // server while the first still runs, and the first removes its VNC socket when it is ended:
    // each attempt's server gets a path of its own, and the one that runs is asked for its own.
    std::string failed;
    for (int start = 0; start < 3; ++start) {
      std::string socket_base = dir_ + "/vnc" + std::to_string(start) + "-";
      server_ = std::make_unique<xt::Xvfb>(xt::XvfbOptions{
          .server = xt::XvfbOptions::Server::kXvnc,
          .width = 2560,
          .height = 1440,
          .extra = {"-rfbport", "-1", "-rfbunixpath", socket_base + "{attempt}", "-SecurityTypes", "None"}});
      if (!server_->ok()) Exit("Xvnc did not start: " + server_->failure());
      LayoutClient layout(socket_base + std::to_string(server_->attempt()));
      if (!layout.connected()) {
        failed = "no connection to the server's socket";
        continue;
      }
      failed = layout.SetLayout(4480, 1840, {{0, 400, 2560, 1440}, {2560, 0, 1920, 1080}});
      break;
    }
    if (!failed.empty()) Exit("two screens not set: " + failed);
    xt::ToolResult primary = xt::RunTool({"xrandr", "--output", "VNC-1", "--primary"}, server_->display());
    if (primary.status != 0) Exit("xrandr --primary: " + primary.out);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GDK_SCALE", "2", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) Exit("no display at " + server_->display());
  }
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& display() const { return server_->display(); }

 private:
  // A test without its server fails: the program ends with what failed, rather than reporting
  // every test skipped.
  [[noreturn]] void Exit(const std::string& what) {
    std::fprintf(stderr, "the two-monitor display did not start: %s\n", what.c_str());
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    std::exit(1);
  }

  std::string dir_;
  std::unique_ptr<xt::Xvfb> server_;
};

auto* const kDisplay = static_cast<TwoMonitorDisplay*>(::testing::AddGlobalTestEnvironment(new TwoMonitorDisplay));
[[maybe_unused]] const bool kDeadlines = (webview::AddDeadlinePerTest(std::chrono::seconds(120)), true);

AppDeps GtkDeps() {
  AppDeps deps;
  deps.platform = GtkPlatform();
  return deps;
}

struct Expected {
  Rect physical;
  Rect dip;
  bool primary;
};

void ExpectScreens(const ScreenList& screens, const std::vector<Expected>& expected) {
  ASSERT_EQ(screens.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("screen " + std::to_string(i));
    const Screen& s = *screens[i];
    EXPECT_EQ(s.ID, std::to_string(i));
    EXPECT_EQ(s.ScaleFactor, 2.0f);
    EXPECT_EQ(s.PhysicalBounds, expected[i].physical);
    EXPECT_EQ(s.Bounds, expected[i].dip);
    EXPECT_EQ(s.Size, (Size{expected[i].dip.Width, expected[i].dip.Height}));
    EXPECT_EQ(s.Origin(), (Point{expected[i].dip.X, expected[i].dip.Y}));
    EXPECT_EQ(s.IsPrimary, expected[i].primary);
  }
}

// The screens as laid out at start, the primary first (as GDK lists it, though the server's
// second output): it keeps its origin at half its size; the other, left of it and 400 physical
// pixels lower, meets its left edge 200 scaled pixels lower.
const std::vector<Expected> kStart = {
    {{2560, 0, 1920, 1080}, {2560, 0, 960, 540}, true},
    {{0, 400, 2560, 1440}, {1280, 200, 1280, 720}, false},
};

// Moved: the primary at the origin, the other below it, left edges aligned.
const std::vector<Expected> kMoved = {
    {{0, 0, 1920, 1080}, {0, 0, 960, 540}, true},
    {{0, 1080, 2560, 1440}, {0, 540, 1280, 720}, false},
};

TEST(GtkTwoMonitors, BothMonitorsAreScreensWithTheirPrimaryAndScaledLayout) {
  auto app = App::Make(Options{}, GtkDeps());
  auto driver = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    std::shared_ptr<const ScreenList> all;
    std::shared_ptr<Screen> primary;
    app->dispatch().InvokeSync([&] {
      all = app->Screens().GetAll();
      primary = app->Screens().GetPrimary();
    });
    app->Quit();
    return std::make_pair(all, primary);
  });
  Status run = app->Run();
  ASSERT_TRUE(run) << run.error().Text();
  auto [all, primary] = driver.get();
  ASSERT_NE(all, nullptr);
  ExpectScreens(*all, kStart);
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->PhysicalBounds, (Rect{2560, 0, 1920, 1080}));
}

// xrandr moves both monitors, the other one below the primary (xrandr keeps the top-left
// monitor at the origin): the display's change is read again and laid out anew; moved back,
// the first layout returns.
TEST(GtkTwoMonitors, AMonitorMovedByXrandrIsReadAgain) {
  auto app = App::Make(Options{}, GtkDeps());
  auto driver = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    std::vector<std::shared_ptr<const ScreenList>> seen;
    auto wait_for = [&](const Rect& primary, const Rect& other) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        std::shared_ptr<const ScreenList> all;
        app->dispatch().InvokeSync([&] { all = app->Screens().GetAll(); });
        if (all->size() == 2 && all->front()->PhysicalBounds == primary && all->back()->PhysicalBounds == other) {
          seen.push_back(all);
          return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          seen.push_back(all);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    wait_for(kStart[0].physical, kStart[1].physical);
    xt::ToolResult moved =
        xt::RunTool({"xrandr", "--output", "VNC-1", "--pos", "0x0", "--output", "VNC-0", "--pos", "0x1080"}, kDisplay->display());
    EXPECT_EQ(moved.status, 0) << moved.out;
    wait_for(kMoved[0].physical, kMoved[1].physical);
    xt::ToolResult back =
        xt::RunTool({"xrandr", "--output", "VNC-1", "--pos", "2560x0", "--output", "VNC-0", "--pos", "0x400"}, kDisplay->display());
    EXPECT_EQ(back.status, 0) << back.out;
    wait_for(kStart[0].physical, kStart[1].physical);
    app->Quit();
    return seen;
  });
  Status run = app->Run();
  ASSERT_TRUE(run) << run.error().Text();
  auto seen = driver.get();
  ASSERT_EQ(seen.size(), 3u);
  ExpectScreens(*seen[0], kStart);
  {
    SCOPED_TRACE("moved below the primary, left edges aligned");
    ExpectScreens(*seen[1], kMoved);
  }
  {
    SCOPED_TRACE("moved back");
    ExpectScreens(*seen[2], kStart);
  }
  EXPECT_NE(seen[2], seen[0]) << "the move back was not read again";
}

}  // namespace
}  // namespace kiv::shell::application
