#include "p2p/ruri/streambootstrap.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/encoding/encoding.h"

namespace kiv::p2p::ruri {
namespace {

namespace sc = streamcredentialv1;
using namespace std::chrono_literals;

const char kPassword[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";
constexpr char kHost[] = "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh";
constexpr char kSID[] = "0123456789abcdef0123456789abcdef";
constexpr char kEnroll[] = "enrollment-00001";
const char kCert[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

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

class FakeReservation final : public sc::Reservation {
 public:
  explicit FakeReservation(sc::Setup s) : setup_(std::move(s)) {}
  Status Authenticated(const Context&, const sc::Setup&) override { return Ok(); }
  Status Commit(const Context&, const sc::Setup&) override {
    ++commits;
    return Ok();
  }
  Result<sc::Record> Offer(const Context&) override {
    return sc::NewOffer(setup_, kCert, Secret(AsBytes(kPassword)), 30000);
  }
  Status Retire(const Context&) override {
    ++retires;
    return Ok();
  }
  std::atomic<int> commits{0};
  std::atomic<int> retires{0};

 private:
  sc::Setup setup_;
};

class FakeDelivery final : public HostStreamCredentials {
 public:
  Result<sc::Setup> Prepare(const Context&, const sc::Setup& s) override {
    sc::Setup p = s;
    p.BootID[0] = std::byte{1};
    p.WorkerID[0] = std::byte{2};
    p.PolicyRevision = 3;
    p.DesktopEpoch = 4;
    if (change_host) p.HostID = "other";
    return p;
  }
  Status Publish(const Context&, const sc::Setup&, const std::shared_ptr<sc::Reservation>&, bool committed,
                 const std::function<Status()>& send) override {
    published.push_back(committed);
    if (skip_send) return Ok();
    return send();
  }
  Result<std::shared_ptr<sc::Reservation>> Reserve(const Context&, const sc::Setup& s) override {
    reservation = std::make_shared<FakeReservation>(s);
    return std::shared_ptr<sc::Reservation>(reservation);
  }
  Status Retire(const Context&) override { return Ok(); }
  Result<durable::UniqueFd> TakeSocket(const Context&, const sc::Setup&,
                                       const std::shared_ptr<sc::Reservation>&) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return Fail(Error::New("socketpair"));
    ::close(fds[1]);
    return durable::UniqueFd(fds[0]);
  }
  std::shared_ptr<FakeReservation> reservation;
  std::vector<bool> published;
  bool skip_send = false;
  bool change_host = false;
};

sc::VerifiedBindingInput Input() {
  return sc::VerifiedBindingInput{"m1c", kHost, kSID, std::string(64, 'd'), kEnroll, "",
                                  std::string(64, 'a'), std::string(64, 'b')};
}

// What the controller sends as its request id, its accept, and whether it waits before the
// request.
struct Controller {
  std::string request_id;         // empty: 32 bytes of 0x11
  bool spoil_accept_offer = false;
  bool silent = false;            // never sends a request
};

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

  void StartController(Controller c) {
    controller_ = std::thread([this, c] {
      sc::FdByteStream stream(controller_fd_);
      const Context ctx = Context::Background();
      if (c.silent) {
        std::array<std::byte, 1> b{};
        (void)stream.ReadFull(ctx, b);  // until the host closes
        return;
      }
      sc::Setup s;
      s.Binding = *sc::Binding(Input());
      s.RequestID.fill(std::byte{0x11});
      sc::Record request = sc::NewRequest(s);
      Bytes body;
      if (!c.request_id.empty()) {
        // The request with its id replaced: written by hand.
        const std::string json = "{\"v\":1,\"type\":\"stream-credential-request\",\"binding\":\"" +
                                 encoding::Base64UrlEncode(ByteView(s.Binding.data(), 32)) +
                                 "\",\"request_id\":\"" + c.request_id + "\"}";
        Bytes frame(4);
        frame[3] = std::byte(json.size() & 0xff);
        frame[2] = std::byte(json.size() >> 8);
        frame.insert(frame.end(), reinterpret_cast<const std::byte*>(json.data()),
                     reinterpret_cast<const std::byte*>(json.data()) + json.size());
        if (!stream.WriteAll(ctx, frame)) return;
      } else if (!sc::WriteRecord(ctx, stream, request)) {
        return;
      }
      Result<sc::Record> offer = sc::ReadRecord(ctx, stream);
      if (!offer) return;
      offer_info_ = offer->Info();
      offer->Close();
      auto decode16 = [](const std::string& t, sc::ID16& out) {
        Result<Bytes> b = encoding::Base64UrlDecode(t);
        if (b && b->size() == 16) std::copy(b->begin(), b->end(), out.begin());
      };
      decode16(offer_info_.Offer.BootID, s.BootID);
      decode16(offer_info_.Offer.WorkerID, s.WorkerID);
      decode16(offer_info_.Offer.OfferID, s.OfferID);
      if (c.spoil_accept_offer) s.OfferID[0] ^= std::byte{1};
      Result<sc::Record> accept = sc::NewEcho(sc::kKindAccept, s);
      if (!accept || !sc::WriteRecord(ctx, stream, *accept)) return;
      Result<sc::Record> ready = sc::ReadRecord(ctx, stream);
      if (!ready) return;
      ready_kind_ = ready->Kind();
      ready->Close();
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
  FakeDelivery delivery_;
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

}  // namespace
}  // namespace kiv::p2p::ruri
