// The whole link path to a VNC desktop, for the end-to-end tests and the benchmark: the test
// signalling service on loopback, x11vnc on Xvfb as the host's VNC target, kiv-link (the host's
// link runtime) as a child process pairing and serving through the service, and the desktop
// client's side (custody over the real vault, the gate, the owned endpoint and the RFB client)
// in this process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/framebuffer.h"
#include "clients/rfbproxy/wire.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::ruri::e2e {

// A kiv-link child: its standard input a pipe, its standard output and error one pipe read as
// it comes (a serving kiv-link logs each session: unread, its pipe would fill and stop it).
class LinkProcess {
 public:
  LinkProcess(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> copy = args;
    copy.insert(copy.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), ::environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = std::make_unique<p2p::outbound::testing::ChildOutput>(out[0]);
  }
  ~LinkProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (in_ >= 0) ::close(in_);
  }
  LinkProcess(const LinkProcess&) = delete;
  LinkProcess& operator=(const LinkProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Waits (real time, bounded) until the output holds `text` after `from`; its position or none.
  std::optional<std::size_t> WaitFor(const std::string& text, std::size_t from = 0, int limit_ms = 30'000) {
    if (!out_) return std::nullopt;
    return out_->WaitFor(text, from, limit_ms);
  }
  // The rest of the line that starts at `at`.
  std::string LineAt(std::size_t at) {
    (void)WaitFor("\n", at);
    const std::string output = Output();
    if (at > output.size()) return {};
    const std::size_t nl = output.find('\n', at);
    return output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
  }
  bool Type(const std::string& line) {
    return ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // Waits (real time, bounded) for its end; the exit code, 128 + signal, or -1. Once it ended,
  // what it wrote last is read too (a while more for the pipe's end), so Output() then holds it.
  int Wait(int limit_ms = 30'000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        if (out_) (void)out_->WaitEnded();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      (void)::poll(nullptr, 0, 20);  // waitpid has no time-out of its own
    }
  }
  std::string Output() const { return out_ ? out_->Text() : std::string(); }

 private:
  int pid_ = -1;
  int in_ = -1;
  std::unique_ptr<p2p::outbound::testing::ChildOutput> out_;
  bool reaped_ = false;
};

// An image as RGB bytes, row after row.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// The X display's root window as `xwd` (x11-apps) writes it, decoded from its file format:
// independent of any RFB code. Empty when xwd fails or writes a form this reader does not know.
inline Image ReadXwd(const std::string& display) {
  Image img;
  FILE* p = ::popen(("/usr/bin/xwd -root -silent -display " + display).c_str(), "r");
  if (p == nullptr) return img;
  std::vector<std::uint8_t> data;
  std::uint8_t buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) data.insert(data.end(), buf, buf + n);
  if (::pclose(p) != 0 || data.size() < 100) return img;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
           std::uint32_t{data[at + 3]};
  };
  const std::uint32_t header_size = be32(0), version = be32(4), format = be32(8), width = be32(16), height = be32(20),
                      byte_order = be32(28), bpp = be32(44), bytes_per_line = be32(48), red_mask = be32(56),
                      green_mask = be32(60), blue_mask = be32(64), ncolors = be32(76);
  // Version 7, ZPixmap, 32 bits a pixel with 8-bit channels.
  if (version != 7 || format != 2 || bpp != 32 || red_mask != 0xff0000 || green_mask != 0xff00 || blue_mask != 0xff) {
    return img;
  }
  const std::size_t pixels_at = std::size_t{header_size} + std::size_t{ncolors} * 12;
  if (data.size() < pixels_at + std::size_t{bytes_per_line} * height || bytes_per_line < width * 4) return img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.rgb.reserve(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* px = &data[pixels_at + std::size_t{y} * bytes_per_line + std::size_t{x} * 4];
      const std::uint32_t v = byte_order == 0 ? (std::uint32_t{px[0]} | std::uint32_t{px[1]} << 8 | std::uint32_t{px[2]} << 16)
                                              : (std::uint32_t{px[3]} | std::uint32_t{px[2]} << 8 | std::uint32_t{px[1]} << 16);
      img.rgb.push_back(static_cast<std::uint8_t>(v >> 16));
      img.rgb.push_back(static_cast<std::uint8_t>(v >> 8));
      img.rgb.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return img;
}

