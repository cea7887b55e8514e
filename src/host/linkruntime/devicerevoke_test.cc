#include "host/linkruntime/devicerevoke.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "base/json/record.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe_testing.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/accessdevice_testing.h"

namespace kiv::host::linkruntime {
namespace {
namespace hm = host::machineservice;
using host::authority::DeviceResult;
using host::authority::DeviceRevokeTicket;
using namespace std::chrono_literals;

constexpr std::string_view kManagement = "\\\\.\\pipe\\KIVHost.Service.Ruri.Management.v1";

p2p::ruri::AccessDeviceView View(std::string id) {
  p2p::ruri::AccessDeviceView v;
  v.DeviceID = std::move(id);
  return v;
}

TEST(DeviceListPageTest, Pages) {
  std::vector<p2p::ruri::AccessDeviceView> nine;
  for (char c = 'a'; c <= 'i'; ++c) nine.push_back(View(std::string(1, c)));
  std::vector<p2p::ruri::AccessDeviceView> eight(nine.begin(), nine.end() - 1);
  struct Case {
    const char* name;
    const std::vector<p2p::ruri::AccessDeviceView>* devices;
    std::string cursor;
    size_t count;
    std::string want_cursor;
    bool more;
  };
  const std::vector<p2p::ruri::AccessDeviceView> none;
  const Case cases[] = {
      {"exactly eight", &eight, "", 8, "h", false},
      {"a ninth", &nine, "", 8, "h", true},
      {"after the cursor", &nine, "h", 1, "i", false},
      {"cursor at the last device", &nine, "i", 0, "", false},
      {"cursor between ids", &nine, "c0", 6, "i", false},
      {"none", &none, "", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceResult r;
    r.More = true;
    r.Cursor = "stale";
    ListPage(*c.devices, c.cursor, r);
    EXPECT_EQ(r.Devices.size(), c.count);
    EXPECT_EQ(r.Cursor, c.want_cursor);
    EXPECT_EQ(r.More, c.more);
  }
}

// Records the presence it was asked to quiesce.
class Quiescer final : public p2p::ruri::StreamPresenceQuiescer {
 public:
  Status QuiesceForPresence(const Context&, const p2p::ruri::PresenceID& presence) override {
    std::lock_guard lock(mu);
    asked.push_back(presence);
    return Ok();
  }
  std::mutex mu;
  std::vector<p2p::ruri::PresenceID> asked;
};

class DeviceRevokeTest : public hm::pipetest::BrokerPipeTest {
 protected:
  void SetUp() override {
    BrokerPipeTest::SetUp();
    f.cfg = f.Config();
    f.cfg.StreamCredentials = quiescer;
    ASSERT_TRUE(p2p::ruri::ConfigureHostAccessDevices(f.cfg, {}));
    ASSERT_TRUE(f.cfg.AccessDevices->attach(f.cfg));
    manager = f.cfg.AccessDevices;
    principal = p2p::registry::testing::Principal(1);
    device = f.Active(principal, 1);

    ticket.ID.fill(0x5A);
    ticket.Installation.fill(0x22);
    ticket.Epoch = hm::pipetest::HelloFrame().Epoch;
    ticket.Revision = 7;
    ticket.Generation = 3;
    ticket.Deadline = SystemClock().Now() + 20s;
    ticket.Command.Generation = 3;
    ticket.Command.RequestId = "req-1";
    ticket.Command.Action = "remove";
    ticket.Command.Principal = principal;
    ticket.Command.DeviceId = device.DeviceID;
    ticket.Command.EnrollmentId = device.EnrollmentID;
    ticket.Phase = "pending";

    parts.clock = &SystemClock();
    parts.borrow = [this](const Context& ctx) -> Result<BorrowedRun> {
      return BorrowedRun{ctx, [this] { ++releases; }, manager};
    };
    parts.newManagementClient = [this](const Context& ctx) {
      return hm::Client::NewClientContext(ctx, env_, kManagement, hm::pipetest::SelfAuth());
    };
    StartBroker();
  }
  void TearDown() override {
    if (server) server->Close();
    if (broker.joinable()) broker.join();
    BrokerPipeTest::TearDown();
  }

  // A live Stream session of the device, as the serving loop holds one.
  void ServeStream() {
    auto s = std::make_shared<p2p::ruri::AccessSession>();
    s->sid = "sid-stream";
    s->principal = principal;
    s->deviceID = device.DeviceID;
    s->devicePub = p2p::registry::testing::DevicePub(1);
    s->proto = "stream";
    reservation = manager->reserveSession(s->sid);
    s->stop = [this] {
      ++session_stops;
      reservation.release();
    };
    ASSERT_TRUE(manager->bindSession(s));
    session = s;
  }

  // The broker's revoke: "drain" until the service reports itself prepared, then "commit".
  void StartBroker() {
    server = Server(kManagement);
    ASSERT_NE(server, nullptr);
    broker = std::thread([this] {
      if (!server->Accept()) return;
      hm::Frame hello = hm::pipetest::HelloFrame();
      if (!server->WriteFrame(hello, 2s)) return;
      uint8_t challenge = 0xC2;
      for (;;) {
        Result<hm::Frame> req = server->ReadFrame(10s);
        if (!req) return;
        Result<hm::PublicDetail> body = server->ReadPublic();
        if (!body) return;
        hm::PublicDetail reply_body;
        {
          std::lock_guard lock(mu);
          ops.push_back(req->Operation);
          if (req->Operation == hm::kOpDeviceRevokePrepared) phase = "commit";
          if (req->Operation == hm::kOpDeviceRevokeComplete) {
            Result<DeviceResult> r = json::FromValue<DeviceResult>(body->DeviceResult);
            if (r) completed = *r;
          }
          if (req->Operation == hm::kOpCurrentDeviceRevoke) {
            DeviceRevokeTicket t = broker_ticket ? *broker_ticket : ticket;
            t.Phase = phase;
            reply_body.DeviceRevoke = json::ToValue(t);
          }
        }
        hm::Frame reply = hm::pipetest::ReplyTo(*req, hello, challenge == 0xFF ? 0xC2 : challenge++);
        if (!server->WriteFrame(reply, 2s)) return;
        if (!server->WritePublic(reply_body)) return;
      }
    });
  }
  std::vector<hm::Operation> Ops() {
    std::lock_guard lock(mu);
    return ops;
  }

  p2p::ruri::testing::ManagerFixture f;
  std::shared_ptr<Quiescer> quiescer = std::make_shared<Quiescer>();
  std::shared_ptr<p2p::ruri::AccessDeviceManager> manager;
  std::string principal;
  p2p::registry::HostAccessEvent device;
  DeviceRevokeTicket ticket;
  DeviceRevokeParts parts;
  std::atomic<int> releases{0};
  p2p::ruri::SessionReservation reservation;
  std::shared_ptr<p2p::ruri::AccessSession> session;
  std::atomic<int> session_stops{0};

  std::unique_ptr<hm::ServerPipe> server;
  std::thread broker;
  std::mutex mu;
  std::vector<hm::Operation> ops;
  std::string phase = "drain";
  std::optional<DeviceRevokeTicket> broker_ticket;
  std::optional<DeviceResult> completed;
};

TEST_F(DeviceRevokeTest, CommitsWhileAStreamSessionIsLive) {
  ServeStream();
  streamDeviceRevoke(parts, ticket);
  EXPECT_EQ(session_stops.load(), 1);  // the live Stream session was ended
  {
    std::lock_guard lock(quiescer->mu);
    ASSERT_EQ(quiescer->asked.size(), 1u);
    EXPECT_EQ(quiescer->asked[0], ticket.ID);
  }
  std::vector<hm::Operation> seen = Ops();
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front(), hm::kOpCurrentDeviceRevoke);
  EXPECT_EQ(seen.back(), hm::kOpDeviceRevokeComplete);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), hm::kOpDeviceRevokePrepared), 1);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(completed.has_value());
    EXPECT_TRUE(completed->LocalCompleted);
    EXPECT_TRUE(completed->PendingFleetSync);
    EXPECT_EQ(completed->RequestId, "req-1");
    EXPECT_EQ(completed->Error, "");
  }
  EXPECT_EQ(releases.load(), 1);
  // The device is revoked in the store and management is free again.
  Result<std::vector<p2p::ruri::AccessDeviceView>> after = manager->ListStreamAccessDevices();
  ASSERT_TRUE(after) << after.error().Text();
  for (const p2p::ruri::AccessDeviceView& v : *after) {
    if (v.DeviceID == device.DeviceID) {
      EXPECT_NE(v.State, "active");
    }
  }
}

