#include "host/streamworker/supervision.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/machineservice/refusal.h"
#include "host/streamtypes/workerrecords.h"
#include "host/streamworker/gate_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {
namespace {

using machineservice::Frame;
using testing::Binding;
using namespace std::chrono_literals;
namespace st = streamtypes;

constexpr uint64_t kNow = 2'000'000;

Frame Lease(uint64_t value) {
  Frame f = Binding();
  f.Flags = st::kStreamFlagSupervision;
  f.Sequence = 0;
  f.Window = 0;
  f.Value = value;
  return f;
}

// Waits (real time, bounded) for pred.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    auto path = platform::PipePath(root_->roots().PipeNamespace(), "\\\\.\\pipe\\KIVHost.Service.Stream.Worker.v1");
    ASSERT_TRUE(path);
    platform::PipeServerOptions o;
    o.path = *path;
    auto server = platform::PipeInstance::Create(o);
    ASSERT_TRUE(server);
    broker_ = std::move(*server);
    auto client = platform::ConnectPipe(*path, Context::Background());
    ASSERT_TRUE(client) << client.error().Text();
    ASSERT_TRUE(broker_->Accept(Context::Background(), 5s));
    StreamWorkerSupervision::Options opts;
    opts.pipe = std::move(*client);
    opts.binding = Binding();
    opts.expires = kNow + 2000;
    opts.broker_alive = [this] { return alive_.load(); };
    opts.tick = [this] { return now_.load(); };
    opts.clock = &clock_;
    s_ = StreamWorkerSupervision::Start(std::move(opts));
  }
  void TearDown() override {
    if (s_) s_->Stop();
  }

  void Send(const Frame& f) {
    auto bytes = f.Encode();
    ASSERT_TRUE(broker_->Write(ByteView(bytes), Context::Background(), 2s));
  }
  // The broker reads one request: its frame and its record.
  std::pair<Frame, st::StreamWorkerRequest> TakeRequest() {
    std::array<std::byte, 256> buf;
    auto m = broker_->Read(buf, Context::Background(), 5s);
    EXPECT_TRUE(m);
    if (!m) return {};
    auto f = machineservice::Decode(ByteView(buf.data(), m->size));
    EXPECT_TRUE(f);
    auto r = broker_->Read(buf, Context::Background(), 5s);
    EXPECT_TRUE(r);
    if (!f || !r) return {};
    auto body = st::DecodeStreamWorkerRequest(std::span<std::byte>(buf.data(), r->size));
    EXPECT_TRUE(body);
    return {*f, body ? *body : st::StreamWorkerRequest{}};
  }
  // True once the worker closed its end (the broker's read ends with the stream).
  bool WorkerClosed() {
    std::array<std::byte, 256> buf;
    for (int i = 0; i < 100; ++i) {
      auto m = broker_->Read(buf, Context::Background(), 100ms);
      if (!m && !platform::IsWinError(m.error(), platform::kErrorTimeout)) return true;
    }
    return false;
  }

  FakeClock clock_;
  std::atomic<uint64_t> now_{kNow};
  std::atomic<bool> alive_{true};
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<platform::PipeInstance> broker_;
  std::shared_ptr<StreamWorkerSupervision> s_;
};

Frame With(Frame f, const std::function<void(Frame&)>& change) {
  change(f);
  return f;
}

