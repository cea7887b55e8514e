#include "host/machineservice/pipe_testing.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kiv::host::machineservice {
namespace {

using namespace pipetest;  // NOLINT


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

TEST_F(BrokerPipeTest, RefusedStartLeavesTheClientUsable) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  RuriServer broker{server.get()};
  broker.Start();
  auto client = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto refused = (*client)->Do(kOpStartSharing, kModeNativeRDP, 0, 0, 0, 0);  // not carried on Ruri
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrAuthorityRefused()));
  const Frame* reply = As<Frame>(refused.error());
  ASSERT_NE(reply, nullptr);
  EXPECT_NE(reply->Flags & kFlagRefused, 0u);
  EXPECT_EQ(reply->Challenge[0], 0xC2);
  EXPECT_EQ((*client)->hello().Challenge, reply->Challenge);
  // The next request answers the refused reply's challenge, so the broker admits it.
  auto next = (*client)->Do(kOpLinkSync, 0, 0, 0, 0, 0);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(next->Challenge[0], 0xC3);
  (*client)->Close();
  broker.Join();
  EXPECT_EQ(broker.outcomes, (std::vector<std::string>{"request-authorize-denied", "ok"}));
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
  // Timed from before the deadline is set, so a slow step between the two cannot shorten it.
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(80));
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

// Every operation whose request is followed by a body sends its one detail after the frame, so
// the server reads the body it waits for and answers; the others send the frame alone. A body
// operation asked without its detail is refused before anything is written: the server sees the
// pipe close, not a frame whose body never comes.
TEST_F(BrokerPipeTest, RequestBodiesFollowTheirFrames) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  std::vector<std::string> seen;  // "<op>" or "<op>:<the body's PairCount>", then "closed"
  std::thread t([&] {
    if (!server->Accept()) return;
    const Frame hello = HelloFrame();
    if (!server->WriteFrame(hello, std::chrono::seconds(2))) return;
    uint8_t challenge = 0xC2;
    for (;;) {
      auto req = server->ReadFrame(std::chrono::seconds(5));
      if (!req) {
        seen.push_back("closed");
        return;
      }
      std::string entry = std::to_string(req->Operation);
      if (HasPublicBody(req->Operation)) {
        auto body = server->ReadPublic();
        if (!body) {
          seen.push_back(entry + ": no body");
          return;
        }
        entry += ":" + std::to_string(body->PairCount);
      }
      seen.push_back(entry);
      if (!server->WriteFrame(ReplyTo(*req, hello, challenge++), std::chrono::seconds(2))) return;
    }
  });
  auto client = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  std::vector<std::string> want;
  for (Operation op = 2; op <= 55; ++op) {
    if (op == kOpStreamGrant) continue;  // its grant record follows instead
    SCOPED_TRACE(op);
    std::vector<PublicDetail> details;
    std::string entry = std::to_string(op);
    if (HasPublicBody(op)) {
      PublicDetail d;
      d.PairCount = 1000 + op;
      details.push_back(d);
      entry += ":" + std::to_string(1000 + op);
    }
    want.push_back(entry);
    auto reply = (*client)->DoContext(Context::Background(), nullptr, op, 0, 0, 0, 0, 0, details);
    EXPECT_TRUE(reply.has_value()) << reply.error().Text();
    if (!reply) break;
  }
  auto bare = (*client)->Do(49, 0, 0, 0, 0, 0);
  EXPECT_FALSE(bare.has_value());
  if (!bare) {
    EXPECT_TRUE(Is(bare.error(), ErrAuthorityRefused()));
    EXPECT_EQ(As<Frame>(bare.error()), nullptr) << "no exchange took place";
  }
  want.push_back("closed");
  (*client)->Close();
  t.join();
  EXPECT_EQ(seen, want);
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
  std::mutex steps_mu;
  std::condition_variable stepped;
  std::vector<std::string> steps;
  std::thread advancer([&] {
    // The reply's read is the wait the clock ends: the request's write before it may arm (and
    // stop) a timer of its own while it waits past its first slice.
    {
      std::unique_lock lock(steps_mu);
      stepped.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::find(steps.begin(), steps.end(), "rpc-read") != steps.end();
      });
    }
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::seconds(2));
  });
  const auto trace = [&](std::string_view s) {
    std::lock_guard lock(steps_mu);
    steps.emplace_back(s);
    stepped.notify_all();
  };
  auto reply = (*client)->DoContext(Context::Background(clock), trace, kOpRuntimePoll, 0, 0, 0, 0, 0, {PublicDetail{}});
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
      {"same challenge as hello, operation 8", kOpVisibilityProof, [](Frame& r) { r.Challenge.fill(0xC1); },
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
  EXPECT_EQ(*CanonicalSID("S-01-5-18"), "S-1-5-18");
  EXPECT_EQ(*CanonicalSID("S-1-00000000000000000005-18"), "S-1-5-18");  // 20 digits
  EXPECT_EQ(*CanonicalSID("S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"), "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15");
  for (const char* bad : {"", "S-1", "S-2-5-18", "S-1-5-", "S-1--5", "S-1-5-x", "X-1-5-18", "S-1-5-4294967296",
                          "S-1-281474976710656-1", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
                          "S-1-000000000000000000005-18", "S-1-5-18-", "S-1-+5-18"}) {
    EXPECT_FALSE(CanonicalSID(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kiv::host::machineservice
