#include "p2p/ruriclient/client.h"
#include "p2p/ruriclient/client_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/registry/ledger.h"

namespace kiv::p2p::ruriclient {
namespace {

using testing::Valid;
using testing::WaitForEnd;

struct Recorder {
  std::mutex mu;
  std::vector<State> states;
  std::vector<std::string> errors;
  Events events() {
    Events e;
    e.OnState = [this](State s) {
      std::lock_guard<std::mutex> l(mu);
      states.push_back(s);
    };
    e.OnError = [this](std::string_view k, std::string_view m) {
      std::lock_guard<std::mutex> l(mu);
      errors.push_back(std::string(k) + ": " + std::string(m));
    };
    return e;
  }
  std::vector<State> snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return states;
  }
};

FakeClock& OtherClock() {
  static FakeClock clock;
  return clock;
}

TEST(StartClientTest, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stream without prelude first", [](ClientConfig& c) { c.Proto = "stream"; c.SignalURL.clear(); }, "STREAM_CREDENTIAL_UNSUPPORTED"},
      {"no token", [](ClientConfig& c) { c.Token.clear(); c.Target.Pub.clear(); }, ErrNeedsSignal().Text()},
      {"31-byte host key", [](ClientConfig& c) { c.Target.Pub.resize(31); c.DevicePriv.resize(3); }, ErrNeedsTarget().Text()},
      {"33-byte host key", [](ClientConfig& c) { c.Target.Pub.resize(33); }, ErrNeedsTarget().Text()},
      {"selector with only an enrolment", [](ClientConfig& c) { c.Access.EnrollmentID = "abcdefghijklmnop"; c.DevicePriv.resize(32); }, ErrAccessDeviceSelectorRefused().Text()},
      {"32-byte device key", [](ClientConfig& c) { c.DevicePriv.resize(32); c.Proto.clear(); }, ErrNeedsDeviceKey().Text()},
      {"no proto", [](ClientConfig& c) { c.Proto.clear(); c.Lease.KID.clear(); }, ErrNeedsProto().Text()},
      {"no lease kid", [](ClientConfig& c) { c.Lease.KID.clear(); c.ListenIP = "10.0.0.1"; }, ErrNeedsLeaseTrust().Text()},
      {"lease key 31 bytes", [](ClientConfig& c) { c.Lease.Pub.resize(31); c.clock = &OtherClock(); }, ErrNeedsLeaseTrust().Text()},
      {"a clock other than the context's", [](ClientConfig& c) { c.clock = &OtherClock(); c.ListenIP = "0.0.0.0"; },
       ErrClockNotTheContexts().Text()},
      {"routable listen address", [](ClientConfig& c) { c.ListenIP = "0.0.0.0"; c.ListenPort = 7; }, "ruri: bind local listener 0.0.0.0:7: not a loopback address"},
      {"host name", [](ClientConfig& c) { c.ListenIP = "localhost"; }, "ruri: bind local listener localhost:0: not a loopback address"},
  };
  for (const Case& tc : cases) {
    ClientConfig c = Valid();
    tc.edit(c);
    auto got = StartClientWith(Context::Background(), c, WaitForEnd);
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_EQ(got.error().Text(), tc.want) << tc.name;
  }
}

// The client reads its times from the clock its context's timers run on.
TEST(StartClientTest, TheClientsClockIsItsContexts) {
  FakeClock clock(Time::FromUnixSeconds(1'000'000));
  for (bool configured : {false, true}) {
    ClientConfig c = Valid();
    if (configured) c.clock = &clock;
    auto client = StartClientWith(Context::Background(clock), c, WaitForEnd);
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_EQ((*client)->now(), clock.Now()) << configured;
    EXPECT_EQ(&(*client)->context().clock(), &clock);
    (*client)->Close();
  }
}

