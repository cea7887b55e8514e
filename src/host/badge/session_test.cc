// The badge entry and its Session exchanges against a scripted broker on a real pipe.
#include "host/badge/session.h"

#include "host/machineservice/pipe_testing.h"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "host/badge/badge_testing.h"
#include "host/badge/renew.h"
#include "host/badge/stop.h"

namespace kiv::host::badge {
namespace {

using machineservice::Frame;
using machineservice::IPCCheckOf;
using machineservice::PublicDetail;
using machineservice::ServerPipe;
using namespace machineservice::pipetest;  // NOLINT

constexpr uint64_t kNowMS = 1'000'000;

// The broker's side of a Session connection: the hello (mode 2) and `first` after it; then each
// request answered by `answer` (a reply frame and, when set, a body), until the client leaves.
struct SessionBroker {
  ServerPipe* pipe;
  PublicDetail first;
  std::function<std::pair<Frame, std::optional<std::string>>(const Frame& req, const Frame& status, uint8_t n)> answer;
  bool send_first = true;
  bool stop_pipe = false;  // the Stop pipe: no detail after the hello
  std::vector<Frame> requests;
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      if (!pipe->Accept()) return;
      Frame status = HelloFrame();
      status.Mode = 2;
      if (!pipe->WriteFrame(status, std::chrono::seconds(2))) return;
      if (!send_first) {
        pipe->Disconnect();  // the hello alone, then the end of the connection
        return;
      }
      if (!stop_pipe && !pipe->WritePublic(first)) return;
      for (uint8_t n = 0xC2;; ++n) {
        auto req = pipe->ReadFrame(std::chrono::seconds(3));
        if (!req) return;
        requests.push_back(*req);
        auto [reply, body] = answer(*req, status, n);
        if (!pipe->WriteFrame(reply, std::chrono::seconds(2))) return;
        if (body && !pipe->WriteMessage(AsBytes(*body))) return;
      }
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
};

class SessionEntryTest : public BrokerPipeTest {
 protected:
  EntryDeps Deps() {
    EntryDeps d;
    d.open_package = [] { return Status{}; };
    d.own_token = [] { return Result<platform::TokenFacts>(testing::UserToken()); };
    d.connect = [this](const Context& run, std::string_view name) {
      return NewSessionClientContext(run, env_, name, SelfAuth());
    };
    d.now_ms = [] { return kNowMS; };
    return d;
  }
  std::vector<std::string> Args() { return {"--session-pipe", std::string(kSession)}; }
};

TEST_F(SessionEntryTest, StepsFailWithTheirCheckNames) {
  const struct {
    const char* name;
    std::function<void(EntryDeps&, std::vector<std::string>&, SessionBroker&)> edit;
    const char* check;  // nullptr: started
    bool serve;         // the broker pipe is reached
  } rows[] = {
      {"started", [](EntryDeps&, std::vector<std::string>&, SessionBroker&) {}, nullptr, true},
      {"arguments", [](EntryDeps&, std::vector<std::string>& a, SessionBroker&) { a.pop_back(); }, "session-arguments",
       false},
      {"package",
       [](EntryDeps& d, std::vector<std::string>&, SessionBroker&) {
         d.open_package = [] { return Status(Fail(Error::New("no package"))); };
       },
       "session-package", false},
      {"token open",
       [](EntryDeps& d, std::vector<std::string>&, SessionBroker&) {
         d.own_token = [] { return Result<platform::TokenFacts>(Fail(Error::New("no token"))); };
       },
       "session-token-open", false},
      {"elevated token",
       [](EntryDeps& d, std::vector<std::string>&, SessionBroker&) {
         d.own_token = [] {
           platform::TokenFacts t = testing::UserToken();
           t.elevated = true;
           return Result<platform::TokenFacts>(t);
         };
       },
       "session-token-identity", false},
      {"no detail after the hello",
       [](EntryDeps&, std::vector<std::string>&, SessionBroker& b) { b.send_first = false; }, "session-client", true},
      {"readiness 90,001 ms away",
       [](EntryDeps&, std::vector<std::string>&, SessionBroker& b) { b.first.ReadinessDeadline = kNowMS + 90'001; },
       "session-console-recheck", true},
      {"another logon",
       [](EntryDeps&, std::vector<std::string>&, SessionBroker& b) {
         auto other = testing::kOwn;
         other.Logon = 1;
         b.first = testing::SessionDetail(kNowMS + 5'000, other);
       },
       "session-console-recheck", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = Server(kSession);
    ASSERT_TRUE(server);
    SessionBroker broker{server.get(), testing::SessionDetail(kNowMS + 90'000), nullptr};
    EntryDeps deps = Deps();
    auto args = Args();
    row.edit(deps, args, broker);
    if (row.serve) broker.Start();
    auto started = StartSession(args, Context::Background(), deps);
    if (row.check == nullptr) {
      ASSERT_TRUE(started.has_value()) << started.error().Text();
      EXPECT_EQ(started->own, testing::kOwn);
      EXPECT_EQ(started->hello.Mode, 2u);
      EXPECT_EQ(started->readiness_left_ms, 90'000u);
      EXPECT_EQ(started->session.detail.ReadinessDeadline, kNowMS + 90'000);
      started->session.client->Close();
    } else {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(IPCCheckOf(started.error()), row.check) << started.error().Text();
    }
    broker.Join();
  }
}

TEST_F(SessionEntryTest, StatusExchangeReadsTheBodyOfEveryReplyWithAnEpoch) {
  auto server = Server(kSession);
  ASSERT_TRUE(server);
  PublicDetail answer_body = testing::SessionDetail(kNowMS + 10);
  answer_body.NoticeTotal = 6;
  const std::string body_text = EncodePublicDetail(answer_body);
  SessionBroker broker{server.get(), testing::SessionDetail(kNowMS + 1'000),
                       [&](const Frame& req, const Frame& status, uint8_t n) {
                         Frame reply = ReplyTo(req, status, n);
                         reply.Flags = 1;
                         if (n == 0xC3) reply.Flags |= machineservice::kFlagRefused;
                         if (n == 0xC4) return std::pair{reply, std::optional<std::string>("{broken")};
                         return std::pair{reply, std::optional<std::string>(body_text)};
                       }};
  broker.Start();
  auto session = NewSessionClientContext(Context::Background(), env_, kSession, SelfAuth());
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  EXPECT_EQ(session->detail.ReadinessDeadline, kNowMS + 1'000);
  machineservice::Client& c = *session->client;

  auto first = c.sessionStatus(machineservice::kOpStatusQuery);
  ASSERT_FALSE(first.error.has_value()) << first.error->Text();
  EXPECT_EQ(first.reply.Challenge[0], 0xC2);
  EXPECT_EQ(first.detail.NoticeTotal, 6u);

  // A refused reply still carries its body; the pipe stays open.
  auto refused = c.sessionStatus(machineservice::kOpBadgeDesktopReady);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(Is(*refused.error, machineservice::ErrAuthorityRefused()));
  EXPECT_EQ(refused.reply.Challenge[0], 0xC3);
  EXPECT_EQ(refused.detail.NoticeTotal, 6u);

  // A body that cannot be read: its error, a zero frame and detail, and the pipe closed.
  auto broken = c.sessionStatus(machineservice::kOpStatusQuery);
  ASSERT_TRUE(broken.error.has_value());
  EXPECT_TRUE(machineservice::IsZero(broken.reply.Epoch));
  EXPECT_EQ(broken.detail.NoticeTotal, 0u);
  auto after = c.sessionStatus(machineservice::kOpStatusQuery);
  ASSERT_TRUE(after.error.has_value());
  EXPECT_TRUE(after.error->SameAs(machineservice::ErrAuthorityRefused()));
  c.Close();
  broker.Join();
  ASSERT_EQ(broker.requests.size(), 3u);
  EXPECT_EQ(broker.requests[1].Operation, machineservice::kOpBadgeDesktopReady);
  for (const Frame& r : broker.requests) {
    EXPECT_EQ(r.Mode + r.Sequence + r.Value + r.Window + r.Flags, 0u);
  }
}


TEST_F(SessionEntryTest, VisibilityProofCarriesItsValuesAndTraceSteps) {
  auto server = Server(kSession);
  ASSERT_TRUE(server);
  SessionBroker broker{server.get(), testing::SessionDetail(kNowMS + 1'000),
                       [&](const Frame& req, const Frame& status, uint8_t n) {
                         Frame reply = ReplyTo(req, status, n);
                         if (req.Sequence == 3) reply.Flags |= machineservice::kFlagRefused;
                         return std::pair{reply, std::optional<std::string>()};
                       }};
  broker.Start();
  auto session = NewSessionClientContext(Context::Background(), env_, kSession, SelfAuth());
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  machineservice::Client& c = *session->client;
  std::vector<std::string> steps;
  auto trace = [&](std::string_view step) { steps.emplace_back(step); };

  auto proof = c.VisibleContext(Context::Background(), 1, 0x1234, 9, true, trace);
  ASSERT_TRUE(proof.has_value()) << proof.error().Text();
  EXPECT_EQ(steps, (std::vector<std::string>{"rpc-lock", "rpc-write", "rpc-read", "rpc-complete"}));
  EXPECT_EQ(c.hello().Challenge, proof->Challenge);
  auto report = c.VisibleContext(Context::Background(), 2, 0x1234, 0, false, nullptr);
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  auto denied = c.VisibleContext(Context::Background(), 3, 0x1234, 0, true, nullptr);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(IPCCheckOf(denied.error()), "session-visible-broker-denied");
  c.Close();
  broker.Join();
  ASSERT_EQ(broker.requests.size(), 3u);
  const struct {
    uint64_t sequence, value;
    uint32_t flags;
  } want[] = {{1, 9, 1}, {2, 0, 0}, {3, 0, 1}};
  for (size_t i = 0; i < 3; ++i) {
    const Frame& r = broker.requests[i];
    EXPECT_EQ(r.Operation, machineservice::kOpVisibilityProof) << i;
    EXPECT_EQ(r.Mode, 0u) << i;
    EXPECT_EQ(r.Sequence, want[i].sequence) << i;
    EXPECT_EQ(r.Value, want[i].value) << i;
    EXPECT_EQ(r.Window, 0x1234u) << i;
    EXPECT_EQ(r.Flags, want[i].flags) << i;
  }
  // Each request answers the challenge of the reply before it.
  EXPECT_EQ(broker.requests[1].Challenge, proof->Challenge);
}

// The renewal thread's proofs, the poller's status queries and the UI thread's session-ending
// notice share one Session client: each exchange runs whole under the client's lock, so every
// request answers the challenge of the reply just before it and every caller gets its own reply.
TEST_F(SessionEntryTest, RenewalsPollsAndUINoticesShareTheClientOneExchangeAtATime) {
  auto server = Server(kSession);
  ASSERT_TRUE(server);
  const std::string body_text = EncodePublicDetail(testing::SessionDetail(kNowMS + 10));
  std::vector<Frame> replies;
  SessionBroker broker{server.get(), testing::SessionDetail(kNowMS + 1'000),
                       [&](const Frame& req, const Frame& status, uint8_t n) {
                         Frame reply = ReplyTo(req, status, n);
                         replies.push_back(reply);
                         if (req.Operation != machineservice::kOpStatusQuery) {
                           return std::pair{reply, std::optional<std::string>()};
                         }
                         reply.Flags = 1;
                         return std::pair{reply, std::optional<std::string>(body_text)};
                       }};
  broker.Start();
  auto session = NewSessionClientContext(Context::Background(), env_, kSession, SelfAuth());
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  machineservice::Client& c = *session->client;
  constexpr int kEach = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    for (int i = 1; i <= kEach; ++i) {
      auto proof = c.VisibleContext(Context::Background(), static_cast<uint64_t>(i), 0x1234, 9, true, nullptr);
      if (!proof || proof->Operation != machineservice::kOpVisibilityProof) ++failures;
    }
  });
  callers.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      auto status = c.sessionStatus(machineservice::kOpStatusQuery);
      if (status.error || status.reply.Operation != machineservice::kOpStatusQuery) ++failures;
    }
  });
  callers.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      auto ending = c.Do(machineservice::kOpSessionEnding, 0, 0, 0, 0, 0);
      if (!ending || ending->Operation != machineservice::kOpSessionEnding) ++failures;
    }
  });
  for (std::thread& t : callers) t.join();
  c.Close();
  broker.Join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(broker.requests.size(), static_cast<size_t>(3 * kEach));
  uint64_t next_sequence = 1;
  for (size_t i = 0; i < broker.requests.size(); ++i) {
    const Frame& r = broker.requests[i];
    if (i > 0) {
      EXPECT_EQ(r.Challenge, replies[i - 1].Challenge) << "request " << i;
    }
    if (r.Operation == machineservice::kOpVisibilityProof) {
      EXPECT_EQ(r.Sequence, next_sequence++) << "request " << i;
    }
  }
  EXPECT_EQ(next_sequence, static_cast<uint64_t>(kEach + 1));
}

TEST_F(SessionEntryTest, ProofSendReportsAFailedCheckAndStillSendsItAsNotVisible) {
  auto server = Server(kSession);
  ASSERT_TRUE(server);
  SessionBroker broker{server.get(), testing::SessionDetail(kNowMS + 1'000),
                       [&](const Frame& req, const Frame& status, uint8_t n) {
                         return std::pair{ReplyTo(req, status, n), std::optional<std::string>()};
                       }};
  broker.Start();
  auto session = NewSessionClientContext(Context::Background(), env_, kSession, SelfAuth());
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  std::atomic<uint64_t> shown{4};
  std::vector<std::string> reported;
  const Error cloaked = Error::New("cloaked");
  auto report = [&](const Error& e) { reported.push_back(e.Text()); };

  Status ok = SessionProofSend(*session->client, 2, shown, report)(Context::Background(), 0x55, std::nullopt, nullptr);
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  shown = 6;
  Status failed = SessionProofSend(*session->client, 3, shown, report)(Context::Background(), 0x55, cloaked, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), cloaked));
  EXPECT_EQ(reported, std::vector<std::string>{"cloaked"});
  session->client->Close();
  broker.Join();
  ASSERT_EQ(broker.requests.size(), 2u);
  EXPECT_EQ(broker.requests[0].Flags, 1u);
  EXPECT_EQ(broker.requests[0].Value, 4u);
  EXPECT_EQ(broker.requests[0].Sequence, 2u);
  EXPECT_EQ(broker.requests[1].Flags, 0u);
  EXPECT_EQ(broker.requests[1].Value, 6u);
  EXPECT_EQ(broker.requests[1].Sequence, 3u);
  EXPECT_EQ(broker.requests[1].Window, 0x55u);
}

TEST_F(SessionEntryTest, UserStopAsksTheCurrentBrokerOnly) {
  const struct {
    const char* name;
    bool reachable;
    uint64_t session_generation;  // the Session hello's; the Stop broker's is 3
    bool refuse;
    std::vector<std::string> want;
    bool sent;
  } rows[] = {
      // "op 4" is the broker taking the request, after which its stop may end the program at any
      // moment: the event is written before.
      {"stopped", true, 3, false, {"cancel", "cancel:no", "event session-user-stop", "op 4", "close"}, true},
      {"stale generation", true, 2, false,
       {"cancel", "cancel:no", "cancel", "event session-exit: request-stale-generation", "close"}, false},
      {"stop refused", true, 3, true, {"cancel", "cancel:no", "event session-user-stop", "op 4"}, true},
      {"no Stop pipe", false, 3, false, {"cancel", "cancel:no", "event session-user-stop"}, false},
  };
  constexpr std::string_view kStop = "\\\\.\\pipe\\KIVHost.Service.Stop.v1";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ServerPipe> server;
    std::optional<SessionBroker> broker;
    std::mutex log_mu;  // the log is written by the broker's thread too
    std::vector<std::string> log;
    const auto note = [&](std::string line) {
      std::lock_guard lock(log_mu);
      log.push_back(std::move(line));
    };
    if (row.reachable) {
      server = Server(kStop);
      ASSERT_TRUE(server);
      broker.emplace(SessionBroker{server.get(), {}, [&](const Frame& req, const Frame& status, uint8_t n) {
                                     note("op " + std::to_string(req.Operation));
                                     Frame reply = ReplyTo(req, status, n);
                                     if (row.refuse) reply.Flags |= machineservice::kFlagRefused;
                                     return std::pair{reply, std::optional<std::string>()};
                                   }});
      broker->stop_pipe = true;
      broker->Start();
    }
    StopDeps deps;
    deps.session_hello = HelloFrame(row.session_generation);
    deps.connect_stop = [&] { return machineservice::Client::NewClientContext(Context::Background(), env_, kStop, SelfAuth()); };
    bool first_cancel = true;
    deps.cancel_run = [&] {
      note("cancel");
      if (first_cancel) note(broker && !broker->requests.empty() ? "cancel:after" : "cancel:no");
      first_cancel = false;
    };
    deps.report = [&](std::string_view path, const std::optional<Error>& err) {
      note("event " + std::string(path) + (err ? ": " + IPCCheckOf(*err) : ""));
    };
    deps.close_and_end = [&] { note("close"); };
    UserStop(deps);
    if (broker) broker->Join();
    EXPECT_EQ(log, row.want);
    const bool sent = broker && broker->requests.size() == 1 &&
                      broker->requests[0].Operation == machineservice::kOpStopSharing;
    EXPECT_EQ(sent, row.sent);
  }
}

TEST(LockWithin, WaitsOnlyWithinItsContext) {
  FakeClock clock;
  std::mutex mu;
  mu.lock();
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::milliseconds(20));
  Status got;
  std::thread t([&, ctx = ctx] { got = machineservice::lockWithin(ctx, mu); });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(2));  // the deadline and one 5 ms retry
    clock.Advance(std::chrono::milliseconds(5));
  }
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded()));

  // Freed while it waits: taken at the next try, and held by the winner until it lets go.
  auto [ctx2, cancel2] = WithTimeout(Context::Background(clock), std::chrono::seconds(1));
  std::promise<bool> taken;
  std::promise<void> release;
  std::thread t2([&, ctx2 = ctx2] {
    Status won = machineservice::lockWithin(ctx2, mu);
    taken.set_value(won.has_value());
    if (!won) return;
    release.get_future().wait();
    mu.unlock();
  });
  ASSERT_TRUE(clock.WaitForTimers(2));
  mu.unlock();
  clock.Advance(std::chrono::milliseconds(5));
  const bool won = taken.get_future().get();
  const bool free_while_held = won && mu.try_lock();
  if (free_while_held) mu.unlock();
  release.set_value();
  t2.join();
  EXPECT_TRUE(won);
  EXPECT_FALSE(free_while_held);
}

}  // namespace
}  // namespace kiv::host::badge
