#include "host/machineservice/pipe.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/machineservice/admission.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machineservice {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUnusedUid = 54321;
constexpr std::string_view kRuriName = "\\\\.\\pipe\\KIVHost.Service.Ruri.v1";
constexpr std::string_view kSession = "\\\\.\\pipe\\KIVHost.Service.Session.7.v1";

// uid 0 is "S-1-5-18"; any other uid N is "S-1-5-21-1-2-3-N"; a gid G is that prefix with
// 2^31 + G.
class TableIdentity final : public PipeIdentity {
 public:
  Result<Principal> Resolve(std::string_view sid) const override {
    if (sid == "S-1-5-18") return Principal{Principal::Kind::User, 0};
    std::string_view prefix = "S-1-5-21-1-2-3-";
    if (sid.substr(0, prefix.size()) != prefix) return Fail(Error::New("unknown SID"));
    uint64_t n = std::stoull(std::string(sid.substr(prefix.size())));
    if (n >= (1ull << 31)) return Principal{Principal::Kind::Group, static_cast<uint32_t>(n - (1ull << 31))};
    return Principal{Principal::Kind::User, static_cast<uint32_t>(n)};
  }
  Result<std::string> UserSID(uid_t uid) const override {
    return uid == 0 ? std::string("S-1-5-18") : "S-1-5-21-1-2-3-" + std::to_string(uid);
  }
  Result<std::vector<std::string>> SIDsOf(const platform::PeerCredentials& peer) const override {
    return std::vector<std::string>{*UserSID(peer.uid), "S-1-5-21-1-2-3-" + std::to_string((1ull << 31) + peer.gid)};
  }
};

const ConsoleIdentity kSystemIdentity{"S-1-5-18", "S-1-5-5-0-999", 0, 0x3e7};

ServerAuth SelfAuth() {
  return [](pid_t pid) -> Result<ServerIdentity> {
    ServerIdentity s;
    s.pid = static_cast<uint32_t>(pid);
    s.start = 1;
    s.identity = kSystemIdentity;
    s.elevated = true;
    s.alive = [pid] { return ::kill(pid, 0) == 0; };
    return s;
  };
}

Frame HelloFrame(uint64_t generation = 3) {
  Frame h;
  h.Operation = kOpHello;
  h.Epoch.fill(0xE1);
  h.Challenge.fill(0xC1);
  h.Revision = 7;
  h.Generation = generation;
  h.Flags = kFlagStatusFrame;
  return h;
}

Frame ReplyTo(const Frame& req, const Frame& status, uint8_t challenge) {
  Frame r = status;
  r.Operation = req.Operation;
  r.RequestID = req.RequestID;
  r.Challenge.fill(challenge);
  return r;
}

// Waits for a child and returns its exit code (-1 when it did not exit normally).
int Reap(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class BrokerPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kbXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.root = root_;
    env_.identity = &identity_;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<ServerPipe> Server(std::string_view name, std::vector<std::string> allowed = {"S-1-5-18"}) {
    auto pipes = NewServerPipes(env_, name, allowed, "S-1-5-18", 1);
    EXPECT_TRUE(pipes.has_value()) << (pipes ? "" : pipes.error().Text());
    return pipes ? std::move((*pipes)[0]) : nullptr;
  }

  TableIdentity identity_;
  std::string root_;
  PipeEnvironment env_;
};

