// The model call's bearer (the sign-in's ID token) leaves no copy in freed memory once the call
// has returned. Runs on the scanning allocator of freed_scan_testing, over a transport of the
// test's own that answers in process and copies nothing it is given.
#include <gtest/gtest.h>

#include <string>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/secret/freed_scan_testing.h"
#include "clients/aitasks/taskwire.h"
#include "p2p/outbound/http.h"

namespace kiv::clients::aitasks::taskwire {
namespace {

using ::kiv::testing::FreedMemoryScan;
namespace outbound = ::kiv::p2p::outbound;

// Checks that the request carries the bearer, then answers 200 with a small JSON body.
class AnsweringTransport final : public outbound::Transport {
 public:
  explicit AnsweringTransport(const std::string& token) : token_(token) {}
  Result<outbound::Response> RoundTrip(const Context&, outbound::Request& request) override {
    for (const outbound::Header& h : request.headers) {
      if (h.first == "Authorization") carried = h.second.size() == 7 + token_.size() && h.second.ends_with(token_);
    }
    outbound::Response head;
    head.status = 200;
    head.headers = {{"Content-Type", "application/json"}};
    if (request.on_header) {
      if (Status s = request.on_header(head); !s) return Fail(s.error());
    }
    if (request.body_sink) {
      static constexpr char kBody[] = R"({"ok":true})";
      if (Status s = request.body_sink(AsBytes(std::string_view(kBody))); !s) return Fail(s.error());
    }
    return head;
  }
  bool carried = false;

 private:
  const std::string& token_;
};

TEST(TaskWireFreedMemory, NoFreedBlockHoldsTheBearer) {
  const std::string token = "id-token-Qm4Xv8Lp2Rz6Tn9Wb3Kd7Hs5Jf1Gc0";
  auto transport = std::make_shared<AnsweringTransport>(token);
  std::shared_ptr<const Client> client = NewClient("https://model.test", transport);
  FakeClock clock;
  const Context ctx = Context::Background(clock);
  {
    FreedMemoryScan scan(AsBytes(token));
    PostResult got = Post(&ctx, client.get(), kComputePath, token, R"({"q":1})", std::chrono::seconds(5), 1024);
    ASSERT_FALSE(got.error) << got.error->Text();
    EXPECT_EQ(got.body, R"({"ok":true})");
    EXPECT_TRUE(transport->carried) << "the request did not carry the bearer";
    got = PostResult{};
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::clients::aitasks::taskwire
