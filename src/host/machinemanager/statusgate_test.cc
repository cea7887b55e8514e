// The status read gate's retries of passing connection failures, and the private request's
// limits over a real broker pipe.
#include "host/machinemanager/statusgate.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/machinemanager/broker_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machinemanager {
namespace {

using namespace std::chrono_literals;
namespace ms = host::machineservice;

Error ConnectFailure(uint32_t code) { return ms::IPCError("pipe-open", platform::WinError("connect", code)); }

TEST(StatusGateTest, PassingFailuresAreRetriedWithGrowingPauses) {
  std::vector<Duration> pauses;
  StatusReadGate gate([&](const Context&, Duration d) -> Status {
    pauses.push_back(d);
    return Ok();
  });
  int reads = 0;
  Result<ms::Frame> got = gate.ReadContext(Context::Background(), [&]() -> Result<ms::Frame> {
    if (++reads <= 3) return Fail(ConnectFailure(platform::kErrorPipeBusy));
    ms::Frame f;
    f.Value = 5;
    return f;
  });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Value, 5u);
  EXPECT_EQ(pauses, (std::vector<Duration>{25ms, 50ms, 100ms}));
}

TEST(StatusGateTest, OnlyPassingConnectionFailuresAreRetried) {
  struct Case {
    Error err;
    bool transient;
  } cases[] = {
      {ConnectFailure(121), true},
      {ConnectFailure(platform::kErrorPipeBusy), true},
      {ConnectFailure(platform::kErrorNoData), true},
      {ConnectFailure(platform::kErrorPipeNotConnected), true},
      {ConnectFailure(platform::kErrorFileNotFound), false},
      {ms::IPCError("hello-read", platform::WinError("read", platform::kErrorPipeBusy)), false},
      {platform::WinError("connect", platform::kErrorPipeBusy), false},
      {ms::ErrAuthorityRefused(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transientStatusConnect(c.err), c.transient) << c.err.Text();
    int reads = 0;
    FakeClock clock;
    StatusReadGate gate([&clock](const Context&, Duration d) -> Status {
      clock.Advance(d);
      return Ok();
    });
    Result<ms::Frame> got = gate.ReadContext(Context::Background(clock), [&]() -> Result<ms::Frame> {
      ++reads;
      return Fail(c.err);
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(ms::IPCCheckOf(got.error()), ms::IPCCheckOf(c.err));
    if (!c.transient) {
      EXPECT_EQ(reads, 1) << c.err.Text();
    }
  }
}

TEST(StatusGateTest, RetriesEndThreeSecondsAfterTheFirstAttempt) {
  FakeClock clock;
  StatusReadGate gate;  // the back-off on the context's clock
  int reads = 0;
  std::optional<Result<ms::Frame>> got;
  std::atomic<bool> got_set{false};
  std::thread t([&] {
    got = gate.ReadContext(Context::Background(clock), [&]() -> Result<ms::Frame> {
      ++reads;
      return Fail(ConnectFailure(platform::kErrorPipeBusy));
    });
    got_set = true;
  });
  const MonoTime start = clock.Monotonic();
  while (!got_set) {
    if (clock.WaitForTimers(1, 200ms)) clock.Advance(5ms);
  }
  t.join();
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(ms::IPCCheckOf(got->error()), "pipe-open");
  EXPECT_GE(clock.Monotonic() - start, 3s);
  EXPECT_LE(clock.Monotonic() - start, 3s + 10ms);
  // Reads at 0, 25 and 75 ms, then every 100 ms up to 2975 ms; the pause after it is cut at 3 s.
  EXPECT_EQ(reads, 32);
}

TEST(StatusGateTest, OneReadAtATime) {
  StatusReadGate gate;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto read = [&]() -> Result<ms::Frame> {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(20ms);  // holds the gate while the other task polls
    --inside;
    return ms::Frame{};
  };
  std::thread a([&] { EXPECT_TRUE(gate.ReadContext(Context::Background(), read).has_value()); });
  std::thread b([&] { EXPECT_TRUE(gate.ReadContext(Context::Background(), read).has_value()); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(StatusGateTest, AWaiterGivesUpWithItsContext) {
  StatusReadGate gate;
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    (void)gate.ReadContext(Context::Background(), [&]() -> Result<ms::Frame> {
      holding = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return ms::Frame{};
    });
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  auto ctx_cancel = WithTimeout(Context::Background(), 50ms);
  const Context& ctx = ctx_cancel.first;
  bool called = false;
  Result<ms::Frame> got = gate.ReadContext(ctx, [&]() -> Result<ms::Frame> {
    called = true;
    return ms::Frame{};
  });
  release = true;
  holder.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded()));
  EXPECT_FALSE(called);
}

class PrivateRequestTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kImport = "\\\\.\\pipe\\KIVHost.Service.Import.test.v1";
  void SetUp() override { broker.Serve(kImport); }
  Result<std::unique_ptr<ms::Client>> Connect(const Context& ctx) {
    return ms::Client::NewClientContext(ctx, broker.env, kImport, testing::SelfAuth());
  }
  testing::ScriptedBroker broker;
};

TEST_F(PrivateRequestTest, BodiesTravelInMessagesOf32KiB) {
  broker.SetScript([](const std::string&, const ms::Frame&) {
    testing::Answer a;
    const std::string reply = "{\"ok\":true}";
    a.raw_body = Bytes(AsBytes(reply).begin(), AsBytes(reply).end());
    return a;
  });
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  const Bytes body(32769, std::byte{'x'});
  Result<Bytes> reply = (*client)->Private(16, body);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->data()), reply->size()), "{\"ok\":true}");
  EXPECT_EQ(broker.PrivateSizes(), (std::vector<size_t>{32768, 1}));
  const auto seen = broker.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].frame.Value, 32769u);
  EXPECT_EQ(seen[0].frame.Mode, 0u);
  // The accepted reply became the hello: the next request echoes its challenge.
  const ms::Nonce replied = (*client)->hello().Challenge;
  EXPECT_NE(replied, testing::ScriptedBroker::Hello().Challenge);
  ASSERT_TRUE((*client)->Private(17, Bytes(1, std::byte{'y'})).has_value());
  const auto again = broker.Requests();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].frame.Challenge, replied);
}

