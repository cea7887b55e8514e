#include "host/linkpipes/streamrequests.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/json/record.h"
#include "host/machineservice/pipe_testing.h"

namespace kiv::host::linkpipes {
namespace {

namespace ms = host::machineservice;
using namespace std::chrono_literals;

constexpr std::string_view kAdmissionPipe = "\\\\.\\pipe\\KIVHost.Service.Admission.v1";

// What the scripted broker saw of one request, and how it answers.
struct Seen {
  ms::Frame request;
  Bytes extra;  // the raw record after the frame, if any
};
using Answer = std::function<void(ms::ServerPipe&, const ms::Frame& reply)>;

class StreamRequestsTest : public ms::pipetest::BrokerPipeTest {
 protected:
  // Serves one connection: hello, one request (with `extra` raw messages after it), the reply
  // shaped by `shape`, then whatever `after` writes.
  void Serve(int extra, std::function<void(ms::Frame&)> shape, Answer after = nullptr) {
    server_ = Server(kAdmissionPipe);
    ASSERT_TRUE(server_);
    thread_ = std::thread([this, extra, shape, after] {
      if (!server_->Accept()) return;
      const ms::Frame hello = ms::pipetest::HelloFrame();
      if (!server_->WriteFrame(hello, 2s)) return;
      auto req = server_->ReadFrame(5s);
      if (!req) return;
      seen_.request = *req;
      for (int i = 0; i < extra; ++i) {
        auto m = server_->ReadMessage(128, 2s);
        if (!m) return;
        seen_.extra = *m;
      }
      ms::Frame reply = ms::pipetest::ReplyTo(*req, hello, 0xC2);
      shape(reply);
      if (!server_->WriteFrame(reply, 2s)) return;
      if (after) after(*server_, reply);
      (void)server_->ReadMessage(128, 2s);  // until the client leaves
    });
    auto client = ms::Client::NewClientContext(Context::Background(), env_, kAdmissionPipe, ms::pipetest::SelfAuth());
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
  }
  void TearDown() override {
    if (client_) client_->Close();
    if (thread_.joinable()) thread_.join();
    BrokerPipeTest::TearDown();
  }

  static ms::Nonce Connection() {
    ms::Nonce c{};
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(i + 1);
    return c;
  }

