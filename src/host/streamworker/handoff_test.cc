#include "host/streamworker/handoff.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/machineservice/refusal.h"
#include "host/streamworker/service.h"
#include "platform/pipe/handles.h"
#include "platform/process/process.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {
namespace {

using machineservice::Frame;
using namespace std::chrono_literals;
namespace st = streamtypes;

constexpr uint64_t kTick = 1'000'000;

// ---- The wait for the bootstrap, on the fake clock ---------------------------------------------

// A read that waits until its context ends or the pipe is closed.
struct BlockedRead {
  std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;
  Result<size_t> Read(const Context& ctx) {
    std::unique_lock lock(mu);
    Status s = ctx.Wait(lock, cv, [&] { return closed; });
    if (!s) return Fail(s.error());
    return Fail(platform::WinError("read", platform::kErrorOperationAborted));
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

TEST(StreamBootstrapWait, ABrokerThatExitsEndsTheWaitWithinOneInterval) {
  FakeClock clock;
  std::atomic<bool> alive{true};
  BlockedRead read;
  std::atomic<int> closes{0};
  std::optional<Result<size_t>> got;
  std::thread waiter([&] {
    got = awaitStreamBootstrap(
        Context::Background(clock), [&] { return alive.load(); }, [&](const Context& c) { return read.Read(c); },
        [&] {
          ++closes;
          read.Close();
        });
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(50ms);  // asked once: still alive
  ASSERT_TRUE(clock.WaitForTimers(1));
  alive = false;
  clock.Advance(49ms);
  EXPECT_EQ(closes.load(), 0);
  clock.Advance(1ms);
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), machineservice::ErrAuthorityRefused()));
  EXPECT_EQ(closes.load(), 1);
}

TEST(StreamBootstrapWait, AReadWhileTheBrokerLivesGivesItsOwnResult) {
  FakeClock clock;
  const Result<size_t> outcomes[] = {size_t{240}, Fail(platform::WinError("read", platform::kErrorMoreData))};
  for (const Result<size_t>& outcome : outcomes) {
    int closes = 0;
    Result<size_t> got = awaitStreamBootstrap(
        Context::Background(clock), [] { return true; }, [&](const Context&) { return outcome; }, [&] { ++closes; });
    EXPECT_EQ(got.has_value(), outcome.has_value());
    if (outcome) {
      EXPECT_EQ(*got, 240u);
    } else {
      EXPECT_TRUE(platform::IsWinError(got.error(), platform::kErrorMoreData));
    }
    // The hook is detached before the derived context ends: the pipe stays open.
    EXPECT_EQ(closes, 0);
  }
}

TEST(StreamBootstrapWait, AnEndedContextRefusesAndClosesThePipe) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  BlockedRead read;
  std::optional<Result<size_t>> got;
  std::thread waiter([&, ctx = ctx] {
    got = awaitStreamBootstrap(ctx, [] { return true; }, [&](const Context& c) { return read.Read(c); },
                               [&] { read.Close(); });
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), machineservice::ErrAuthorityRefused()));
}

// ---- The bootstrap over the worker pipe --------------------------------------------------------