// The broker side of a Ruri connection: hello, then requests admitted by AuthorizeRequest and
// answered, until the client leaves. Records each admission outcome.
struct RuriServer {
  ServerPipe* pipe;
  std::vector<std::string> outcomes;  // "ok" or the check name
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      if (!pipe->Accept()) return;
      Frame status = HelloFrame();
      if (!pipe->WriteFrame(status, std::chrono::seconds(2))) return;
      Frame last = status;
      uint8_t challenge = 0xC2;
      AdmissionPeer runtime{ConsoleIdentity{"S-1-5-80-1-2-3-4-5", "S-1-5-5-0-90", 0, 90}, {}, {Role::Runtime}};
      for (;;) {
        auto req = pipe->ReadFrame(std::chrono::seconds(5));
        if (!req) return;
        Status s = AuthorizeRequest(5, *req, last, status.Epoch, status.Revision, status.Generation, runtime, {});
        outcomes.push_back(s ? "ok" : IPCCheckOf(s.error()));
        Frame reply = ReplyTo(*req, status, challenge++);
        if (!s) reply.Flags |= kFlagRefused;
        if (!pipe->WriteFrame(reply, std::chrono::seconds(2))) return;
        last = reply;
      }
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(BrokerPipeTest, HelloRequestsAndRepliesBetweenProcesses) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  RuriServer broker{server.get()};
  broker.Start();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto client = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
    if (!client) _exit(10);
    Frame hello = (*client)->hello();
    if (hello.Epoch != HelloFrame().Epoch || hello.Challenge != HelloFrame().Challenge) _exit(11);
    if ((*client)->server().pid != static_cast<uint32_t>(::getppid())) _exit(12);
    auto r1 = (*client)->Do(kOpLinkSync, 0, 0, 0, 0, 0);
    if (!r1 || r1->Operation != kOpLinkSync || r1->Challenge[0] != 0xC2) _exit(13);
    // The next request answers the reply: its new challenge.
    auto r2 = (*client)->Do(kOpLeaseAck, 0, 5, 0, 0, 0);
    if (!r2 || r2->Challenge[0] != 0xC3) _exit(14);
    // A request the broker refuses comes back refused with its frame; the client stays usable.
    auto r3 = (*client)->Do(kOpLeaseAck, 0, 5, 0, 1, 0);  // Window 1 on operation 6
    if (r3 || !Is(r3.error(), ErrAuthorityRefused()) || !As<Frame>(r3.error())) _exit(15);
    auto r4 = (*client)->Do(kOpLinkSync, 0, 0, 0, 0, 0);
    if (!r4 || r4->Challenge[0] != 0xC5) _exit(16);
    _exit(0);
  }
  EXPECT_EQ(Reap(child), 0);
  broker.Join();
  EXPECT_EQ(broker.outcomes, (std::vector<std::string>{"ok", "ok", "request-authorize-denied", "ok"}));
}

TEST_F(BrokerPipeTest, ReusedChallengeFailsRequestNonce) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  RuriServer broker{server.get()};
  broker.Start();
  auto path = platform::PipePath(root_, kRuriName);
  auto raw = platform::ConnectPipe(*path, Context::Background());
  ASSERT_TRUE(raw.has_value());
  Pipe pipe(std::move(*raw), SystemClock());
  auto hello = pipe.ReadFrame(std::chrono::seconds(2));
  ASSERT_TRUE(hello.has_value());
  Frame req = *hello;
  req.Operation = kOpLinkSync;
  req.Flags = 0;
  req.RequestID.fill(1);
  ASSERT_TRUE(pipe.WriteFrame(req, std::chrono::seconds(2)).has_value());
  ASSERT_TRUE(pipe.ReadFrame(std::chrono::seconds(2)).has_value());
  req.RequestID.fill(2);  // still the hello's challenge, not the reply's
  ASSERT_TRUE(pipe.WriteFrame(req, std::chrono::seconds(2)).has_value());
  auto refused = pipe.ReadFrame(std::chrono::seconds(2));
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->Flags & kFlagRefused, 0u);
  pipe.Close();
  broker.Join();
  EXPECT_EQ(broker.outcomes, (std::vector<std::string>{"ok", "request-nonce"}));
}

