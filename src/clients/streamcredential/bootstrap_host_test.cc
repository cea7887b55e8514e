// The client's exchange against the host's own prelude on a socket pair: the client's request,
// accept and checks are what the host expects, and the host's offer and ready what the client
// accepts.
#include <sys/socket.h>

#include <future>

#include <gtest/gtest.h>

#include "clients/streamcredential/bootstrap.h"
#include "clients/streamcredential/bootstrap_testing.h"
#include "p2p/ruri/streambootstrap.h"
#include "p2p/ruri/streambootstrap_testing.h"

namespace kiv::clients::streamcredential {
namespace {

// The host's end of the data channel.
class HostChannel final : public p2p::ruri::StreamDataChannel {
 public:
  explicit HostChannel(int fd) : fd_(fd), stream_(fd) {}
  Status ReadFull(const Context& ctx, std::span<std::byte> out) override { return stream_.ReadFull(ctx, out); }
  Status WriteAll(const Context& ctx, ByteView data) override { return stream_.WriteAll(ctx, data); }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  sc::FdByteStream stream_;
};

TEST(StreamCredentialBootstrapHost, TheHostsPreludeConfirmsTheClient) {
  FakeClock clock(SystemClock().Now());  // the host reads deadlines on the real clock
  testing::Exchange ex(clock);
  ex.setup.Deadline = clock.Now() + std::chrono::seconds(20);
  HostChannel host(ex.host_fd);
  p2p::ruri::testing::FakeDelivery delivery;
  sc::Setup host_setup = ex.setup;
  std::future<Result<p2p::ruri::HostStreamPreludeResult>> served = std::async(std::launch::async, [&] {
    return p2p::ruri::hostStreamPrelude(
        Context::Background(), &host, &delivery,
        [](bool, const std::function<Status()>& effect, const sc::Setup&) { return effect(); },
        [](const std::shared_ptr<sc::Reservation>&) -> Status { return Ok(); }, [](int) -> Status { return Ok(); },
        ex.input, host_setup);
  });
  Bootstrapped b = ex.Run();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Result<p2p::ruri::HostStreamPreludeResult> h = served.get();
  ASSERT_TRUE(b.Result) << b.Result.error().Text();
  ASSERT_TRUE(h) << h.error().Text();
  // Both ends agree on the exchange's identity and generation.
  EXPECT_EQ(b.Setup.Binding, h->setup.Binding);
  EXPECT_EQ(b.Setup.RequestID, h->setup.RequestID);
  EXPECT_EQ(b.Setup.BootID, h->setup.BootID);
  EXPECT_EQ(b.Setup.WorkerID, h->setup.WorkerID);
  EXPECT_EQ(b.Setup.OfferID, h->setup.OfferID);
  EXPECT_EQ(delivery.reservation->commits.load(), 1);
  SlotStatus st = ex.slot->Status();
  EXPECT_TRUE(st.Sealed);
  EXPECT_FALSE(st.Retired);
}

}  // namespace
}  // namespace kiv::clients::streamcredential
