#include "shell/application/dev_server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace kiv::shell::application {
namespace {

constexpr int kStepSeconds = 2;

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status ProbeDevServer(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(Error::New(fmt::format("invalid URL '{}'", url)));
  if (parsed->scheme() != "http") return Fail(Error::New(fmt::format("unsupported scheme '{}'", std::string(parsed->scheme()))));
  std::string host(parsed->host_address());
  if (host.empty()) return Fail(Error::New(fmt::format("no host in '{}'", url)));
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  if (parsed->has_query()) path += "?" + std::string(parsed->encoded_query());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &raw); rc != 0) {
    return Fail(Error::New(fmt::format("resolving '{}': {}", host, gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addrs(raw);
  std::string last = "no address";
  for (addrinfo* a = addrs.get(); a != nullptr; a = a->ai_next) {
    Fd s{::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol)};
    if (s.fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    timeval tv{kStepSeconds, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      last = std::strerror(errno);
      continue;
    }
    std::string authority(parsed->encoded_authority());
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, authority);
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (sent < request.size()) {
      last = std::strerror(errno);
      continue;
    }
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::recv(s.fd, &byte, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return Ok();
    last = n == 0 ? "closed without an answer" : std::strerror(errno);
  }
  return Fail(Error::New(fmt::format("GET {}: {}", url, last)));
}

}  // namespace kiv::shell::application
