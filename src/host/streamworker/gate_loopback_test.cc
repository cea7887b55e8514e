// The gate behind a loopback listener on 127.0.0.1:3391, driven by the link's own worker
// connection: the link installs tickets, dials with the preface, hands the socket out, drains
// and retires, and reads the gate's reports. A small stand-in plays the shadow server's part:
// it accepts, passes the preface to the gate, confirms NLA, and tells the gate when its peer
// closed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/streamworker/gate.h"
#include "p2p/streamhost/worker.h"
#include "p2p/streamhost/worker_testing.h"

namespace kiv::host::streamworker {
namespace {

namespace sh = p2p::streamhost;
namespace sc = p2p::streamcredentialv1;
using namespace std::chrono_literals;
using sh::testing::Eventually;

class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override { ok = sh::testing::EnterOwnNetworkNamespace(); }
  static inline bool ok = false;
};
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

ID16 Id(uint8_t b) {
  ID16 id;
  id.fill(std::byte{b});
  return id;
}
ID32 TicketFor(const ID16& id) {
  ID32 t;
  t.fill(std::byte{static_cast<uint8_t>(0x80 + static_cast<uint8_t>(id[0]))});
  return t;
}

class AnyConnector final : public StreamConnector {
 public:
  Status claim() override { return Ok(); }
};

// An accepted socket as the shadow server holds it.
class LoopSocket final : public Socket {
 public:
  LoopSocket(int fd, uint64_t key) : fd_(fd), key_(key) {}
  Status Close() override {
    closes.fetch_add(1);
    return ::shutdown(fd_, SHUT_RDWR) == 0 ? Status(Ok()) : Status(Fail(Error::New("shutdown failed")));
  }
  Status DrainInput(const Context&) override {
    drains.fetch_add(1);
    return Ok();
  }
  uint64_t Key() const override { return key_; }
  int fd() const { return fd_; }
  std::atomic<int> closes{0}, drains{0};