// The broker's side of the worker pipe, in this process.
class WorkerPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    auto self = platform::Process::Self();
    ASSERT_TRUE(self);
    me_ = {static_cast<uint32_t>(::getpid()), self->start()};
    options_.pipe_root = root_->roots().PipeNamespace();
    options_.worker = me_;
    options_.alive = [](const platform::PeerCredentials&) { return true; };
    options_.tick = [] { return kTick; };
  }

  void Serve() {
    auto path = platform::PipePath(options_.pipe_root, kStreamWorkerPipe);
    ASSERT_TRUE(path);
    platform::PipeServerOptions o;
    o.path = *path;
    auto server = platform::PipeInstance::Create(o);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  // A bootstrap this process accepts, answering the hello.
  st::StreamWorkerBootstrap Good(const Frame& hello) const {
    st::StreamWorkerBootstrap b;
    Frame& f = b.binding;
    f.Operation = 1;
    f.Mode = 2;
    f.Flags = st::kStreamFlagBinding;
    f.Epoch.fill(0x21);
    f.Challenge.fill(0x22);
    f.RequestID.fill(0x23);
    f.Revision = 4;
    f.Generation = 5;
    f.Sequence = me_.PID;
    f.Value = me_.Start;
    f.Window = 3000;
    b.link = {4242, 777};
    b.ingress = platform::AttachedHandle(0);
    b.section = platform::AttachedHandle(1);
    b.hello = hello.RequestID;
    b.deadline = kTick + 3000;
    b.pixels.agent.fill(0x31);
    b.pixels.console = 9;
    b.pixels.desktop = 1;
    b.pixels.width = 1920;
    b.pixels.height = 1080;
    return b;
  }

  struct Descriptors {
    durable::UniqueFd ingress, peer, section;
  };
  static Descriptors Make(bool section_writable) {
    Descriptors d;
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    d.ingress.Reset(sv[0]);
    d.peer.Reset(sv[1]);
    const int mem = ::memfd_create("section", MFD_CLOEXEC);
    EXPECT_GE(mem, 0);
    EXPECT_EQ(::ftruncate(mem, 4096), 0);
    if (section_writable) {
      d.section.Reset(mem);
    } else {
      d.section.Reset(::open(("/proc/self/fd/" + std::to_string(mem)).c_str(), O_RDONLY | O_CLOEXEC));
      ::close(mem);
    }
    return d;
  }

  // Runs the broker's side: accepts, reads the hello, lets `answer` send what it will.
  Result<TakenStreamWorkerBootstrap> Exchange(
      const std::function<void(platform::PipeInstance&, const Frame& hello)>& answer) {
    std::optional<Frame> hello;
    std::thread broker([&] {
      if (!server_->Accept(Context::Background(), 5s)) return;
      std::array<std::byte, 256> buf;
      auto m = server_->Read(buf, Context::Background(), 5s);
      if (!m) return;
      auto f = machineservice::Decode(ByteView(buf.data(), m->size));
      if (!f) return;
      hello = *f;
      answer(*server_, *f);
    });
    Result<TakenStreamWorkerBootstrap> got = ReceiveStreamWorkerBootstrap(Context::Background(), options_);
    broker.join();
    hello_ = hello;
    return got;
  }

  std::optional<platform::TempRoot> root_;
  machineservice::Instance me_;
  BootstrapOptions options_;
  std::unique_ptr<platform::PipeInstance> server_;
  std::optional<Frame> hello_;
};

TEST_F(WorkerPipeTest, NoWorkerPipeIsTheMarkedMissingPipe) {
  Result<TakenStreamWorkerBootstrap> got = ReceiveStreamWorkerBootstrap(Context::Background(), options_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsWorkerPipeMissing(got.error())) << got.error().Text();
}

