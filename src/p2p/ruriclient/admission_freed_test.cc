// The factor secret a v3 admission runs leaves no copy in freed memory, through a completed
// factor and the admission's clean-up, for either second factor; nor does a credential a stream
// prelude reads off the data channel. This binary runs on the scanning allocator of
// freed_scan_testing.
#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/secret/freed_scan_testing.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/admissionv3_testing.h"
#include "p2p/ruriclient/prelude.h"
#include "p2p/transport/channel.h"

namespace kiv::p2p::ruriclient {
namespace {

using ::kiv::testing::FreedMemoryScan;

TEST(AdmissionFreed, TheFactorSecretIsZeroedAndNeverCopied) {
  for (bool unattended : {false, true}) {
    SCOPED_TRACE(unattended ? "unattended password" : "host code");
    testing::AdmissionService svc(unattended);
    // A password of its own: the usual test password is the code alphabet's prefix, which other
    // tables of the program hold.
    if (unattended) svc.SetUnattendedPassword("ZYXWVTSRQPNMKJHGFEDCBA9876");
    const std::string text = svc.FactorSecret();
    const Bytes plain(AsBytes(text).begin(), AsBytes(text).end());
    Bytes secret = plain;
    {
      FreedMemoryScan scan(plain);
      {
        auto serving = svc.Serve({});
        auto c = StartClientAdmissionV3(Context::Background(svc.Clock()), svc.Config());
        ASSERT_TRUE(c) << c.error().Text();
        ASSERT_TRUE((*c)->RunFactor(Context::Background(), secret, [] { return Ok(); }, (*c)->Capture()));
        (*c)->Retire();
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
        EXPECT_TRUE((*c)->Done().Wait(ctx));
        EXPECT_EQ(serving.get().error, "");
      }
      EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
    }
    EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](std::byte b) { return b == std::byte{0}; }));
  }
}

// A data channel holding one message, which it zeroes when it goes.
class OneMessageChannel final : public transport::DetachedChannel {
 public:
  explicit OneMessageChannel(Bytes message) : message_(std::move(message)) {}
  ~OneMessageChannel() override { Wipe(message_); }
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (read_ || buf.size() < message_.size()) return Fail(Error::New("no more messages"));
    read_ = true;
    std::copy(message_.begin(), message_.end(), buf.begin());
    return message_.size();
  }
  Result<std::size_t> Write(ByteView message) override { return message.size(); }
  Status Close() override { return Ok(); }

 private:
  Bytes message_;
  bool read_ = false;
};

TEST(AdmissionFreed, APreludesCredentialLeavesNoCopyInTheByteStream) {
  const Bytes credential = crypto::RandomBytes(48);
  FreedMemoryScan scan(credential);
  {
    OneMessageChannel channel(credential);
    ChannelByteStream stream(channel);
    // Read in three parts: what the first read leaves is kept for the next ones.
    for (std::size_t at = 0; at < credential.size(); at += 16) {
      Bytes part(16);
      ASSERT_TRUE(stream.ReadFull(Context::Background(), part));
      EXPECT_TRUE(std::equal(part.begin(), part.end(), credential.begin() + static_cast<std::ptrdiff_t>(at)));
      Wipe(part);
    }
    Bytes more(1);
    EXPECT_FALSE(stream.ReadFull(Context::Background(), more));
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