TEST(AccessDeviceSelectorTest, Validate) {
  const Bytes key(64, std::byte{9});
  const std::string dev = registry::DeviceID(ByteView(key).subspan(32));
  const std::string enr(16, 'a');
  struct Case {
    AccessDeviceSelector sel;
    Bytes key;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{}, Bytes(3), true},
      {{"host-access-device-v1", dev, enr}, key, true},
      {{"host-access-device-v1", dev, std::string(128, 'Z')}, key, true},
      {{"host-access-device-v1", dev, std::string(129, 'Z')}, key, false},
      {{"host-access-device-v1", dev, std::string(15, 'a')}, key, false},
      {{"host-access-device-v1", dev, "aaaaaaaaaaaaaaa."}, key, false},
      {{"host-access-device-v2", dev, enr}, key, false},
      {{"host-access-device-v1", std::string(64, '0'), enr}, key, false},
      {{"host-access-device-v1", dev, enr}, Bytes(32, std::byte{9}), false},
      {{"", "", enr}, key, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].sel.Validate(cases[i].key).has_value(), cases[i].ok) << i;
  }
}

TEST(LoopbackEndpointTest, Vectors) {
  EXPECT_EQ(LoopbackEndpoint(""), "127.77.227.176");
  EXPECT_EQ(LoopbackEndpoint("abc"), "127.77.186.120");
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 0), "127.0.0.1:0");
  EXPECT_TRUE(IsLoopbackIP("127.255.0.9"));
  EXPECT_TRUE(IsLoopbackIP("::1"));
  EXPECT_FALSE(IsLoopbackIP("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackIP("::"));
  EXPECT_FALSE(IsLoopbackIP("::ffff:127.0.0.1x"));
}

// Random sequences of requested states: "closed" is final and every state can reach it.
TEST(StateMachineTest, RandomSequencesKeepClosedFinal) {
  std::mt19937 rng(20261229);
  const State all[] = {State::kSignaling, State::kGathering, State::kConnecting, State::kConnectedDirect,
                       State::kConnectedRelay, State::kDegradedSignaling, State::kClosed};
  for (int round = 0; round < 2000; ++round) {
    State stored = State::kNone;
    bool closed = false;
    for (int i = 0; i < 12; ++i) {
      const State req = all[rng() % 7];
      const auto next = NextState(stored, req);
      if (closed) {
        ASSERT_TRUE(!next || *next == State::kClosed);
      } else {
        ASSERT_TRUE(next.has_value());
      }
      if (next) stored = *next;
      closed = closed || stored == State::kClosed;
      // No state is a trap: closed is always reachable.
      ASSERT_EQ(NextState(stored, State::kClosed), State::kClosed);
    }
  }
  EXPECT_FALSE(NextState(State::kSignaling, State::kNone).has_value());
}

int Dial(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ClientTest, SignalingBeforeReturnAndClosedOnceLast) {
  Recorder rec;
  ClientConfig c = Valid();
  c.events = rec.events();
  auto client = StartClientWith(Context::Background(), c, WaitForEnd).value();
  EXPECT_EQ(rec.snapshot(), std::vector<State>{State::kSignaling});
  EXPECT_EQ(client->LocalHost(), "127.0.0.1");
  EXPECT_GT(client->LocalPort(), 0);
  std::thread a([&] { client->Close(); });
  std::thread b([&] { client->Close(); });
  a.join();
  b.join();
  client->setState(State::kConnectedDirect);
  EXPECT_EQ(rec.snapshot(), (std::vector<State>{State::kSignaling, State::kClosed}));
  EXPECT_EQ(client->Stats().state, State::kClosed);
  ASSERT_TRUE(client->Completion()->Wait(Context::Background()).has_value());
  EXPECT_EQ(Dial("127.0.0.1", client->LocalPort()), -1);  // the listener is closed
}

TEST(ClientTest, DefaultListenAddressIsTheHostsEndpoint) {
  ClientConfig c = Valid();
  c.ListenIP.clear();
  c.Target.HostID = "abc";
  auto client = StartClientWith(Context::Background(), c, WaitForEnd).value();
  EXPECT_EQ(client->LocalHost(), "127.77.186.120");
  client->Close();
}

TEST(ClientTest, CloseFromInsideOnStateReturns) {
  std::shared_ptr<Client> self;
  std::atomic<int> closed_seen{0};
  std::mutex mu;
  ClientConfig c = Valid();
  Events e;
  e.OnState = [&](State s) {
    if (s == State::kClosed) closed_seen.fetch_add(1);
    if (s == State::kGathering) {
      std::lock_guard<std::mutex> l(mu);
      self->Close();
    }
  };
  c.events = e;
  auto client = StartClientWith(Context::Background(), c, WaitForEnd).value();
  {
    std::lock_guard<std::mutex> l(mu);
    self = client;
  }
  client->setState(State::kGathering);
  ASSERT_TRUE(client->Completion()->Wait(Context::Background()).has_value());
  EXPECT_EQ(closed_seen.load(), 1);
  EXPECT_EQ(client->Stats().state, State::kClosed);
  self.reset();
}

TEST(ClientTest, NewestLocalConnectionWinsAndSingleConsumerStopsAccepting) {
  ClientConfig c = Valid();
  c.SingleConsumer = true;
  std::promise<LocalConn> claimed;
  std::promise<void> both_held;
  auto run = [&](Client& cl) {
    both_held.get_future().wait();
    claimed.set_value(cl.waitAndClaim(cl.context()));
    WaitForEnd(cl);
  };
  auto client = StartClientWith(Context::Background(), c, run).value();
  const int first = Dial("127.0.0.1", client->LocalPort());
  ASSERT_GE(first, 0);
  const int second = Dial("127.0.0.1", client->LocalPort());
  ASSERT_GE(second, 0);
  // Holding the second closes the first: it reads end of stream.
  char b = 0;
  EXPECT_EQ(::read(first, &b, 1), 0);
  both_held.set_value();
  LocalConn got = claimed.get_future().get();
  ASSERT_NE(got, nullptr);
  // The claimed connection carries the second's bytes.
  ASSERT_EQ(::write(second, "x", 1), 1);
  std::byte buf[1];
  auto r = got->Read(buf);
  EXPECT_EQ(r.n, 1u);
  // After a single-consumer claim the listener is closed.
  EXPECT_EQ(Dial("127.0.0.1", client->LocalPort()), -1);
  client->Close();
  ::close(first);
  ::close(second);
}

// A local process of another user that reaches the endpoint is closed and never held: the slot
// keeps waiting for a consumer of this user.
TEST(ClientTest, ConnectionsOfAnotherUserAreClosedUnheld) {
  ASSERT_EQ(::geteuid(), 0u) << "the test switches a child to another uid";
  std::promise<LocalConn> claimed;
  auto run = [&](Client& cl) {
    claimed.set_value(cl.waitAndClaim(cl.context()));
    WaitForEnd(cl);
  };
  auto client = StartClientWith(Context::Background(), Valid(), run).value();
  const int port = client->LocalPort();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = Dial("127.0.0.1", port);
    if (fd < 0) ::_exit(4);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char b = 0;
    ::_exit(::read(fd, &b, 1) == 0 ? 0 : 1);  // 0: closed by the client
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const int mine = Dial("127.0.0.1", port);
  ASSERT_GE(mine, 0);
  LocalConn got = claimed.get_future().get();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(::write(mine, "y", 1), 1);
  std::byte buf[1];
  EXPECT_EQ(got->Read(buf).n, 1u);
  EXPECT_EQ(buf[0], std::byte{'y'});
  client->Close();
  ::close(mine);
}

struct FakeAgent : ClientAgent {
  std::pair<CandidateKind, CandidateKind> pair;
  std::atomic<int> closes{0};
  Result<std::pair<CandidateKind, CandidateKind>> SelectedPair() override { return pair; }
  Status Close() override {
    closes.fetch_add(1);
    return Ok();
  }
};

TEST(ClientTest, NetworkTransportNames) {
  struct Case {
    int policy;
    CandidateKind local, remote;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1, CandidateKind::kRelay, CandidateKind::kHost, "ruri-relay-forced"},
      {1, CandidateKind::kHost, CandidateKind::kHost, ""},
      {0, CandidateKind::kHost, CandidateKind::kRelay, "ruri-relay"},
      {0, CandidateKind::kSrflx, CandidateKind::kHost, "ruri-direct"},
      {0, CandidateKind::kUnknown, CandidateKind::kHost, ""},
      // Any other policy goes to the transport as given; only 1 names a forced relay.
      {2, CandidateKind::kSrflx, CandidateKind::kHost, "ruri-direct"},
      {2, CandidateKind::kRelay, CandidateKind::kHost, "ruri-relay"},
  };
  for (const Case& tc : cases) {
    ClientConfig c = Valid();
    c.ICETransportPolicy = tc.policy;
    auto client = StartClientWith(Context::Background(), c, WaitForEnd).value();
    EXPECT_EQ(client->NetworkTransport(), "");  // nothing selected yet
    auto agent = std::make_shared<FakeAgent>();
    agent->pair = {tc.local, tc.remote};
    ASSERT_TRUE(client->newAgent([&]() -> Result<std::shared_ptr<ClientAgent>> { return agent; }).has_value());
    EXPECT_EQ(client->NetworkTransport(), tc.want);
    client->Close();
    EXPECT_EQ(agent->closes.load(), 1);
    EXPECT_EQ(client->NetworkTransport(), "");
    // After revocation no agent is taken, and the one made is closed.
    auto late = std::make_shared<FakeAgent>();
    auto refused = client->newAgent([&]() -> Result<std::shared_ptr<ClientAgent>> { return late; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Is(refused.error(), ErrTransportRevoked()));
  }
}

TEST(ClientTest, UpdateTokenKeepsNewestAndOneSignal) {
  auto client = StartClientWith(Context::Background(), Valid(), WaitForEnd).value();
  client->UpdateToken("");
  EXPECT_FALSE(client->TakeUpdatedToken().has_value());
  EXPECT_EQ(client->getToken(), "tok");
  client->UpdateToken("a");
  client->UpdateToken("b");
  auto taken = client->TakeUpdatedToken();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, "b");
  EXPECT_FALSE(client->TakeUpdatedToken().has_value());
  client->Close();
}

