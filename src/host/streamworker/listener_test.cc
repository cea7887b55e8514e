#include "host/streamworker/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/provider_testing.h"

namespace kiv::host::streamworker {
namespace {

class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override { ok = p2p::streamhost::testing::EnterOwnNetworkNamespace(); }
  static inline bool ok = false;
};
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

bool IsNotReady(const Status& s) {
  return !s && Is(s.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kNotReady));
}

// A listener on the shadow port at `address`.
durable::UniqueFd Listen(const std::string& address, bool reuse_port = false) {
  const bool v6 = address.find(':') != std::string::npos;
  durable::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int one = 1;
  if (reuse_port) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  int rc;
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kShadowListenerPort);
    ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kShadowListenerPort);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc != 0 || ::listen(fd.get(), 4) != 0) fd.Reset();
  return fd;
}

TEST(ShadowListener, OnlyOneLoopbackListenerOfThisProcessPasses) {
  ASSERT_TRUE(OwnNamespace::ok) << "the test needs a network namespace of its own (root)";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> listeners;  // address, SO_REUSEPORT
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"one on 127.0.0.1", {{"127.0.0.1", false}}, true},
      {"none", {}, false},
      {"two on 127.0.0.1", {{"127.0.0.1", true}, {"127.0.0.1", true}}, false},
      {"one on 0.0.0.0", {{"0.0.0.0", false}}, false},
      {"one on another loopback address", {{"127.0.0.2", false}}, false},
      {"127.0.0.1 and ::1", {{"127.0.0.1", false}, {"::1", false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<durable::UniqueFd> held;
    for (const auto& [address, reuse] : c.listeners) {
      held.push_back(Listen(address, reuse));
      ASSERT_TRUE(held.back().valid()) << address;
    }
    Status got = CheckShadowListener();
    if (c.accepted) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      EXPECT_TRUE(IsNotReady(got));
    }
  }
}

TEST(ShadowListener, AListenerOfAnotherProcessIsRefused) {
  ASSERT_TRUE(OwnNamespace::ok) << "the test needs a network namespace of its own (root)";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    durable::UniqueFd l = Listen("127.0.0.1");
    const char ok = l.valid() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char b;
    (void)!::read(release[0], &b, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  EXPECT_TRUE(IsNotReady(CheckShadowListener()));
  // The same table judged for the child's process id passes: only the owner differs.
  auto rows = machineservice::listenersObserved(kShadowListenerPort, nullptr);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(ShadowListenerAlone(*rows, static_cast<uint32_t>(child)).has_value());
  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace kiv::host::streamworker
