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

// The viewer catches up with the screen within a bound wide enough for a loaded machine.
::testing::AssertionResult EventuallyEqual(ViewerProbe& probe, XScreen& screen) {
  ::testing::AssertionResult last = ::testing::AssertionFailure() << "no frame";
  for (int i = 0; i < 100; i++) {
    auto truth = screen.Read();
    auto seen = probe.Snap();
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
