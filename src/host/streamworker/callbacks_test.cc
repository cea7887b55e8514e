#include "host/streamworker/callbacks.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "host/authority/authority.h"
#include "host/streamworker/gate_testing.h"
#include "host/streamworker/slots.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/ingress.h"
#include "p2p/streamhost/provider.h"

namespace kiv::host::streamworker {
namespace {

namespace sh = p2p::streamhost;
using testing::Gen;
using testing::Seq;
using testing::SetupOf;

class Events final : public GateEvents {
 public:
  Status Report(const Context&, IngressKind, const ID16&) override { return Ok(); }
  void RetirementFailed(const Error&) override {}
};

struct Request {
  uint64_t kind;
  uint32_t value;
  ID16 id;
  uint32_t p1, p2, p3;
};
struct TraceLine {
  std::string stage;
  uint64_t event;
  bool accepted;
  ID16 id;
};

class ConnectionCallbacksTest : public ::testing::Test {
 public:
  void SetUp() override {
    GateOptions o;
    o.worker_token = [] { return Status(Ok()); };
    o.clock = &clock;
    Result<Gate> made = NewWorkerGate(&events, Gen(), o);
    ASSERT_TRUE(made.has_value());
    gate = std::move(*made);
    SlotHooks h;
    h.current = [] { return true; };
    h.report = [](std::string_view, const std::optional<Error>&) {};
    h.stop_effects = [] {};
    h.fail_closed = [] {};
    h.drain_input = [](const Context&, const ID16&) { return Status(Ok()); };
    h.clock = &clock;
    slots = std::make_unique<NativeSlots>(gate, std::move(h));
    hooks.current = [this] { return current; };
    hooks.request = [this](const Context&, uint64_t kind, uint32_t value, const ID16& id, uint32_t p1, uint32_t p2,
                           uint32_t p3) -> Status {
      requests.push_back({kind, value, id, p1, p2, p3});
      if (!broker_accepts) return Fail(Error::New("refused"));
      return Ok();
    };
    hooks.trace = [this](std::string_view stage, uint64_t event, bool accepted, const ID16& id) {
      traces.push_back({std::string(stage), event, accepted, id});
    };
    hooks.clock = &clock;
  }
  void TearDown() override {
    slots.reset();
    gate = Gate();
    for (int fd : fds) ::close(fd);
  }
  // A connection admitted by its preface; confirmed after NLA when asked.
  ID16 Admit(int n, bool authenticated) {
    const ID16 id = Seq<16>(0xa0 + n);
    const ID32 ticket = Seq<32>(0x21 + n);
    EXPECT_TRUE(gate.install(ByteView(ticket), std::chrono::seconds(30), SetupOf(), id));
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    last_fd = sv[0];
    EXPECT_EQ(slots->Begin(sv[0]), 1u);
    sh::Preface preface = sh::BuildPreface(ByteView(ticket));
    ID16 out{};
    EXPECT_EQ(slots->Consume(sv[0], preface.data(), out.data()), 1u);
    EXPECT_EQ(out, id);
    if (authenticated) {
      EXPECT_EQ(slots->Authenticated(sv[0], id.data()), 1u);
    }
    return id;
  }

  FakeClock clock;
  Events events;
  Gate gate;
  std::unique_ptr<NativeSlots> slots;
  ConnectionHooks hooks;
  bool current = true;
  bool broker_accepts = true;
  std::vector<Request> requests;
  std::vector<TraceLine> traces;
  std::vector<int> fds;
  int last_fd = -1;
};

TEST_F(ConnectionCallbacksTest, AnAuthenticatedConnectionViewsAndSendsInputAsItCame) {
  const ID16 id = Admit(1, true);
  EXPECT_EQ(ConnectionView(gate, hooks, id.data()), 1u);
  EXPECT_EQ(ConnectionInput(gate, hooks, id.data(), 4, 1919, 0xffffffffu, 7), 1u);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, 1u);
  EXPECT_EQ(requests[0].id, id);
  EXPECT_EQ(requests[0].value, 0u);
  EXPECT_EQ(requests[0].p1 | requests[0].p2 | requests[0].p3, 0u);
  EXPECT_EQ(requests[1].kind, 2u);
  EXPECT_EQ(requests[1].value, 4u);
  EXPECT_EQ(requests[1].p1, 1919u);
  EXPECT_EQ(requests[1].p2, 0xffffffffu);
  EXPECT_EQ(requests[1].p3, 7u);
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].stage, kInputTraceArrived);
  EXPECT_EQ(traces[1].stage, kInputTraceForwarded);
  EXPECT_TRUE(traces[1].accepted);
  EXPECT_EQ(traces[1].event, 4u);
  EXPECT_EQ(traces[1].id, id);
  // The broker's refusal is the answer.
  broker_accepts = false;
  EXPECT_EQ(ConnectionView(gate, hooks, id.data()), 0u);
  EXPECT_EQ(ConnectionInput(gate, hooks, id.data(), 4, 0, 0, 0), 0u);
  EXPECT_EQ(traces.back().stage, kInputTraceForwarded);
  EXPECT_FALSE(traces.back().accepted);
}

