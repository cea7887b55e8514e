// Test support: TigerVNC's Xvnc started by the test on 127.0.0.1, a free port and a free display,
// with the security types and credentials a test asks for. A server that cannot start fails the
// test (ADD_FAILURE); it never skips.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "platform/desktop/xvfb_testing.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::rfbproxy::testing {

struct XvncConfig {
  std::string security_types = "None";  // Xvnc's -SecurityTypes
  std::string password;                 // given to vncpasswd -f when not empty
  std::string cert_path, key_path;      // for X509 types
  int width = 640;
  int height = 480;
};

class Xvnc {
 public:
  explicit Xvnc(XvncConfig config);
  ~Xvnc();
  Xvnc(const Xvnc&) = delete;
  Xvnc& operator=(const Xvnc&) = delete;

  bool ok() const { return process_ != nullptr; }
  uint16_t port() const { return port_; }
  // The X display, ":N".
  std::string display() const { return ":" + std::to_string(display_); }
  std::string Output() { return process_ ? process_->Output() : std::string(); }

 private:
  std::string dir_;
  int display_ = 0;
  uint16_t port_ = 0;
  std::unique_ptr<p2p::outbound::testing::Process> process_;
};

// Xvfb with x11vnc in front of it on 127.0.0.1 and a free port; `rfb_version` ("3.3", "3.7" or
// empty for its default) is the version x11vnc announces; with a `password` it asks for VNC
// authentication with it, else for none.
class X11vnc {
 public:
  X11vnc(int width, int height, const std::string& rfb_version = {}, const std::string& password = {});
  ~X11vnc();
  bool ok() const { return vnc_ != nullptr; }
  uint16_t port() const { return port_; }
  std::string display() const { return ":" + std::to_string(display_); }

 private:
  int display_ = 0;
  uint16_t port_ = 0;
  std::unique_ptr<platform::desktop::testing::Xvfb> xvfb_;
  std::unique_ptr<p2p::outbound::testing::Process> vnc_;
};

// The libvncclient viewer probe (viewerprobe_main.cc) as a child with pipes to its standard input
// and output.
class ViewerProbe {
 public:
  ViewerProbe(const std::string& path, uint16_t port, const std::string& encodings);
  ~ViewerProbe();
  // Waits (real time, bounded) until the output holds `text` `count` times in all.
  bool WaitFor(const std::string& text, int count = 1, int limit_ms = 30'000);
  // A full frame from the probe: width, height and RGBX bytes; empty on failure.
  struct Frame {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgbx;
  };
  Frame Snap();
  // The probe's framebuffer as it is, without a request.
  Frame Dump();
  // Sends a key event (hexadecimal keysym) from the viewer.
  bool Key(uint32_t keysym, bool down);
  std::string Output() const { return output_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int snaps_ = 0;
  int dumps_ = 0;
  Frame Fetch(const std::string& command, const std::string& done, int count, const std::string& path);
  std::string dir_;
  std::string output_;
};

// The X server's own screen as truth, through Xlib: painting and reading the root window.
class XScreen {
 public:
  explicit XScreen(const std::string& display);
  ~XScreen();
  bool ok() const { return display_ != nullptr; }
  // Paints random pixels (seeded) over the rectangle of the root window.
  void PaintRandom(unsigned seed, int x, int y, int w, int h);
  // Maps a window with a solid background at (x, y), or moves the one already mapped there.
  void ShowWindow(int x, int y, int w, int h, unsigned long rgb);
  void MoveWindow(int x, int y);
  // The root window as RGB bytes, with its size.
  ViewerProbe::Frame Read();
  // Maps a window over (0, 0, w, h) that takes the input focus and records the key and button
  // events the server generates for it.
  void Record(int w, int h);
  // Waits (real time, bounded) until `count` events are recorded and returns them all, one a
  // line: "key+ <keysym name>", "key- <keysym name>", "button+ <n>", "button- <n>".
  std::vector<std::string> Events(std::size_t count, int limit_ms = 10'000);
  // The events recorded so far, after a round trip to the server: every event the server
  // generated before that round trip is among them.
  std::vector<std::string> Seen();

 private:
  void take();  // reads the next event of the connection into events_
  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  unsigned long recorder_ = 0;
  std::vector<std::string> events_;
};

// A PNG decoded by Pillow (python3-pil), a decoder of its own: its RGBA bytes, or empty when the
// image is not an RGBA PNG.
std::string DecodePNG(const Bytes& png);

}  // namespace kiv::clients::rfbproxy::testing
