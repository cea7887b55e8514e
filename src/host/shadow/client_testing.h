// What a test or bench needs to reach the shadow server with a real RDP client: a loopback
// relay that presents the preface (what the link's connector does for a socket), the server's
// TLS certificate and key and its NLA account file made with the openssl command line, and the
// output of a shell command.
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
class Relay {
 public:
  Relay(std::string preface, uint16_t server_port) : preface_(std::move(preface)), server_port_(server_port) { Open(); }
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
      for (;;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 3, 60'000) <= 0 || fds[2].revents != 0) break;
        bool end = false;
        for (int i = 0; i < 2 && !end; ++i) {
          if (fds[i].revents == 0) continue;
          const int from = i == 0 ? client : server_, to = i == 0 ? server_ : client;
          const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
          end = n <= 0 || !SendAll(to, buf.data(), static_cast<size_t>(n));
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

}  // namespace kiv::host::shadow::testing