// Keeps CAP_DAC_OVERRIDE across the uid change, so the file's mode does not stop the child and
// only the server's own check can.
bool DropToUnusedUidKeepingFileAccess() {
  if (::prctl(PR_SET_KEEPCAPS, 1) != 0) return false;
  if (::setresgid(kUnusedUid, kUnusedUid, kUnusedUid) != 0) return false;
  if (::setresuid(kUnusedUid, kUnusedUid, kUnusedUid) != 0) return false;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

TEST_F(BrokerPipeTest, PeerOfAnotherUidIsRefusedByTheAccessList) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  std::atomic<bool> accepted{false};
  std::thread t([&] {
    // Nobody of the other uid ever reaches the instance.
    for (int i = 0; i < 3 && !accepted; ++i) accepted = server->Accept().has_value();
  });
  auto path = *platform::PipePath(root_, kRuriName);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!DropToUnusedUidKeepingFileAccess()) _exit(20);
    // The file lets it in: only the server's own check can refuse it.
    if (::geteuid() != kUnusedUid || ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) _exit(21);
    auto c = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
    if (c) _exit(22);
    if (IPCCheckOf(c.error()) != "pipe-open") _exit(23);
    if (!platform::IsWinError(c.error(), platform::kErrorAccessDenied)) _exit(24);
    // The refusal came from the server (no errno behind it), not from the kernel's file check.
    const auto* code = As<platform::WinErrorCode>(c.error());
    _exit(code != nullptr && code->errno_value == 0 ? 0 : 25);
  }
  EXPECT_EQ(Reap(child), 0);
  t.join();
  EXPECT_FALSE(accepted);
  // uid 0 holds the allowed SID.
  std::thread t2([&] {
    if (server->Accept()) (void)server->WriteFrame(HelloFrame(), std::chrono::seconds(2));
  });
  auto c = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
  t2.join();
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
}

TEST_F(BrokerPipeTest, MessageSentWithAnotherUidShowsItsSender) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  auto path = *platform::PipePath(root_, kRuriName);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto h = platform::ConnectPipe(path, Context::Background());
    if (!h) _exit(30);
    Pipe p(std::move(*h), SystemClock());
    if (!p.ReadFrame(std::chrono::seconds(2))) _exit(31);
    if (!DropToUnusedUidKeepingFileAccess()) _exit(32);  // connected as root, writes as another uid
    Frame f = HelloFrame();
    f.Operation = kOpLinkSync;
    _exit(p.WriteFrame(f, std::chrono::seconds(2)) ? 0 : 33);
  }
  ASSERT_TRUE(server->Accept().has_value());
  ASSERT_TRUE(server->WriteFrame(HelloFrame(), std::chrono::seconds(2)).has_value());
  EXPECT_EQ(server->PeerCredentials()->uid, 0u);
  auto f = server->ReadFrame(std::chrono::seconds(2));
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_TRUE(server->LastSender().has_value());
  EXPECT_EQ(server->LastSender()->uid, kUnusedUid);
  EXPECT_EQ(server->LastSender()->pid, child);
  EXPECT_EQ(Reap(child), 0);
}

TEST_F(BrokerPipeTest, InstanceCountsAndBusy) {
  for (int count : {0, 5, -1}) {
    auto r = NewServerPipes(env_, kRuriName, {"S-1-5-18"}, "S-1-5-18", count);
    ASSERT_FALSE(r.has_value()) << count;
    EXPECT_TRUE(r.error().SameAs(ErrAuthorityRefused()));
  }
  EXPECT_TRUE(fs::is_empty(root_));
  auto bad_sid = NewServerPipes(env_, kRuriName, {"S-1-5-18", "not-a-sid"}, "S-1-5-18", 2);
  ASSERT_FALSE(bad_sid.has_value());
  EXPECT_EQ(IPCCheckOf(bad_sid.error()), "pipe-create");
  EXPECT_TRUE(fs::is_empty(root_));
  auto no_owner = NewServerPipes(env_, kRuriName, {"S-1-5-18"}, "", 1);
  ASSERT_FALSE(no_owner.has_value());

  auto pipes = NewServerPipes(env_, kRuriName, {"S-1-5-18"}, "S-1-5-18", 4);
  ASSERT_TRUE(pipes.has_value()) << pipes.error().Text();
  ASSERT_EQ(pipes->size(), 4u);
  std::vector<std::thread> servers;
  for (auto& p : *pipes) {
    ServerPipe* sp = p.get();
    servers.emplace_back([sp] {
      if (sp->Accept()) (void)sp->WriteFrame(HelloFrame(), std::chrono::seconds(2));
    });
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    auto c = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
    ASSERT_TRUE(c.has_value()) << i << ": " << c.error().Text();
    clients.push_back(std::move(*c));
  }
  for (auto& t : servers) t.join();
  // Without a deadline a busy pipe fails at once.
  auto fifth = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(IPCCheckOf(fifth.error()), "pipe-open");
  EXPECT_TRUE(platform::IsWinError(fifth.error(), platform::kErrorPipeBusy));
  // With a deadline it retries every 10 ms until the deadline, then fails busy.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(80));
  auto start = std::chrono::steady_clock::now();
  auto sixth = Client::NewClientContext(ctx, env_, kRuriName, SelfAuth());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sixth.has_value());
  EXPECT_TRUE(platform::IsWinError(sixth.error(), platform::kErrorPipeBusy)) << sixth.error().Text();
  EXPECT_GE(waited, std::chrono::milliseconds(70));
  // When an instance frees up during the retries, the client gets it.
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*pipes)[2]->Disconnect();
    if ((*pipes)[2]->Accept()) (void)(*pipes)[2]->WriteFrame(HelloFrame(), std::chrono::seconds(2));
  });
  auto seventh = Client::NewClientContext(ctx2, env_, kRuriName, SelfAuth());
  freer.join();
  EXPECT_TRUE(seventh.has_value()) << (seventh ? "" : seventh.error().Text());
}

