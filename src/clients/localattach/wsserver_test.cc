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
#include <filesystem>
#include <future>
#include <memory>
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

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request that closes the connection and returns all the server answered.
std::string RequestOnce(int fd) {
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string answer;
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Sends one request that keeps the connection and returns the server's whole answer (headers and
// body), leaving the connection open.
std::string RequestKeepingTheConnection(int fd) {
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string answer;
  char buf[512];
  for (;;) {
    const size_t head = answer.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t at = answer.find("Content-Length: ");
      if (at == std::string::npos || at > head) return answer;
      const size_t body = static_cast<size_t>(std::stoul(answer.substr(at + 16)));
      if (answer.size() >= head + 4 + body) return answer;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) return answer;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return answer;
    answer.append(buf, static_cast<size_t>(n));
  }
}

// A connection waiting while the process has no descriptor left to accept it with: the server
// waits for descriptors instead of retrying the accept in a busy loop, and serves the
// connection once they are back.
TEST(WsServerTest, AnAcceptOutOfDescriptorsWaitsAndServesOnceTheyReturn) {
  auto server = Listen(SystemClock());
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->Serve([](const Request&, Exchange& ex) { ex.Refuse(503); });

  // The sanitizers check a virtual call's object the first time they meet its type, and that
  // check needs descriptors of its own (out of them, it reports a sound object as broken). So
  // every virtual call of the wait below is met once beforehand, in full: the server's I/O loop
  // running its reactor and serving a request, and a timer of the clock firing (the server's
  // wait for descriptors). The warm-up's connection stays open until the descriptors are back:
  // a connection's end runs on the I/O thread after its request thread has gone, so one ended
  // here could still be taken down (its first destruction, checked the same way) or give its
  // descriptor to the waiting accept while the descriptors are out. Its request thread, which
  // goes on after the answer has gone out, has ended before the descriptors are taken.
  auto fired = std::make_shared<std::promise<void>>();
  (void)SystemClock().AfterFunc(Duration::zero(), [fired] { fired->set_value(); });
  ASSERT_EQ(fired->get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
  const size_t threads = Threads();  // the I/O thread and the clock's run already
  const int warm = Connect(Port((*server)->Address()));
  ASSERT_GE(warm, 0);
  ASSERT_EQ(RequestKeepingTheConnection(warm).substr(0, 12), "HTTP/1.1 503");
  for (int i = 0; i < 15'000 && Threads() > threads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(Threads(), threads) << "the warm-up's request thread never ended";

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
  const int client = Connect(Port((*server)->Address()));
  ASSERT_GE(client, 0);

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

  const std::string answer = RequestOnce(client);
  ::close(client);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
  ::close(warm);
  (*server)->Close();
  (*server)->Join();
}

// A connection waiting for its request's headers holds no thread: a thousand connections that
// say nothing leave the thread count as it was; the first kMaxConnections are held, each still
// getting its answer once it asks, and the rest are cut at once.
TEST(WsServerTest, ConnectionsWaitingForARequestHoldNoThread) {
  FakeClock clock;  // the header limit never runs out during the test
  auto server = Listen(clock);
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->Serve([](const Request&, Exchange& ex) { ex.Refuse(503); });
  const int warm = Connect(Port((*server)->Address()));
  ASSERT_GE(warm, 0);
  ASSERT_EQ(RequestOnce(warm).substr(0, 12), "HTTP/1.1 503");
  ::close(warm);
  (*server)->Join();  // the warm-up's request thread has ended as well
  const size_t base = Threads();
  std::vector<int> silent;
  for (int i = 0; i < 1000; i++) {
    silent.push_back(Connect(Port((*server)->Address())));
    ASSERT_GE(silent.back(), 0) << i;
  }
  ASSERT_TRUE(clock.WaitForTimers(kMaxConnections));  // every connection held has been accepted and waits
  char c;
  for (size_t i = kMaxConnections; i < silent.size(); i++) {
    pollfd p{silent[i], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 15000), 1) << i << ": a connection beyond the cap was kept";
    EXPECT_LE(::recv(silent[i], &c, 1, 0), 0) << i;
  }
  EXPECT_LE(Threads(), base) << base << " threads before";
  EXPECT_EQ(RequestOnce(silent.front()).substr(0, 12), "HTTP/1.1 503");
  // The header limit cuts the rest.
  clock.Advance(kHeaderTimeout);
  for (size_t i = 1; i < kMaxConnections; i++) {
    pollfd p{silent[i], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 15000), 1) << i;
    EXPECT_EQ(::recv(silent[i], &c, 1, 0), 0) << i;
  }
  for (int fd : silent) ::close(fd);
  (*server)->Close();
  (*server)->Join();
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Under a descriptor limit that the connections of a local client would exhaust, the server holds
// at most kMaxConnections of them: the process keeps descriptors for its other work, the
// connections held are served, and the server goes on accepting once the flood is gone.
TEST(WsServerTest, AFloodOfConnectionsUnderADescriptorLimitLeavesTheProcessDescriptors) {
  FakeClock clock;  // the header limit never runs out during the test
  auto server = Listen(clock);
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->Serve([](const Request&, Exchange& ex) { ex.Refuse(503); });
  // The sanitizers need descriptors of their own the first time they meet a type (see above):
  // the server's loop serves a request once beforehand.
  const int warm = Connect(Port((*server)->Address()));
  ASSERT_GE(warm, 0);
  ASSERT_EQ(RequestOnce(warm).substr(0, 12), "HTTP/1.1 503");
  ::close(warm);
  (*server)->Join();

  // Room for the flood's own sockets, the server's held ones and a little more; a server
  // accepting every one of the flood would need as many again.
  constexpr size_t kFlood = 3 * kMaxConnections;
  constexpr size_t kSpare = 32;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, OpenDescriptors() + kFlood + kMaxConnections + kSpare);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> flood;
  bool connected = true;
  for (size_t i = 0; i < kFlood && connected; i++) {
    const int fd = Connect(Port((*server)->Address()));
    connected = fd >= 0;
    if (connected) flood.push_back(fd);
  }
  bool held = connected && clock.WaitForTimers(kMaxConnections);
  bool cut = true;
  char c;
  for (size_t i = kMaxConnections; held && cut && i < flood.size(); i++) {
    pollfd p{flood[i], POLLIN, 0};
    cut = ::poll(&p, 1, 15000) == 1 && ::recv(flood[i], &c, 1, 0) <= 0;
  }
  std::vector<int> files;
  for (size_t i = 0; i < kSpare / 2; i++) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) files.push_back(fd);
  }
  const size_t opened = files.size();
  for (int fd : files) ::close(fd);
  const std::string first = connected && held ? RequestOnce(flood.front()) : "";
  for (int fd : flood) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(connected) << "the flood took the client's descriptors: " << flood.size() << " sockets";
  EXPECT_TRUE(held);
  EXPECT_TRUE(cut) << "a connection beyond the cap was kept";
  EXPECT_EQ(opened, kSpare / 2) << "the process was left without descriptors";
  EXPECT_EQ(first.substr(0, 12), "HTTP/1.1 503") << first;

  const int after = Connect(Port((*server)->Address()));
  ASSERT_GE(after, 0);
  EXPECT_EQ(RequestOnce(after).substr(0, 12), "HTTP/1.1 503");
  ::close(after);
  (*server)->Close();
  (*server)->Join();
}