// An image file (JPEG, PNG) as Pillow (python3-pil, the system's interpreter) decodes it to RGB:
// a decoder of its own, independent of this project's code. Empty when it cannot be read.
inline Image ReadImageFile(const std::string& path) {
  Image img;
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert(\"RGB\"); "
      "sys.stdout.buffer.write(b\"%d %d\\n\" % im.size + im.tobytes())' '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return img;
  std::vector<std::uint8_t> data;
  std::uint8_t buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) data.insert(data.end(), buf, buf + n);
  if (::pclose(p) != 0) return img;
  const auto nl = std::find(data.begin(), data.end(), std::uint8_t{'\n'});
  if (nl == data.end()) return img;
  int width = 0, height = 0;
  if (std::sscanf(std::string(data.begin(), nl).c_str(), "%d %d", &width, &height) != 2 || width <= 0 || height <= 0) {
    return img;
  }
  const std::size_t want = std::size_t(width) * std::size_t(height) * 3;
  if (static_cast<std::size_t>(data.end() - nl - 1) != want) return img;
  img.width = width;
  img.height = height;
  img.rgb.assign(nl + 1, data.end());
  return img;
}

// The RFB client's view of the server's screen: it asks for the relay pixel format and Raw
// rectangles, then decodes each update into a retained frame.
class FrameReader {
 public:
  explicit FrameReader(rfbproxy::Remote& remote) : remote_(remote) {}

  Status Start(const Context& ctx) {
    if (Status s = frame_.resize(remote_.Init.Width, remote_.Init.Height); !s) return s;
    std::vector<std::byte> msg(20);
    msg[0] = std::byte{0};  // SetPixelFormat
    std::copy(rfbproxy::kRelayPixelFormat.begin(), rfbproxy::kRelayPixelFormat.end(), msg.begin() + 4);
    // SetEncodings: Raw, and the Cursor pseudo-encoding, so that the server sends its cursor
    // apart instead of drawing it into the pixels (the X server's own screen has none).
    msg.insert(msg.end(), {std::byte{2}, std::byte{0}, std::byte{0}, std::byte{2}, std::byte{0}, std::byte{0},
                           std::byte{0}, std::byte{0}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0x11}});
    return rfbproxy::write(ctx, remote_.conn(), msg);
  }
  // Asks for the whole screen (incremental or not).
  Status Request(const Context& ctx, bool incremental) {
    std::vector<std::byte> msg(10);
    msg[0] = std::byte{3};
    msg[1] = std::byte{incremental ? std::uint8_t{1} : std::uint8_t{0}};
    rfbproxy::PutBe16(msg.data() + 6, remote_.Init.Width);
    rfbproxy::PutBe16(msg.data() + 8, remote_.Init.Height);
    return rfbproxy::write(ctx, remote_.conn(), msg);
  }
  // Reads messages until one framebuffer update has been decoded, for at most `limit`. With
  // `header_at`, the time the update's first byte was read is stored there.
  Status NextUpdate(const Context& parent, Duration limit = std::chrono::seconds(30),
                    std::chrono::steady_clock::time_point* header_at = nullptr) {
    auto bounded = WithTimeout(parent, limit);
    const Context& ctx = bounded.first;
    for (;;) {
      Result<std::uint8_t> type = rfbproxy::header(ctx, remote_.conn());
      if (!type) return Fail(type.error());
      if (header_at != nullptr) *header_at = std::chrono::steady_clock::now();
      if (*type == 0) return frame_.update(ctx, remote_.conn());
      if (*type == 2) continue;  // Bell
      if (*type == 3) {
        Result<Bytes> cut = rfbproxy::ReadCutText(ctx, remote_.conn());
        if (!cut) return Fail(cut.error());
        continue;
      }
      return Fail(Error::New("unexpected server message " + std::to_string(*type)));
    }
  }
  // The committed frame as RGB bytes.
  Image Committed() {
    Image img;
    std::lock_guard lock(frame_.mu);
    img.width = frame_.width;
    img.height = frame_.height;
    img.rgb.reserve(frame_.committed.size() / 4 * 3);
    for (std::size_t i = 0; i + 3 < frame_.committed.size(); i += 4) {
      for (std::size_t c = 0; c < 3; ++c) img.rgb.push_back(std::to_integer<std::uint8_t>(frame_.committed[i + c]));
    }
    return img;
  }

 private:
  rfbproxy::Remote& remote_;
  rfbproxy::retainedFrame frame_;
};

}  // namespace kiv::clients::ruri::e2e
