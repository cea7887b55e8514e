#include "p2p/ruriclient/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <pthread.h>

#include <atomic>
#include <optional>
#include <vector>

namespace kiv::p2p::ruriclient {
namespace {

// What an accept that fails makes, made once beforehand: the sanitizers look a type up the first
// time they meet it, and that look-up needs descriptors of its own.
void WarmUp() {
  Result<std::shared_ptr<bridge::TCPConn>> failed = Fail(bridge::ErrnoError("accept", EMFILE));
  EXPECT_FALSE(failed);
  Result<std::shared_ptr<bridge::TCPConn>> closed = Fail(bridge::ErrNetClosed());
  EXPECT_FALSE(closed);
  auto conn = std::make_shared<bridge::TCPConn>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(conn->Close());
}

// Accept on a plain thread, its end an atomic flag: nothing on the waiting side makes an object
// of a new polymorphic type while descriptors are exhausted.
struct Accepting {
  explicit Accepting(LoopbackListener& ln) : ln(ln) {
    ::pthread_create(&thread, nullptr, [](void* self) -> void* {
      auto* a = static_cast<Accepting*>(self);
      a->started.store(true);
      a->result.emplace(a->ln.Accept());
      a->done.store(true);
      return nullptr;
    }, this);
    while (!started.load()) ::usleep(1000);
  }
  ~Accepting() { ::pthread_join(thread, nullptr); }
  // Whether Accept returned within `limit`.
  bool WaitFor(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done.load() && std::chrono::steady_clock::now() < until) ::usleep(1000);
    return done.load();
  }
  LoopbackListener& ln;
  pthread_t thread{};
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::optional<Result<std::shared_ptr<bridge::TCPConn>>> result;
};

// Holds every free descriptor but one (for the client's socket) until released.
class Exhaustion {
 public:
  Exhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    if (!fds_.empty()) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~Exhaustion() { Release(); }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  bool held() const { return !fds_.empty(); }

 private:
  rlimit old_{};
  std::vector<int> fds_;
};

// A socket connected to the loopback port, or -1 (closed) when it could not be made or connect.
int ConnectedClient(int port) {
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(client);
    return -1;
  }
  return client;
}

// A consumer that connects while the process has no descriptor to accept it with is still
// accepted once descriptors are back: running out for a moment does not end the endpoint.
TEST(LoopbackListenerTest, AnAcceptOutOfDescriptorsWaitsForThemInsteadOfFailing) {
  auto ln = LoopbackListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  WarmUp();
  Exhaustion exhausted;
  ASSERT_TRUE(exhausted.held());
  const int client = ConnectedClient((*ln)->port());
  ASSERT_GE(client, 0) << "no connection to the listener";
  // Accepting starts now: an accept already blocked would hold its descriptor from the start.
  Accepting accepted(**ln);

  // The accept meets the exhaustion first; it must still be waiting when descriptors return.
  const bool ended_early = accepted.WaitFor(std::chrono::milliseconds(300));
  exhausted.Release();
  ASSERT_TRUE(accepted.WaitFor(std::chrono::seconds(10)));
  auto& conn = *accepted.result;
  EXPECT_FALSE(ended_early) << (conn ? "accepted fd " + std::to_string((*conn)->fd()) + " client " + std::to_string(client) : conn.error().Text());
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().Text());
  ::close(client);
}

// Close still ends an accept that waits for descriptors.
TEST(LoopbackListenerTest, CloseEndsAnAcceptWaitingForDescriptors) {
  auto ln = LoopbackListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  WarmUp();
  Exhaustion exhausted;
  ASSERT_TRUE(exhausted.held());
  const int client = ConnectedClient((*ln)->port());
  ASSERT_GE(client, 0) << "no connection to the listener";
  // Accepting starts now: an accept already blocked would hold its descriptor from the start.
  Accepting accepted(**ln);
  (void)accepted.WaitFor(std::chrono::milliseconds(100));
  const Status closed = (*ln)->Close();
  const bool ended = accepted.WaitFor(std::chrono::seconds(10));
  exhausted.Release();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(ended);
  auto& conn = *accepted.result;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), bridge::ErrNetClosed()));
  ::close(client);
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