// Each lease is either accepted (the expiry moves to its Value) or a security failure that
// fences the hand-off.
TEST_F(SupervisionTest, LeaseRules) {
  struct Case {
    const char* what;
    Frame lease;
    bool accepted;
  };
  const Case cases[] = {
      {"later, within 5,000 ms", Lease(kNow + 3000), true},
      {"exactly 5,000 ms ahead", Lease(kNow + 5000), true},
      {"5,001 ms ahead", Lease(kNow + 5001), false},
      {"not later than the current expiry", Lease(kNow + 2000), false},
      {"already passed", Lease(kNow), false},
      {"Sequence 1", With(Lease(kNow + 3000), [](Frame& f) { f.Sequence = 1; }), false},
      {"Window 1", With(Lease(kNow + 3000), [](Frame& f) { f.Window = 1; }), false},
      {"another Epoch", With(Lease(kNow + 3000), [](Frame& f) { f.Epoch[3] ^= 1; }), false},
      {"Flags 6", With(Lease(kNow + 3000), [](Frame& f) { f.Flags = 6; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_TRUE(s_->Current());
    Send(c.lease);
    if (c.accepted) {
      ASSERT_TRUE(Eventually([&] { return s_->expires() == c.lease.Value; }));
      EXPECT_TRUE(s_->Current());
      EXPECT_FALSE(s_->SecurityFailed());
    } else {
      ASSERT_TRUE(Eventually([&] { return s_->SecurityFailed(); }));
      EXPECT_FALSE(s_->Current());
      EXPECT_TRUE(WorkerClosed());
    }
  }
}

TEST_F(SupervisionTest, ARequestCarriesItsFieldsAndSucceedsOnlyWithWindow1) {
  std::array<uint8_t, 16> conn;
  conn.fill(0x11);
  for (uint64_t window : {1, 0}) {
    std::optional<Status> result;
    std::thread worker([&] { result = s_->Connection(Context::Background(), 2, 3, conn, 800, 600, 0); });
    auto [frame, body] = TakeRequest();
    Frame expect = Binding();
    expect.Flags = st::kStreamFlagWorkerRequest;
    expect.RequestID = frame.RequestID;
    expect.Sequence = window == 1 ? 1 : 2;
    expect.Value = 2;
    expect.Window = 0;
    EXPECT_EQ(frame, expect);
    EXPECT_FALSE(st::wire::AllZero(frame.RequestID));
    EXPECT_EQ(body.target, conn);
    EXPECT_EQ(body.inputKind, 3u);
    EXPECT_EQ(body.input, (std::array<uint32_t, 3>{800, 600, 0}));
    Frame reply = frame;
    reply.Window = window;
    Send(reply);
    worker.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->has_value(), window == 1);
  }
  EXPECT_TRUE(s_->Current());
  EXPECT_FALSE(s_->SecurityFailed());
}

TEST_F(SupervisionTest, RepliesOutOfRuleAreSecurityFailures) {
  struct Case {
    const char* what;
    std::function<void(Frame&)> change;
  };
  const Case cases[] = {
      {"Window 2", [](Frame& f) { f.Window = 2; }},
      {"another RequestID", [](Frame& f) { f.RequestID[0] ^= 1; }},
      {"another Sequence", [](Frame& f) { f.Sequence += 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::array<uint8_t, 16> conn;
    conn.fill(0x11);
    std::optional<Status> result;
    std::thread worker([&] { result = s_->Connection(Context::Background(), 1, 0, conn, 0, 0, 0); });
    auto [frame, body] = TakeRequest();
    Frame reply = frame;
    reply.Window = 1;
    c.change(reply);
    Send(reply);
    worker.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(Eventually([&] { return s_->SecurityFailed(); }));
    EXPECT_FALSE(s_->Current());
  }
}

TEST_F(SupervisionTest, AReplyWithNoRequestPendingIsASecurityFailure) {
  Frame reply = Binding();
  reply.Flags = st::kStreamFlagWorkerRequest;
  reply.Sequence = 1;
  reply.Value = 1;
  reply.Window = 1;
  Send(reply);
  ASSERT_TRUE(Eventually([&] { return s_->SecurityFailed(); }));
  EXPECT_TRUE(WorkerClosed());
}

TEST_F(SupervisionTest, ASecondRequestWaitsForTheFirstAndCarriesTheNextNumber) {
  std::array<uint8_t, 16> a, b;
  a.fill(0x11);
  b.fill(0x22);
  std::optional<Status> first, second;
  std::thread one([&] { first = s_->Connection(Context::Background(), 1, 0, a, 0, 0, 0); });
  auto [f1, r1] = TakeRequest();
  std::thread two([&] { second = s_->Connection(Context::Background(), 1, 0, b, 0, 0, 0); });
  // While the first is outstanding nothing else is written.
  std::array<std::byte, 256> buf;
  auto none = broker_->Read(buf, Context::Background(), 200ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(platform::IsWinError(none.error(), platform::kErrorTimeout));
  Frame reply = f1;
  reply.Window = 1;
  Send(reply);
  auto [f2, r2] = TakeRequest();
  EXPECT_EQ(f1.Sequence, 1u);
  EXPECT_EQ(f2.Sequence, 2u);
  EXPECT_EQ(r1.target, a);
  EXPECT_EQ(r2.target, b);
  reply = f2;
  reply.Window = 1;
  Send(reply);
  one.join();
  two.join();
  EXPECT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE(second.has_value() && second->has_value());
}

TEST_F(SupervisionTest, RequestsOutOfRuleAreRefusedBeforeAnythingIsWritten) {
  std::array<uint8_t, 16> conn;
  conn.fill(0x11);
  const std::array<uint8_t, 16> zero{};
  EXPECT_FALSE(s_->Connection(Context::Background(), 0, 0, conn, 0, 0, 0));
  EXPECT_FALSE(s_->Connection(Context::Background(), 7, 0, conn, 0, 0, 0));
  EXPECT_FALSE(s_->Connection(Context::Background(), 1, 0, zero, 0, 0, 0));
  std::array<std::byte, 256> buf;
  auto none = broker_->Read(buf, Context::Background(), 100ms);
  EXPECT_FALSE(none);
  EXPECT_TRUE(s_->Current());
}

// The watchdog fences within one 50-ms interval of the clock once the lease has run out or the
// broker is gone, without a security failure.
TEST_F(SupervisionTest, TheWatchdogFencesAnExpiredLeaseOrAGoneBroker) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "expired" : "broker gone");
    TearDown();
    SetUp();
    ASSERT_TRUE(clock_.WaitForTimers(2));  // the watchdog's interval and the read's limit
    if (which == 0) {
      now_ = kNow + 2000;
    } else {
      alive_ = false;
    }
    EXPECT_FALSE(s_->Current());
    clock_.Advance(50ms);
    EXPECT_TRUE(WorkerClosed());
    EXPECT_FALSE(s_->SecurityFailed());
  }
}

// The broker must send something at least every 2 s: a silent one ends supervision and fences
// the hand-off, without a security failure.
TEST_F(SupervisionTest, NoFrameForTwoSecondsFencesWithoutASecurityFailure) {
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the watchdog's interval and the read's limit
  clock_.Advance(1999ms);
  EXPECT_TRUE(s_->Current());
  clock_.Advance(1ms);
  EXPECT_TRUE(WorkerClosed());
  EXPECT_FALSE(s_->Current());
  EXPECT_FALSE(s_->SecurityFailed());
}

TEST_F(SupervisionTest, ARequestWhoseContextEndsFencesTheHandOff) {
  std::array<uint8_t, 16> conn;
  conn.fill(0x11);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Status> result;
  std::thread worker([&, ctx = ctx] { result = s_->Connection(ctx, 1, 0, conn, 0, 0, 0); });
  (void)TakeRequest();
  cancel();
  worker.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(s_->Current());
  EXPECT_TRUE(WorkerClosed());
}

}  // namespace
}  // namespace kiv::host::streamworker
