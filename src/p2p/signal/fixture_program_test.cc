// kiv-signal-fixture as scripts/run-host starts it: the line it announces itself with names the
// lease configuration a host and a client are given (issuer, key id, key), the leases of a
// session verify under exactly that configuration, and a session's lease renewal is answered with
// the next epoch's lease, so that a link outlives its first lease; and a process of another
// local account cannot take over a registered host's id there.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "p2p/outbound/policy.h"
#include "p2p/pairing/code.h"
#include "p2p/session/lease.h"
#include "p2p/signal/client.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/messages.h"

#ifndef KIV_SIGNAL_FIXTURE
#error "KIV_SIGNAL_FIXTURE names the kiv-signal-fixture program"
#endif

using namespace std::chrono_literals;

namespace kiv::p2p::signal {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program as run-host starts it: serving until its standard input, a pipe the test holds the
// write end of, ends; its standard output in a file.
class Program {
 public:
  // nofile, when given, is the program's descriptor limit.
  Program(const std::string& folder, const std::string& out, rlim_t nofile = 0) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      const rlimit limit{nofile, nofile};
      if (nofile != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::execl(KIV_SIGNAL_FIXTURE, KIV_SIGNAL_FIXTURE, folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    feed_ = in[1];
  }
  ~Program() {
    if (feed_ >= 0) ::close(feed_);
    if (pid_ > 0) {
      for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(10'000);
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int feed_ = -1;
};

// The line the program announces itself with once it serves (empty if none comes within 30 s).
std::string ReadyLine(const std::string& out) {
  std::string line;
  for (int i = 0; i < 3000 && line.find('\n') == std::string::npos; ++i) {
    ::usleep(10'000);
    line = ReadAll(out);
  }
  return line;
}

// Registers the host key on the connection with its proof; what the service answered.
std::string RegisterHost(const Context& ctx, Dialed& conn, const crypto::Ed25519KeyPair& key) {
  if (!conn.client->Send(ctx, fixture::HostRegistration(key.secret_key, conn.challenge.Nonce))) return "unsent";
  Result<Received> answer = conn.client->Recv(ctx);
  return answer ? answer->Env.Type : answer.error().Text();
}

// A device's connect to the host id, for a VNC session.
Status ConnectTo(const Context& ctx, Dialed& device, const std::string& host_id) {
  Connect c;
  c.V = 1;
  c.Type = std::string(kTypeConnect);
  c.HostId = host_id;
  c.Proto = "vnc";
  return device.client->Send(ctx, c);
}

// A TCP connection to 127.0.0.1 at the URL's port that sends nothing (its connect not waited
// for), or -1.
int SilentConnection(const std::string& url) {
  const std::size_t colon = url.rfind(':'), slash = url.find('/', colon);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the service ends the connection within `limit`: a read sees its end.
bool EndedWithin(int fd, int limit_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, limit_ms) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// A client of the service's at the URL, served within 10 s: its dial gets the challenge.
std::string Served(const std::string& url, const std::string& root_pem) {
  Result<outbound::Policy> policy = outbound::Policy::New({.TrustRoots = outbound::RootSet{root_pem}});
  if (!policy) return policy.error().Text();
  auto bounded = WithTimeout(Context::Background(SystemClock()), 10s);
  Result<Dialed> d = DialWithPolicy(bounded.first, url, *policy);
  return d ? "served" : d.error().Text();
}

// Once a burst of connections has taken every descriptor the program may have and gone, the
// program serves again: its accepts failed meanwhile, and it went on accepting.
TEST(SignalFixtureProgram, ServesAgainAfterABurstTookAllItsDescriptors) {
  durable::testing::TestDir folder;
  const std::string out = folder / "ready";
  Program service(folder.path(), out, 64);
  ASSERT_TRUE(service.started());
  std::istringstream ready(ReadyLine(out));
  std::string word, url;
  ready >> word >> url;
  ASSERT_EQ(word, "ready");
  // One connection that ends in its handshake first: a sanitizing build checks a type it has
  // not seen before by reading a file, which it cannot do once the descriptors are gone.
  const int first = SilentConnection(url);
  ASSERT_GE(first, 0);
  ::usleep(200'000);
  ::close(first);
  ::usleep(200'000);
  std::vector<int> burst;
  for (int i = 0; i < 300; ++i) {
    const int fd = SilentConnection(url);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    burst.push_back(fd);
  }
  ::usleep(1'000'000);  // the program accepts what it can and fails the rest
  for (const int fd : burst) ::close(fd);
  EXPECT_EQ(Served(url, ReadAll(folder / "signal-root.pem")), "served");
}

// A connection that never begins its TLS handshake is closed at the opening limit; and over the
// connection cap a new one is closed at once, while those under it stand.
TEST(SignalFixtureProgram, SilentConnectionsAreClosedAndTheirNumberCapped) {
  fixture::Options o;
  o.opening_limit = 1500ms;
  o.max_connections = 3;
  fixture::Service service(o);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(SilentConnection(service.URL()));
  for (int i = 0; i < 200 && service.Accepted() < 3; ++i) ::usleep(10'000);
  ASSERT_EQ(service.Accepted(), 3u);
  const int over = SilentConnection(service.URL());
  EXPECT_TRUE(EndedWithin(over, 1000)) << "a connection over the cap was left open";
  for (const int fd : held) EXPECT_FALSE(EndedWithin(fd, 0)) << "closed before its opening limit";
  for (const int fd : held) EXPECT_TRUE(EndedWithin(fd, 3000)) << "a silent connection was left open";
  EXPECT_EQ(Served(service.URL(), service.RootPEM()), "served");
  for (const int fd : held) ::close(fd);
  ::close(over);
}

TEST(SignalFixtureProgram, AnnouncesTheLeaseItSignsAndRenewsIt) {
  durable::testing::TestDir folder;
  const std::string out = folder / "ready";
  Program service(folder.path(), out);
  ASSERT_TRUE(service.started());
  const std::string line = ReadyLine(out);
  std::istringstream ready(line);
  std::string word, url, key, issuer, kid;
  ready >> word >> url >> key >> issuer >> kid;
  ASSERT_EQ(word, "ready") << line;
  ASSERT_FALSE(kid.empty()) << "the ready line names no lease issuer and key id: " << line;
  Result<Bytes> pub = encoding::Base64Decode(key);
  ASSERT_TRUE(pub) << key;

  Result<outbound::Policy> policy =
      outbound::Policy::New({.TrustRoots = outbound::RootSet{ReadAll(folder / "signal-root.pem")}});
  ASSERT_TRUE(policy) << policy.error().Text();
  Context ctx = Context::Background(SystemClock());
  auto bounded = WithTimeout(ctx, 30s);
  Result<Dialed> host = DialWithPolicy(bounded.first, url, *policy);
  ASSERT_TRUE(host) << url << ": " << host.error().Text();
  Result<Dialed> client = DialWithPolicy(bounded.first, url, *policy);
  ASSERT_TRUE(client) << client.error().Text();

  const crypto::Ed25519KeyPair host_key = crypto::Ed25519Generate();
  ASSERT_EQ(RegisterHost(bounded.first, *host, host_key), "register-ok");
  ASSERT_TRUE(ConnectTo(bounded.first, *client,
                        pairing::DeriveHostID(Bytes(host_key.public_key.begin(), host_key.public_key.end()))));
  Result<Received> opened = host->client->Recv(bounded.first);
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_EQ(opened->Env.Type, "session-open");
  Result<SessionOpen> open = Unmarshal<SessionOpen>(opened->Data.view());
  ASSERT_TRUE(open) << open.error().Text();

  // The verifier a host configured from the announcement builds.
  session::EpochGuard epochs;
  const session::LeaseVerifier verifier{.ExpectedIss = issuer, .Current = {kid, *pub}, .Epochs = &epochs};
  Result<session::LeaseClaims> first = verifier.VerifyLease(open->Lease.Jws, SystemClock().Now());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Iss, issuer);

  LeaseRenew renew;
  renew.V = 1;
  renew.Type = std::string(kTypeLeaseRenew);
  renew.SID = opened->Env.SID;
  renew.ReqId = "renew-1";
  ASSERT_TRUE(host->client->Send(bounded.first, renew));
  auto answer_within = WithTimeout(ctx, 10s);
  Result<Received> answered = host->client->Recv(answer_within.first);
  ASSERT_TRUE(answered) << "no answer to the session's lease renewal: " << answered.error().Text();
  ASSERT_EQ(answered->Env.Type, "lease");
  Result<Lease> lease = Unmarshal<Lease>(answered->Data.view());
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(lease->ReqId, "renew-1");
  Result<session::LeaseClaims> next = verifier.VerifyLease(lease->Jws, SystemClock().Now());
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Sid, first->Sid);
  EXPECT_GT(next->Epoch, first->Epoch);
}

// A process of another local account (an unused uid, no groups): forked while the test has no
// thread of its own yet, it waits for a host id, dials the service, sends a registration of that
// id with neither key nor proof, and reports, one line each, its uid, every message type it then
// receives and the end of its connection ("ended"), until the connection ends or 10 s pass.
class OtherAccount {
 public:
  static constexpr uid_t kUid = 54329;

  OtherAccount(const std::string& url, const std::string& root_pem) {
    int go[2], report[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(report[0]);
      Run(go[0], report[1], url, root_pem);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(report[1]);
    go_ = go[1];
    report_ = report[0];
  }
  ~OtherAccount() {
    if (go_ >= 0) ::close(go_);
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OtherAccount(const OtherAccount&) = delete;
  OtherAccount& operator=(const OtherAccount&) = delete;

  bool started() const { return pid_ > 0; }
  void Go(const std::string& host_id) {
    const std::string line = host_id + "\n";
    ASSERT_EQ(::write(go_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next report line, or empty once the process has ended or 20 s have passed.
  std::string NextReport() {
    while (buffered_.find('\n') == std::string::npos) {
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) return {};
      char buf[256];
      const ssize_t n = ::read(report_, buf, sizeof buf);
      if (n <= 0) return {};
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t end = buffered_.find('\n');
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
  }

 private:
  static void Say(int fd, const std::string& what) {
    const std::string line = what + "\n";
    (void)!::write(fd, line.data(), line.size());
  }
  static void Run(int go, int report, const std::string& url, const std::string& root_pem) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUid, kUid, kUid) != 0 || ::setresuid(kUid, kUid, kUid) != 0) {
      return Say(report, "could not become another account");
    }
    Say(report, "uid " + std::to_string(::getuid()));
    std::string host_id;
    char c = 0;
    while (::read(go, &c, 1) == 1 && c != '\n') host_id.push_back(c);
    Result<outbound::Policy> policy = outbound::Policy::New({.TrustRoots = outbound::RootSet{root_pem}});
    if (!policy) return Say(report, "policy: " + policy.error().Text());
    Context ctx = Context::Background(SystemClock());
    auto bounded = WithTimeout(ctx, 10s);
    Result<Dialed> conn = DialWithPolicy(bounded.first, url, *policy);
    if (!conn) return Say(report, "dial: " + conn.error().Text());
    Register r;
    r.V = 1;
    r.Type = std::string(kTypeRegister);
    r.HostId = host_id;
    if (!conn->client->Send(bounded.first, r)) return Say(report, "unsent");
    for (;;) {
      Result<Received> got = conn->client->Recv(bounded.first);
      if (!got) return Say(report, bounded.first.Done() ? "still open" : "ended");
      Say(report, got->Env.Type);
    }
  }

  pid_t pid_ = -1;
  int go_ = -1;
  int report_ = -1;
  std::string buffered_;
};

// The takeover the service must refuse: another account's process registers the live host's id
// with no proof. It is refused and its connection ended; the device's session still reaches the
// host that proved its key, and nothing of it reaches the other account.
TEST(SignalFixtureProgram, AnotherAccountCannotTakeOverARegisteredHost) {
  ASSERT_EQ(::geteuid(), 0u) << "the test makes another account's process: run it as root";
  durable::testing::TestDir folder;
  const std::string out = folder / "ready";
  Program service(folder.path(), out);
  ASSERT_TRUE(service.started());
  std::istringstream ready(ReadyLine(out));
  std::string word, url;
  ready >> word >> url;
  ASSERT_EQ(word, "ready");
  const std::string root_pem = ReadAll(folder / "signal-root.pem");
  OtherAccount other(url, root_pem);  // before this process dials (and so has threads)
  ASSERT_TRUE(other.started());
  ASSERT_EQ(other.NextReport(), "uid " + std::to_string(OtherAccount::kUid));

  Result<outbound::Policy> policy = outbound::Policy::New({.TrustRoots = outbound::RootSet{root_pem}});
  ASSERT_TRUE(policy) << policy.error().Text();
  Context ctx = Context::Background(SystemClock());
  auto bounded = WithTimeout(ctx, 30s);
  Result<Dialed> host = DialWithPolicy(bounded.first, url, *policy);
  ASSERT_TRUE(host) << host.error().Text();
  const crypto::Ed25519KeyPair host_key = crypto::Ed25519Generate();
  const std::string host_id = pairing::DeriveHostID(Bytes(host_key.public_key.begin(), host_key.public_key.end()));
  ASSERT_EQ(RegisterHost(bounded.first, *host, host_key), "register-ok");

  other.Go(host_id);
  EXPECT_EQ(other.NextReport(), "register-err");

  Result<Dialed> device = DialWithPolicy(bounded.first, url, *policy);
  ASSERT_TRUE(device) << device.error().Text();
  ASSERT_TRUE(ConnectTo(bounded.first, *device, host_id));
  auto opened_within = WithTimeout(ctx, 10s);
  Result<Received> opened = host->client->Recv(opened_within.first);
  ASSERT_TRUE(opened) << "the device's session did not reach the host: " << opened.error().Text();
  EXPECT_EQ(opened->Env.Type, "session-open");

  std::vector<std::string> rest;
  for (std::string line = other.NextReport(); !line.empty(); line = other.NextReport()) rest.push_back(line);
  EXPECT_EQ(rest, std::vector<std::string>{"ended"}) << "the other account's connection was not ended at once, or "
                                                        "heard more";
}

}  // namespace
}  // namespace kiv::p2p::signal
