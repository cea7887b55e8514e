#include "clients/localattach/wsserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kiv::clients::localattach::wsserver {
namespace {

std::chrono::microseconds ProcessCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

int Port(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A connection waiting while the process has no descriptor left to accept it with: the server
// waits for descriptors instead of retrying the accept in a busy loop, and serves the
// connection once they are back.
TEST(WsServerTest, AnAcceptOutOfDescriptorsWaitsAndServesOnceTheyReturn) {
  auto server = Listen(SystemClock());
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->Serve([](const Request&, Exchange& ex) { ex.Refuse(503); });

  // The sanitizers look a type up the first time they meet it, and that needs descriptors of
  // its own: the server's wait (a timer of the clock) is met once beforehand.
  (void)SystemClock().AfterFunc(Duration::zero(), [] {});

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  // One descriptor for the client; none is left for the server's accept.
  ::close(fillers.back());
  fillers.pop_back();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(Port((*server)->Address())));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  const auto cpu_before = ProcessCpu();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto cpu = ProcessCpu() - cpu_before;
  const auto wall = std::chrono::steady_clock::now() - wall_before;

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // A busy accept loop burns about a whole core for the wait.
  EXPECT_LT(cpu * 4, wall) << "cpu " << cpu.count() << " us over "
                           << std::chrono::duration_cast<std::chrono::microseconds>(wall).count() << " us";

  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[512];
  for (;;) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) break;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
  (*server)->Close();
  (*server)->Join();
}

}  // namespace
}  // namespace kiv::clients::localattach::wsserver
