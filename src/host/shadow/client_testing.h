// What a test or bench needs to reach the shadow server with a real RDP client: a loopback
// relay that presents the preface (what the link's connector does for a socket), the server's
// TLS certificate and key and its NLA account file made with the openssl command line, the
// output of a shell command, and the client's window as xwd reads it beside the screen it shows.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop/xvfb_testing.h"

namespace kiv::host::shadow::testing {

// A socket connected to 127.0.0.1:port, or -1.
inline int Connect(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Accepts one client on a free loopback port and relays both ways between it and the server
// until either side ends or the relay is destroyed: either a server reached on server_port at the
// client's arrival, the preface written to it first, or a socket already connected to the server
// (taken over; shut down once the relay ends, as the link's bridge does when its channel ends).
// With hold_ms, what the server sends is held until it has been quiet that long and then written
// to the client at once: a slow client network, where the client finds many of the server's
// messages waiting together.
class Relay {
 public:
  Relay(std::string preface, uint16_t server_port, int hold_ms = 0)
      : preface_(std::move(preface)), server_port_(server_port), hold_ms_(hold_ms) {
    Open();
  }
  explicit Relay(int connected_server) : server_(connected_server) { Open(); }
  ~Relay() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    if (server_ >= 0) ::close(server_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  uint16_t port() const { return port_; }
  // Whether a client came and the relay between it and the server has ended.
  bool ended() const { return ended_.load(); }

 private:
  void Open() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(listener_, 1) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  static bool SendAll(int to, const char* data, size_t n) {
    for (size_t sent = 0; sent < n;) {
      const ssize_t m = ::send(to, data + sent, n - sent, MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += static_cast<size_t>(m);
    }
    return true;
  }
  void Run() {
    pollfd l[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(l, 2, 60'000) <= 0 || l[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    if (server_ < 0) {
      server_ = Connect(server_port_);
      if (server_ >= 0 && !SendAll(server_, preface_.data(), preface_.size())) {
        ::close(server_);
        server_ = -1;
      }
    }
    if (server_ >= 0) {
      std::vector<char> buf(1 << 16);
      std::string held;  // from the server, not yet written to the client
      for (;;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        const int r = ::poll(fds, 3, held.empty() ? 60'000 : hold_ms_);
        if (r < 0 || (r > 0 && fds[2].revents != 0)) break;
        if (r == 0) {
          if (held.empty() || !SendAll(client, held.data(), held.size())) break;
          held.clear();
          continue;
        }
        bool end = false;
        for (int i = 0; i < 2 && !end; ++i) {
          if (fds[i].revents == 0) continue;
          const int from = i == 0 ? client : server_, to = i == 0 ? server_ : client;
          const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
          if (n <= 0) {
            end = true;
          } else if (i == 1 && hold_ms_ > 0) {
            held.append(buf.data(), static_cast<size_t>(n));
          } else {
            end = !SendAll(to, buf.data(), static_cast<size_t>(n));
          }
        }
        if (end) break;
      }
      ::shutdown(server_, SHUT_RDWR);
      ::close(server_);
      server_ = -1;
    }
    ::close(client);
    ended_.store(true);
  }
  std::string preface_;
  uint16_t server_port_ = 0;
  int hold_ms_ = 0;
  int server_ = -1;  // the server's socket, once connected; the relay thread's from its start
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// What the shell command writes to its standard output.
inline std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The server's TLS certificate and key and its NLA account file for the user "kivshadow", made
// with openssl in dir as "shadow.crt", "shadow.key" and "shadow-auth.sam"; the certificate's
// SHA-256 fingerprint as xfreerdp's /cert:fingerprint takes it.
struct Material {
  std::string cert, key, sam, fingerprint;

  // Nothing where openssl fails; why, where given, then says which step.
  static std::optional<Material> Make(const std::string& dir, const std::string& password, std::string* why = nullptr) {
    Material m{dir + "/shadow.crt", dir + "/shadow.key", dir + "/shadow-auth.sam", {}};
    if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + m.key +
                     " -out " + m.cert + " 2>/dev/null")
                        .c_str()) != 0) {
      if (why != nullptr) *why = "openssl req failed";
      return std::nullopt;
    }
    // The NT hash of the password: MD4 of its UTF-16LE form.
    std::string wide;
    for (char c : password) wide += std::string{c, '\0'};
    std::ofstream(dir + "/pw", std::ios::binary) << wide;
    const std::string md4 = Output("openssl dgst -md4 -provider legacy -provider default -r " + dir + "/pw");
    if (md4.size() < 32) {
      if (why != nullptr) *why = "no MD4 digest: " + md4;
      return std::nullopt;
    }
    std::ofstream(m.sam) << "kivshadow:::" << md4.substr(0, 32) << ":\n";
    m.fingerprint = Output("openssl x509 -noout -fingerprint -sha256 -in " + m.cert);
    m.fingerprint = m.fingerprint.substr(m.fingerprint.find('=') + 1);
    while (!m.fingerprint.empty() && (m.fingerprint.back() == '\n' || m.fingerprint.back() == '\r')) m.fingerprint.pop_back();
    return m;
  }
};

// The client's window as xwd reads it from the client's display: 0xRRGGBB per pixel.
struct WindowImage {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
  std::string error;
};

inline std::string ClientWindow(const std::string& display) {
  const std::string id = Output("env DISPLAY=" + display + " xdotool search --name FreeRDP 2>/dev/null | head -1");
  return id.substr(0, id.find('\n'));
}

inline WindowImage ReadClientWindow(const std::string& display) {
  WindowImage img;
  const std::string id = ClientWindow(display);
  if (id.empty()) {
    img.error = "no client window";
    return img;
  }
  const std::string xwd = Output("xwd -silent -display " + display + " -id " + id);
  auto be32 = [&](size_t field) {
    const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + field * 4;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  };
  if (xwd.size() < 100 || be32(1) != 7 || be32(2) != 2 || be32(11) != 32) {
    img.error = "not a 32-bit ZPixmap dump (" + std::to_string(xwd.size()) + " bytes)";
    return img;
  }
  img.width = be32(4);
  img.height = be32(5);
  const bool msb = be32(7) != 0;
  const size_t line = be32(12), data = be32(0) + size_t{be32(19)} * 12;
  if (xwd.size() < data + line * img.height) {
    img.error = "short dump";
    return img;
  }
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + data + y * line + x * 4;
      const uint32_t v = msb ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                             : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
      img.pixels.push_back(v & 0xffffff);
    }
  }
  return img;
}

// Empty when the client's window shows exactly the console's screen, else what differs.
inline std::string Differs(const WindowImage& img, const platform::desktop::testing::Screenshot& shot) {
  if (!img.error.empty()) return img.error;
  if (!shot.ok) return "xwd could not read the console";
  if (int(img.width) != shot.width || int(img.height) != shot.height) {
    return "window " + std::to_string(img.width) + "x" + std::to_string(img.height) + ", console " +
           std::to_string(shot.width) + "x" + std::to_string(shot.height);
  }
  size_t wrong = 0, first = 0;
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    if (img.pixels[i] != (shot.pixels[i] & 0xffffff) && wrong++ == 0) first = i;
  }
  if (wrong == 0) return {};
  char shown[80];
  std::snprintf(shown, sizeof(shown), ": 0x%06x, not 0x%06x", img.pixels[first], shot.pixels[first] & 0xffffff);
  return std::to_string(wrong) + " pixels differ, the first at (" + std::to_string(first % img.width) + ", " +
         std::to_string(first / img.width) + ")" + shown;
}

}  // namespace kiv::host::shadow::testing
