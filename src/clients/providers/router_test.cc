#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <latch>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "clients/providers/listener_testing.h"
#include "clients/providers/providers.h"

namespace kiv::clients::providers {
namespace {

namespace outbound = p2p::outbound;

// ---- Check ----

ProviderSet MustSet(const char* platform, bool rdp, bool vnc) {
  auto set = NewProviderSet(platform, rdp, vnc, true);
  if (!set) ADD_FAILURE() << set.error().Text();
  return set ? *set : ProviderSet{};
}

struct CheckCase {
  const char* name;
  Router router;
  // Expected per id, in the order rdp, ssh, vnc, stream, "telnet": null for success.
  const Error* want[5];
};

TEST(RouterCheck, Table) {
  const Error* ok = nullptr;
  const Error* na = &ErrIntegrationUnavailable();
  const Error* stub = &ErrMobileStub();
  auto with = [](const char* platform, const ProviderSet& set) {
    Router r;
    r.Platform = platform;
    return r.WithProviderSet(set);
  };
  auto bare = [](const char* platform) {
    Router r;
    r.Platform = platform;
    return r;
  };
  const CheckCase cases[] = {
      {"zero router", Router{}, {na, na, na, na, na}},
      {"unknown platform", bare("beos"), {na, na, na, na, na}},
      {"unconfigured windows", bare("windows"), {ok, ok, ok, ok, na}},
      {"unconfigured linux", bare("linux"), {ok, ok, ok, ok, na}},
      {"unconfigured ios", bare("ios"), {stub, na, stub, na, na}},
      {"unconfigured android", bare("android"), {stub, na, stub, na, na}},
      {"windows, all on", with("windows", MustSet("windows", true, true)), {ok, ok, ok, ok, na}},
      // Not mobile, so a disabled canvas provider is simply unavailable.
      {"macos, rdp off", with("macos", MustSet("macos", false, true)), {na, ok, ok, ok, na}},
      {"ios, all on", with("ios", MustSet("ios", true, true)), {ok, na, ok, na, na}},
      {"android, all off", with("android", MustSet("android", false, false)), {stub, na, stub, na, na}},
      // A configured set gives the router its platform: the stub refusal follows the set.
      {"windows router, android set", with("windows", MustSet("android", false, false)), {stub, na, stub, na, na}},
      {"android router, linux set", with("android", MustSet("linux", false, false)), {na, ok, na, ok, na}},
      // The zero set leaves the router's platform, and the platform alone decides.
      {"windows router, zero set", with("windows", ProviderSet{}), {ok, ok, ok, ok, na}},
      {"ios stream on", with("ios", *MustSet("ios", true, false).WithIOSStream(true)), {ok, na, stub, ok, na}},
  };
  const char* ids[5] = {"rdp", "ssh", "vnc", "stream", "telnet"};
  for (const CheckCase& c : cases) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::string(c.name) + " / " + ids[i]);
      Status st = c.router.Check(ids[i]);
      if (c.want[i] == nullptr) {
        EXPECT_TRUE(st) << st.error().Text();
      } else {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().SameAs(*c.want[i])) << st.error().Text();
      }
    }
  }
}

TEST(RouterCheck, WithProviderSetCopiesAndTakesTheSetsPlatform) {
  Router base;
  base.Platform = "windows";
  Router ios = base.WithProviderSet(MustSet("ios", true, true));
  EXPECT_EQ(ios.Platform, "ios");
  EXPECT_EQ(base.Platform, "windows");
  EXPECT_TRUE(base.Check("ssh"));  // the original is unchanged
  EXPECT_FALSE(ios.Check("ssh"));
  EXPECT_EQ(base.WithProviderSet(ProviderSet{}).Platform, "windows");
}

// ---- Dial decisions, with scripted dialers ----

// A connection that is only an identity.
class MarkerConn final : public outbound::Conn {
 public:
  Status Close() override { return Ok(); }
  Result<std::size_t> Read(const Context&, std::span<std::byte>) override { return 0; }
  Status Write(const Context&, ByteView) override { return Ok(); }
  std::optional<outbound::TCPAddress> LocalAddress() const override { return std::nullopt; }
  std::optional<outbound::TCPAddress> RemoteAddress() const override { return std::nullopt; }
};

