// Test support: the page's side of an attach WebSocket, on blocking Boost.Beast calls, and a raw
// upgrade request for the refusals.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/bytes/bytes.h"

namespace kiv::clients::localattach::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

inline tcp::endpoint EndpointOf(const std::string& address) {
  const auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// Sends `request` as it is and gives the status code of the answer (0 when none came).
inline unsigned RawStatus(const std::string& address, const std::string& request) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(EndpointOf(address), ec);
  if (ec) return 0;
  asio::write(s, asio::buffer(request), ec);
  if (ec) return 0;
  asio::streambuf buf;
  asio::read_until(s, buf, "\r\n", ec);
  if (ec) return 0;
  std::string line{asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())};
  if (line.size() < 12 || line.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return static_cast<unsigned>(std::stoi(line.substr(9, 3)));
}

// An upgrade request with the headers given (each pair one header line, repeats allowed).
inline std::string UpgradeRequest(const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  r += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  r += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  return r + "\r\n";
}

struct Received {
  bool ok = false;
  bool text = false;
  Bytes data;
  boost::system::error_code ec;
  uint16_t close_code = 0;  // the server's close frame, when one came
  std::string close_reason;
};

class Page {
 public:
  // Opens the WebSocket; nullptr (and the status in *status) when refused. A receive buffer
  // given makes the page's socket small, so that a page that stops reading stalls the server.
  static std::unique_ptr<Page> Open(const std::string& address, const std::string& target, const std::string& origin,
                                    const std::string& protocol, unsigned* status = nullptr, int rcvbuf = 0,
                                    std::string* accepted = nullptr) {
    auto p = std::unique_ptr<Page>(new Page());
    boost::system::error_code ec;
    auto& sock = p->ws_.next_layer();
    sock.open(tcp::v4(), ec);
    if (rcvbuf > 0) ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sock.connect(EndpointOf(address), ec);
    if (ec) return nullptr;
    p->ws_.set_option(websocket::stream_base::decorator([origin, protocol](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
      if (!protocol.empty()) req.set(beast::http::field::sec_websocket_protocol, protocol);
    }));
    websocket::response_type res;
    p->ws_.handshake(res, address, target, ec);
    if (status) *status = res.result_int();
    if (accepted) *accepted = std::string(res[beast::http::field::sec_websocket_protocol]);
    if (ec) return nullptr;
    p->ws_.read_message_max(64 << 20);
    return p;
  }

  bool SendText(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  bool SendBinary(ByteView bytes) {
    boost::system::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  Received Read() {
    Received r;
    beast::flat_buffer buf;
    ws_.read(buf, r.ec);
    if (r.ec) {
      r.close_code = static_cast<uint16_t>(ws_.reason().code);
      r.close_reason = std::string(ws_.reason().reason.c_str());
      return r;
    }
    r.ok = true;
    r.text = ws_.got_text();
    auto d = buf.data();
    const auto* b = static_cast<const std::byte*>(d.data());
    r.data.assign(b, b + d.size());
    return r;
  }
  // Reads until the connection ends; the bytes of every message in order, and how it ended.
  Received Drain(Bytes* all = nullptr) {
    for (;;) {
      Received r = Read();
      if (!r.ok) return r;
      if (all) all->insert(all->end(), r.data.begin(), r.data.end());
    }
  }
  bool Close(uint16_t code, const std::string& reason) {
    boost::system::error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
    return !ec;
  }
  void Cut() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }
  tcp::socket& socket() { return ws_.next_layer(); }

 private:
  Page() : ws_(ioc_) {}
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

// A raw upgrade request whose connection is kept open after the answer, saying nothing more:
// the status (0 when none came), and the connection until destroyed.
class HeldUpgrade {
 public:
  HeldUpgrade(const std::string& address, const std::string& request) : s_(IO()) {
    boost::system::error_code ec;
    s_.connect(EndpointOf(address), ec);
    if (!ec) asio::write(s_, asio::buffer(request), ec);
    if (!ec) asio::read_until(s_, buf_, "\r\n\r\n", ec);
    if (ec) return;
    std::string line{asio::buffers_begin(buf_.data()), asio::buffers_end(buf_.data())};
    if (line.size() >= 12 && line.rfind("HTTP/1.1 ", 0) == 0) status_ = static_cast<unsigned>(std::stoi(line.substr(9, 3)));
  }
  unsigned status() const { return status_; }
  // Whether the server has ended the connection (waiting at most the bound for it).
  bool Ended(int wait_ms) {
    pollfd p{s_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char c;
    return ::recv(s_.native_handle(), &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  // Blocking calls only, so the many connections of a test can share one context.
  static asio::io_context& IO() {
    static asio::io_context ioc;
    return ioc;
  }
  tcp::socket s_;
  asio::streambuf buf_;
  unsigned status_ = 0;
};

// The authentication message of a token.
inline std::string AuthMessage(const std::string& token) {
  return R"({"v":1,"type":"auth","token":")" + token + R"("})";
}

// The path and query of a descriptor's URL ("ws://127.0.0.1:<port>/terminal").
inline std::string TargetOf(const std::string& ws_url) {
  const auto slash = ws_url.find('/', 5);
  return ws_url.substr(slash);
}

}  // namespace kiv::clients::localattach::testing