TEST_F(BrokerPipeTest, ReadCancelledByItsContext) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  std::thread t([&] {
    if (server->Accept()) (void)server->WriteFrame(HelloFrame(), std::chrono::seconds(2));
    (void)server->ReadFrame(std::chrono::seconds(5));  // reads the request, never answers
  });
  FakeClock clock;
  Context base = Context::Background(clock);
  auto client = Client::NewClientContext(base, env_, kRuriName, SelfAuth());
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto [ctx, cancel] = WithCancel(base);
  std::thread canceller([&, &cancel = cancel] {
    clock.WaitForTimers(1);  // the reply read has armed its 2 s limit
    cancel();
  });
  auto reply = (*client)->DoContext(ctx, nullptr, kOpLinkSync, 0, 0, 0, 0, 0);
  canceller.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(Is(reply.error(), Canceled())) << reply.error().Text();
  // The exchange broke, so the pipe is closed and every later exchange is refused.
  auto after = (*client)->Do(kOpLinkSync, 0, 0, 0, 0, 0);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().SameAs(ErrAuthorityRefused()));
  server->Close();
  t.join();
}

TEST_F(BrokerPipeTest, ReplyTimeOutOnTheClientClock) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  std::thread t([&] {
    if (server->Accept()) (void)server->WriteFrame(HelloFrame(), std::chrono::seconds(2));
    (void)server->ReadFrame(std::chrono::seconds(5));
  });
  FakeClock clock;
  auto client = Client::NewClientContext(Context::Background(clock), env_, kRuriName, SelfAuth());
  ASSERT_TRUE(client.has_value());
  std::vector<std::string> steps;
  std::thread advancer([&] {
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::seconds(2));
  });
  auto reply = (*client)->DoContext(Context::Background(clock), [&](std::string_view s) { steps.emplace_back(s); },
                                    kOpRuntimePoll, 0, 0, 0, 0, 0, {PublicDetail{}});
  advancer.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(IPCCheckOf(reply.error()), "poll-response-frame-read");
  EXPECT_TRUE(platform::IsWinError(reply.error(), platform::kErrorTimeout));
  EXPECT_EQ(steps, (std::vector<std::string>{"rpc-write", "rpc-read"}));
  server->Close();
  t.join();
}

