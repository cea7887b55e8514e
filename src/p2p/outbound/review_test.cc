// Demonstrations for review: proxies that dribble their CONNECT reply, byte by byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/outbound/conn.h"
#include "p2p/outbound/policy.h"

namespace kiv::p2p::outbound {
namespace {

// Reads one CONNECT request, then writes `reply` in pieces of `piece` bytes, `gap` apart, and
// then (when `endless`) one more byte every `gap` until the client goes.
class DribblingProxy {
 public:
  DribblingProxy(std::string reply, std::size_t piece, std::chrono::microseconds gap, bool endless)
      : reply_(std::move(reply)), piece_(piece), gap_(gap), endless_(endless) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(listen_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DribblingProxy() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t Written() const { return written_.load(); }

 private:
  void Serve() {
    int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t k = ::read(c, buf, sizeof buf);
      if (k <= 0) break;
      req.append(buf, static_cast<size_t>(k));
    }
    for (std::size_t at = 0; at < reply_.size() && !stop_; at += piece_) {
      std::string part = reply_.substr(at, piece_);
      if (::send(c, part.data(), part.size(), MSG_NOSIGNAL) <= 0) break;
      written_ += part.size();
      std::this_thread::sleep_for(gap_);
    }
    while (endless_ && !stop_) {
      if (::send(c, "a", 1, MSG_NOSIGNAL) <= 0) break;
      ++written_;
      std::this_thread::sleep_for(gap_);
    }
    ::close(c);
  }

  std::string reply_;
  std::size_t piece_;
  std::chrono::microseconds gap_;
  bool endless_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

struct Case {
  const char* name;
  std::string reply;
  std::size_t piece;
  std::chrono::microseconds gap;
  bool endless;
};

// Every dribbled reply ends in bounded time with an "outbound: " error or the deadline error: a header that never ends
// at the policy's time-out, one past 16 KiB at the budget, many tiny header lines alike.
TEST(ReviewTest, DribbledProxyRepliesEndInBoundedTimeAndBytes) {
  std::string many_lines = "HTTP/1.1 200 Connection established\r\n";
  while (many_lines.size() < 16000) many_lines += "a:b\r\n";
  std::string over = "HTTP/1.1 200 Connection established\r\n";
  while (over.size() < 40000) over += "a:b\r\n";
  const Case cases[] = {
      {"endless header, a byte a millisecond", "HTTP/1.1 200 OK\r\nX: ", 1, std::chrono::milliseconds(1), true},
      {"status line never ends", "HTTP/1.1 200 ", 1, std::chrono::milliseconds(2), true},
      {"40 KB of tiny lines, a byte at a time", over, 1, std::chrono::microseconds(0), false},
      {"16,000 bytes of tiny lines, no blank line", many_lines, 7, std::chrono::microseconds(50), true},
      {"407 dribbled", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=x\r\n\r\n", 1,
       std::chrono::milliseconds(1), false},
  };
  for (const Case& c : cases) {
    DribblingProxy proxy(c.reply, c.piece, c.gap, c.endless);
    auto policy = Policy::New({.HTTPSProxy = "http://user:SECRET-PROXY-PW@" + proxy.Address(),
                               .Timeout = std::chrono::milliseconds(1500)});
    ASSERT_TRUE(policy);
    auto t0 = std::chrono::steady_clock::now();
    auto dial = std::async(std::launch::async, [&] { return policy->DialTURNS(Context::Background(), "relay.test:443"); });
    ASSERT_EQ(dial.wait_for(std::chrono::seconds(6)), std::future_status::ready) << c.name << ": no end";
    auto conn = dial.get();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(conn) << c.name;
    std::string text = conn.error().Text();
    // One value of the vocabulary, or the dial context's own deadline error.
    EXPECT_TRUE(text.rfind("outbound: ", 0) == 0 || conn.error().SameAs(DeadlineExceeded())) << c.name << ": " << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << c.name << ": " << text;
    EXPECT_LT(ms, 3000) << c.name;
    std::cerr << c.name << ": " << text << " after " << ms << " ms, " << proxy.Written() << " bytes written\n";
  }
}

}  // namespace
}  // namespace kiv::p2p::outbound
