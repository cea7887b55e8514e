#include "p2p/ruri/streambootstrap.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/encoding/encoding.h"
#include "p2p/ruri/streambootstrap_testing.h"

namespace kiv::p2p::ruri {
namespace {

namespace sc = streamcredentialv1;
using namespace std::chrono_literals;

constexpr char kHost[] = "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh";
constexpr char kSID[] = "0123456789abcdef0123456789abcdef";
constexpr char kEnroll[] = "enrollment-00001";

// One end of a socket pair as the session's data channel; a close shuts the socket down, which
// ends a pending read on either side.
class SocketChannel final : public StreamDataChannel {
 public:
  explicit SocketChannel(int fd) : fd_(fd), stream_(fd) {}
  ~SocketChannel() override { ::close(fd_); }
  Status ReadFull(const Context& ctx, std::span<std::byte> out) override { return stream_.ReadFull(ctx, out); }
  Status WriteAll(const Context& ctx, ByteView data) override { return stream_.WriteAll(ctx, data); }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  bool closed() const { return closed_.load(); }

 private:
  int fd_;
  sc::FdByteStream stream_;
  std::atomic<bool> closed_{false};
};

sc::VerifiedBindingInput Input() {
  return sc::VerifiedBindingInput{"m1c", kHost, kSID, std::string(64, 'd'), kEnroll, "",
                                  std::string(64, 'a'), std::string(64, 'b')};
}

class PreludeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    host_ = std::make_unique<SocketChannel>(fds[0]);
    controller_fd_ = fds[1];
  }
  void TearDown() override {
    if (controller_.joinable()) controller_.join();
    ::close(controller_fd_);
  }

  sc::Setup Initial() {
    sc::Setup s;
    s.HostID = kHost;
    s.SID = kSID;
    s.DeviceID = std::string(64, 'd');
    s.EnrollmentID = kEnroll;
    s.AccessRevision = 1;
    s.CancellationEpoch = 1;
    s.Deadline = clock_.Now() + 60s;
    return s;
  }

  void StartController(testing::Controller c) {
    controller_ = std::thread([this, c] {
      testing::ControllerResult r = testing::RunController(controller_fd_, Input(), c);
      offer_info_ = r.offer;
      ready_kind_ = r.ready_kind;
    });
  }

  Result<HostStreamPreludeResult> Run() {
    return hostStreamPrelude(
        Context::Background(clock_), host_.get(), &delivery_,
        [this](bool committed, const std::function<Status()>& effect, const sc::Setup&) {
          publishes_.push_back(committed);
          return effect();
        },
        [this](const std::shared_ptr<sc::Reservation>&) {
          ++reservations_;
          return Ok();
        },
        [this](int) {
          ++sockets_;
          return Ok();
        },
        Input(), Initial());
  }

  FakeClock clock_;
  std::unique_ptr<SocketChannel> host_;
  int controller_fd_ = -1;
  std::thread controller_;
  testing::FakeDelivery delivery_;
  std::vector<bool> publishes_;
  int reservations_ = 0;
  int sockets_ = 0;
  sc::Info offer_info_;
  std::string ready_kind_;
};

bool IsCode(const Error& e, sc::Code c) { return Is(e, sc::CodeError(c)); }

TEST_F(PreludeTest, TheWholeExchange) {
  StartController({});
  Result<HostStreamPreludeResult> r = Run();
  ASSERT_TRUE(r) << r.error().Text();
  controller_.join();
  EXPECT_EQ(ready_kind_, sc::kKindReady);
  EXPECT_EQ(offer_info_.Kind, sc::kKindOffer);
  EXPECT_EQ(publishes_, (std::vector<bool>{false, true}));
  EXPECT_EQ(delivery_.published, (std::vector<bool>{false, true}));
  EXPECT_EQ(reservations_, 1);
  EXPECT_EQ(sockets_, 1);
  EXPECT_TRUE(r->socket.valid());
  EXPECT_EQ(r->setup.PolicyRevision, 3u);
  EXPECT_EQ(r->setup.RequestID[0], std::byte{0x11});
  EXPECT_EQ(delivery_.reservation->commits.load(), 1);
  EXPECT_EQ(delivery_.reservation->retires.load(), 0);
  EXPECT_FALSE(host_->closed());
  EXPECT_LE(r->setup.Deadline, clock_.Now() + kStreamStageLimit);
}