TEST_F(BrokerPipeTest, MalformedFramesAndMessageBounds) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  auto path = *platform::PipePath(root_, kRuriName);
  auto raw = platform::ConnectPipe(path, Context::Background());
  ASSERT_TRUE(raw.has_value());
  Pipe client(std::move(*raw), SystemClock());
  ASSERT_TRUE(server->Accept().has_value());

  ASSERT_TRUE(client.WriteMessage(Bytes(200, std::byte{1})).has_value());  // longer than a frame
  auto f = server->ReadFrame(std::chrono::seconds(2));
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().SameAs(ErrStreamNativeProtocolViolation()));
  ASSERT_TRUE(client.WriteMessage(Bytes(100, std::byte{1})).has_value());  // shorter: Decode refuses
  f = server->ReadFrame(std::chrono::seconds(2));
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(Is(f.error(), ErrStreamSecurityBoundary()));
  EXPECT_TRUE(Is(f.error(), ErrAuthorityRefused()));

  EXPECT_TRUE(client.WriteMessage(Bytes(65537, std::byte{1})).error().SameAs(ErrAuthorityRefused()));
  EXPECT_FALSE(client.WriteMessage(Bytes{}).has_value());
  EXPECT_TRUE(server->ReadMessage(0, std::chrono::seconds(1)).error().SameAs(ErrAuthorityRefused()));
  EXPECT_TRUE(server->ReadMessage(65537, std::chrono::seconds(1)).error().SameAs(ErrAuthorityRefused()));

  std::string body = "{\"ImportPipe\":\"" + std::string(32769 - 17, 'x') + "\"}";
  ASSERT_EQ(body.size(), 32769u);
  ASSERT_TRUE(client.WriteMessage(AsBytes(body)).has_value());
  auto pub = server->ReadPublic();
  ASSERT_FALSE(pub.has_value());
  EXPECT_TRUE(platform::IsWinError(pub.error(), platform::kErrorMoreData));
  ASSERT_TRUE(client.WriteMessage(AsBytes("{\"PairCount\":1,\"paircount\":2}")).has_value());
  pub = server->ReadPublic();
  ASSERT_FALSE(pub.has_value());
  EXPECT_TRUE(pub.error().SameAs(ErrAuthorityRefused()));
  PublicDetail d;
  d.PairCount = 4;
  ASSERT_TRUE(client.WritePublic(d).has_value());
  pub = server->ReadPublic();
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->PairCount, 4u);
}

// A server scripted to answer with a chosen reply.
void ServeOneReply(ServerPipe* server, std::function<void(Frame& reply)> edit) {
  if (!server->Accept()) return;
  Frame status = HelloFrame();
  if (!server->WriteFrame(status, std::chrono::seconds(2))) return;
  auto req = server->ReadFrame(std::chrono::seconds(5));
  if (!req) return;
  Frame reply = ReplyTo(*req, status, 0xC2);
  edit(reply);
  (void)server->WriteFrame(reply, std::chrono::seconds(2));
  (void)server->ReadFrame(std::chrono::seconds(2));  // until the client leaves
}

TEST_F(BrokerPipeTest, ReplyBindingChecks) {
  const struct {
    const char* name;
    Operation op;
    std::function<void(Frame&)> edit;
    const char* check;  // nullptr: the plain refusal
  } rows[] = {
      {"same challenge as hello", kOpLinkSync, [](Frame& r) { r.Challenge.fill(0xC1); }, "sync-response-binding"},
      {"same challenge, operation 4", kOpStopSharing, [](Frame& r) { r.Challenge.fill(0xC1); }, nullptr},
      {"zero challenge, operation 8", kOpVisibilityProof, [](Frame& r) { r.Challenge.fill(0); },
       "session-visible-challenge"},
      {"wrong operation, operation 8", kOpVisibilityProof, [](Frame& r) { r.Operation = 2; }, "session-visible-opcode"},
      {"wrong request id, operation 8", kOpVisibilityProof, [](Frame& r) { r.RequestID[0] ^= 1; },
       "session-visible-request-id"},
      {"wrong epoch, operation 8", kOpVisibilityProof, [](Frame& r) { r.Epoch[0] ^= 1; }, "session-visible-epoch"},
      {"moved generation, operation 8", kOpVisibilityProof, [](Frame& r) { r.Generation++; },
       "request-stale-generation"},
      {"refused, operation 8", kOpVisibilityProof, [](Frame& r) { r.Flags |= kFlagRefused; },
       "session-visible-broker-denied"},
      {"wrong request id, operation 3", kOpStartSharing, [](Frame& r) { r.RequestID[3] ^= 1; }, nullptr},
  };
  for (const auto& row : rows) {
    auto server = Server(kSession);
    ASSERT_TRUE(server) << row.name;
    std::thread t(ServeOneReply, server.get(), row.edit);
    auto client = Client::NewClientContext(Context::Background(), env_, kSession, SelfAuth());
    ASSERT_TRUE(client.has_value()) << row.name;
    auto reply = (*client)->Do(row.op, 0, 1, 0, 1, 0);
    ASSERT_FALSE(reply.has_value()) << row.name;
    if (row.check) {
      EXPECT_EQ(IPCCheckOf(reply.error()), row.check) << row.name;
    } else {
      EXPECT_TRUE(reply.error().SameAs(ErrAuthorityRefused())) << row.name;
    }
    bool refused_reply = std::string(row.name).rfind("refused", 0) == 0;
    // Only a refused reply leaves the pipe open; a binding failure closes it.
    auto next = (*client)->Do(kOpStatusQuery, 0, 0, 0, 0, 0);
    if (!refused_reply) {
      ASSERT_FALSE(next.has_value()) << row.name;
      EXPECT_TRUE(next.error().SameAs(ErrAuthorityRefused())) << row.name;
    }
    (*client)->Close();
    (*client)->Close();  // a second Close does nothing
    t.join();
  }
}

