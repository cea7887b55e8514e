#include "host/streamworker/slots.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "p2p/streamhost/ingress.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/provider.h"
#include "host/streamworker/gate_testing.h"

namespace kiv::host::streamworker {
namespace {

namespace sh = p2p::streamhost;
using namespace std::chrono_literals;

using testing::Gen;
using testing::Seq;
using testing::SetupOf;

class Events final : public GateEvents {
 public:
  Status Report(const Context&, IngressKind kind, const ID16&) override {
    std::lock_guard lock(mu);
    kinds.push_back(kind);
    return Ok();
  }
  void RetirementFailed(const Error&) override {}
  std::mutex mu;
  std::vector<IngressKind> kinds;
};

class SlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GateOptions o;
    o.worker_token = [] { return Status(Ok()); };
    o.clock = &clock;
    Result<Gate> made = NewWorkerGate(&events, Gen(), o);
    ASSERT_TRUE(made.has_value());
    gate = std::move(*made);
    SlotHooks h;
    h.current = [this] { return current; };
    h.report = [this](std::string_view check, const std::optional<Error>&) { reports.emplace_back(check); };
    h.stop_effects = [this] { ++stops; };
    h.fail_closed = [this] { ++fail_closed; };
    h.drain_input = [this](const Context&, const ID16& id) {
      drained.push_back(id);
      return Status(Ok());
    };
    h.clock = &clock;
    slots = std::make_unique<NativeSlots>(gate, std::move(h));
  }
  void TearDown() override {
    slots.reset();
    gate = Gate();
    for (int fd : fds) ::close(fd);
  }
  // A connected socket standing for one the library accepted.
  int Socket() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    return sv[0];
  }
  ID16 Install(int n) {
    const ID16 id = Seq<16>(0xa0 + n);
    const ID32 ticket = Seq<32>(0x21 + n);
    EXPECT_TRUE(gate.install(ByteView(ticket), std::chrono::seconds(30), SetupOf(), id));
    return id;
  }
  static sh::Preface PrefaceFor(int n) {
    const ID32 ticket = Seq<32>(0x21 + n);
    return sh::BuildPreface(ByteView(ticket));
  }

  FakeClock clock;
  Events events;
  Gate gate;
  std::unique_ptr<NativeSlots> slots;
  bool current = true;
  std::vector<std::string> reports;
  int stops = 0, fail_closed = 0;
  std::vector<ID16> drained;
  std::vector<int> fds;
};

TEST_F(SlotsTest, BeginRefusesBadDescriptorsDuplicatesAndANinthWaitingSocket) {
  EXPECT_EQ(slots->Begin(-1), 0u);
  current = false;
  EXPECT_EQ(slots->Begin(Socket()), 0u);
  current = true;
  std::vector<int> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(Socket());
    ASSERT_EQ(slots->Begin(waiting.back()), 1u) << i;
  }
  EXPECT_EQ(slots->Begin(Socket()), 0u);  // eight await admission already
  EXPECT_EQ(slots->End(waiting[0]), 0u);
  EXPECT_EQ(slots->sockets(), 7u);
  // The ended socket's place was given back; a descriptor already held is refused and its
  // place given back too.
  const int again = Socket();
  EXPECT_EQ(slots->Begin(again), 1u);
  EXPECT_EQ(slots->Begin(again), 0u);
  EXPECT_EQ(slots->End(waiting[1]), 0u);
  EXPECT_EQ(slots->Begin(Socket()), 1u);
}

TEST_F(SlotsTest, AdmittedConnectionRunsFromPrefaceToClose) {
  const ID16 id = Install(1);
  const int fd = Socket();
  ASSERT_EQ(slots->Begin(fd), 1u);
  // A preface with another ticket is refused without a report.
  sh::Preface wrong = PrefaceFor(2);
  std::array<std::byte, 16> out{};
  EXPECT_EQ(slots->Consume(fd, wrong.data(), out.data()), 0u);
  EXPECT_TRUE(reports.empty());
  sh::Preface right = PrefaceFor(1);
  ASSERT_EQ(slots->Consume(fd, right.data(), out.data()), 1u);
  EXPECT_EQ(out, id);
  EXPECT_EQ(slots->connections(), 1u);
  EXPECT_EQ(slots->End(fd), 0u);  // an admitted slot stays until its close
  EXPECT_EQ(slots->sockets(), 1u);
  const ID16 other = Seq<16>(0x55);
  EXPECT_EQ(slots->Authenticated(fd, other.data()), 0u);
  EXPECT_EQ(slots->Authenticated(fd, id.data()), 1u);
  EXPECT_EQ(slots->Authenticated(fd, id.data()), 0u);  // once only
  EXPECT_EQ(slots->Closed(fd, id.data()), 0u);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(fail_closed, 0);
  EXPECT_EQ(slots->connections(), 0u);
  EXPECT_EQ(slots->sockets(), 0u);
  EXPECT_EQ(gate.held(), 0u);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0], id);
  std::lock_guard lock(events.mu);
  EXPECT_EQ(events.kinds, (std::vector<IngressKind>{IngressKind::kIngressReady, IngressKind::kIngressAuthenticated,
                                                    IngressKind::kIngressClosed}));
}

