#include "host/broker/streamendpoint/endpoint.h"

#include <future>

#include "host/broker/streamendpoint/endpoint_testing.h"

namespace kiv::host::broker::endpointtest {

using namespace std::chrono_literals;
using machineservice::Frame;
using machineservice::Nonce;

namespace {

class StreamEndpointSession : public endpointFixture {};

TEST_F(StreamEndpointSession, OneSessionFromHelloToACleanFinish) {
  StartWorker({"1", "2", "3", "renewal", "4:challenge", "6:challenge", "exit0"});
  StartLink({"refresh", "wait"});
  auto made = Create();
  ASSERT_FALSE(made.err) << made.err->Text();
  endpoint_ = made.endpoint;
  EXPECT_EQ(link_proc_.Wait(), 0) << link_proc_.Dump();
  EXPECT_EQ(worker_proc_.Wait(), 0) << worker_proc_.Dump();
  ASSERT_TRUE(CloseWithin(10s).has_value());
  EXPECT_TRUE(endpoint_->SessionEnded());
  EXPECT_FALSE(endpoint_->SecurityFailed());
  EXPECT_FALSE(endpoint_->RetirementFailed());
  EXPECT_FALSE(endpoint_->leaseExpires().has_value());  // cleared by a confirmed close
  for (const char* line : {"bootstrap ok", "reply 1 window 1", "reply 2 window 1", "reply 3 window 1", "renewal",
                           "reply 4 window 1", "reply 6 window 1"}) {
    EXPECT_TRUE(Has(worker_proc_, line)) << line;
  }
  for (const char* line : {"binding window 4000", "ingress bound", "refresh window ok", "closed"}) {
    EXPECT_TRUE(Has(link_proc_, line)) << line;
  }
  EXPECT_EQ(agent_->inputs.load(), 1);
  EXPECT_EQ(agent_->drains.load(), 1);
  EXPECT_GE(agent_->retirements.load(), 1);
  EXPECT_TRUE(Refusals().empty());
  EXPECT_EQ(offs_.load(), 0);
  // The binding the worker was handed names it and the lease.
  const Frame& base = endpoint_->base();
  EXPECT_EQ(base.Sequence, uint64_t(worker_proc_.pid));
  EXPECT_EQ(base.Epoch, lease_.Epoch);
  EXPECT_EQ(base.Flags, streamtypes::kStreamFlagBinding);
  // A session that ended takes no further work.
  EXPECT_FALSE(endpoint_->WithSession(Context::Background(), [] { return Ok(); }));
  EXPECT_TRUE(endpoint_->RetireSession(Context::Background()).has_value());
}

TEST_F(StreamEndpointSession, AnAgentRefusalAnswersWindowZeroAndTheSessionGoesOn) {
  agent_->refuse_input = true;
  StartWorker({"2", "1", "wait"});
  StartLink({"wait"});
  auto made = Create();
  ASSERT_FALSE(made.err);
  endpoint_ = made.endpoint;
  for (int i = 0; i < 3000 && !Has(worker_proc_, "reply 1 window 1"); ++i) ::usleep(10'000);
  EXPECT_TRUE(Has(worker_proc_, "reply 2 window 0"));
  EXPECT_TRUE(Has(worker_proc_, "reply 1 window 1"));
  EXPECT_FALSE(endpoint_->fenced());
  // The failed operation fails the currentness check first, which records it under its own name.
  EXPECT_EQ(Refusals(), std::vector<std::string>{"stream-endpoint-binding"});
  ASSERT_TRUE(endpoint_->firstRefusal().has_value());
  // The broker's grant path runs inside the live session.
  int ran = 0;
  EXPECT_TRUE(endpoint_->WithSession(Context::Background(), [&] {
    ++ran;
    return Ok();
  }).has_value());
  EXPECT_EQ(ran, 1);
  endpoint_->RetireEffects();
  EXPECT_TRUE(CloseWithin(10s).has_value());
  EXPECT_FALSE(endpoint_->SecurityFailed());
}

// Hostile or broken worker input: the endpoint fences, never hangs, and the worker is killed.
TEST_F(StreamEndpointSession, HostileWorkerRequestsFenceTheEndpoint) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    const char* never;  // what the worker must not have been given
  };
  const Case cases[] = {
      {"hello with a mode", {"hello-mode"}, "bootstrap ok"},
      {"first request numbered 2", {"skip", "1"}, "reply 1 window 1"},
      {"a number used twice", {"1", "repeat", "1"}, "reply 1 window 0"},
      {"kind 0", {"0"}, "reply 0 window 0"},
      {"kind 7", {"7"}, "reply 7 window 0"},
      {"kind 5 fails closed without a reply", {"5:challenge"}, "reply 5 window 0"},
      {"a view with an input kind", {"inputargs", "1"}, "reply 1 window 1"},
      {"a prepare for another target", {"4:conn"}, "reply 4 window 1"},
      {"a confirm before any prepare", {"6:challenge"}, "reply 6 window 1"},
      {"a target of zeros", {"1:zero"}, "reply 1 window 1"},
      {"an empty message where a request is due", {"empty"}, "reply 1 window 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    agent_ = std::make_shared<fakeAgent>();
    std::vector<std::string> steps = c.steps;
    steps.push_back("wait");
    StartWorker(steps);
    StartLink({"wait"});
    auto made = Create();
    ASSERT_FALSE(made.err);
    endpoint_ = made.endpoint;
    EXPECT_EQ(worker_proc_.Wait(), -1);  // killed through its job once the endpoint fenced
    ASSERT_TRUE(CloseWithin(15s).has_value());
    EXPECT_TRUE(endpoint_->SecurityFailed());
    EXPECT_FALSE(endpoint_->SessionEnded());
    EXPECT_GE(agent_->fences.load(), 1);
    EXPECT_FALSE(Has(worker_proc_, c.never)) << worker_proc_.Dump();
    EXPECT_FALSE(Has(worker_proc_, "reply 0 window 0") || Has(worker_proc_, "reply 7 window 0") ||
                 Has(worker_proc_, "reply 5 window 0") || Has(worker_proc_, "reply 4 window 0") ||
                 Has(worker_proc_, "reply 6 window 0"))
        << worker_proc_.Dump();  // a fenced request gets no reply at all
  }
}

// A worker whose hello does not come with the worker service's token: the OFF diagnostic, then a
// security fence before any record is sent.
TEST_F(StreamEndpointSession, AWorkerThatFailsAuthenticationIsFencedBeforeItsBootstrap) {
  StartWorker({"wait"});
  {
    std::lock_guard l(peers_.mu);
    peers_.worker_pid = 0;  // its messages read as another service's
  }
  StartLink({"wait"});
  auto made = Create();
  ASSERT_FALSE(made.err);
  endpoint_ = made.endpoint;
  EXPECT_EQ(worker_proc_.Wait(), -1);
  ASSERT_TRUE(CloseWithin(10s).has_value());
  EXPECT_TRUE(endpoint_->SecurityFailed());
  EXPECT_FALSE(Has(worker_proc_, "bootstrap ok"));
  EXPECT_GE(offs_.load(), 1);
}

TEST_F(StreamEndpointSession, AnInputRequestWithArgumentsIsCarriedOut) {
  StartWorker({"inputargs", "2", "wait"});
  StartLink({"wait"});
  auto made = Create();
  ASSERT_FALSE(made.err);
  endpoint_ = made.endpoint;
  for (int i = 0; i < 3000 && !Has(worker_proc_, "reply 2 window 1"); ++i) ::usleep(10'000);
  EXPECT_TRUE(Has(worker_proc_, "reply 2 window 1"));
  EXPECT_EQ(agent_->inputs.load(), 1);
  endpoint_->RetireEffects();
  EXPECT_TRUE(CloseWithin(10s).has_value());
}

// A worker that ends its session any way but a confirmed retirement and a clean exit fails the
// session: right after its bootstrap or after its confirm, an exit with code 71 records the
// refusal "stream-supervision-read" (the one reported), writes the OFF diagnostic, fences the
// agent and kills the worker, and the session counts as one whose retirement failed, never as an
// ended session that a new worker could take over.
TEST_F(StreamEndpointSession, AWorkerThatExitsUncleanlyFailsItsSession) {
  const std::vector<std::string> ends[] = {{"exit71"}, {"4:challenge", "6:challenge", "exit71"}};
  for (const std::vector<std::string>& steps : ends) {
    SCOPED_TRACE(::testing::PrintToString(steps));
    TearDown();
    SetUp();
    agent_ = std::make_shared<fakeAgent>();
    StartWorker(steps);
    StartLink({"wait"});
    auto made = Create();
    ASSERT_FALSE(made.err);
    endpoint_ = made.endpoint;
    // Its own exit, or the kill when the broker saw its pipe close first.
    const int code = worker_proc_.Wait();
    EXPECT_TRUE(code == 71 || code == -1) << code;
    // Closed only once the endpoint has judged the worker's end (a Close first would be an
    // ordinary stop of the session).
    for (int i = 0; i < 1000 && !endpoint_->RetirementFailed(); ++i) ::usleep(10'000);
    ASSERT_TRUE(endpoint_->RetirementFailed());
    // Such a session never ends cleanly: waiting for its end is refused at once, not at the end
    // of the caller's time (the link's retirement of the worker waits under the set-up lock).
    {
      auto [wait, stop_waiting] = WithTimeout(Context::Background(), 3s);
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_FALSE(endpoint_->RetireSession(wait).has_value());
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    }
    ASSERT_TRUE(CloseWithin(15s).has_value());
    EXPECT_TRUE(Has(worker_proc_, "bootstrap ok")) << worker_proc_.Dump();
    EXPECT_FALSE(endpoint_->SessionEnded());
    EXPECT_FALSE(endpoint_->SecurityFailed());
    EXPECT_TRUE(endpoint_->RetirementFailed());
    EXPECT_EQ(Refusals(), std::vector<std::string>{"stream-supervision-read"});
    EXPECT_GE(offs_.load(), 1);
    EXPECT_GE(agent_->fences.load(), 1);
  }

  // After a confirm, a retirement the agent refuses is a retirement failure too.
  TearDown();
  SetUp();
  agent_ = std::make_shared<fakeAgent>();
  StartWorker({"4:challenge", "6:challenge", "exit71"});
  StartLink({"wait"});
  auto again = Create();
  ASSERT_FALSE(again.err);
  endpoint_ = again.endpoint;
  for (int i = 0; i < 3000 && !Has(worker_proc_, "reply 6 window 1"); ++i) ::usleep(10'000);
  agent_->refuse_retirement = true;
  EXPECT_EQ(worker_proc_.Wait(), 71);
  ASSERT_TRUE(CloseWithin(15s).has_value());
  EXPECT_FALSE(endpoint_->SessionEnded());
  EXPECT_TRUE(endpoint_->RetirementFailed());
  EXPECT_GE(agent_->fences.load(), 1);
}

// A worker that stays alive and reads nothing: what the broker writes it (a renewal every
// second) fills the pipe's 128-byte buffer, the next renewal's 2 s write limit passes, and the
// session ends within seconds, the worker killed, instead of once the socket's own buffer (some
// hundreds of renewals) is full.
TEST_F(StreamEndpointSession, AWorkerThatStopsReadingIsFoundByTheRenewalsWriteLimit) {
  StartWorker({"stall"});
  StartLink({"wait"});
  const auto start = std::chrono::steady_clock::now();
  auto made = Create();
  ASSERT_FALSE(made.err);
  endpoint_ = made.endpoint;
  EXPECT_EQ(worker_proc_.Wait(), -1) << worker_proc_.Dump();  // killed, long before its 60 s are up
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(Has(worker_proc_, "stalled")) << worker_proc_.Dump();
  ASSERT_TRUE(CloseWithin(15s).has_value());
  ASSERT_FALSE(Refusals().empty());
  EXPECT_EQ(Refusals().front(), "stream-endpoint-binding");  // the renewal's failed write
  ASSERT_TRUE(endpoint_->firstRefusal().has_value());
  EXPECT_TRUE(platform::IsWinError(*endpoint_->firstRefusal(), platform::kErrorTimeout))
      << endpoint_->firstRefusal()->Text();
}

// The worker's prepare retires the session's peers at the agent under the request's own
// context: bounded by the request's 3 s, and ended with the endpoint, so a stop that comes while
// the agent still waits (for its policy lock, behind a grant) ends that wait and the prepare is
// refused, never accepted after the stop.
TEST_F(StreamEndpointSession, APreparesRetirementAtTheAgentEndsWithTheEndpointAndItsRequestsTime) {
  std::promise<void> entered, stopped;
  std::future<void> entered_seen = entered.get_future();
  std::shared_future<void> stop_seen = stopped.get_future().share();
  std::atomic<int> calls{0};
  std::optional<MonoTime> deadline;
  MonoTime asked{};
  bool ended_with_the_stop = false;
  agent_->on_retire_session = [&](const Context& ctx) -> Status {
    if (calls.fetch_add(1) > 0) return Ok();  // the connection scope's own retirement afterwards
    asked = SystemClock().Monotonic();
    deadline = ctx.Deadline();
    entered.set_value();
    (void)stop_seen.wait_for(10s);
    ended_with_the_stop = ctx.Done();
    return ctx.Check();
  };
  StartWorker({"4:challenge", "wait"});
  StartLink({"wait"});
  auto made = Create();
  ASSERT_FALSE(made.err);
  endpoint_ = made.endpoint;
  const bool retiring = entered_seen.wait_for(10s) == std::future_status::ready;
  endpoint_->RetireEffects();  // an ordinary stop while the agent retires the session's peers
  stopped.set_value();
  ASSERT_TRUE(retiring) << worker_proc_.Dump();
  EXPECT_EQ(worker_proc_.Wait(), -1);
  ASSERT_TRUE(CloseWithin(15s).has_value());
  EXPECT_TRUE(ended_with_the_stop) << "the agent's retirement outlived the endpoint";
  ASSERT_TRUE(deadline.has_value()) << "the agent's retirement had no bound of the request's";
  EXPECT_LE(*deadline, asked + 3s);
  EXPECT_FALSE(Has(worker_proc_, "reply 4 window 1")) << worker_proc_.Dump();
  EXPECT_TRUE(endpoint_->RetirementFailed());
  EXPECT_FALSE(endpoint_->SecurityFailed());
}

TEST_F(StreamEndpointSession, HostileLinkRuntimeFencesTheEndpoint) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    bool registered;
    bool from_package;
    const char* line;  // the link's last fact
  };
  const Case cases[] = {
      {"a refresh reusing the request's id", {"refresh-reuse"}, true, true, "refresh none"},
      {"a release, authenticated", {"release", "wait"}, true, true, "closed"},
      {"a repeated request that differs in one byte", {"ingress-differs"}, true, true, "no ingress binding"},
      {"an empty message where a refresh is due", {"empty", "wait"}, true, true, "closed"},
      {"kiv-ruri.exe from another directory", {"wait"}, true, false, ""},
      {"a process that is not the service's", {"wait"}, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    agent_ = std::make_shared<fakeAgent>();
    StartWorker({"wait"});
    StartLink(c.steps, c.registered, c.from_package);
    auto made = Create();
    ASSERT_FALSE(made.err);
    endpoint_ = made.endpoint;
    EXPECT_EQ(worker_proc_.Wait(), -1);
    ASSERT_TRUE(CloseWithin(15s).has_value());
    EXPECT_TRUE(endpoint_->SecurityFailed());
    link_proc_.Wait();
    if (*c.line != '\0') {
      EXPECT_TRUE(Has(link_proc_, c.line)) << link_proc_.Dump();
    }
  }
}

// The binding's window is the set-up deadline: a link runtime that opens the ingress pipe after
// it finds the pipe closed, and the session ends as a refusal, not a security fence.
TEST_F(StreamEndpointSession, TheIngressPipeClosesAtTheSetUpDeadline) {
  remaining_ms_ = 300;
  StartWorker({"wait"});
  StartLink({"ingress-late"});
  auto made = Create();
  ASSERT_FALSE(made.err);
  endpoint_ = made.endpoint;
  EXPECT_EQ(link_proc_.Wait(), 0);
  EXPECT_TRUE(Has(link_proc_, "binding window 300")) << link_proc_.Dump();
  EXPECT_TRUE(Has(link_proc_, "ingress gone")) << link_proc_.Dump();
  EXPECT_EQ(worker_proc_.Wait(), -1);
  ASSERT_TRUE(CloseWithin(10s).has_value());
  EXPECT_FALSE(endpoint_->SecurityFailed());
  EXPECT_FALSE(Has(worker_proc_, "bootstrap ok"));
  ASSERT_TRUE(endpoint_->firstRefusal().has_value());
  EXPECT_GE(offs_.load(), 1);  // the session ended uncleanly: the OFF diagnostic
}

TEST_F(StreamEndpointSession, CreationTakesOnlyALeaseOfOneToFiveThousandMilliseconds) {
  struct Case {
    const char* name;
    std::function<void(Frame&)> edit;
    int64_t remaining_ms;
    bool ok;
  };
  const Case cases[] = {
      {"1 ms", [](Frame&) {}, 1, true},
      {"5000 ms", [](Frame&) {}, 5000, true},
      {"0 ms", [](Frame&) {}, 0, false},
      {"5001 ms", [](Frame&) {}, 5001, false},
      {"mode 1", [](Frame& f) { f.Mode = 1; }, 4000, false},
      {"revision 0", [](Frame& f) { f.Revision = 0; }, 4000, false},
      {"generation 0", [](Frame& f) { f.Generation = 0; }, 4000, false},
      {"epoch of zeros", [](Frame& f) { f.Epoch = {}; }, 4000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartWorker({"wait"});
    lease_ = LeaseFrame();
    c.edit(lease_);
    remaining_ms_ = c.remaining_ms;
    auto made = Create();
    EXPECT_EQ(!made.err, c.ok);
    ASSERT_NE(made.endpoint, nullptr);  // past the first checks an endpoint comes back either way
    endpoint_ = made.endpoint;
    if (!c.ok) {
      EXPECT_TRUE(endpoint_->fenced());
      EXPECT_EQ(worker_proc_.Wait(), -1);  // hard-killed
    } else {
      endpoint_->RetireEffects();
    }
    EXPECT_TRUE(CloseWithin(10s).has_value());
  }
}

TEST_F(StreamEndpointSession, OneWorkerServesOneEndpointAndOneEndpointPipeExists) {
  StartWorker({"wait"});
  auto first = Create();
  ASSERT_FALSE(first.err);
  endpoint_ = first.endpoint;
  // The same worker again: refused, and the clean-up kills that worker.
  auto second = Create();
  ASSERT_TRUE(second.err);
  ASSERT_NE(second.endpoint, nullptr);
  EXPECT_TRUE(second.endpoint->fenced());
  EXPECT_EQ(worker_proc_.Wait(), -1);
  endpoint_->RetireEffects();
  EXPECT_TRUE(CloseWithin(10s).has_value());
  endpoint_.reset();
  second.endpoint.reset();

  // A worker pinned from another package: refused at the first checks, with no endpoint.
  TearDown();
  SetUp();
  StartWorker({"wait"});
  auto foreign = StreamEndpoint::NewStreamEndpoint(Context::Background(), root_ + "/other", worker_, agent_, Lease(),
                                                   Machine());
  EXPECT_TRUE(foreign.err);
  EXPECT_EQ(foreign.endpoint, nullptr);

  // Another process serving the endpoint pipe: the first-instance creation fails.
  TearDown();
  SetUp();
  auto path = platform::PipePath(root_, kStreamEndpointPipeName);
  ASSERT_TRUE(path.has_value());
  platform::PipeServerOptions o;
  o.path = *path;
  o.access = platform::PipeAccess{0, 0, {0}, {}};
  auto squatter = platform::PipeInstance::Create(o);
  ASSERT_TRUE(squatter.has_value());
  StartWorker({"wait"});
  auto made = Create();
  EXPECT_TRUE(made.err);
  ASSERT_NE(made.endpoint, nullptr);
  EXPECT_TRUE(made.endpoint->fenced());
  EXPECT_EQ(worker_proc_.Wait(), -1);
}

TEST(StreamIngressPipeName, IsThePrefixAndThirtyTwoLowerCaseHexDigits) {
  Nonce n;
  for (size_t i = 0; i < n.size(); ++i) n[i] = uint8_t(0xA0 + i);
  EXPECT_EQ(StreamIngressPipeName(n),
            "\\\\.\\pipe\\KIVHost.Service.Stream.Ingress.v1.a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

TEST(StreamSessionCompletion, OrderedEndAndTheTerminalFailure) {
  Frame b = LeaseFrame();
  b.Challenge.fill(3);
  Frame other = b;
  other.Window = 9;
  Frame zero_challenge = b;
  zero_challenge.Challenge = {};
  {
    streamSessionCompletion c;
    c.bind(b);
    EXPECT_FALSE(c.confirm(b));  // before prepare
    EXPECT_FALSE(c.prepare(other));
    EXPECT_TRUE(c.prepare(b));
    EXPECT_FALSE(c.prepare(b));  // once
    EXPECT_TRUE(c.pending());
    EXPECT_FALSE(c.confirm(other));
    EXPECT_TRUE(c.confirm(b));
    EXPECT_TRUE(c.confirmedFor(b));
    EXPECT_TRUE(c.finish(b));
    EXPECT_TRUE(c.finish(b));  // again on a finished session
    EXPECT_TRUE(c.complete());
    c.fail();
    EXPECT_FALSE(c.complete());
    EXPECT_FALSE(c.pending());
    EXPECT_FALSE(c.confirmedFor(b));
    EXPECT_FALSE(c.finish(b));
  }
  {
    streamSessionCompletion c;
    c.bind(zero_challenge);
    EXPECT_FALSE(c.prepare(zero_challenge));
  }
}

}  // namespace
}  // namespace kiv::host::broker::endpointtest