TEST_F(BrokerPipeTest, DrainSuperseded) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  std::thread t(ServeOneReply, server.get(), [](Frame& r) {
    r.Flags |= kFlagRefused | kFlagDrainStaleGeneration;
    r.Generation = 4;
  });
  auto client = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
  ASSERT_TRUE(client.has_value());
  auto reply = (*client)->Do(kOpDrainAck, 0, 0, 0, 0, 0);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(Is(reply.error(), ErrDrainSuperseded()));
  ASSERT_NE(As<Frame>(reply.error()), nullptr);
  EXPECT_EQ(As<Frame>(reply.error())->Generation, 4u);
  EXPECT_EQ((*client)->hello().Generation, 4u);  // the refused reply is the next request's hello
  (*client)->Close();
  t.join();
}

TEST_F(BrokerPipeTest, ServerProcessGoneAndReauthentication) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  std::thread t([&] {
    if (server->Accept()) (void)server->WriteFrame(HelloFrame(), std::chrono::seconds(2));
  });
  std::atomic<bool> alive{true};
  std::atomic<uint64_t> start{1};
  ServerAuth auth = [&](pid_t pid) -> Result<ServerIdentity> {
    ServerIdentity s;
    s.pid = static_cast<uint32_t>(pid);
    s.start = start.load();
    s.identity = kSystemIdentity;
    s.alive = [&] { return alive.load(); };
    return s;
  };
  auto client = Client::NewClientContext(Context::Background(), env_, kRuriName, auth);
  ASSERT_TRUE(client.has_value());
  t.join();
  alive = false;
  auto r = (*client)->Do(kOpLinkSync, 0, 0, 0, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(IPCCheckOf(r.error()), "process-live");

  // Re-authentication that finds another process instance.
  server->Disconnect();
  std::thread t2([&] {
    if (server->Accept()) (void)server->WriteFrame(HelloFrame(), std::chrono::seconds(2));
  });
  alive = true;
  auto c2 = Client::NewClientContext(Context::Background(), env_, kRuriName, auth);
  ASSERT_TRUE(c2.has_value());
  t2.join();
  (*c2)->set_query_server(true);
  start = 2;
  r = (*c2)->Do(kOpLinkSync, 0, 0, 0, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(IPCCheckOf(r.error()), "client-instance");
}

TEST_F(BrokerPipeTest, HelloChecks) {
  const struct {
    const char* name;
    std::function<void(Frame&)> edit;
    const char* check;
  } rows[] = {
      {"operation", [](Frame& h) { h.Operation = 2; }, "hello-opcode"},
      {"epoch", [](Frame& h) { h.Epoch.fill(0); }, "hello-epoch"},
      {"challenge", [](Frame& h) { h.Challenge.fill(0); }, "hello-challenge"},
  };
  for (const auto& row : rows) {
    auto server = Server(kRuriName);
    ASSERT_TRUE(server);
    std::thread t([&] {
      Frame h = HelloFrame();
      row.edit(h);
      if (server->Accept()) (void)server->WriteFrame(h, std::chrono::seconds(2));
    });
    auto c = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
    t.join();
    ASSERT_FALSE(c.has_value()) << row.name;
    EXPECT_EQ(IPCCheckOf(c.error()), row.check) << row.name;
  }
  // No server at all.
  auto none = Client::NewClientContext(Context::Background(), env_, "\\\\.\\pipe\\KIVHost.Service.None.v1", SelfAuth());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(IPCCheckOf(none.error()), "pipe-open");
  EXPECT_TRUE(platform::IsWinError(none.error(), platform::kErrorFileNotFound));
  // A server whose identity does not own the pipe.
  auto server = Server(kRuriName);
  std::thread t([&] {
    if (server->Accept()) (void)server->WriteFrame(HelloFrame(), std::chrono::seconds(2));
  });
  auto wrong = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth(), "S-1-5-21-1-2-3-1000");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(IPCCheckOf(wrong.error()), "server-owner");
  server->Close();
  t.join();
}