TEST_F(PreludeTest, RequestIDsThatAreNot32NonZeroBytes) {
  const std::string zero = encoding::Base64UrlEncode(Bytes(32));
  const std::string short_id = encoding::Base64UrlEncode(Bytes(31, std::byte{1}));
  const std::string long_id = encoding::Base64UrlEncode(Bytes(33, std::byte{1}));
  const std::string good = encoding::Base64UrlEncode(Bytes(32, std::byte{0xfb}));
  for (const std::string& id : {zero, short_id, long_id, good + "=", "+" + good.substr(1), "/" + good.substr(1)}) {
    SCOPED_TRACE(id);
    TearDown();
    SetUp();
    delivery_.reservation.reset();
    StartController({id});
    Result<HostStreamPreludeResult> r = Run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCode(r.error(), sc::Code::kProtocol)) << r.error().Text();
    EXPECT_TRUE(host_->closed());
    EXPECT_EQ(delivery_.reservation, nullptr);
  }
}

TEST_F(PreludeTest, AnAcceptOfAnotherOfferIsAGenerationChangeAndRetiresOnce) {
  StartController({"", true});
  Result<HostStreamPreludeResult> r = Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCode(r.error(), sc::Code::kGenerationChanged)) << r.error().Text();
  EXPECT_TRUE(host_->closed());
  ASSERT_NE(delivery_.reservation, nullptr);
  EXPECT_EQ(delivery_.reservation->retires.load(), 1);
  EXPECT_EQ(delivery_.reservation->commits.load(), 0);
}

TEST_F(PreludeTest, APublicationThatNeverSendsWritesNothing) {
  delivery_.skip_send = true;
  StartController({});
  Result<HostStreamPreludeResult> r = Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCode(r.error(), sc::Code::kDenied)) << r.error().Text();
  controller_.join();
  EXPECT_TRUE(offer_info_.Kind.empty()) << "no offer reached the controller";
  EXPECT_EQ(delivery_.reservation->retires.load(), 1);
}

TEST_F(PreludeTest, APreparedSetupChangedBeyondTheGenerationIsCustody) {
  delivery_.change_host = true;
  StartController({});
  Result<HostStreamPreludeResult> r = Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCode(r.error(), sc::Code::kCustody)) << r.error().Text();
}

// The request stage ends 30 s after the prelude began, whatever the session's deadline: its
// timer closes the channel and the read fails.
TEST_F(PreludeTest, ARequestAfterThirtySecondsIsRefused) {
  StartController({"", false, true});
  std::thread advance([this] {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(29s);
    EXPECT_FALSE(host_->closed());
    clock_.Advance(1s);
  });
  Result<HostStreamPreludeResult> r = Run();
  advance.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(host_->closed());
  EXPECT_TRUE(IsCode(r.error(), sc::Code::kNotReady) || IsCode(r.error(), sc::Code::kProtocol)) << r.error().Text();
}

TEST_F(PreludeTest, MissingPartsAndAPastDeadline) {
  EXPECT_TRUE(IsCode(hostStreamPrelude(Context::Background(clock_), host_.get(), &delivery_, nullptr, nullptr, nullptr,
                                       Input(), Initial())
                         .error(),
                     sc::Code::kUnsupported));
  sc::Setup late = Initial();
  late.Deadline = clock_.Now();
  auto r = hostStreamPrelude(
      Context::Background(clock_), host_.get(), &delivery_,
      [](bool, const std::function<Status()>& e, const sc::Setup&) { return e(); },
      [](const std::shared_ptr<sc::Reservation>&) { return Ok(); }, [](int) { return Ok(); }, Input(), late);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCode(r.error(), sc::Code::kDenied));
  EXPECT_TRUE(host_->closed());
}