TEST(ClientTest, TokenRefresherSendsTheNewestOnce) {
  auto client = StartClientWith(Context::Background(), Valid(), WaitForEnd).value();
  auto [ctx, cancel] = WithCancel(Context::Background());
  client->UpdateToken("a");
  client->UpdateToken("b");  // before the refresher runs: one send, of "b"
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  std::thread t([&, c = ctx] {
    RunClientTokenRefresher(c, *client, [&](const SecretText& tok) {
      std::lock_guard<std::mutex> l(mu);
      sent.emplace_back(tok.view());
      cv.notify_all();
    });
  });
  auto wait_for = [&](std::size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return sent.size() >= n; });
  };
  ASSERT_TRUE(wait_for(1));
  client->UpdateToken("");
  client->UpdateToken("c");
  ASSERT_TRUE(wait_for(2));
  cancel();
  t.join();
  EXPECT_EQ(sent, (std::vector<std::string>{"b", "c"}));
  client->Close();
}

TEST(ClientTest, StreamCommitGate) {
  FakeClock clock;
  ClientConfig cfg = Valid();
  cfg.clock = &clock;
  auto client = StartClientWith(Context::Background(clock), cfg, WaitForEnd).value();
  auto sess = std::make_shared<clientSess>();
  auto [sctx, scancel] = WithCancel(client->context());
  CommitGate gate = client->StreamCommitGate(sctx, sess);
  int ran = 0;
  const Action act = [&]() -> Status {
    ++ran;
    return Ok();
  };
  const Context bg = Context::Background(clock);
  auto code = [](const Status& s) { return s ? std::string("ok") : s.error().Text(); };
  EXPECT_EQ(code(gate(bg, act)), "STREAM_CREDENTIAL_EXPIRED");  // no lease anchored yet
  bridge::VerifiedLeaseContext lease;
  lease.ok = true;
  lease.iat = clock.Now();
  lease.exp = clock.Now() + std::chrono::seconds(300);
  sess->anchorInitial(clock.Now(), lease);
  EXPECT_EQ(code(gate(bg, act)), "ok");
  EXPECT_EQ(ran, 1);
  clock.Advance(std::chrono::seconds(299));  // the local deadline
  EXPECT_EQ(code(gate(bg, act)), "STREAM_CREDENTIAL_EXPIRED");
  sess->anchorInitial(clock.Now(), lease = [&] {
    auto l = lease;
    l.iat = clock.Now();
    l.exp = clock.Now() + std::chrono::seconds(300);
    return l;
  }());
  auto [ended, end] = WithCancel(bg);
  end();
  EXPECT_EQ(code(gate(ended, act)), "STREAM_CREDENTIAL_DENIED");
  client->forceClose("lease");
  EXPECT_EQ(code(gate(bg, act)), "STREAM_CREDENTIAL_DENIED");
  EXPECT_EQ(ran, 1);
  client->Close();
}