 private:
  int fd_;
  uint64_t key_;
};

// The worker's side: the gate, its reports on the ingress pipe, and the library stand-in.
class GateWorker final : public GateEvents {
 public:
  explicit GateWorker(Clock& clock) : clock_(clock), listener_(sh::kShadowPort) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
    link_fd_ = sv[0];
    fd_ = sv[1];
    GateOptions o;
    o.worker_token = [] { return Status(Ok()); };
    o.clock = &clock_;
    Generation g = sh::testing::TestGeneration();
    g.CertificateSHA256.clear();
    Result<Gate> made = NewWorkerGate(this, g, o);
    made_ = made.has_value();
    if (made) gate_ = std::move(*made);
    pipe_ = std::thread([this] { Pipe(); });
    accept_ = std::thread([this] { Accept(); });
  }
  ~GateWorker() override {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::shutdown(listener_.fd(), SHUT_RDWR);
    pipe_.join();
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) ::shutdown(s->fd(), SHUT_RDWR);
    }
    for (std::thread& t : readers_) t.join();
    for (auto& s : sockets_) ::close(s->fd());
    gate_ = Gate();
    ::close(fd_);
  }
  bool ok() const { return made_ && listener_.ok(); }
  std::shared_ptr<sh::testing::PairChannel> LinkChannel() { return std::make_shared<sh::testing::PairChannel>(link_fd_); }
  Gate& gate() { return gate_; }

  Status Report(const Context&, IngressKind kind, const ID16& connection) override {
    sh::ingressData d;
    d.kind = kind;
    d.connection = connection;
    sh::ingressMessage m(d);
    Result<Secret> enc = sh::encodeIngress(&m);
    if (!enc) return Fail(enc.error());
    std::lock_guard lock(write_mu_);
    if (::send(fd_, enc->data(), enc->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(enc->size())) {
      return Fail(Error::New("ingress pipe closed"));
    }
    reports.fetch_add(1);
    return Ok();
  }
  void RetirementFailed(const Error&) override { retirement_failures.fetch_add(1); }

  std::shared_ptr<LoopSocket> Socket(size_t i) {
    std::lock_guard lock(mu_);
    auto it = sockets_.begin();
    for (; i > 0 && it != sockets_.end(); --i) ++it;
    return it == sockets_.end() ? nullptr : *it;
  }

  std::atomic<bool> confirm_nla{true};
  std::atomic<int> refused{0}, admitted{0}, reports{0}, retirement_failures{0}, applied{0};

 private:
  // Each message is taken off the pipe and applied under apply_mu_, so a message no longer
  // queued has been applied by the time apply_mu_ is free.
  void Pipe() {
    std::vector<std::byte> buf(sh::kMaxIngressMessage + 1);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      std::lock_guard lock(apply_mu_);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0 || stop_) return;
      AnyConnector connector;
      (void)gate_.ApplyConnectorMessage(Context::Background(clock_), &connector,
                                        ByteView(buf.data(), static_cast<size_t>(n)));
      applied.fetch_add(1);
    }
  }
  // The link writes its install before it dials, so the install is on the pipe before the
  // socket is accepted. The stand-in judges a preface only once the pipe holds nothing more
  // and the message taken last has been applied, as a worker serving its pipe promptly would.
  void AwaitPipeApplied() {
    for (;;) {
      {
        std::lock_guard lock(apply_mu_);
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0 || stop_) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  void Accept() {
    uint64_t key = 0;
    for (;;) {
      int s = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0 || stop_) {
        if (s >= 0) ::close(s);
        return;
      }
      std::byte pre[sh::kPrefaceSize];
      size_t got = 0;
      while (got < sh::kPrefaceSize) {
        ssize_t r = ::read(s, pre + got, sh::kPrefaceSize - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      Result<std::function<void()>> release = gate_.BeginSocket();
      if (!release) {
        ::close(s);
        continue;
      }
      AwaitPipeApplied();
      auto sock = std::make_shared<LoopSocket>(s, ++key);
      const Context ctx = Context::Background(clock_);
      Result<ID16> id = gate_.Consume(ctx, ByteView(pre, got), sock);
      (*release)();
      if (!id) {
        refused.fetch_add(1);
        ::close(s);
        continue;
      }
      admitted.fetch_add(1);
      std::lock_guard lock(mu_);
      sockets_.push_back(sock);
      readers_.emplace_back([this, sock, ctx, connection = *id] {
        if (confirm_nla) (void)gate_.Authenticated(ctx, sock->Key(), connection);
        char b[256];
        while (::read(sock->fd(), b, sizeof(b)) > 0) {
        }
        // The library's close callback.
        (void)gate_.PeerClosed(ctx, sock->Key(), connection);
      });
    }
  }

  Clock& clock_;
  sh::testing::Listener listener_;
  int fd_ = -1, link_fd_ = -1;
  bool made_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_, write_mu_, apply_mu_;
  std::list<std::shared_ptr<LoopSocket>> sockets_;
  std::vector<std::thread> readers_;
  std::thread pipe_, accept_;
  Gate gate_;  // last: its timers' retirements report through the members above
};

class GateLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OwnNamespace::ok) << "the test needs a network namespace of its own (root)";
    worker_side = std::make_unique<GateWorker>(clock);
    ASSERT_TRUE(worker_side->ok());
    sh::ServiceWorkerDeps deps;
    deps.manager = admission;
    deps.brokerLease.Epoch = Id(9);
    deps.brokerLease.Revision = 3;
    deps.brokerLease.Generation = 4;
    deps.brokerLease.Mode = 2;
    deps.ingress = worker_side->LinkChannel();
    deps.peer_instance = 77;
    deps.generation = sh::testing::TestGeneration();
    deps.current = [] { return true; };
    deps.reap = [](const Context&, uint32_t, uint64_t) { return Ok(); };
    deps.inputDrained = [r = rec](const Context&, const ID16&) {
      r->drained.fetch_add(1);
      return Ok();
    };
    deps.open_admission = [lease = deps.brokerLease, r = rec](const Context&)
        -> Result<std::unique_ptr<sh::AdmissionClient>> {
      return std::unique_ptr<sh::AdmissionClient>(new sh::testing::FakeAdmissionClient(lease, &r->grants, &r->mu));
    };
    deps.report_failure = [r = rec](std::string_view, const Error&) { r->failures.fetch_add(1); };
    deps.clock = &clock;
    link = std::make_shared<sh::serviceWorker>(std::move(deps));
    link->StartReports();
  }
  void TearDown() override {
    if (link) {
      link->close();
      (void)link->done().Wait(Context::Background());
      // A close the worker reported is drained by the link on a task of its own, which holds
      // the link (and this fixture's clock) until it has ended.
      EXPECT_TRUE(Eventually([&] { return link.use_count() == 1; })) << "the link's own drain never ended";
    }
    link.reset();
    worker_side.reset();
  }
  Status Reserve(const ID16& id) {
    sc::Setup s = sh::testing::SetupFor(sh::testing::TestGeneration(), clock.Now() + 20s);
    return link->Reserve(ctx, s, id, TicketFor(id), 20s);
  }

  FakeClock clock;
  Context ctx = Context::Background(clock);
  std::unique_ptr<GateWorker> worker_side;
  std::shared_ptr<sh::testing::FakeAdmission> admission = std::make_shared<sh::testing::FakeAdmission>();
  struct Recorded {
    std::mutex mu;
    std::vector<sh::StreamGrantRequest> grants;
    std::atomic<int> drained{0}, failures{0};
  };
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::shared_ptr<sh::serviceWorker> link;
};