TEST_F(BrokerPipeTest, StatusReplyIsRetainedUntilTheClientCloses) {
  auto server = Server(kStatusPipeName);
  ASSERT_TRUE(server);
  FakeClock clock;  // never advanced: only the client's close can end the retention
  std::atomic<bool> retained_done{false};
  std::thread t([&] {
    if (!server->Accept()) return;
    Frame status = HelloFrame();
    if (!server->WriteFrame(status, std::chrono::seconds(2))) return;
    auto req = server->ReadFrame(std::chrono::seconds(5));
    if (!req) return;
    if (!server->WriteFrame(ReplyTo(*req, status, 0xC2), std::chrono::seconds(2))) return;
    server->RetainStatusReply();
    retained_done = true;
  });
  auto client = Client::NewClientContext(Context::Background(clock), env_, kStatusPipeName, SelfAuth());
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_TRUE((*client)->status_pipe());
  auto reply = (*client)->Do(kOpStatusQuery, 0, 0, 0, 0, 0);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_FALSE(retained_done);
  (*client)->Close();
  t.join();
  EXPECT_TRUE(retained_done);
}

TEST_F(BrokerPipeTest, CloseDuringAnExchangeOnAnotherThread) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  std::thread t([&] {
    if (server->Accept()) (void)server->WriteFrame(HelloFrame(), std::chrono::seconds(2));
    (void)server->ReadFrame(std::chrono::seconds(5));  // never answers
    (void)server->ReadFrame(std::chrono::seconds(5));  // until the client is gone
  });
  FakeClock clock;
  auto client = Client::NewClientContext(Context::Background(clock), env_, kRuriName, SelfAuth());
  ASSERT_TRUE(client.has_value());
  std::thread closer([&] {
    clock.WaitForTimers(1);  // the exchange is waiting for its reply
    (*client)->Close();
  });
  auto reply = (*client)->Do(kOpLinkSync, 0, 0, 0, 0, 0);
  closer.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(platform::IsWinError(reply.error(), platform::kErrorOperationAborted) ||
              platform::IsWinError(reply.error(), platform::kErrorInvalidHandle))
      << reply.error().Text();
  (*client)->Close();  // does nothing
  auto after = (*client)->Do(kOpLinkSync, 0, 0, 0, 0, 0);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().SameAs(ErrAuthorityRefused()));
  t.join();
}

TEST(RPCRemainingTest, Limits) {
  FakeClock clock;
  Context bg = Context::Background(clock);
  EXPECT_EQ(*RPCRemaining(bg), std::chrono::seconds(2));
  auto [far, c1] = WithTimeout(bg, std::chrono::seconds(10));
  EXPECT_EQ(*RPCRemaining(far), std::chrono::seconds(2));
  auto [near, c2] = WithTimeout(bg, std::chrono::milliseconds(500));
  EXPECT_EQ(*RPCRemaining(near), std::chrono::milliseconds(500));
  clock.Advance(std::chrono::milliseconds(500));
  auto done = RPCRemaining(near);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(Is(done.error(), DeadlineExceeded()));
  auto [cancelled, c3] = WithCancel(bg);
  c3();
  EXPECT_TRUE(Is(RPCRemaining(cancelled).error(), Canceled()));
}

TEST(CanonicalSIDTest, Forms) {
  EXPECT_EQ(*CanonicalSID("S-1-5-18"), "S-1-5-18");
  EXPECT_EQ(*CanonicalSID("s-1-5-021-7"), "S-1-5-21-7");
  EXPECT_EQ(*CanonicalSID("S-1-1-0"), "S-1-1-0");
  for (const char* bad : {"", "S-1", "S-2-5-18", "S-1-5-", "S-1--5", "S-1-5-x", "X-1-5-18", "S-1-5-4294967296",
                          "S-1-281474976710656-1", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    EXPECT_FALSE(CanonicalSID(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kiv::host::machineservice