TEST_F(ConnectionCallbacksTest, AConnectionNotAuthorizedSendsNothing) {
  struct Case {
    const char* what;
    std::function<ID16(ConnectionCallbacksTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"NLA not confirmed", [](auto& t) { return t.Admit(1, false); }},
      {"never admitted", [](auto&) { return Seq<16>(0xe0); }},
      {"the worker no longer current",
       [](auto& t) {
         ID16 id = t.Admit(1, true);
         t.current = false;
         return id;
       }},
      {"the gate closed",
       [](auto& t) {
         ID16 id = t.Admit(1, true);
         t.gate.Close();
         return id;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    requests.clear();
    traces.clear();
    current = true;
    SetUp();
    const ID16 id = c.arrange(*this);
    EXPECT_EQ(ConnectionView(gate, hooks, id.data()), 0u);
    EXPECT_EQ(ConnectionInput(gate, hooks, id.data(), 2, 1, 2, 3), 0u);
    EXPECT_TRUE(requests.empty());
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].stage, kInputTraceArrived);
    EXPECT_EQ(traces[1].stage, kInputTraceUnauthorized);
    EXPECT_FALSE(traces[1].accepted);
  }
}

TEST_F(ConnectionCallbacksTest, ARetirementBegunEndsTheAuthorization) {
  const ID16 id = Admit(1, true);
  EXPECT_TRUE(gate.Authorized(id));
  // The retirement waits for the library to report the socket's close.
  Context ctx = Context::Background(clock);
  std::thread retiring([&] { EXPECT_TRUE(gate.retire(ctx, id)); });
  bool ended = false;
  for (int i = 0; i < 10'000 && !ended; ++i) {
    ended = !gate.Authorized(id);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended) << "the retirement never began";
  EXPECT_EQ(ConnectionInput(gate, hooks, id.data(), 2, 1, 2, 3), 0u);
  EXPECT_EQ(ConnectionView(gate, hooks, id.data()), 0u);
  EXPECT_EQ(slots->Closed(last_fd, id.data()), 0u);
  retiring.join();
  EXPECT_TRUE(requests.empty());
}

class LinkReportsTest : public ::testing::Test {
 public:
  LinkReports Make() {
    ReportHooks h;
    h.dead = [this] { return dead; };
    h.security_current = [this] { return security_current; };
    h.native_failure = [this] { return native_failure; };
    h.write = [this](ByteView b) -> Status {
      written.emplace_back(b.begin(), b.end());
      if (write_fails) return Fail(*write_fails);
      return Ok();
    };
    return LinkReports(std::move(h), *retirement);
  }
  std::unique_ptr<workerRetirement> retirement = std::make_unique<workerRetirement>();
  bool dead = false, security_current = true;
  uint32_t native_failure = 0;
  std::optional<Error> write_fails;
  std::vector<std::vector<std::byte>> written;
  FakeClock clock;
  Context ctx = Context::Background(clock);
};

TEST_F(LinkReportsTest, AReportCarriesOnlyItsKindAndConnection) {
  LinkReports reports = Make();
  const ID16 id = Seq<16>(0x31);
  ASSERT_TRUE(reports.Report(ctx, IngressKind::kIngressAuthenticated, id));
  ASSERT_EQ(written.size(), 1u);
  auto decoded = sh::decodeIngress(ByteView(written[0].data(), written[0].size()));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_NE(decoded->data(), nullptr);
  EXPECT_EQ(decoded->data()->kind, IngressKind::kIngressAuthenticated);
  EXPECT_EQ(decoded->data()->connection, id);
  decoded->Close();
}

TEST_F(LinkReportsTest, FailedReportCases) {
  const Error not_ready = p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kNotReady);
  const Error other = Error::New("pipe write failed");
  struct Case {
    const char* what;
    std::function<void(LinkReportsTest&)> arrange;
    bool wrote;
    std::string want;  // "not-ready", "retirement", "disconnect", "other"
    RetirementState state;
  };
  const std::vector<Case> cases = {
      {"a dead worker", [](auto& t) { t.dead = true; }, false, "not-ready", RetirementState{0}},
      {"a disconnect while security-current", [](auto& t) { t.write_fails = authority::ErrEndOfFile(); }, true,
       "retirement", RetirementState{1}},
      {"a disconnect while the library reports a failure",
       [](auto& t) {
         t.write_fails = authority::ErrEndOfFile();
         t.native_failure = 2;
       },
       true, "disconnect", RetirementState{0}},
      {"a disconnect while not security-current",
       [](auto& t) {
         t.write_fails = authority::ErrEndOfFile();
         t.security_current = false;
       },
       true, "disconnect", RetirementState{0}},
      {"another write failure", [&](auto& t) { t.write_fails = other; }, true, "other", RetirementState{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dead = false;
    security_current = true;
    native_failure = 0;
    write_fails.reset();
    written.clear();
    retirement = std::make_unique<workerRetirement>();
    c.arrange(*this);
    LinkReports reports = Make();
    const ID16 id = Seq<16>(0x41);
    Status got = reports.Report(ctx, IngressKind::kIngressClosed, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(!written.empty(), c.wrote);
    if (c.want == "not-ready") {
      EXPECT_TRUE(Is(got.error(), not_ready));
    }
    if (c.want == "retirement") {
      const sh::retirementError* r = sh::AsRetirementError(got.error());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->operation, "report-channel");
      EXPECT_EQ(r->connection, id);
      EXPECT_TRUE(Is(r->cause, authority::ErrEndOfFile()));
    }
    if (c.want == "disconnect") {
      EXPECT_TRUE(Is(got.error(), authority::ErrEndOfFile()));
      EXPECT_EQ(sh::AsRetirementError(got.error()), nullptr);
    }
    if (c.want == "other") {
      EXPECT_TRUE(Is(got.error(), other));
    }
    EXPECT_EQ(retirement->state(), c.state);
  }
  // An ended context writes nothing.
  auto [ended, cancel] = WithCancel(ctx);
  cancel();
  LinkReports reports = Make();
  written.clear();
  EXPECT_TRUE(Is(reports.Report(ended, IngressKind::kIngressReady, Seq<16>(1)).error(), not_ready));
  EXPECT_TRUE(written.empty());
}

}  // namespace
}  // namespace kiv::host::streamworker
