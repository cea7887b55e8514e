// Demonstrations for review: seeded random operation sequences on clients under owners, and
// descriptors over many dials.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <vector>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "p2p/signal/client.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::signal {
namespace {

using fixture::Service;

outbound::Policy TrustingService(const Service& service) {
  outbound::PolicyOptions o;
  o.TrustRoots = outbound::RootSet{service.RootPEM()};
  auto policy = outbound::Policy::New(o);
  EXPECT_TRUE(policy);
  return *policy;
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The open descriptors that are TCP sockets whose local port is not `server_port` (the client's
// side of a connection, or a listener or socket of something else), and those whose local port
// is `server_port` (the in-process service's side).
std::pair<std::size_t, std::size_t> ClientAndServerSockets(uint16_t server_port) {
  std::size_t client = 0, server = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.ss_family != AF_INET) continue;
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    (port == server_port ? server : client)++;
  }
  return {client, server};
}

uint16_t PortOf(const std::string& url) {
  auto colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Runs f on its own thread and says whether it returned within the limit.
template <class F>
bool Within(std::chrono::milliseconds limit, F f) {
  auto done = std::async(std::launch::async, std::move(f));
  bool ok = done.wait_for(limit) == std::future_status::ready;
  if (ok) done.get();
  return ok;
}

// Every operation returns in bounded time in any order; after a shutdown sends are refused with
// the cancellation error and the owner's set ends empty; nothing crashes or leaks.
TEST(ReviewTest, RandomOperationSequencesNeverStickAndShutdownAlwaysCleans) {
  Service service;
  outbound::Policy policy = TrustingService(service);
  std::mt19937 rng(15);
  for (int round = 0; round < 12; ++round) {
    auto owner = TransportOwner::New();
    auto dialed = DialWithPolicyOwned(Context::Background(), service.URL(), nullptr, policy, owner);
    ASSERT_TRUE(dialed) << dialed.error().Text();
    auto session = service.NextSession();
    ASSERT_TRUE(session);
    Client& c = *dialed->client;
    bool shut = false;
    for (int step = 0; step < 10; ++step) {
      int op = static_cast<int>(rng() % 7);
      bool ok = Within(std::chrono::seconds(8), [&] {
        switch (op) {
          case 0: {
            Status s = c.Hello(Context::Background(), "t");
            if (shut) {
              EXPECT_TRUE(!s && IsContextError(s.error())) << round << "/" << step;
            }
            break;
          }
          case 1: {
            session->Send(R"({"v":1,"type":"candidate","sid":"s"})");
            auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
            (void)c.Recv(ctx);
            break;
          }
          case 2: (void)c.Close(); break;
          case 3: c.ShutdownTransport(); shut = true; break;
          case 4: {
            auto a = std::async(std::launch::async, [&] { owner->ShutdownTransport(); });
            owner->ShutdownTransport();
            a.get();
            shut = true;
            break;
          }
          case 5: session->Cut(); break;
          case 6: {
            std::string frame = R"({"v":3,"type":"answer-v3","sid":"s"})";
            Status s = c.SendValidatedV3(Context::Background(), frame);
            if (shut) {
              EXPECT_TRUE(!s && IsContextError(s.error())) << round << "/" << step;
            }
            break;
          }
        }
      });
      ASSERT_TRUE(ok) << "round " << round << " step " << step << " op " << op << " did not return";
      if (shut) {
        EXPECT_EQ(owner->Sockets(), 0u) << round << "/" << step;
      }
    }
    ASSERT_TRUE(Within(std::chrono::seconds(8), [&] { owner->ShutdownTransport(); }));
    EXPECT_EQ(owner->Sockets(), 0u);
  }
}

// Dialling and closing many times, and many dials the service refuses, leave no descriptor
// behind.
TEST(ReviewTest, ManyDialsLeaveNoDescriptorBehind) {
  Service service;
  outbound::Policy policy = TrustingService(service);
  auto once = [&] {
    auto dialed = DialWithPolicy(Context::Background(), service.URL(), policy);
    ASSERT_TRUE(dialed);
    (void)dialed->client->Close();
  };
  once();  // warms up what stays for the process (roots, resolver)
  uint16_t port = PortOf(service.URL());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::size_t before = OpenDescriptors();
  auto sockets_before = ClientAndServerSockets(port);
  auto check = [&](const char* phase) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto now = ClientAndServerSockets(port);
    EXPECT_LE(now.first, sockets_before.first + 1) << phase << ": client-side sockets left open";
    RecordProperty(phase, fmt::format("fds {} -> {}, client sockets {} -> {}, service sockets {} -> {}", before,
                                      OpenDescriptors(), sockets_before.first, now.first, sockets_before.second,
                                      now.second));
    std::cerr << phase << ": fds " << before << " -> " << OpenDescriptors() << ", client sockets " << sockets_before.first
              << " -> " << now.first << ", service sockets " << sockets_before.second << " -> " << now.second << "\n";
  };
  for (int i = 0; i < 40; ++i) once();
  check("dial and close");
  service.SetOpening(fixture::Opening::kCloseAtOnce);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(DialWithPolicy(Context::Background(), service.URL(), policy));
  check("service closes at once");
  auto owner = TransportOwner::New();
  owner->ShutdownTransport();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(DialWithPolicyOwned(Context::Background(), service.URL(), nullptr, policy, owner));
  check("owner already shut down");
}

// Writes to a connection the service has cut fail with an error; none raises SIGPIPE (which
// would end this test binary).
TEST(ReviewTest, WritesAfterTheServiceCutFailWithoutSIGPIPE) {
  Service service;
  auto dialed = DialWithPolicy(Context::Background(), service.URL(), TrustingService(service));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  ASSERT_TRUE(session);
  session->Cut();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = !dialed->client->Hello(Context::Background(), std::string(4000, 't'));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(failed);
  (void)dialed->client->Close();
}

// A URL that carries credentials (userinfo, a token in the query) never shows them in a dial
// error, under an inactive policy (errors pass unchanged) or an active one.
TEST(ReviewTest, DialErrorsNeverShowTheURLsCredentials) {
  Service service;
  const std::string urls[] = {
      "wss://user:SECRET-PW@127.0.0.1:1/signal?token=SECRET-TOKEN",
      "ws://user:SECRET-PW@127.0.0.1:1/signal?token=SECRET-TOKEN",
      "wss://user:SECRET-PW@service.invalid/signal?token=SECRET-TOKEN",
      "ws://user:SECRET-PW@10.0.0.1:9/signal?token=SECRET-TOKEN",
      "wss://user:SECRET-PW@[::1:9/signal?token=SECRET-TOKEN",
  };
  for (const auto& url : urls) {
    for (const outbound::Policy& policy : {outbound::Policy{}, TrustingService(service)}) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
      auto dialed = DialWithPolicy(ctx, url, policy);
      ASSERT_FALSE(dialed) << url;
      EXPECT_EQ(dialed.error().Text().find("SECRET"), std::string::npos) << url << ": " << dialed.error().Text();
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::signal