// Whoever has seen Join return may free what the handler refers to at once (an attach server
// tears down its own state next), so by then no request thread and no read on the I/O thread may
// still hold the handler: its last reference would be let go late, on their threads.
TEST(WsServerTest, AJoinedServerNoLongerHoldsItsHandler) {
  enum class Ends { kRefused, kKeptAlive, kSilent };
  struct Row {
    const char* name;
    Ends ends;
  } rows[] = {
      {"a request answered and closed (its request thread finishes it)", Ends::kRefused},
      {"a kept-alive connection cut while it waits again", Ends::kKeptAlive},
      {"a connection cut before its first request (the read finishes it)", Ends::kSilent},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int round = 0; round < 1000; ++round) {
      FakeClock clock;
      auto server = Listen(clock);
      ASSERT_TRUE(server) << server.error().Text();
      auto probe = std::make_shared<int>(0);
      (*server)->Serve([probe](const Request&, Exchange& ex) { ex.Refuse(503); });
      const int fd = Connect(Port((*server)->Address()));
      ASSERT_GE(fd, 0);
      switch (row.ends) {
        case Ends::kRefused:
          ASSERT_EQ(RequestOnce(fd).substr(0, 12), "HTTP/1.1 503") << "round " << round;
          break;
        case Ends::kKeptAlive:
          ASSERT_EQ(RequestKeepingTheConnection(fd).substr(0, 12), "HTTP/1.1 503") << "round " << round;
          break;
        case Ends::kSilent:
          ASSERT_TRUE(clock.WaitForTimers(1)) << "round " << round;  // accepted, waiting for its request
          break;
      }
      (*server)->Close();
      (*server)->Join();
      const long held = probe.use_count();
      ::close(fd);
      EXPECT_EQ(held, 1) << "round " << round;
      if (held != 1) break;  // the next row still runs
    }
  }
}

}  // namespace
}  // namespace kiv::clients::localattach::wsserver