// The data channel of a record write: it keeps what was written, by which thread and whether
// the publication was still running then, and reads nothing.
class WriteLog final : public StreamDataChannel {
 public:
  Status ReadFull(const Context&, std::span<std::byte>) override { return Fail(Error::New("no reads here")); }
  Status WriteAll(const Context&, ByteView data) override {
    writes.push_back({std::this_thread::get_id(), publishing.load()});
    bytes += data.size();
    return Ok();
  }
  void Close() override { closed = true; }

  struct Write {
    std::thread::id by;
    bool during_publication;
  };
  std::vector<Write> writes;
  std::size_t bytes = 0;
  std::atomic<bool> publishing{false};
  std::atomic<bool> closed{false};
};

// What a publication does with the send function, and what the write then gives.
struct PublicationCase {
  const char* name;
  int sends;                // calls of send while the publication runs
  bool refuse;              // the publication fails after its sends
  bool end_context;         // the context ends while the publication runs
  std::optional<sc::Code> result;  // none: success
  bool written;
  bool channel_closed;
};

// The record goes out on the calling thread once the publication has returned (no thread of
// its own is started for it), and never after a refusal, a missing send or the context's end.
TEST(WriteHostStreamRecordTest, TheRecordGoesOutOnTheCallersThreadAfterThePublication) {
  const PublicationCase cases[] = {
      {"sent once", 1, false, false, std::nullopt, true, false},
      {"never sent", 0, false, false, sc::Code::kDenied, false, false},
      {"sent, then the publication refuses", 1, true, false, sc::Code::kNLAFailed, false, true},
      {"refused without a send", 0, true, false, sc::Code::kNLAFailed, false, false},
      {"sent twice", 2, false, false, std::nullopt, true, false},
      {"sent, then the context ends", 1, false, true, sc::Code::kExpired, false, false},
  };
  for (const PublicationCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    sc::Setup setup;
    setup.Binding.fill(std::byte{1});
    setup.RequestID.fill(std::byte{2});
    Result<sc::Record> record = sc::NewEcho(sc::kKindReady, setup);
    ASSERT_TRUE(record) << record.error().Text();
    WriteLog channel;
    std::vector<Status> sent;
    const Status s = writeHostStreamRecord(ctx, channel, *record, [&](const std::function<Status()>& send) -> Status {
      channel.publishing = true;
      for (int i = 0; i < c.sends; ++i) sent.push_back(send());
      if (c.end_context) cancel();
      channel.publishing = false;
      if (c.refuse) return Fail(sc::CodeError(sc::Code::kNLAFailed));
      return Ok();
    });
    if (c.result) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(IsCode(s.error(), *c.result)) << s.error().Text();
    } else {
      EXPECT_TRUE(s) << s.error().Text();
    }
    if (c.sends >= 1) {
      EXPECT_TRUE(sent[0]);
    }
    if (c.sends >= 2) {
      EXPECT_TRUE(IsCode(sent[1].error(), sc::Code::kProtocol)) << sent[1].error().Text();
    }
    EXPECT_EQ(channel.closed.load(), c.channel_closed);
    if (!c.written) {
      EXPECT_TRUE(channel.writes.empty());
      continue;
    }
    ASSERT_FALSE(channel.writes.empty());
    EXPECT_GT(channel.bytes, 4u);
    for (const WriteLog::Write& w : channel.writes) {
      EXPECT_EQ(w.by, std::this_thread::get_id()) << "the record was written by a thread of its own";
      EXPECT_FALSE(w.during_publication) << "the record was written while the publication ran";
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