const void* const kContextKey = &kContextKey;

// Records each call, checks that the caller's context came through, and answers with a fresh
// connection or with `error`.
struct Calls {
  std::vector<std::string> direct;  // "network address"
  std::vector<profile::RuriTarget> ruri;
  bool context_passed = true;
  std::optional<Error> error;
  outbound::Conn* last = nullptr;

  Result<std::unique_ptr<outbound::Conn>> Answer(const Context& ctx) {
    if (ctx.Value(kContextKey) == nullptr) context_passed = false;
    if (error) return Fail(*error);
    auto conn = std::make_unique<MarkerConn>();
    last = conn.get();
    return std::unique_ptr<outbound::Conn>(std::move(conn));
  }
};

class ScriptedRuri final : public RuriDialer {
 public:
  explicit ScriptedRuri(Calls& calls) : calls_(calls) {}
  Result<std::unique_ptr<outbound::Conn>> DialAuthorized(const Context& ctx, profile::RuriTarget target) override {
    calls_.ruri.push_back(target);
    return calls_.Answer(ctx);
  }

 private:
  Calls& calls_;
};

Router ScriptedRouter(Calls& calls, bool with_ruri = true) {
  Router r;
  r.Platform = "windows";
  r.Direct = [&calls](const Context& ctx, std::string_view network, std::string_view address) {
    calls.direct.push_back(std::string(network) + " " + std::string(address));
    return calls.Answer(ctx);
  };
  if (with_ruri) r.Ruri = std::make_shared<ScriptedRuri>(calls);
  return r;
}

profile::Target DirectTo(std::string host, profile::Port port, std::string kind = "direct") {
  profile::Target t;
  t.Direct.emplace(profile::DirectTarget{std::move(kind), std::move(host), port});
  return t;
}

profile::Target RuriTo(std::string device, std::string tag, std::string kind = "ruri") {
  profile::Target t;
  profile::RuriTarget ruri;
  ruri.KindValue = std::move(kind);
  ruri.DeviceID = std::move(device);
  ruri.Tag = std::move(tag);
  ruri.LanFirst = profile::Field<bool>(true);
  t.Ruri.emplace(std::move(ruri));
  return t;
}

struct DialCase {
  const char* name;
  const char* provider;
  profile::Target target;
  const char* direct;  // the direct call expected, or null
  bool ruri;           // a link call expected
};

