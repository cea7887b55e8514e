// For tests: a plain WebSocket peer on loopback that answers the upgrade, sends a
// challenge and then never reads again (or, with endless headers, never ends its upgrade reply).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace kiv::p2p::signal::fixture {

// A plain WebSocket peer on loopback: answers the upgrade, sends a challenge, then never reads
// again (its receive buffer is small, so the client's writes soon stall).
class StalledService {
 public:
  // With `endless_headers`, the upgrade reply is a 101 status line followed by header lines
  // without end, as fast as the client takes them.
  explicit StalledService(bool endless_headers = false) : endless_headers_(endless_headers) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int small = 4096;
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(listen_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StalledService() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
  }
  // Ends the peer's side of the connection.
  void Drop() {
    if (conn_ < 0) return;
    linger hard{1, 0};  // a reset, so the client's stuck write fails at once
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(conn_);
    conn_ = -1;
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Serve() {
    conn_ = ::accept(listen_, nullptr, nullptr);
    if (conn_ < 0) return;
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t k = ::read(conn_, buf, sizeof buf);
      if (k <= 0) return;
      req.append(buf, static_cast<size_t>(k));
    }
    auto at = req.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) at = req.find("sec-websocket-key: ");
    std::string key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), sha);
    unsigned char b64[64];
    int len = EVP_EncodeBlock(b64, sha, SHA_DIGEST_LENGTH);
    if (endless_headers_) {
      std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
      if (::send(conn_, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
      std::string lines;
      for (int i = 0; i < 1000; ++i) lines += "a:b\r\n";
      while (::send(conn_, lines.data(), lines.size(), MSG_NOSIGNAL) > 0) written_ += lines.size();
      return;
    }
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(len)) +
                        "\r\n\r\n";
    std::string challenge = R"({"v":1,"type":"challenge","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
    reply += std::string{'\x81', static_cast<char>(challenge.size())} + challenge;
    (void)!::write(conn_, reply.data(), reply.size());
    // Never reads again, never closes.
  }

  bool endless_headers_ = false;

 public:
  std::atomic<std::size_t> written_{0};

 private:
  int listen_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Sends on a thread of its own, over and over until a send fails or `limit` have gone; made
// once the count has stood still for half a second, so against a StalledService the sends are
// stuck (or the service's buffers never filled, when all `limit` went).
class StuckSends {
 public:
  explicit StuckSends(std::function<bool()> send, int limit = 2000) : limit_(limit) {
    sending_ = std::async(std::launch::async, [this, send = std::move(send)] {
      for (int i = 0; i < limit_; ++i) {
        if (!send()) return;
        ++sent_;
      }
    });
    int last = -1;
    while (sent_.load() != last) {
      last = sent_.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  StuckSends(const StuckSends&) = delete;
  StuckSends& operator=(const StuckSends&) = delete;

  int sent() const { return sent_.load(); }
  int limit() const { return limit_; }
  // The sending thread: it ends once a send fails or all went.
  std::future<void>& sending() { return sending_; }

 private:
  const int limit_;
  std::atomic<int> sent_{0};
  std::future<void> sending_;
};

}  // namespace kiv::p2p::signal::fixture
