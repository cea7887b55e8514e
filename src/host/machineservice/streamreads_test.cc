#include "host/machineservice/streamreads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machineservice {
namespace {

using namespace std::chrono_literals;

class StreamReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ksXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    platform::PipeServerOptions o;
    o.path = *platform::PipePath(root_, "\\\\.\\pipe\\KIVHost.Service.Stream.Worker.v1");
    o.access = platform::PipeAccess{0, 0, {0}, {}};
    auto inst = platform::PipeInstance::Create(o);
    ASSERT_TRUE(inst.has_value());
    server_ = std::move(*inst);
    auto client = platform::ConnectPipe(o.path, Context::Background());
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
    ASSERT_TRUE(server_->Accept(Context::Background(), 1s).has_value());
  }
  void TearDown() override {
    server_.reset();
    client_.reset();
    std::filesystem::remove_all(root_);
  }
  void Send(size_t n) {
    Bytes b(n, std::byte{0x5a});
    ASSERT_TRUE(client_->Write(b, Context::Background(), 1s).has_value());
  }

  std::string root_;
  FakeClock clock_;
  std::unique_ptr<platform::PipeInstance> server_;
  std::unique_ptr<platform::PipeHandle> client_;
};

TEST_F(StreamReadTest, OneBoundedMessage) {
  Send(100);
  auto [ctx, cancel] = WithTimeout(Context::Background(clock_), 2s);
  auto m = readStreamMessage(*server_, ctx, 128, 5s);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->size(), 100u);
  EXPECT_FALSE(server_->Closed());
}

// Every refusal closes the pipe, including those made before anything is read.
TEST_F(StreamReadTest, RefusalsCloseThePipe) {
  struct Case {
    const char* name;
    size_t max;
    Duration timeout;  // zero: no deadline
    Duration max_wait;
  } cases[] = {
      {"no deadline", 128, Duration::zero(), 5s},
      {"a deadline beyond the ceiling", 128, 6s, 5s},
      {"a zero length", 0, 1s, 5s},
      {"too long a length", kMaxStreamMessage + 1, 1s, 5s},
  };
  for (const Case& c : cases) {
    SetUp();
    std::optional<Canceler> cancel;
    Context ctx = Context::Background(clock_);
    if (c.timeout != Duration::zero()) {
      auto [timed, canceler] = WithTimeout(ctx, c.timeout);
      ctx = timed;
      cancel.emplace(std::move(canceler));
    }
    Send(10);
    auto m = readStreamMessage(*server_, ctx, c.max, c.max_wait);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_TRUE(Is(m.error(), ErrAuthorityRefused())) << c.name;
    EXPECT_TRUE(server_->Closed()) << c.name;
    // A closed pipe is refused again.
    auto again = readStreamMessage(*server_, ctx, 128, 5s);
    EXPECT_FALSE(again.has_value());
    TearDown();
  }
  SetUp();
}

TEST_F(StreamReadTest, ALongerMessageFailsAndClosesThePipe) {
  Send(129);
  auto [ctx, cancel] = WithTimeout(Context::Background(clock_), 2s);
  auto m = readBootstrapFrame(*server_, Context::Background(clock_), clock_.Monotonic() + 2s);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(platform::IsWinError(m.error(), platform::kErrorMoreData));
  EXPECT_TRUE(server_->Closed());
}

// An empty message is a hostile one, not the end of the stream: the refusal, and the pipe closed.
TEST_F(StreamReadTest, AnEmptyMessageIsRefusedAndClosesThePipe) {
  Send(0);
  auto m = readBootstrapFrame(*server_, Context::Background(clock_), clock_.Monotonic() + 2s);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), ErrAuthorityRefused())) << m.error().Text();
  EXPECT_FALSE(platform::IsWinError(m.error(), platform::kErrorBrokenPipe));
  EXPECT_TRUE(server_->Closed());
}

TEST_F(StreamReadTest, ABootstrapFrameDeadlineMoreThanFiveSecondsAheadIsRefusedAtOnce) {
  Send(128);
  auto m = readBootstrapFrame(*server_, Context::Background(clock_), clock_.Monotonic() + 6s);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), ErrAuthorityRefused()));
  EXPECT_TRUE(server_->Closed());
}

TEST_F(StreamReadTest, CancellingAPendingReadEndsItAndClosesThePipe) {
  auto [timed, cancel_timer] = WithTimeout(Context::Background(clock_), 2s);
  auto [ctx, cancel] = WithCancel(timed);
  const size_t armed = clock_.PendingTimers();
  std::thread canceller([&] {
    // A pipe wait that outlasts its first slice arms its time limit on the clock: the read is
    // pending then, and the cancel is what ends it.
    (void)clock_.WaitForTimers(armed + 1);
    cancel();
  });
  auto m = readStreamMessage(*server_, ctx, 128, 5s);
  canceller.join();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), Canceled()));
  EXPECT_TRUE(server_->Closed());
}

TEST_F(StreamReadTest, APassedDeadlineWinsOverArrivedBytes) {
  auto [ctx, cancel] = WithTimeout(Context::Background(clock_), 2s);
  Send(10);
  clock_.Advance(3s);
  auto m = readStreamMessage(*server_, ctx, 128, 5s);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), DeadlineExceeded()));
  EXPECT_TRUE(server_->Closed());
}

TEST_F(StreamReadTest, AnEndedStreamFailsAndClosesThePipe) {
  client_.reset();
  auto [ctx, cancel] = WithTimeout(Context::Background(clock_), 2s);
  auto m = readStreamMessage(*server_, ctx, 128, 5s);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(platform::IsWinError(m.error(), platform::kErrorBrokenPipe));
  EXPECT_TRUE(server_->Closed());
}

}  // namespace
}  // namespace kiv::host::machineservice