TEST(RouterDial, DecisionTable) {
  profile::Target both = DirectTo("h", 22);
  both.Ruri = RuriTo("dev", "ssh").Ruri;
  profile::Target broker;
  broker.Broker.emplace();
  broker.Broker->KindValue = "broker";
  profile::Target direct_and_broker = DirectTo("h", 22);
  direct_and_broker.Broker = broker.Broker;

  const DialCase cases[] = {
      {"direct", "vnc", DirectTo("vnc.example", 5900), "tcp vnc.example:5900", false},
      {"IPv4 literal", "ssh", DirectTo("192.0.2.7", 22), "tcp 192.0.2.7:22", false},
      {"IPv6 literal in brackets", "vnc", DirectTo("fe80::1", 5900), "tcp [fe80::1]:5900", false},
      {"lowest port", "ssh", DirectTo("h", 1), "tcp h:1", false},
      {"highest port", "ssh", DirectTo("h", 65535), "tcp h:65535", false},
      {"port 0", "vnc", DirectTo("h", 0), nullptr, false},
      {"port 65536", "vnc", DirectTo("h", 65536), nullptr, false},
      {"negative port", "vnc", DirectTo("h", -5900), nullptr, false},
      {"port past 32 bits", "vnc", DirectTo("h", (int64_t{1} << 32) + 22), nullptr, false},
      {"empty host", "ssh", DirectTo("", 22), nullptr, false},
      {"direct of another kind", "ssh", DirectTo("h", 22, "ruri"), nullptr, false},
      {"direct kind in capitals", "ssh", DirectTo("h", 22, "Direct"), nullptr, false},
      {"link", "vnc", RuriTo("device-1", "vnc"), nullptr, true},
      {"link tag of another provider", "vnc", RuriTo("device-1", "rdp"), nullptr, false},
      {"link without device", "ssh", RuriTo("", "ssh"), nullptr, false},
      {"link of another kind", "ssh", RuriTo("device-1", "ssh", "direct"), nullptr, false},
      {"two alternatives", "ssh", both, nullptr, false},
      {"direct and broker", "ssh", direct_and_broker, nullptr, false},
      {"broker", "rdp", broker, nullptr, false},
      {"no alternative", "ssh", profile::Target{}, nullptr, false},
  };
  for (const DialCase& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    Router router = ScriptedRouter(calls);
    Context ctx = WithValue(Context::Background(), kContextKey, std::make_shared<int>(1));
    auto conn = router.Dial(ctx, c.provider, c.target);
    if (c.direct == nullptr && !c.ruri) {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error().SameAs(ErrIntegrationUnavailable())) << conn.error().Text();
      EXPECT_TRUE(calls.direct.empty());
      EXPECT_TRUE(calls.ruri.empty());
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(conn->get(), calls.last);  // the dialer's own connection
    EXPECT_TRUE(calls.context_passed);
    if (c.direct != nullptr) {
      EXPECT_EQ(calls.direct, std::vector<std::string>{c.direct});
      EXPECT_TRUE(calls.ruri.empty());
    } else {
      EXPECT_TRUE(calls.direct.empty());
      ASSERT_EQ(calls.ruri.size(), 1u);
      EXPECT_EQ(calls.ruri[0], *c.target.Ruri);  // a copy of the stored link target, whole
    }
  }
}

TEST(RouterDial, RefusedProviderNeverDials) {
  struct Case {
    const char* platform;
    const char* provider;
    profile::Target target;
    const Error* want;
  };
  const Case cases[] = {
      {"ios", "ssh", DirectTo("h", 22), &ErrIntegrationUnavailable()},
      {"android", "vnc", DirectTo("h", 5900), &ErrMobileStub()},
      {"android", "rdp", RuriTo("device-1", "rdp"), &ErrMobileStub()},
      {"windows", "telnet", DirectTo("h", 23), &ErrIntegrationUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.provider);
    Calls calls;
    Router router = ScriptedRouter(calls);
    router.Platform = c.platform;
    auto conn = router.Dial(Context::Background(), c.provider, c.target);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().SameAs(*c.want)) << conn.error().Text();
    EXPECT_TRUE(calls.direct.empty());
    EXPECT_TRUE(calls.ruri.empty());
  }
}

TEST(RouterDial, LinkTargetWithoutLinkDialerIsRefused) {
  Calls calls;
  Router router = ScriptedRouter(calls, /*with_ruri=*/false);
  auto conn = router.Dial(Context::Background(), "vnc", RuriTo("device-1", "vnc"));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().SameAs(ErrIntegrationUnavailable()));
  EXPECT_TRUE(calls.direct.empty());
}

TEST(RouterDial, DialerErrorsPassUnchanged) {
  const Error dial_error = Error::New("dialer says no");
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "direct");
    Calls calls;
    calls.error = Error::Wrap("wrapped: ", dial_error);
    Router router = ScriptedRouter(calls);
    auto conn = router.Dial(Context::Background(), "ssh", link ? RuriTo("d", "ssh") : DirectTo("h", 22));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().SameAs(*calls.error));
    EXPECT_EQ(conn.error().Text(), "wrapped: dialer says no");
  }
}

// ---- Direct TCP through the default dialer, against a listener of the test's own ----


Router DesktopRouter() {
  Router r;
  r.Platform = "linux";
  return r;
}