// The revocation on a fake clock: the broker's phase is asked every 25 ms.
class DeviceRevokeClockTest : public DeviceRevokeTest {
 protected:
  void SetUp() override {
    DeviceRevokeTest::SetUp();
    clock.SetWallTime(SystemClock().Now());
    ticket.Deadline = clock.Now() + 20s;
    parts.clock = &clock;
    phase = "pending";
  }
  size_t PhaseQueries() {
    std::vector<hm::Operation> seen = Ops();
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), hm::kOpCurrentDeviceRevoke));
  }
  // Waits (real time, bounded) until the broker has answered n phase queries and the revocation
  // sleeps on the fake clock again: the ticket's deadline and the poll's sleep pending, and still
  // so 20 ms later (a pipe read's own timer is pending only for a moment).
  void AwaitQueries(size_t n) {
    for (int i = 0; i < 5000 && PhaseQueries() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(PhaseQueries(), n);
    int steady = 0;
    for (int i = 0; i < 5000 && steady < 20; ++i) {
      steady = clock.PendingTimers() == 2 ? steady + 1 : 0;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(steady, 20) << clock.PendingTimers() << " timers pending";
    ASSERT_EQ(PhaseQueries(), n);
  }
  FakeClock clock;
};

TEST_F(DeviceRevokeClockTest, ThePhaseIsAskedEvery25msUntilTheBrokerDrains) {
  ServeStream();
  std::thread revoke([this] { streamDeviceRevoke(parts, ticket); });
  AwaitQueries(1);
  for (size_t n = 1; n <= 3; ++n) {
    clock.Advance(24ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(PhaseQueries(), n) << "asked again before 25 ms";
    clock.Advance(1ms);
    AwaitQueries(n + 1);
  }
  EXPECT_EQ(session_stops.load(), 0);  // nothing happens before the broker drains
  {
    std::lock_guard lock(mu);
    phase = "drain";
  }
  clock.Advance(25ms);
  revoke.join();
  EXPECT_EQ(session_stops.load(), 1);
  std::lock_guard lock(mu);
  ASSERT_TRUE(completed.has_value());
  EXPECT_TRUE(completed->LocalCompleted);
  EXPECT_EQ(completed->Error, "");
}

TEST_F(DeviceRevokeTest, ATicketChangedBeyondItsPhaseEndsTheRevocationSilently) {
  DeviceRevokeTicket changed = ticket;
  changed.Deadline = ticket.Deadline + 1s;
  broker_ticket = changed;
  streamDeviceRevoke(parts, ticket);
  EXPECT_EQ(Ops(), std::vector<hm::Operation>{hm::kOpCurrentDeviceRevoke});
  std::lock_guard lock(mu);
  EXPECT_FALSE(completed.has_value());
}

TEST_F(DeviceRevokeTest, ListAnswersWithAPage) {
  f.Active(principal, 2);
  ticket.Command.Action = "list";
  ticket.Command.DeviceId.clear();
  ticket.Command.EnrollmentId.clear();
  streamDeviceRevoke(parts, ticket);
  EXPECT_EQ(Ops(), std::vector<hm::Operation>{hm::kOpDeviceRevokeComplete});
  std::lock_guard lock(mu);
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->Devices.size(), 2u);
  EXPECT_FALSE(completed->More);
  EXPECT_FALSE(completed->LocalCompleted);
}

TEST_F(DeviceRevokeTest, NoServingRunStartsNothing) {
  parts.borrow = [](const Context&) -> Result<BorrowedRun> { return Fail(Error::New("no serving run")); };
  streamDeviceRevoke(parts, ticket);
  EXPECT_TRUE(Ops().empty());
}

TEST_F(DeviceRevokeTest, DispatchRunsATicketOnce) {
  std::atomic<int> runs{0};
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  DeviceRevokeParts counting;
  counting.clock = &SystemClock();
  counting.newManagementClient = parts.newManagementClient;
  counting.borrow = [&runs, held](const Context&) -> Result<BorrowedRun> {
    ++runs;
    held.wait();
    return Fail(Error::New("no serving run"));
  };
  {
    DeviceRevokeDispatch dispatch(counting);
    std::function<void(const json::Value&)> member = DispatchRevokeMember(dispatch);
    member(json::Value());  // not a ticket
    member(json::ToValue(ticket));
    DeviceRevokeTicket other = ticket;
    other.ID.fill(0x6B);
    dispatch.dispatchStreamDeviceRevoke(other);   // one runs already
    dispatch.dispatchStreamDeviceRevoke(ticket);  // the same id
    hold.set_value();
    for (int i = 0; i < 2000 && !dispatch.idle(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(dispatch.idle());
    dispatch.dispatchStreamDeviceRevoke(ticket);  // finished, still not again
    dispatch.dispatchStreamDeviceRevoke(other);   // a new id once idle
  }
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace kiv::host::linkruntime