TEST_F(SlotsTest, SecondConsumeOfAnAdmittedSocketStopsTheWorkersEffects) {
  Install(1);
  Install(2);
  const int fd = Socket();
  ASSERT_EQ(slots->Begin(fd), 1u);
  std::array<std::byte, 16> out{};
  sh::Preface first = PrefaceFor(1);
  ASSERT_EQ(slots->Consume(fd, first.data(), out.data()), 1u);
  sh::Preface second = PrefaceFor(2);
  EXPECT_EQ(slots->Consume(fd, second.data(), out.data()), 0u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "stream-worker-native-consume");
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(fail_closed, 0);
  EXPECT_EQ(slots->connections(), 1u);
}

TEST_F(SlotsTest, CloseOfAnUnknownConnectionFailsClosed) {
  const ID16 id = Install(1);
  const int fd = Socket();
  ASSERT_EQ(slots->Begin(fd), 1u);
  sh::Preface right = PrefaceFor(1);
  std::array<std::byte, 16> out{};
  ASSERT_EQ(slots->Consume(fd, right.data(), out.data()), 1u);
  struct Case {
    std::string name;
    int32_t fd;
    ID16 id;
  } cases[] = {{"another connection", fd, Seq<16>(0x55)}, {"another descriptor", fd + 1000, id}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slots->Closed(c.fd, c.id.data()), 0u);
    ++n;
    ASSERT_EQ(reports.size(), static_cast<size_t>(n));
    EXPECT_EQ(reports.back(), "stream-worker-native-close-identity");
    EXPECT_EQ(fail_closed, n);
  }
  EXPECT_EQ(slots->connections(), 1u);  // the real connection is untouched
  EXPECT_TRUE(drained.empty());
}

TEST_F(SlotsTest, DeviceRevokeQuiescesOnceNoConnectionIsLeft) {
  const ID16 revoke = Seq<16>(0x77);
  struct Case {
    std::string name;
    bool library_quiesces, current_after;
    bool ok;
    int quiesce_calls;
  } cases[] = {
      {"quiesced and reported", true, true, true, 1},
      {"the library refuses", false, true, false, 1},
      {"no longer current afterwards", true, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = true;
    int calls = 0;
    std::vector<IngressKind> reported;
    Status s = slots->QuiesceForDeviceRevoke(
        Context::Background(clock), revoke,
        [&] {
          ++calls;
          current = c.current_after;
          return c.library_quiesces;
        },
        [&](const Context&, IngressKind kind, const ID16& id) {
          EXPECT_EQ(id, revoke);
          reported.push_back(kind);
          return Status(Ok());
        });
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(s.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody)));
    }
    EXPECT_EQ(calls, c.quiesce_calls);
    EXPECT_EQ(reported.size(), c.ok ? 1u : 0u);
  }
}

TEST_F(SlotsTest, DeviceRevokeWaitsAtMostThreeSecondsForAnAdmittedConnection) {
  Install(1);
  const int fd = Socket();
  ASSERT_EQ(slots->Begin(fd), 1u);
  sh::Preface right = PrefaceFor(1);
  std::array<std::byte, 16> out{};
  ASSERT_EQ(slots->Consume(fd, right.data(), out.data()), 1u);
  std::atomic<int> calls{0};
  // The admission's deadline timer is pending already; the wait adds its bound and its step.
  const size_t armed = clock.PendingTimers();
  auto waited = std::async(std::launch::async, [&] {
    return slots->QuiesceForDeviceRevoke(
        Context::Background(clock), Seq<16>(0x77), [&] { return ++calls > 0; },
        [](const Context&, IngressKind, const ID16&) { return Status(Ok()); });
  });
  const MonoTime start = clock.Monotonic();
  while (waited.wait_for(0ms) != std::future_status::ready) {
    if (clock.PendingTimers() >= armed + 2) {
      clock.Advance(kQuiesceStep);
    } else {
      std::this_thread::sleep_for(100us);
    }
  }
  Status s = waited.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody)));
  EXPECT_EQ(clock.Monotonic() - start, kQuiesceBound);
  EXPECT_EQ(calls.load(), 0);  // the library was never asked
}

}  // namespace
}  // namespace kiv::host::streamworker
