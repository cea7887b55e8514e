// The relay between real servers and libvncclient: the viewer's framebuffer equals the X
// server's screen (XGetImage) pixel for pixel after painting, moving windows and resizing.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/owner.h"
#include "clients/rfbproxy/xvnc_testing.h"

namespace kiv::clients::rfbproxy {
namespace {

using testing::ViewerProbe;
using testing::X11vnc;
using testing::Xvnc;
using testing::XvncConfig;
using testing::XScreen;

::testing::AssertionResult SameRGB(const ViewerProbe::Frame& seen, const ViewerProbe::Frame& truth) {
  if (seen.width != truth.width || seen.height != truth.height) {
    return ::testing::AssertionFailure() << "viewer " << seen.width << "x" << seen.height << ", screen " << truth.width
                                         << "x" << truth.height;
  }
  std::size_t differing = 0;
  for (std::size_t i = 0; i < seen.rgbx.size(); i += 4) {
    if (seen.rgbx[i] != truth.rgbx[i] || seen.rgbx[i + 1] != truth.rgbx[i + 1] || seen.rgbx[i + 2] != truth.rgbx[i + 2]) {
      differing++;
    }
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differing << " pixels differ";
}

// The viewer catches up with the screen within a bound wide enough for a loaded machine. A
// relayed viewer asks for a full update each time; an owned one is sent whole frames as the
// screen changes, so its framebuffer is read as it stands.
::testing::AssertionResult EventuallyEqual(ViewerProbe& probe, XScreen& screen, bool ask = true) {
  ::testing::AssertionResult last = ::testing::AssertionFailure() << "no frame";
  for (int i = 0; i < 100; i++) {
    auto truth = screen.Read();
    auto seen = ask ? probe.Snap() : probe.Dump();
    last = SameRGB(seen, truth);
    if (last) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last << "; probe: " << probe.Output();
}

// A relay from a remote to the probe, which reaches it through a loopback listener.
class Rig {
 public:
  Rig(uint16_t server_port, const std::string& encodings, std::vector<int32_t> preferred) {
    auto conn = DialNumeric(Context::Background(), {"127.0.0.1", server_port});
    EXPECT_TRUE(conn);
    if (!conn) return;
    Options o;
    o.Policy = "none";
    auto remote = Connect(Context::Background(), std::move(*conn), std::move(o));
    EXPECT_TRUE(remote) << remote.error().Text();
    if (!remote) return;
    remote_ = *remote;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    ::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
    probe_ = std::make_unique<ViewerProbe>(KIV_VIEWER_PROBE, ntohs(in.sin_port), encodings);
    pollfd p{listener, POLLIN, 0};
    int fd = ::poll(&p, 1, 30'000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    EXPECT_GE(fd, 0) << "the probe did not connect";
    if (fd < 0) return;
    RelayPolicy policy;
    policy.PreferredEncodings = std::move(preferred);
    relay_ = std::thread([this, fd, policy] { served_ = remote_->Serve(Context::Background(), NewFdConn(fd), policy); });
    EXPECT_TRUE(probe_->WaitFor("connected")) << probe_->Output();
  }
  ~Rig() {
    probe_.reset();
    if (relay_.joinable()) relay_.join();
  }
  bool ok() const { return remote_ && probe_ && relay_.joinable(); }
  ViewerProbe& probe() { return *probe_; }
  // Ends the viewer and reports how the relay ended.
  std::pair<Status, std::string> End() {
    probe_.reset();
    relay_.join();
    auto outcome = remote_->Done()->Receive(Context::Background());
    return {served_, outcome ? outcome->Code : "none"};
  }

 private:
  std::shared_ptr<Remote> remote_;
  std::unique_ptr<ViewerProbe> probe_;
  std::thread relay_;
  Status served_ = Ok();
};

TEST(RFBRelayServers, XvncViewerEqualsTheScreen) {
  struct Row {
    const char* encodings;
    std::vector<int32_t> preferred;
  };
  const Row rows[] = {{"raw", {0}}, {"zrle", {16}}, {"copyrect raw", {1, 0}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encodings);
    Xvnc server(XvncConfig{"None", "", "", "", 640, 480});
    ASSERT_TRUE(server.ok());
    XScreen screen(server.display());
    ASSERT_TRUE(screen.ok());
    Rig rig(server.port(), row.encodings, row.preferred);
    ASSERT_TRUE(rig.ok());
    screen.PaintRandom(1, 0, 0, 640, 480);
    EXPECT_TRUE(EventuallyEqual(rig.probe(), screen));
    screen.ShowWindow(40, 30, 200, 120, 0x3366cc);
    screen.PaintRandom(2, 300, 200, 100, 100);
    EXPECT_TRUE(EventuallyEqual(rig.probe(), screen));
    screen.MoveWindow(380, 300);
    EXPECT_TRUE(EventuallyEqual(rig.probe(), screen));
    ASSERT_EQ(std::system(("xrandr -display " + server.display() + " -s 800x600 >/dev/null 2>&1").c_str()), 0);
    screen.PaintRandom(3, 600, 400, 200, 200);
    EXPECT_TRUE(EventuallyEqual(rig.probe(), screen));
    auto [served, outcome] = rig.End();
    ASSERT_FALSE(served);
    EXPECT_TRUE(Is(served.error(), ErrEndOfStream())) << served.error().Text();
    EXPECT_EQ(outcome, "closed");
  }
}

TEST(RFBRelayServers, X11vncZlibViewerEqualsTheScreen) {
  X11vnc server(640, 480);
  ASSERT_TRUE(server.ok());
  XScreen screen(server.display());
  ASSERT_TRUE(screen.ok());
  Rig rig(server.port(), "zlib", {6});
  ASSERT_TRUE(rig.ok());
  screen.PaintRandom(4, 0, 0, 640, 480);
  EXPECT_TRUE(EventuallyEqual(rig.probe(), screen));
  screen.ShowWindow(10, 10, 300, 200, 0xcc3322);
  EXPECT_TRUE(EventuallyEqual(rig.probe(), screen));
  screen.MoveWindow(200, 150);
  EXPECT_TRUE(EventuallyEqual(rig.probe(), screen));
  auto [served, outcome] = rig.End();
  EXPECT_EQ(outcome, "closed");
}

// The viewer owner on a real server: the committed frame and the frames the viewer is sent
// equal the screen, through long runs of screen and cursor changes that never end the session.
void OwnerFramesEqualTheScreen(uint16_t port, const std::string& display) {
  XScreen screen(display);
  ASSERT_TRUE(screen.ok());
  auto conn = DialNumeric(Context::Background(), {"127.0.0.1", port});
  ASSERT_TRUE(conn);
  Options o;
  o.Policy = "none";
  auto remote = Connect(Context::Background(), std::move(*conn), std::move(o));
  ASSERT_TRUE(remote) << remote.error().Text();
  auto owner = NewViewerOwner(*remote, Context::Background());
  ASSERT_TRUE(owner) << owner.error().Text();
  ViewerAuthority authority;
  authority.Current = [] { return true; };
  auto attachment = (*owner)->Reserve(authority);
  ASSERT_TRUE(attachment);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  ::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
  auto probe = std::make_unique<ViewerProbe>(KIV_VIEWER_PROBE, ntohs(in.sin_port), "raw");
  pollfd p{listener, POLLIN, 0};
  int fd = ::poll(&p, 1, 30'000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  ASSERT_GE(fd, 0);
  Status served = Ok();
  std::thread serving([&, local = std::shared_ptr<Conn>(NewFdConn(fd))] {
    served = (*attachment)->Serve(Context::Background(), local);
  });
  ASSERT_TRUE(probe->WaitFor("connected")) << probe->Output();

  auto committed_equal = [&] {
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "no frame";
    for (int i = 0; i < 100 && !last; i++) {
      auto truth = screen.Read();
      retainedFrame& frame = (*owner)->frame();
      ViewerProbe::Frame committed;
      {
        std::lock_guard lock(frame.mu);
        committed.width = static_cast<uint32_t>(frame.width);
        committed.height = static_cast<uint32_t>(frame.height);
        for (std::byte b : frame.committed) committed.rgbx.push_back(std::to_integer<uint8_t>(b));
      }
      last = SameRGB(committed, truth);
      if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  };
  screen.PaintRandom(7, 0, 0, 320, 240);
  EXPECT_TRUE(EventuallyEqual(*probe, screen, false));
  EXPECT_TRUE(committed_equal());
  // A long run of screen changes and window moves, the viewer asking all along.
  screen.ShowWindow(10, 10, 80, 60, 0x22aa44);
  for (int i = 0; i < 60; i++) {
    screen.PaintRandom(100 + i, (i * 37) % 240, (i * 23) % 180, 80, 60);
    screen.MoveWindow((i * 11) % 240, (i * 7) % 180);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE((*owner)->Done().Fired());
  EXPECT_TRUE(EventuallyEqual(*probe, screen, false));
  EXPECT_TRUE(committed_equal());
  probe.reset();
  serving.join();
  EXPECT_FALSE((*owner)->Done().Fired());  // the session outlives its viewer, within the gap
  EXPECT_TRUE((*owner)->Close());
  auto outcome = (*remote)->Done()->Receive(Context::Background());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Code, "closed");
}

TEST(RFBOwnerServers, XvncFramesEqualTheScreen) {
  Xvnc server(XvncConfig{"None", "", "", "", 320, 240});
  ASSERT_TRUE(server.ok());
  OwnerFramesEqualTheScreen(server.port(), server.display());
}

TEST(RFBOwnerServers, X11vncFramesEqualTheScreen) {
  X11vnc server(320, 240);
  ASSERT_TRUE(server.ok());
  OwnerFramesEqualTheScreen(server.port(), server.display());
}

// An accepted probe connection on a free loopback port.
int AcceptProbe(std::unique_ptr<ViewerProbe>& probe, const std::string& encodings) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  ::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
  probe = std::make_unique<ViewerProbe>(KIV_VIEWER_PROBE, ntohs(in.sin_port), encodings);
  pollfd p{listener, POLLIN, 0};
  int fd = ::poll(&p, 1, 30'000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  return fd;
}

// Automation and viewer input on Xvnc, seen where they land: the screenshot equals the screen,
// and a window of the X server records the buttons and keys the actions become; keys the viewer
// holds are released when its input moves away, and it is swallowed until it lets go.
TEST(RFBOwnerServers, XvncAutomationAtTheXWindow) {
  Xvnc server(XvncConfig{"None", "", "", "", 320, 240});
  ASSERT_TRUE(server.ok());
  XScreen screen(server.display());
  ASSERT_TRUE(screen.ok());
  screen.Record(160, 240);
  screen.PaintRandom(9, 160, 0, 160, 240);
  auto conn = DialNumeric(Context::Background(), {"127.0.0.1", server.port()});
  ASSERT_TRUE(conn);
  Options o;
  o.Policy = "none";
  auto remote = Connect(Context::Background(), std::move(*conn), std::move(o));
  ASSERT_TRUE(remote) << remote.error().Text();
  auto owner = NewViewerOwner(*remote, Context::Background());
  ASSERT_TRUE(owner) << owner.error().Text();
  ViewerAuthority authority;
  authority.Current = [] { return true; };
  authority.AuthorizeInput = [](const std::function<bool()>& step) { return step(); };
  auto attachment = (*owner)->Reserve(authority);
  ASSERT_TRUE(attachment);
  std::unique_ptr<ViewerProbe> probe;
  int fd = AcceptProbe(probe, "raw");
  ASSERT_GE(fd, 0);
  std::thread serving([&, local = std::shared_ptr<Conn>(NewFdConn(fd))] {
    (void)(*attachment)->Serve(Context::Background(), local);
  });
  ASSERT_TRUE(probe->WaitFor("connected")) << probe->Output();
  for (int i = 0; i < 3000 && !(*attachment)->Ready(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE((*attachment)->Ready());
  auto opened = (*attachment)->AutomationTarget()->Open(Context::Background(), 1);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto session = *opened;
  session->SetAdmission([](const std::function<Status()>& enqueue) { return enqueue(); });

  // The screenshot, decoded by an independent decoder, equals XGetImage (made opaque).
  ::testing::AssertionResult same = ::testing::AssertionFailure() << "no capture";
  automation::Generation g;
  for (int i = 0; i < 100 && !same; i++) {
    auto truth = screen.Read();
    auto frame = session->Capture(Context::Background(), 0);
    ASSERT_TRUE(frame) << frame.error().Text();
    g = frame->Generation;
    std::string rgba = testing::DecodePNG(frame->PNG);
    ViewerProbe::Frame seen{frame->Width, frame->Height, std::vector<uint8_t>(rgba.begin(), rgba.end())};
    same = SameRGB(seen, truth);
    if (same) {
      for (std::size_t p = 3; p < rgba.size(); p += 4) {
        if (static_cast<uint8_t>(rgba[p]) != 255) same = ::testing::AssertionFailure() << "alpha at " << p;
      }
    }
    if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(same);

  // Each action against a fresh capture. A frame being replaced by the server's next update is
  // briefly unpublished and the action "retired": the caller captures again and retries, so
  // only the tail of what the window saw is the action's own.
  const Context bg = Context::Background();
  using Act = std::function<Status(const automation::Generation&)>;
  const std::pair<Act, std::vector<std::string>> rows[] = {
      {[&](const auto& gen) { return session->Drag(bg, {{10, 10}, {50, 20}, {100, 30}}, gen); },
       {"button+ 1", "button- 1"}},
      {[&](const auto& gen) { return session->Scroll(bg, 20, 20, 0, -121, gen); },
       {"button+ 4", "button- 4", "button+ 4", "button- 4"}},
      // The server maps é and € onto one spare keycode in turn, so the window can tell only that
      // each was pressed and released; their keysyms are checked on the wire by the unit tests.
      {[&](const auto& gen) { return session->Text(bg, "\xC3\xA9\xE2\x82\xAC", gen); },
       {"key+", "key-", "key+", "key-"}},
      {[&](const auto& gen) { return session->Text(bg, "a\nb", gen); },
       {"key+ a", "key- a", "key+ Return", "key- Return", "key+ b", "key- b"}},
      // Ctrl, Shift and F5: a letter under Shift would make Xvnc add Caps Lock strokes of its own.
      {[&](const auto& gen) { return session->Chord(bg, {2, 3, 36}, gen); },
       {"key+ Control_L", "key+ Shift_L", "key+ F5", "key- F5", "key- Shift_L", "key- Control_L"}},
  };
  std::size_t seen = 0;
  for (const auto& [act, want] : rows) {
    SCOPED_TRACE(want.front());
    Status acted = act(g);
    for (int i = 0; i < 100 && !acted && Is(acted.error(), automation::ErrGenerationRetired()); i++) {
      auto frame = session->Capture(bg, 0);
      ASSERT_TRUE(frame) << frame.error().Text();
      g = frame->Generation;
      acted = act(g);
    }
    ASSERT_TRUE(acted) << acted.error().Text();
    ASSERT_TRUE(session->Fence(bg));
    ASSERT_GE(screen.Events(seen + want.size()).size(), seen + want.size());
    // Then what else the action brought, however late it comes under load (300 ms with no
    // event): the next action's events are judged from past all of this one's.
    auto events = screen.Events(SIZE_MAX, 300);
    std::vector<std::string> tail(events.end() - std::ptrdiff_t(want.size()), events.end());
    for (std::size_t i = 0; i < tail.size(); i++) tail[i].resize(std::min(tail[i].size(), want[i].size()));
    EXPECT_EQ(tail, want);
    seen = events.size();
  }
  ASSERT_TRUE(session->Release(bg));

  // The viewer holds q; its input moves away; then it is swallowed until it has let go.
  ASSERT_TRUE(probe->Key(0x71, true));
  auto events = screen.Events(seen + 1);
  ASSERT_EQ(events.size(), seen + 1);
  EXPECT_EQ(events.back(), "key+ q");
  ASSERT_TRUE((*attachment)->ReleaseObservedInput());
  for (auto [keysym, down] : {std::pair{0x77u, true}, {0x71u, false}, {0x77u, false}, {0x65u, true}, {0x65u, false}}) {
    ASSERT_TRUE(probe->Key(keysym, down));
  }
  events = screen.Events(seen + 4);
  EXPECT_EQ(std::vector<std::string>(events.begin() + std::ptrdiff_t(seen), events.end()),
            (std::vector<std::string>{"key+ q", "key- q", "key+ e", "key- e"}));
  probe.reset();
  serving.join();
  EXPECT_TRUE((*owner)->Close());
}

TEST(RFBHandshakeX11vnc, AdvertisedVersions) {
  for (const char* version : {"3.3", "3.7", ""}) {
    SCOPED_TRACE(version);
    X11vnc server(320, 200, version);
    ASSERT_TRUE(server.ok());
    auto conn = DialNumeric(Context::Background(), {"127.0.0.1", server.port()});
    ASSERT_TRUE(conn);
    Options o;
    o.Policy = "none";
    auto remote = Connect(Context::Background(), std::move(*conn), std::move(o));
    ASSERT_TRUE(remote) << remote.error().Text();
    EXPECT_EQ((*remote)->Init.Width, 320);
    EXPECT_EQ((*remote)->Init.Height, 200);
    EXPECT_EQ((*remote)->Security.AuthType, "None");
    (*remote)->Close();
  }
}

}  // namespace
}  // namespace kiv::clients::rfbproxy