TEST_F(GateLoopbackTest, AdmittedConnectionRunsToTheLinksRetirement) {
  const ID16 id = Id(1);
  ASSERT_TRUE(Reserve(id));
  EXPECT_EQ(worker_side->gate().held(), 1u);
  Result<durable::UniqueFd> sock = link->TakeSocket(ctx, id);
  ASSERT_TRUE(sock.has_value());
  ASSERT_EQ(::write(sock->get(), "rdp!", 4), 4);
  EXPECT_TRUE(link->Authenticated(ctx, id));
  // The link retires: the gate shuts the socket down, drains the input and reports the close.
  ASSERT_TRUE(link->Drain(ctx, id));
  // The close is reported before the gate lets the admission go.
  EXPECT_TRUE(Eventually([&] { return worker_side->gate().held() == 0; }));
  std::shared_ptr<LoopSocket> held = worker_side->Socket(0);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->drains.load(), 1);
  char b;
  EXPECT_EQ(::read(sock->get(), &b, 1), 0);  // the shadow server's end is shut
  EXPECT_EQ(rec->drained.load(), 1);
  EXPECT_EQ(rec->failures.load(), 0);
  EXPECT_EQ(worker_side->retirement_failures.load(), 0);
  EXPECT_FALSE(link->dead());
}

TEST_F(GateLoopbackTest, ReplayedPrefaceIsRefusedAndTheConnectionLives) {
  const ID16 id = Id(2);
  ASSERT_TRUE(Reserve(id));
  ASSERT_TRUE(link->Authenticated(ctx, id));
  // A second socket presenting the spent ticket.
  durable::UniqueFd replay(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(sh::kShadowPort);
  ASSERT_EQ(::connect(replay.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const ID32 ticket = TicketFor(id);
  sh::Preface p = sh::BuildPreface(ByteView(ticket));
  ASSERT_EQ(::write(replay.get(), p.data(), p.size()), static_cast<ssize_t>(p.size()));
  char b;
  EXPECT_EQ(::read(replay.get(), &b, 1), 0);
  EXPECT_EQ(worker_side->refused.load(), 1);
  EXPECT_EQ(worker_side->admitted.load(), 1);
  EXPECT_EQ(worker_side->gate().held(), 1u);
  ASSERT_TRUE(link->Drain(ctx, id));
}

TEST_F(GateLoopbackTest, PeerCloseIsReportedAndDrainedByTheLink) {
  const ID16 id = Id(3);
  ASSERT_TRUE(Reserve(id));
  ASSERT_TRUE(link->Authenticated(ctx, id));
  Result<durable::UniqueFd> sock = link->TakeSocket(ctx, id);
  ASSERT_TRUE(sock.has_value());
  ASSERT_EQ(::shutdown(sock->get(), SHUT_RDWR), 0);  // the client's end closes
  ASSERT_TRUE(Eventually([&] { return worker_side->gate().held() == 0; }));
  std::shared_ptr<LoopSocket> held = worker_side->Socket(0);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->closes.load(), 0);  // the peer closed first: no shutdown of our own
  EXPECT_EQ(held->drains.load(), 1);
  ASSERT_TRUE(Eventually([&] { return rec->drained.load() == 1; }));
  EXPECT_EQ(worker_side->retirement_failures.load(), 0);
  // The drain the link started on its own has ended.
  ASSERT_TRUE(Eventually([&] { return link->Drain(ctx, id).has_value(); }));
}

TEST_F(GateLoopbackTest, UnauthenticatedConnectionIsRetiredAtItsDeadline) {
  worker_side->confirm_nla = false;
  const ID16 id = Id(4);
  ASSERT_TRUE(Reserve(id));
  Result<durable::UniqueFd> sock = link->TakeSocket(ctx, id);
  ASSERT_TRUE(sock.has_value());
  // The stand-in holds the admitted socket before the deadline falls due.
  ASSERT_TRUE(Eventually([&] { return worker_side->admitted.load() == 1; }));
  clock.Advance(20s);
  char b;
  EXPECT_EQ(::read(sock->get(), &b, 1), 0);  // shut down by the gate's timer
  ASSERT_TRUE(Eventually([&] { return worker_side->gate().held() == 0; }));
  ASSERT_TRUE(Eventually([&] { return rec->drained.load() == 1; }));
  std::shared_ptr<LoopSocket> held = worker_side->Socket(0);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->closes.load(), 1);
  EXPECT_EQ(worker_side->retirement_failures.load(), 0);
  ASSERT_TRUE(Eventually([&] { return link->Drain(ctx, id).has_value(); }));
}

}  // namespace
}  // namespace kiv::host::streamworker