  std::unique_ptr<ms::ServerPipe> server_;
  std::unique_ptr<ms::Client> client_;
  std::thread thread_;
  Seen seen_;
};

TEST_F(StreamRequestsTest, AdmitStreamSendsTheConnectionAndTheRawDigest) {
  Serve(1, [](ms::Frame&) {});
  ms::Digest digest{};
  digest.fill(0x5D);
  ASSERT_TRUE(AdmitStream(*client_, Connection(), digest));
  client_->Close();
  thread_.join();
  EXPECT_EQ(seen_.request.Operation, 15u);
  EXPECT_EQ(seen_.request.Mode, 2u);
  EXPECT_EQ(seen_.request.Sequence, 0x0807060504030201ull);  // bytes 0-7 little-endian
  EXPECT_EQ(seen_.request.Value, 0x100F0E0D0C0B0A09ull);
  EXPECT_EQ(seen_.request.Window, 0u);
  EXPECT_EQ(seen_.extra, Bytes(32, std::byte{0x5D}));
}

TEST_F(StreamRequestsTest, AnAllZeroDigestIsRefusedAndNoDigestIsSent) {
  Serve(1, [](ms::Frame&) {});
  EXPECT_FALSE(AdmitStream(*client_, Connection(), ms::Digest{}));
  client_->Close();
  thread_.join();
  EXPECT_TRUE(seen_.extra.empty());
}

TEST_F(StreamRequestsTest, GrantReplies) {
  struct Case {
    bool renew;
    uint64_t value, window;
    bool ok, fresh;
  };
  for (const Case& c : {Case{false, 1, 0, true, true}, Case{false, 2, 0, false, false}, Case{false, 1, 5, false, false},
                        Case{true, 2, 0, true, false}, Case{true, 1, 0, true, true}, Case{true, 3, 0, false, false}}) {
    SCOPED_TRACE(testing::Message() << "renew " << c.renew << " value " << c.value << " window " << c.window);
    Serve(1, [&](ms::Frame& r) {
      r.Value = c.value;
      r.Window = c.window;
    });
    ms::StreamGrantRequest grant;
    grant.Local.fill(1);
    grant.Native.fill(2);
    grant.Enrollment.fill(3);
    Result<bool> fresh = StreamGrantConnection(*client_, c.renew, grant);
    EXPECT_EQ(fresh.has_value(), c.ok);
    if (fresh) {
      EXPECT_EQ(*fresh, c.fresh);
    }
    client_->Close();
    thread_.join();
    EXPECT_EQ(seen_.request.Operation, 34u);
    EXPECT_EQ(seen_.request.Flags, c.renew ? 1u : 0u);
    ASSERT_EQ(seen_.extra.size(), ms::kGrantRecordSize);
    EXPECT_EQ(ms::DecodeGrantRecord(seen_.extra).value(), grant);
    client_.reset();
    server_.reset();
  }
}

// A refused reply followed by a body with both members gives the body's signal and outcome with
// the refusal.
TEST_F(StreamRequestsTest, ARefusedControlReplyStillCarriesTheSignal) {
  Serve(
      0, [](ms::Frame& r) { r.Flags |= ms::kFlagRefused; },
      [](ms::ServerPipe& pipe, const ms::Frame&) {
        ms::PublicDetail body;
        host::authority::StreamDesktopSignal signal;
        signal.Epoch = std::string(32, 'a');
        signal.Generation = 9;
        signal.State = "locked";
        body.StreamDesktop = json::ToValue(signal);
        body.StreamSAS = json::Field<ms::SASResult>(ms::SASResult{false, "denied"});
        (void)pipe.WritePublic(body);
      });
  StreamControlAnswer a = StreamControl(*client_, 1, Connection());
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(Is(*a.error, ms::ErrAuthorityRefused()));
  EXPECT_EQ(a.signal.Generation, 9u);
  EXPECT_EQ(a.signal.State, "locked");
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.outcome, "denied");
  client_->Close();
  thread_.join();
  EXPECT_EQ(seen_.request.Operation, 37u);
  EXPECT_EQ(seen_.request.Flags, 1u);
  EXPECT_EQ(seen_.request.Sequence, 0x0807060504030201ull);
}

TEST_F(StreamRequestsTest, AControlBodyWithoutBothMembersIsRefused) {
  Serve(0, [](ms::Frame&) {}, [](ms::ServerPipe& pipe, const ms::Frame&) {
    ms::PublicDetail body;
    body.StreamSAS = json::Field<ms::SASResult>(ms::SASResult{true, "sent"});
    (void)pipe.WritePublic(body);
  });
  StreamControlAnswer a = StreamControl(*client_, 0, Connection());
  ASSERT_TRUE(a.error);
  EXPECT_FALSE(a.accepted);
  EXPECT_TRUE(a.outcome.empty());
  EXPECT_EQ(a.signal, host::authority::StreamDesktopSignal{});
}

TEST_F(StreamRequestsTest, AStreamMessageReadClosesThePipeOnFailure) {
  // On a pipe pair: a one-byte message under a deadline of at most 120 s is read; a deadline
  // further away is refused and closes the pipe.
  platform::PipeServerOptions o;
  o.path = *platform::PipePath(root_, "\\\\.\\pipe\\KIVHost.Service.Stream.Watch.v1");
  o.access = platform::PipeAccess{0, 0, {0}, {}};
  auto inst = platform::PipeInstance::Create(o);
  ASSERT_TRUE(inst);
  auto peer = platform::ConnectPipe(o.path, Context::Background());
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*inst)->Accept(Context::Background(), 2s));
  ASSERT_TRUE((*peer)->Write(Bytes(1, std::byte{7}), Context::Background(), 2s));
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    Result<Bytes> one = ReadStreamMessage(**inst, ctx, 1);
    ASSERT_TRUE(one) << one.error().Text();
    EXPECT_EQ(*one, Bytes(1, std::byte{7}));
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 121s);
    EXPECT_FALSE(ReadStreamMessage(**inst, ctx, 1));
    EXPECT_TRUE((*inst)->Closed());
  }
}

}  // namespace
}  // namespace kiv::host::linkpipes