// A round trip over the connection: the server reads what the client wrote and answers.
void ExpectRoundTrip(outbound::Conn& conn, const LoopbackListener& listener) {
  int server = listener.Accept();
  ASSERT_GE(server, 0) << errno;
  ASSERT_TRUE(conn.Write(Context::Background(), AsBytes("ping")));
  char got[4] = {};
  ASSERT_EQ(::recv(server, got, sizeof(got), MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ASSERT_EQ(::send(server, "pong", 4, MSG_NOSIGNAL), 4);
  std::byte buf[4];
  size_t filled = 0;
  while (filled < sizeof(buf)) {
    auto n = conn.Read(Context::Background(), std::span<std::byte>(buf + filled, sizeof(buf) - filled));
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u);
    filled += *n;
  }
  EXPECT_EQ(AsText(ByteView(buf, 4)), "pong");
  ::close(server);
}

TEST(RouterTCP, DialsLoopbackByAddressAndByName) {
  struct Case {
    const char* host;
    int family;
  };
  const Case cases[] = {{"127.0.0.1", AF_INET}, {"localhost", AF_INET}, {"::1", AF_INET6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    LoopbackListener listener(c.family);
    auto conn = DesktopRouter().Dial(Context::Background(), "vnc", DirectTo(c.host, listener.port()));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto remote = (*conn)->RemoteAddress();
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->port, listener.port());
    ExpectRoundTrip(**conn, listener);
  }
}

TEST(RouterTCP, RefusalsReachNoListenerAndFailuresPassThrough) {
  LoopbackListener listener;
  Router router = DesktopRouter();
  // Refused by the router: the listener sees no connection.
  for (profile::Port port : {profile::Port{0}, profile::Port{65536}}) {
    auto conn = router.Dial(Context::Background(), "ssh", DirectTo("127.0.0.1", port));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().SameAs(ErrIntegrationUnavailable()));
  }
  Router ios = router.WithProviderSet(MustSet("ios", true, true));
  auto refused = ios.Dial(Context::Background(), "ssh", DirectTo("127.0.0.1", listener.port()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrIntegrationUnavailable()));
  EXPECT_FALSE(listener.Pending());

  // A cancelled context: the context's own error, and no connection made.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = router.Dial(ctx, "ssh", DirectTo("127.0.0.1", listener.port()));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), Canceled())) << cancelled.error().Text();
  EXPECT_FALSE(listener.Pending());

  // A closed listener: the platform's refusal, unchanged.
  uint16_t port = listener.port();
  listener.Close();
  auto closed = router.Dial(Context::Background(), "ssh", DirectTo("127.0.0.1", port));
  ASSERT_FALSE(closed);
  const auto* code = As<boost::system::error_code>(closed.error());
  ASSERT_NE(code, nullptr) << closed.error().Text();
  EXPECT_EQ(*code, boost::asio::error::connection_refused);

  // A name that does not resolve: the resolver's failure, not a refusal of the router's.
  auto unnamed = router.Dial(Context::Background(), "ssh", DirectTo("no-such-host.invalid", 22));
  ASSERT_FALSE(unnamed);
  EXPECT_FALSE(unnamed.error().SameAs(ErrIntegrationUnavailable()));
  EXPECT_FALSE(IsContextError(unnamed.error()));
}

// A listener whose accept queue is full drops further connection requests, so a dial to it
// hangs in connect until its context ends; the context's error is the dial's.
TEST(RouterTCP, AContextThatEndsCutsAHangingDial) {
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    LoopbackListener listener(AF_INET, /*backlog=*/0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(listener.port());
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers.push_back(fd);
    }
    FakeClock clock;
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(30));
    std::latch dialling(1);
    std::optional<Error> failure;
    bool connected = false;
    std::thread dialler([&, ctx = ctx] {
      dialling.count_down();
      auto conn = DesktopRouter().Dial(ctx, "ssh", DirectTo("127.0.0.1", listener.port()));
      connected = conn.has_value();
      if (!conn) failure = conn.error();
    });
    dialling.wait();
    if (by_deadline) {
      clock.Advance(std::chrono::seconds(30));
    } else {
      cancel();
    }
    dialler.join();
    for (int fd : fillers) ::close(fd);
    ASSERT_FALSE(connected);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(Is(*failure, by_deadline ? DeadlineExceeded() : Canceled())) << failure->Text();
  }
}

}  // namespace
}  // namespace kiv::clients::providers