TEST_F(PrivateRequestTest, RefusalsBeforeAnythingIsWritten) {
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client.has_value());
  struct Case {
    ms::Operation op;
    size_t size;
  } cases[] = {{23, 2049}, {2, 1}, {22, 0}, {18, 1}, {16, ms::kPrivateBodyLimit + 1}};
  for (const Case& c : cases) {
    Result<Bytes> got = (*client)->Private(c.op, Bytes(c.size));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ms::ErrAuthorityRefused())) << c.op;
  }
  EXPECT_TRUE(broker.Requests().empty());
}

TEST_F(PrivateRequestTest, HostileRepliesAreRefusedAndLeaveTheHello) {
  struct Case {
    const char* name;
    std::function<void(ms::Frame&)> spoil;
  } cases[] = {
      {"challenge unchanged", [](ms::Frame& f) { f.Challenge.fill(0xC1); }},
      {"challenge zero", [](ms::Frame& f) { f.Challenge.fill(0); }},
      {"other operation", [](ms::Frame& f) { f.Operation = 17; }},
      {"other request id", [](ms::Frame& f) { f.RequestID[0] ^= 1; }},
      {"other epoch", [](ms::Frame& f) { f.Epoch[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    broker.SetScript([&c](const std::string&, const ms::Frame& req) {
      testing::Answer a;
      a.raw = true;
      a.frame.Operation = req.Operation;
      a.frame.RequestID = req.RequestID;
      a.frame.Epoch = testing::ScriptedBroker::Hello().Epoch;
      a.frame.Challenge.fill(0x55);
      c.spoil(a.frame);
      a.raw_body = Bytes(4, std::byte{'x'});
      return a;
    });
    auto client = Connect(Context::Background());
    ASSERT_TRUE(client.has_value());
    const ms::Frame hello = (*client)->hello();
    Result<Bytes> got = (*client)->Private(23, Bytes(10, std::byte{'{'}));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Is(got.error(), ms::ErrAuthorityRefused())) << c.name;
    EXPECT_EQ((*client)->hello(), hello) << c.name;
  }
  // A refused reply (bit 31) becomes the hello but gives no body.
  broker.SetScript([](const std::string&, const ms::Frame&) {
    testing::Answer a;
    a.frame.Flags = ms::kFlagRefused;
    return a;
  });
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client.has_value());
  Result<Bytes> refused = (*client)->Private(23, Bytes(10, std::byte{'{'}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ((*client)->hello().Flags, ms::kFlagRefused);
}

TEST_F(PrivateRequestTest, AnEndedClientContextClosesThePipe) {
  auto ctx_cancel = WithCancel(Context::Background());
  auto client = Connect(ctx_cancel.first);
  ASSERT_TRUE(client.has_value());
  ctx_cancel.second();
  Result<Bytes> ended = (*client)->Private(23, Bytes(10, std::byte{'{'}));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), Canceled())) << ended.error().Text();
  EXPECT_TRUE(broker.Requests().empty());
}

TEST(PrivateReplyTimeoutTest, TheDeadlineShortensTheWait) {
  const MonoTime now = MonoTime() + 10s;
  EXPECT_EQ(ms::privateReplyTimeout(23, now, std::nullopt), Duration(30s));
  EXPECT_EQ(ms::privateReplyTimeout(16, now, std::nullopt), Duration(2s));
  EXPECT_EQ(ms::privateReplyTimeout(23, now, now + 500ms), Duration(500ms));
  EXPECT_EQ(ms::privateReplyTimeout(16, now, now + 5s), Duration(2s));
  EXPECT_LE(ms::privateReplyTimeout(23, now, now - 1ms), Duration::zero());
}

TEST_F(PrivateRequestTest, AnAnswerlessImportWaitsOnlyUntilTheClientsDeadline) {
  broker.SetScript([](const std::string&, const ms::Frame&) {
    std::this_thread::sleep_for(1500ms);
    return testing::Answer{};
  });
  auto ctx_cancel = WithTimeout(Context::Background(), 500ms);
  const Context& ctx = ctx_cancel.first;
  auto client = Connect(ctx);
  ASSERT_TRUE(client.has_value());
  const MonoTime start = SystemClock().Monotonic();
  Result<Bytes> got = (*client)->Private(23, Bytes(10, std::byte{'{'}));
  EXPECT_FALSE(got.has_value());
  EXPECT_LT(SystemClock().Monotonic() - start, 1000ms);
}

}  // namespace
}  // namespace kiv::host::machinemanager
