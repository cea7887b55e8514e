#include "clients/sshclient/sshclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/sync/queue.h"
#include "clients/sshclient/client_internal.h"
#include "clients/sshclient/sshd_testing.h"

using namespace std::chrono_literals;

namespace kiv::clients::sshclient {
namespace {

using testing::Sshd;

// Collects what a command writes.
class StringWriter final : public Writer {
 public:
  Status Write(const Context&, ByteView data) override {
    std::lock_guard lock(mu);
    text.append(AsText(data));
    return Ok();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(const Context&, std::span<std::byte> buf) override {
    size_t n = std::min(buf.size(), s_.size() - off_);
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// Reads from r until `want` shows up (bounded), returning everything read.
std::string ReadUntil(Reader& r, std::string_view want, Duration limit = 60s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  std::string seen;
  std::vector<std::byte> buf(4096);
  while (seen.find(want) == std::string::npos) {
    auto n = r.Read(ctx, buf);
    if (!n || *n == 0) break;
    seen.append(AsText(ByteView(buf.data(), *n)));
  }
  return seen;
}

Sshd& ServerA() {
  static Sshd s;
  return s;
}
Sshd& ServerB() {
  static Sshd s(testing::SshdOptions{"ecdsa", "", ""});
  return s;
}

TEST(SshClientConfig, RefusedBeforeAnyNetwork) {
  Endpoint good = ServerA().Hop();
  struct Case {
    const char* name;
    std::vector<Endpoint> hops;
    KeepaliveConfig keepalive;
  };
  auto with = [&](auto change) {
    Endpoint e = good;
    change(e);
    return std::vector<Endpoint>{e};
  };
  std::vector<Case> cases = {
      {"nine hops", std::vector<Endpoint>(9, good), {30s, 3}},
      {"no hops", {}, {30s, 3}},
      {"max missed 0", {good}, {30s, 0}},
      {"max missed 11", {good}, {30s, 11}},
      {"interval 0", {good}, {0s, 3}},
      {"port 0", with([](Endpoint& e) { e.Port = 0; }), {30s, 3}},
      {"port 65536", with([](Endpoint& e) { e.Port = 65536; }), {30s, 3}},
      {"empty user", with([](Endpoint& e) { e.User.clear(); }), {30s, 3}},
      {"empty host", with([](Endpoint& e) { e.Host.clear(); }), {30s, 3}},
      {"no auth", with([](Endpoint& e) { e.Auth.clear(); }), {30s, 3}},
      {"no verify", with([](Endpoint& e) { e.Verify = nullptr; }), {30s, 3}},
      // The host is judged whole but handed on as C text, where a NUL byte would cut it short.
      {"NUL in host", with([](Endpoint& e) { e.Host = std::string("127.0.0.1\0.example", 18); }), {30s, 3}},
      {"NUL in user", with([](Endpoint& e) { e.User += std::string(1, '\0') + "root"; }), {30s, 3}},
  };
  for (const Case& c : cases) {
    int dials = 0;
    DialFunc dial = [&](const Context&, std::string_view, std::string_view) -> Result<std::unique_ptr<p2p::outbound::Conn>> {
      ++dials;
      return Fail(Error::New("dialled"));
    };
    auto client = ConnectWithKeepalive(Context::Background(), c.hops, dial, c.keepalive);
    ASSERT_FALSE(client) << c.name;
    EXPECT_TRUE(Is(client.error(), ErrInvalidConfig())) << c.name << ": " << client.error().Text();
    EXPECT_EQ(dials, 0) << c.name;
  }
  // One hop in range of everything passes the checks and dials.
  int dials = 0;
  auto client = ConnectWithKeepalive(
      Context::Background(), {good},
      [&](const Context&, std::string_view, std::string_view) -> Result<std::unique_ptr<p2p::outbound::Conn>> {
        ++dials;
        return Fail(Error::New("dialled"));
      },
      {1ns, 10});
  EXPECT_EQ(dials, 1);
}

TEST(SshClientConfig, KeyAuthRefusals) {
  std::string key = testing::ReadFile(ServerA().encrypted_key_path());
  EXPECT_TRUE(KeyAuth(AsBytes(key), AsBytes(Sshd::kPassphrase)));
  EXPECT_TRUE(Is(KeyAuth(AsBytes(key), AsBytes("wrong")).error(), ErrInvalidConfig()));
  EXPECT_TRUE(Is(KeyAuth(AsBytes(key), {}).error(), ErrInvalidConfig()));
  EXPECT_TRUE(Is(KeyAuth({}, {}).error(), ErrInvalidConfig()));
  EXPECT_TRUE(Is(KeyAuth(AsBytes(std::string((1 << 20) + 1, 'a')), {}).error(), ErrInvalidConfig()));
  EXPECT_TRUE(Is(KeyAuth(AsBytes(key), AsBytes(std::string(65537, 'a'))).error(), ErrInvalidConfig()));
  EXPECT_TRUE(Is(KeyAuth(AsBytes("not a key"), {}).error(), ErrInvalidConfig()));
}

TEST(SshClientConfig, PasswordAuthRefusals) {
  EXPECT_TRUE(PasswordAuth(Secret(AsBytes("p"))));
  EXPECT_TRUE(PasswordAuth(Secret(AsBytes(std::string(65536, 'a')))));
  EXPECT_TRUE(Is(PasswordAuth(Secret()).error(), ErrInvalidConfig()));
  EXPECT_TRUE(Is(PasswordAuth(Secret(AsBytes(std::string(65537, 'a')))).error(), ErrInvalidConfig()));
  // Handed on as C text, where a NUL byte would cut it to another password.
  EXPECT_TRUE(Is(PasswordAuth(Secret(AsBytes(std::string("right\0wrong", 11)))).error(), ErrInvalidConfig()));
}

TEST(SshClientConnect, PasswordSignsInAndAWrongOneIsRefused) {
  static constexpr const char* kPassword = "s3cret pass\u00e9";
  Sshd server(testing::SshdOptions{"ed25519", "", "", kPassword});
  auto with = [&](Sshd& s, std::string_view password) {
    Endpoint hop = s.Hop();
    auto auth = PasswordAuth(Secret(AsBytes(password)));
    EXPECT_TRUE(auth);
    hop.Auth = {*auth};
    return hop;
  };
  struct Case {
    const char* name;
    Endpoint hop;
  } refused[] = {
      {"wrong password", with(server, "s3cret pass")},
      {"longer password", with(server, std::string(kPassword) + "x")},
      // A server that takes keys only refuses the right password too.
      {"key-only server", with(ServerA(), kPassword)},
  };
  for (const Case& c : refused) {
    auto client = Connect(Context::Background(), {c.hop}, nullptr);
    ASSERT_FALSE(client) << c.name;
    EXPECT_TRUE(Is(client.error(), ErrConnectionFailed())) << c.name << ": " << client.error().Text();
  }
  auto client = Connect(Context::Background(), {with(server, kPassword)}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  StringWriter out;
  EXPECT_TRUE((*client)->Exec(Context::Background(), "echo sum=$((6*7))", nullptr, &out, nullptr));
  EXPECT_EQ(out.Text(), "sum=42\n");
  auto term = (*client)->Terminal("xterm", 80, 24);
  ASSERT_TRUE(term) << term.error().Text();
  ASSERT_TRUE((*term)->Stdin().Write(Context::Background(), AsBytes("echo pty=$((5*5)); exit\n")));
  EXPECT_THAT(ReadUntil((*term)->Stdout(), "pty=25"), ::testing::HasSubstr("pty=25"));
  (*client)->Close();
}

TEST(SshClientConnect, Ipv6HostIsDialledInBrackets) {
  Endpoint e = ServerA().Hop();
  e.Host = "fe80::1";
  e.Port = 22;
  std::string dialled;
  auto client = Connect(Context::Background(), {e},
                        [&](const Context&, std::string_view network,
                            std::string_view address) -> Result<std::unique_ptr<p2p::outbound::Conn>> {
                          dialled = std::string(network) + " " + std::string(address);
                          return Fail(Error::New("unreachable"));
                        });
  ASSERT_FALSE(client);
  EXPECT_TRUE(Is(client.error(), ErrConnectionFailed()));
  EXPECT_EQ(client.error().Text(), "SSH connection failed");
  EXPECT_EQ(dialled, "tcp [fe80::1]:22");
}

TEST(SshClientConnect, ExecStatusAndStreamsWithEitherKey) {
  for (bool encrypted : {false, true}) {
    Endpoint hop = ServerA().Hop();
    if (encrypted) hop.Auth = {ServerA().EncryptedAuth()};
    PublicKey seen;
    std::string seen_host;
    hop.Verify = [&](std::string_view host, const RemoteAddr& remote, const PublicKey& key) {
      seen = key;
      seen_host = std::string(host);
      EXPECT_TRUE(remote.tcp.has_value());
      if (remote.tcp) {
        EXPECT_EQ(remote.tcp->port, ServerA().port());
      }
      return Ok();
    };
    auto client = Connect(Context::Background(), {hop}, nullptr);
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_EQ(seen, ServerA().HostKey());
    EXPECT_EQ(seen_host, "127.0.0.1:" + std::to_string(ServerA().port()));
    StringWriter out, err;
    StringReader in("from stdin\n");
    EXPECT_TRUE((*client)->Exec(Context::Background(), "cat; echo oops >&2", &in, &out, &err));
    EXPECT_EQ(out.Text(), "from stdin\n");
    EXPECT_EQ(err.Text(), "oops\n");
    auto failed = (*client)->Exec(Context::Background(), "exit 1", nullptr, nullptr, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(Is(failed.error(), ErrSessionFailed()));
    EXPECT_TRUE(Is((*client)->Exec(Context::Background(), "", nullptr, nullptr, nullptr).error(), ErrInvalidConfig()));
    EXPECT_TRUE(Is((*client)->Exec(Context::Background(), std::string(65537, 'x'), nullptr, nullptr, nullptr).error(),
                   ErrInvalidConfig()));
    EXPECT_EQ((*client)->TrackedResources(), 0u);
    (*client)->Close();
  }
}

TEST(SshClientConnect, FirstHopOverTheGivenDialFunction) {
  std::vector<std::string> dialled;
  DialFunc dial = [&](const Context& ctx, std::string_view network, std::string_view address) {
    dialled.push_back(std::string(network) + " " + std::string(address));
    return p2p::outbound::DialTCP(ctx, address);
  };
  std::optional<RemoteAddr> seen;
  Endpoint hop = ServerA().Hop([&](std::string_view, const RemoteAddr& remote, const PublicKey&) {
    seen = remote;
    return Ok();
  });
  // Through the dial function, then a second hop through the first.
  auto client = Connect(Context::Background(), {hop, ServerB().Hop()}, dial);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(dialled, std::vector<std::string>{"tcp 127.0.0.1:" + std::to_string(ServerA().port())});
  ASSERT_TRUE(seen && seen->tcp);
  EXPECT_EQ(seen->tcp->port, ServerA().port());
  StringWriter out;
  std::string big(3 << 20, 'q');
  StringReader in(big);
  ASSERT_TRUE((*client)->Exec(Context::Background(), "cat", &in, &out, nullptr));
  EXPECT_EQ(out.Text().size(), big.size());
  EXPECT_TRUE(out.Text() == big);
}

TEST(SshClientConnect, ExecContextEndingClosesTheChannel) {
  auto client = Connect(Context::Background(), {ServerA().Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  // The command would outlive any bound of the test; the context's end returns at once.
  auto [ctx, cancel] = WithCancel(Context::Background());
  class CancelOnOutput final : public Writer {
   public:
    explicit CancelOnOutput(std::function<void()> f) : f_(std::move(f)) {}
    Status Write(const Context&, ByteView) override {
      f_();
      return Ok();
    }

   private:
    std::function<void()> f_;
  } out([&] { cancel(); });
  auto start = std::chrono::steady_clock::now();
  auto st = (*client)->Exec(ctx, "echo started; sleep 600", nullptr, &out, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), Canceled())) << st.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ((*client)->TrackedResources(), 0u);
  EXPECT_FALSE((*client)->Closed());
  StringWriter again;
  EXPECT_TRUE((*client)->Exec(Context::Background(), "echo still", nullptr, &again, nullptr));
  EXPECT_EQ(again.Text(), "still\n");
}

TEST(SshClientConnect, RefusedHostKeyFailsTheConnect) {
  Endpoint hop = ServerA().Hop([](std::string_view, const RemoteAddr&, const PublicKey&) -> Status {
    return Fail(Error::New("not this key"));
  });
  auto client = Connect(Context::Background(), {hop}, nullptr);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "SSH connection failed");
}

TEST(SshClientConnect, ThreeHopsOverTwoServers) {
  // A, then B reached through A, then A again reached through B.
  std::vector<std::string> hosts;
  std::mutex mu;
  auto record = [&](std::string_view host, const RemoteAddr&, const PublicKey& key) {
    std::lock_guard lock(mu);
    hosts.push_back(std::string(host) + " " + key.Type());
    return Ok();
  };
  std::vector<Endpoint> hops = {ServerA().Hop(record), ServerB().Hop(record), ServerA().Hop(record)};
  auto client = Connect(Context::Background(), hops, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  std::string a = "127.0.0.1:" + std::to_string(ServerA().port());
  std::string b = "127.0.0.1:" + std::to_string(ServerB().port());
  EXPECT_THAT(hosts, ::testing::ElementsAre(a + " ssh-ed25519", b + " ecdsa-sha2-nistp256", a + " ssh-ed25519"));
  StringWriter out;
  ASSERT_TRUE((*client)->Exec(Context::Background(), "echo $SSH_CONNECTION", nullptr, &out, nullptr));
  // The last hop's server sees its client come from the loopback address of server B's side.
  EXPECT_THAT(out.Text(), ::testing::HasSubstr(" " + std::to_string(ServerA().port())));
  (*client)->Close();
}

// A TCP listener that accepts and never speaks.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) accepted_.Fire();
      held_ = c;
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (held_ >= 0) ::close(held_);
  }
  int port() const { return port_; }
  sync::Signal& accepted() { return accepted_; }

 private:
  int fd_ = -1;
  int held_ = -1;
  int port_ = 0;
  sync::Signal accepted_;
  std::thread thread_;
};

bool EventuallyNoConnections(const Sshd& s) {
  for (int i = 0; i < 3000; ++i) {
    if (s.ConnectionProcesses().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SshClientConnect, StalledHopFailsAfterTwentySecondsAndClosesTheBuiltOnes) {
  Sshd own;  // a server of this test alone, so its connections can be counted
  SilentListener silent;
  FakeClock clock;
  Context ctx = Context::Background(clock);
  Endpoint stalled = own.Hop();
  stalled.Port = silent.port();
  Result<std::shared_ptr<Client>> result = Fail(Error::New("unset"));
  std::thread connect([&] { result = Connect(ctx, {own.Hop(), stalled}, nullptr); });
  ASSERT_TRUE(silent.accepted().Wait(WithTimeout(Context::Background(), 60s).first));
  ASSERT_FALSE(own.ConnectionProcesses().empty());
  clock.Advance(20s - 1ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(own.ConnectionProcesses().empty());  // the first hop is still up
  clock.Advance(1ms);
  connect.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "SSH connection failed");
  EXPECT_TRUE(EventuallyNoConnections(own));
}

// The descriptors this process holds.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(SshClientDescriptors, EveryEndingGivesBackItsDescriptors) {
  auto refuse = [](std::string_view, const RemoteAddr&, const PublicKey&) -> Status {
    return Fail(Error::New("not this key"));
  };
  (void)ServerA().port();
  (void)ServerB().port();
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"refused host key", [&] { EXPECT_FALSE(Connect(Context::Background(), {ServerA().Hop(refuse)}, nullptr)); }},
      {"nothing listening",
       [&] {
         Endpoint hop = ServerA().Hop();
         hop.Port = testing::FreePort();
         EXPECT_FALSE(Connect(Context::Background(), {hop}, nullptr));
       }},
      {"second hop refused",
       [&] { EXPECT_FALSE(Connect(Context::Background(), {ServerA().Hop(), ServerB().Hop(refuse)}, nullptr)); }},
      {"second hop not listening",
       [&] {
         Endpoint hop = ServerB().Hop();
         hop.Port = testing::FreePort();
         EXPECT_FALSE(Connect(Context::Background(), {ServerA().Hop(), hop}, nullptr));
       }},
      {"command, terminal and close over two hops",
       [&] {
         auto client = Connect(Context::Background(), {ServerA().Hop(), ServerB().Hop()}, nullptr);
         ASSERT_TRUE(client) << client.error().Text();
         EXPECT_TRUE((*client)->Exec(Context::Background(), "true", nullptr, nullptr, nullptr));
         EXPECT_FALSE((*client)->Exec(Context::Background(), "false", nullptr, nullptr, nullptr));
         auto term = (*client)->Terminal("xterm", 80, 24);
         ASSERT_TRUE(term);
         (*client)->Close();
       }},
      {"client dropped with a terminal open",
       [&] {
         auto client = Connect(Context::Background(), {ServerA().Hop()}, nullptr);
         ASSERT_TRUE(client) << client.error().Text();
         auto term = (*client)->Terminal("xterm", 80, 24);
         ASSERT_TRUE(term);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = OpenDescriptors();
    c.run();
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST(SshClientTerminal, PtySizeResizeAndExit) {
  auto client = Connect(Context::Background(), {ServerA().Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  auto term = (*client)->Terminal("xterm", 80, 24);
  ASSERT_TRUE(term) << term.error().Text();
  ASSERT_TRUE((*term)->Stdin().Write(Context::Background(), AsBytes("stty size; echo $TERM\n")));
  EXPECT_THAT(ReadUntil((*term)->Stdout(), "24 80\r\nxterm"), ::testing::HasSubstr("24 80\r\nxterm"));
  ASSERT_TRUE((*term)->Resize(120, 40));
  EXPECT_TRUE(Is((*term)->Resize(0, 40).error(), ErrInvalidConfig()));
  EXPECT_TRUE(Is((*term)->Resize(120, 1001).error(), ErrInvalidConfig()));
  ASSERT_TRUE((*term)->Stdin().Write(Context::Background(), AsBytes("stty size\n")));
  EXPECT_THAT(ReadUntil((*term)->Stdout(), "40 120"), ::testing::HasSubstr("40 120"));
  EXPECT_EQ((*client)->TrackedResources(), 1u);
  ASSERT_TRUE((*term)->Stdin().Write(Context::Background(), AsBytes("exit 0\n")));
  EXPECT_TRUE((*term)->Wait());
  EXPECT_TRUE((*term)->Wait());  // the stored result
  EXPECT_TRUE((*term)->Done().Fired());
  EXPECT_EQ((*client)->TrackedResources(), 0u);

  auto failing = (*client)->Terminal("vt100", 80, 24);
  ASSERT_TRUE(failing);
  ASSERT_TRUE((*failing)->Stdin().Write(Context::Background(), AsBytes("exit 3\n")));
  EXPECT_TRUE(Is((*failing)->Wait().error(), ErrSessionFailed()));
  (*client)->Close();
}

TEST(SshClientTerminal, ArgumentRefusals) {
  auto client = Connect(Context::Background(), {ServerA().Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  for (auto [term, cols, rows] : std::vector<std::tuple<std::string, int, int>>{
           {std::string(129, 'x'), 80, 24}, {"", 80, 24}, {"xterm", 0, 24}, {"xterm", 80, 1001}, {"xterm", 1001, 24}}) {
    auto t = (*client)->Terminal(term, cols, rows);
    ASSERT_FALSE(t);
    EXPECT_TRUE(Is(t.error(), ErrInvalidConfig())) << term.size() << " " << cols << "x" << rows;
  }
  EXPECT_TRUE((*client)->Terminal(std::string(128, 'x'), 1000, 1000));
}

class CountingResource final : public Resource {
 public:
  void CloseResource() override { ++closes; }
  std::atomic<int> closes{0};
};

TEST(SshClientResources, SixtyFifthIsRefusedAndCloseClosesEverything) {
  auto client = Connect(Context::Background(), {ServerA().Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  auto term = (*client)->Terminal("xterm", 80, 24);
  ASSERT_TRUE(term);
  // Output waits unread in the terminal when the client closes: the close cuts it.
  ASSERT_TRUE((*term)->Stdin().Write(Context::Background(), AsBytes(std::string("echo $((6*7))\n"))));
  {
    std::vector<std::byte> first(1);
    auto got = (*term)->Stdout().Read(Context::Background(), first);
    ASSERT_TRUE(got && *got == 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the rest reaches the terminal
  std::vector<std::shared_ptr<CountingResource>> fakes;
  for (int i = 0; i < 63; ++i) {
    fakes.push_back(std::make_shared<CountingResource>());
    ASSERT_TRUE((*client)->state()->Track(fakes.back()));
  }
  EXPECT_EQ((*client)->TrackedResources(), 64u);
  auto refused = (*client)->Terminal("xterm", 80, 24);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "SSH connection closed");
  auto extra = std::make_shared<CountingResource>();
  EXPECT_TRUE(Is((*client)->state()->Track(extra).error(), ErrConnectionClosed()));
  EXPECT_EQ(extra->closes.load(), 1);  // a refused resource is closed
  EXPECT_EQ((*client)->TrackedResources(), 64u);

  (*client)->Close();
  (*client)->Close();
  EXPECT_TRUE((*client)->Done().Fired());
  EXPECT_TRUE((*term)->Done().Fired());
  for (auto& f : fakes) EXPECT_EQ(f->closes.load(), 1);
  EXPECT_EQ((*client)->TrackedResources(), 0u);
  std::vector<std::byte> buf(16);
  auto read = (*term)->Stdout().Read(Context::Background(), buf);
  EXPECT_TRUE(!read || *read == 0);
  EXPECT_FALSE((*client)->Exec(Context::Background(), "true", nullptr, nullptr, nullptr));
  EXPECT_TRUE(Is((*client)->Terminal("xterm", 80, 24).error(), ErrConnectionClosed()) ||
              Is((*client)->Terminal("xterm", 80, 24).error(), ErrSessionFailed()));
}

// A writer that keeps a command's output flowing until told to stop.
class CountingWriter final : public Writer {
 public:
  Status Write(const Context&, ByteView data) override {
    bytes += data.size();
    return Ok();
  }
  std::atomic<size_t> bytes{0};
};

// Close from one thread while the owning thread pumps a terminal's output and input and a
// command's output to other threads: everything ends, nothing is touched after it is freed.
TEST(SshClientLifetime, CloseAgainstRunningPumps) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto client = Connect(Context::Background(), {ServerA().Hop()}, nullptr);
    ASSERT_TRUE(client) << client.error().Text();
    auto term = (*client)->Terminal("xterm", 80, 24);
    ASSERT_TRUE(term);
    std::string start = "yes pump | head -c 50000000\n";
    ASSERT_TRUE((*term)->Stdin().Write(Context::Background(), AsBytes(start)));
    std::atomic<size_t> read{0};
    std::thread reader([&] {
      std::vector<std::byte> buf(4096);
      for (;;) {
        auto n = (*term)->Stdout().Read(Context::Background(), buf);
        if (!n || *n == 0) return;
        read += *n;
      }
    });
    std::thread writer([&] {
      for (int i = 0; i < 10000; i++) {
        if (!(*term)->Stdin().Write(Context::Background(), AsBytes(std::string_view("x")))) return;
      }
    });
    CountingWriter out;
    std::thread command([&] {
      (void)(*client)->Exec(Context::Background(), "yes command | head -c 50000000", nullptr, &out, nullptr);
    });
    for (int i = 0; i < 10000 && (read < 65536 || out.bytes < 65536); i++) std::this_thread::sleep_for(1ms);
    EXPECT_GE(read.load(), 65536u);
    EXPECT_GE(out.bytes.load(), 65536u);
    (*client)->Close();
    reader.join();
    writer.join();
    command.join();
    EXPECT_TRUE((*client)->Done().Fired());
    EXPECT_TRUE((*term)->Done().Fired());
    EXPECT_EQ((*client)->TrackedResources(), 0u);
  }
}

TEST(SshClientLifetime, CancellingTheConnectContextClosesClientAndTerminals) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto client = Connect(ctx, {ServerA().Hop()}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  auto term = (*client)->Terminal("xterm", 80, 24);
  ASSERT_TRUE(term);
  cancel();
  auto bound = WithTimeout(Context::Background(), 60s);
  EXPECT_TRUE((*client)->Done().Wait(bound.first));
  EXPECT_TRUE((*term)->Done().Wait(bound.first));
}

TEST(SshClientLifetime, TerminalContextEndingClosesTheTerminal) {
  auto client = Connect(Context::Background(), {ServerA().Hop()}, nullptr);
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto term = (*client)->TerminalContext(ctx, "xterm", 80, 24);
  ASSERT_TRUE(term);
  cancel();
  EXPECT_TRUE((*term)->Done().Fired());
  EXPECT_TRUE(Is((*term)->Wait().error(), ErrSessionFailed()));
  EXPECT_FALSE((*client)->Closed());
  EXPECT_EQ((*client)->TrackedResources(), 0u);
}

TEST(SshClientKeepalive, AnsweredProbesKeepTheClientAndASilentServerGoesOneIntervalAfter) {
  Sshd own;
  FakeClock clock;
  Context ctx = Context::Background(clock);
  auto reports = std::make_shared<sync::BoundedQueue<bool>>(16);
  KeepaliveConfig cfg{10s, 3, [reports](bool answered) { reports->TrySend(answered); }};
  auto client = ConnectWithKeepalive(ctx, {own.Hop()}, nullptr, cfg);
  ASSERT_TRUE(client) << client.error().Text();
  auto bound = [] { return WithTimeout(Context::Background(), 60s); };
  // sshd answers every keepalive request with a failure; each answer keeps the client.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(10s);
    auto b = bound();
    auto r = reports->Receive(b.first);
    ASSERT_TRUE(r) << "probe " << i;
    EXPECT_TRUE(*r) << "probe " << i;
    EXPECT_FALSE((*client)->Closed());
  }
  own.SignalConnections(SIGSTOP);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);  // the probe goes out, unanswered
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s - 1ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE((*client)->Closed());
  clock.Advance(1ms);
  auto b = bound();
  EXPECT_TRUE((*client)->Done().Wait(b.first));
  own.SignalConnections(SIGCONT);
}

}  // namespace
}  // namespace kiv::clients::sshclient

#if KIV_DEBUG_CHECKS
namespace kiv::clients::sshclient {
namespace {

// Debug builds keep the set of each connection's live channels: a call through one already
// freed aborts instead of reaching the library.
TEST(SshClientDebugRegistry, CallThroughAFreedChannelAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto use_after_free = [] {
    auto client = Connect(Context::Background(), {ServerA().Hop()}, nullptr);
    if (!client) return;
    internal::Session& s = (*client)->state()->final();
    (void)s.Do(Context::Background(), [&](ssh_session) {
      ssh_channel ch = s.NewChannel();
      s.FreeChannel(ch);
      s.FreeChannel(ch);
      return SSH_OK;
    });
  };
  EXPECT_DEATH(use_after_free(), "a call through a freed SSH channel");
}

}  // namespace
}  // namespace kiv::clients::sshclient
#endif
