#include "clients/ruri/native.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clients/ruri/errors.h"

namespace kiv::clients::ruri {
namespace {

// A socket pair standing in for the link stream: the endpoint gets one end, the test keeps the
// other as the host's side.
struct Upstream {
  Upstream() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn = std::make_shared<p2p::bridge::TCPConn>(fds[0]);
    host = fds[1];
  }
  ~Upstream() {
    if (host >= 0) close(host);
  }
  std::shared_ptr<p2p::bridge::TCPConn> conn;
  int host = -1;
};

int Connect(const p2p::outbound::TCPAddress& a) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  inet_pton(AF_INET, a.ip.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes (or fewer at the end of stream), waiting at most 10 s per read.
std::string ReadN(int fd, std::size_t n) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buf[256];
  while (out.size() < n) {
    ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}
bool AtEnd(int fd) { return ReadN(fd, 1).empty(); }
void WriteAll(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

TEST(RuriNativeEndpointTest, RelaysOneClientBothWaysAndRefusesASecond) {
  Upstream up;
  const Context ctx = Context::Background();
  Result<std::unique_ptr<NativeEndpoint>> e = NativeEndpoint::NewNativeEndpoint(&ctx, up.conn);
  ASSERT_TRUE(e) << e.error().Text();
  const p2p::outbound::TCPAddress addr = (*e)->Address();
  EXPECT_EQ(addr.ip, "127.0.0.1");
  ASSERT_NE(addr.port, 0);
  int client = Connect(addr);
  ASSERT_GE(client, 0);
  WriteAll(client, "ping");
  EXPECT_EQ(ReadN(up.host, 4), "ping");
  WriteAll(up.host, "pong");
  EXPECT_EQ(ReadN(client, 4), "pong");
  // The listener closed with the first accept.
  EXPECT_LT(Connect(addr), 0);
  std::string big(200000, 'x');
  std::thread writer([&] { WriteAll(up.host, big); });
  EXPECT_EQ(ReadN(client, big.size()), big);
  writer.join();
  // The client ends its sending side: the whole endpoint goes, the link stream included.
  shutdown(client, SHUT_WR);
  EXPECT_TRUE(AtEnd(up.host));
  EXPECT_TRUE(AtEnd(client));
  (*e)->Close();
  (*e)->Close();
  EXPECT_TRUE((*e)->Done()->Fired());
  close(client);
}

TEST(RuriNativeEndpointTest, TheLinkStreamsEndClosesTheClient) {
  Upstream up;
  const Context ctx = Context::Background();
  Result<std::unique_ptr<NativeEndpoint>> e = NativeEndpoint::NewNativeEndpoint(&ctx, up.conn);
  ASSERT_TRUE(e);
  int client = Connect((*e)->Address());
  ASSERT_GE(client, 0);
  WriteAll(client, "a");
  EXPECT_EQ(ReadN(up.host, 1), "a");
  close(up.host);
  up.host = -1;
  EXPECT_TRUE(AtEnd(client));
  (*e)->Close();
  close(client);
}

TEST(RuriNativeEndpointTest, RefusalsAndRetirementBeforeAClient) {
  {
    Upstream up;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Result<std::unique_ptr<NativeEndpoint>> e = NativeEndpoint::NewNativeEndpoint(&ctx, up.conn);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().SameAs(ErrUnavailable()));
    EXPECT_TRUE(AtEnd(up.host));  // the given connection was closed
    EXPECT_FALSE(NativeEndpoint::NewNativeEndpoint(nullptr, nullptr));
    const Context live = Context::Background();
    EXPECT_TRUE(NativeEndpoint::NewNativeEndpoint(&live, nullptr).error().SameAs(ErrUnavailable()));
  }
  {
    // The creating context ends before any client: the endpoint retires and accepts nothing.
    Upstream up;
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<std::unique_ptr<NativeEndpoint>> e = NativeEndpoint::NewNativeEndpoint(&ctx, up.conn);
    ASSERT_TRUE(e);
    const p2p::outbound::TCPAddress addr = (*e)->Address();
    cancel();
    EXPECT_TRUE(AtEnd(up.host));
    const auto start = std::chrono::steady_clock::now();
    (*e)->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_LT(Connect(addr), 0);
    (*e)->Close();
  }
}

// A local process of another user is not served: its connection is closed, and the endpoint
// still serves this user's client.
TEST(RuriNativeEndpointTest, AnotherUsersConnectionIsClosedAndTheOwnUsersServed) {
  ASSERT_EQ(geteuid(), 0U) << "the test drops a child to another uid";
  Upstream up;
  const Context ctx = Context::Background();
  Result<std::unique_ptr<NativeEndpoint>> e = NativeEndpoint::NewNativeEndpoint(&ctx, up.conn);
  ASSERT_TRUE(e);
  const p2p::outbound::TCPAddress addr = (*e)->Address();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(54321) != 0 || setuid(54321) != 0) _exit(2);
    int fd = Connect(addr);
    if (fd < 0) _exit(3);
    (void)!write(fd, "evil", 4);
    _exit(AtEnd(fd) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int client = Connect(addr);
  ASSERT_GE(client, 0);
  WriteAll(client, "mine");
  EXPECT_EQ(ReadN(up.host, 4), "mine");  // nothing of the other user's bytes
  (*e)->Close();
  close(client);
}

}  // namespace
}  // namespace kiv::clients::ruri