TEST_F(WorkerPipeTest, TakesAGoodBootstrapWithItsDescriptors) {
  Serve();
  Descriptors d = Make(false);
  std::optional<st::StreamWorkerBootstrap> sent;
  Result<TakenStreamWorkerBootstrap> got = Exchange([&](platform::PipeInstance& s, const Frame& hello) {
    sent = Good(hello);
    auto bytes = st::encodeStreamWorkerBootstrap(*sent);
    const int fds[] = {d.ingress.get(), d.section.get()};
    EXPECT_TRUE(s.WriteWithDescriptors(bytes.View(), fds, Context::Background(), 2s));
  });
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(hello_.has_value());
  // The hello: Operation 1, Flags 7, a fresh RequestID, nothing else.
  Frame expect_hello;
  expect_hello.Operation = 1;
  expect_hello.Flags = st::kStreamFlagSupervision;
  expect_hello.RequestID = hello_->RequestID;
  EXPECT_EQ(*hello_, expect_hello);
  EXPECT_FALSE(st::wire::AllZero(hello_->RequestID));
  EXPECT_EQ(got->record, *sent);
  ASSERT_TRUE(got->ingress.valid());
  ASSERT_TRUE(got->section.valid());
  // The ingress descriptor is the broker's socket: what its peer writes arrives on it.
  ASSERT_EQ(::write(d.peer.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(got->ingress.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(::fcntl(got->section.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(WorkerPipeTest, RefusesBootstrapsOutOfRule) {
  struct Case {
    const char* what;
    std::function<void(st::StreamWorkerBootstrap&)> change;
    size_t size = st::kStreamWorkerBootstrapSize;
    bool writable_section = false;
    int descriptors = 2;
    bool system_error = false;  // the read's own error, not the refusal
  };
  const Case cases[] = {
      {"239 bytes", [](st::StreamWorkerBootstrap&) {}, 239},
      {"241 bytes", [](st::StreamWorkerBootstrap&) {}, 241, false, 2, true},
      {"another nonce", [](st::StreamWorkerBootstrap& b) { b.hello[0] ^= 1; }},
      {"another process's id", [](st::StreamWorkerBootstrap& b) { b.binding.Sequence += 1; }},
      {"expiry 5,001 ms ahead", [](st::StreamWorkerBootstrap& b) { b.deadline = kTick + 5001; }},
      {"expiry passed", [](st::StreamWorkerBootstrap& b) { b.deadline = kTick; }},
      {"width 4,097", [](st::StreamWorkerBootstrap& b) { b.pixels.width = 4097; }},
      {"desktop 3", [](st::StreamWorkerBootstrap& b) { b.pixels.desktop = 3; }},
      {"a writable section", [](st::StreamWorkerBootstrap&) {}, st::kStreamWorkerBootstrapSize, true},
      {"one descriptor", [](st::StreamWorkerBootstrap&) {}, st::kStreamWorkerBootstrapSize, false, 1},
      {"both handles naming one descriptor",
       [](st::StreamWorkerBootstrap& b) { b.section = platform::AttachedHandle(0); }},
      {"the ingress naming the section", [](st::StreamWorkerBootstrap& b) { std::swap(b.ingress, b.section); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve();
    Descriptors d = Make(c.writable_section);
    Result<TakenStreamWorkerBootstrap> got = Exchange([&](platform::PipeInstance& s, const Frame& hello) {
      st::StreamWorkerBootstrap b = Good(hello);
      c.change(b);
      auto record = st::encodeStreamWorkerBootstrap(b);
      Bytes bytes(record.View().begin(), record.View().end());
      bytes.resize(c.size, std::byte{0});
      std::vector<int> fds = {d.ingress.get(), d.section.get()};
      fds.resize(size_t(c.descriptors));
      EXPECT_TRUE(s.WriteWithDescriptors(ByteView(bytes), fds, Context::Background(), 2s));
    });
    ASSERT_FALSE(got);
    if (c.system_error) {
      EXPECT_TRUE(platform::IsWinError(got.error(), platform::kErrorMoreData)) << got.error().Text();
    } else {
      EXPECT_TRUE(Is(got.error(), machineservice::ErrAuthorityRefused())) << got.error().Text();
    }
    server_.reset();
  }
}

// The server's process no longer runs: the wait ends refused without a bootstrap.
TEST_F(WorkerPipeTest, ABrokerThatIsGoneIsRefusedWhileWaiting) {
  Serve();
  std::atomic<bool> alive{true};
  options_.alive = [&](const platform::PeerCredentials& server) {
    EXPECT_EQ(server.pid, ::getpid());
    return alive.load();
  };
  Result<TakenStreamWorkerBootstrap> got = Exchange([&](platform::PipeInstance&, const Frame&) { alive = false; });
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), machineservice::ErrAuthorityRefused()));
}

}  // namespace
}  // namespace kiv::host::streamworker