TEST(ForceReasonTest, Outcomes) {
  struct Case {
    std::string reason;
    std::optional<ForceOutcome> want;
  };
  const std::vector<Case> cases = {
      {"lease", ForceOutcome{"lease", "lease"}},
      {"lease-lapsed", ForceOutcome{"lease-lapsed", "lease-lapsed"}},
      {"revoked", ForceOutcome{"revoked", ""}},
      {"connect-err", ForceOutcome{"connect-err", ""}},
      {"approval-denied", ForceOutcome{"approval-denied", ""}},
      {"", std::nullopt},
      {"ice", std::nullopt},
  };
  for (const Case& tc : cases) EXPECT_EQ(ForceReasonOutcome(tc.reason), tc.want) << tc.reason;
}

TEST(ClientTest, ShutdownWaitsForKeyUsersBeforeCompletion) {
  auto client = StartClientWith(Context::Background(), Valid(), WaitForEnd).value();
  ASSERT_TRUE(client->keyUses().begin());
  client->Close();
  EXPECT_FALSE(client->keyUses().begin());  // sealed
  EXPECT_FALSE(client->Completion()->Fired());
  client->keyUses().end();
  ASSERT_TRUE(client->Completion()->Wait(Context::Background()).has_value());
}

// Whoever saw Close return, or the completion fire, may free at once what the session's run and
// the client refer to: by then no task of the client may still hold the run or the client, whose
// last reference would be let go late, on that task's thread.
TEST(ClientTest, AClosedAndCompletedClientIsNoLongerHeldByItsTasks) {
  auto probe = std::make_shared<int>(0);
  for (int round = 0; round < 500; ++round) {
    auto client = StartClientWith(Context::Background(), Valid(), [probe](Client& c) { WaitForEnd(c); }).value();
    client->Close();
    const long run_held = probe.use_count();
    ASSERT_TRUE(client->Completion()->Wait(Context::Background()).has_value());
    const long client_held = client.use_count();
    ASSERT_EQ(run_held, 1) << "round " << round << ": the run outlived Close";
    ASSERT_EQ(client_held, 1) << "round " << round << ": a task still held the client after its completion";
  }
}

TEST(ClientTest, LiveResourcesCloseOnceAndForceReasonFirstWins) {
  auto client = StartClientWith(Context::Background(), Valid(), WaitForEnd).value();
  auto agent = std::make_shared<FakeAgent>();
  ASSERT_TRUE(client->newAgent([&]() -> Result<std::shared_ptr<ClientAgent>> { return agent; }).has_value());
  client->forceClose("lease");
  client->forceClose("revoked");
  EXPECT_EQ(client->getForceReason(), "lease");
  EXPECT_EQ(agent->closes.load(), 1);
  auto again = std::make_shared<FakeAgent>();
  EXPECT_FALSE(client->setLive(again, nullptr));
  EXPECT_EQ(again->closes.load(), 1);
  client->Close();
  EXPECT_EQ(agent->closes.load(), 1);
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
