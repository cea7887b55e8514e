// Every block that held the one-time password is wiped before it is freed. This binary runs on
// the scanning allocator of freed_scan_testing, which searches each freed block for it.
#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/secret/freed_scan_testing.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamcredentialv1/streamcredential_testing.h"

namespace kiv::p2p::streamcredentialv1 {
namespace {

using ::kiv::testing::FreedMemoryScan;
// Inside a test body "Setup" names GoogleTest's misspelling guard.
using ExchangeSetup = Setup;
using fixtures::TestSetup;
using fixtures::TestSlot;

const std::string kPassword = "UJZDEGXDNCF32EPF3DHODZDOCIS2JHTLGMXGEDN73U55XTPLPFT7";
const std::string kCert = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Streams over fixed storage of the test, so that they allocate nothing themselves.
class Sink final : public ByteStream {
 public:
  Status ReadFull(const Context&, std::span<std::byte>) override { return Fail(Error::New("sink")); }
  Status WriteAll(const Context&, ByteView data) override {
    if (data.size() > buf_.size() - size_) return Fail(Error::New("sink full"));
    std::copy(data.begin(), data.end(), buf_.begin() + size_);
    size_ += data.size();
    return Ok();
  }
  ByteView Written() const { return ByteView(buf_.data(), size_); }

 private:
  std::array<std::byte, 8192> buf_{};
  size_t size_ = 0;
};

class Source final : public ByteStream {
 public:
  explicit Source(ByteView bytes) : bytes_(bytes) {}
  Status ReadFull(const Context&, std::span<std::byte> out) override {
    if (out.size() > bytes_.size() - pos_) return Fail(Error::New("source ended"));
    std::copy_n(bytes_.begin() + pos_, out.size(), out.begin());
    pos_ += out.size();
    return Ok();
  }
  Status WriteAll(const Context&, ByteView) override { return Fail(Error::New("source")); }

 private:
  ByteView bytes_;
  size_t pos_ = 0;
};

// The written form of an offer: header and JSON, in the test's own storage.
struct Frame {
  std::array<std::byte, 8192> bytes{};
  size_t size = 0;
  ByteView View() const { return ByteView(bytes.data(), size); }
};

Frame OfferFrame(const Setup& s, std::string_view password_raw, std::string_view cert_raw) {
  auto q = [](std::string_view t) { return "\"" + std::string(t) + "\""; };
  std::string json = "{\"v\":1,\"type\":\"stream-credential-offer\",\"binding\":" + q(encoding::Base64UrlEncode(s.Binding)) +
                     ",\"request_id\":" + q(encoding::Base64UrlEncode(s.RequestID)) +
                     ",\"boot_id\":" + q(encoding::Base64UrlEncode(s.BootID)) +
                     ",\"worker_id\":" + q(encoding::Base64UrlEncode(s.WorkerID)) +
                     ",\"offer_id\":" + q(encoding::Base64UrlEncode(s.OfferID)) +
                     ",\"ttl_ms\":30000,\"username\":\"kivshadow\",\"domain\":\"\",\"password\":" +
                     std::string(password_raw) + ",\"cert_sha256\":" + std::string(cert_raw) + "}";
  Frame f;
  uint32_t n = static_cast<uint32_t>(json.size());
  f.bytes[0] = std::byte(n >> 24);
  f.bytes[1] = std::byte((n >> 16) & 0xff);
  f.bytes[2] = std::byte((n >> 8) & 0xff);
  f.bytes[3] = std::byte(n & 0xff);
  auto b = AsBytes(json);
  std::copy(b.begin(), b.end(), f.bytes.begin() + 4);
  f.size = 4 + json.size();
  Wipe(json);
  return f;
}

TEST(StreamCredentialFreedMemoryTest, NoFreedBlockHoldsThePassword) {
  const ExchangeSetup setup = TestSetup();
  const Context ctx = Context::Background();
  const std::string quoted = "\"" + kPassword + "\"";
  // The same password with its first letters written as \u escapes: the decoded copy differs
  // from the raw text.
  const std::string escaped = "\"\\u0055\\u004a\\u005a" + kPassword.substr(3) + "\"";
  const Frame offer = OfferFrame(setup, quoted, "\"" + kCert + "\"");
  const Frame offer_escaped = OfferFrame(setup, escaped, "\"" + kCert + "\"");
  const Frame bad_cert = OfferFrame(setup, quoted, "\"" + std::string(64, 'A') + "\"");
  const std::string long_cert(5000, 'a');

  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"the host builds and writes an offer",
       [&] {
         Sink sink;
         auto rec = NewOffer(setup, kCert, Secret(AsBytes(kPassword)), 30000);
         ASSERT_TRUE(rec);
         ASSERT_TRUE(WriteRecord(ctx, sink, *rec));
         rec->Close();
         // What went out is the receiver's; the test wipes its own storage.
         auto written = sink.Written();
         ASSERT_NE(std::search(written.begin(), written.end(), AsBytes(kPassword).begin(), AsBytes(kPassword).end()),
                   written.end());
       }},
      // Every member of an offer is bounded when it is built, so none can outgrow the writer's
      // buffer: an oversized digest is refused there, with the password it was handed.
      {"an offer refused when it is built",
       [&] {
         auto rec = NewOffer(setup, long_cert, Secret(AsBytes(kPassword)), 30000);
         ASSERT_FALSE(rec);
         EXPECT_TRUE(Is(rec.error(), CodeError(Code::kProtocol)));
       }},
      {"the client reads and seals an offer",
       [&] {
         for (const Frame* f : {&offer, &offer_escaped}) {
           Source source(f->View());
           auto rec = ReadRecord(ctx, source);
           ASSERT_TRUE(rec);
           TestSlot slot;
           auto lease = rec->SealOffer(&slot, setup);
           ASSERT_TRUE(lease);
           EXPECT_EQ(rec->Info().Offer.CertificateSHA256, kCert);
           rec->Close();
           (*lease)->Retire();
         }
       }},
      {"a decoded record dropped without Close",
       [&] {
         Source source(offer.View());
         auto rec = ReadRecord(ctx, source);
         ASSERT_TRUE(rec);
       }},
      {"an offer refused after its password was read",
       [&] {
         Source source(bad_cert.View());
         auto rec = ReadRecord(ctx, source);
         ASSERT_FALSE(rec);
         EXPECT_TRUE(Is(rec.error(), CodeError(Code::kProtocol)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreedMemoryScan scan(AsBytes(kPassword));
    c.run();
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::p2p::streamcredentialv1
