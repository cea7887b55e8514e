#include "host/linkpipes/pairwire.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/refusal.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/authorization.h"
#include "p2p/registry/ledger.h"

namespace kiv::host::linkpipes {
namespace {

namespace hm = host::machineservice;
using namespace std::chrono_literals;

const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

std::string Text(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const std::byte*>(s.data()), s.size()); }

MigrationTicket Ticket(Time deadline) {
  MigrationTicket t;
  t.Version = 2;
  t.Action = 1;
  t.Mode = 1;
  t.ID.fill(0x11);
  t.Installation.fill(0x22);
  t.Epoch.fill(0xE1);
  t.Source = hm::ConsoleIdentity{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 2, 77};
  t.SourceProcess = hm::Instance{4242, 99};
  t.PolicyRevision = 7;
  t.Generation = 3;
  t.Deadline = deadline;
  return t;
}

hm::Peer SourcePeer(const MigrationTicket& t) {
  hm::Peer p;
  p.Instance = t.SourceProcess;
  p.Identity = t.Source;
  return p;
}

json::Value Body(std::string_view text) {
  auto v = json::DecodeStrict(text, json::Limits(16384, 16, {json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

const char* kWindow = R"({"host_id":"host-1","code":"ABCD-EFGH","expires_at":1700000600})";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(PairCodec, EnvelopeBytesAreTheStoredOnes) {
  MigrationTicket t = Ticket(Time::FromUnixSeconds(1'700'000'600));
  ID16 stream;
  stream.fill(0x5A);
  PairCodec service(t, stream, true);
  Result<Bytes> window = service.Encode("window", Body(kWindow));
  ASSERT_TRUE(window.has_value()) << window.error().Text();
  EXPECT_EQ(Text(*window), ReadFile(std::string(KIV_TESTDATA) + "/window-envelope.json"));

  PairCodec command(t, false);
  Result<PairEnvelope> got = command.Decode(*window);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Kind, "window");
  EXPECT_EQ(command.stream(), stream);  // adopted from the first envelope
  PairWindow w;
  ASSERT_TRUE(StrictPairValue(got->Body, w));
  EXPECT_EQ(w.Code, "ABCD-EFGH");
}

TEST(PairCodec, CommandCannotSendBeforeItReceived) {
  PairCodec command(Ticket(Time::FromUnixSeconds(1'700'000'600)), false);
  Result<Bytes> r = command.Encode("cancel", Body(R"({"reason":"detach"})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), hm::ErrAuthorityRefused()));
}

// Envelopes written by hand, each broken in one way, read by a command end that has already taken
// the first envelope.
TEST(PairCodec, ReceiverRefusesBrokenEnvelopes) {
  MigrationTicket t = Ticket(Time::FromUnixSeconds(1'700'000'600));
  ID16 stream;
  stream.fill(0x5A);
  PairCodec service(t, stream, true);
  std::string first = Text(*service.Encode("window", Body(kWindow)));
  const std::string ids16 = "[90,90,90,90,90,90,90,90,90,90,90,90,90,90,90,90]";
  const std::string tid = "[17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17]";
  auto envelope = [&](std::string ticket_id, std::string stream_id, int seq, std::string kind, std::string body) {
    return "{\"v\":2,\"ticket_id\":" + ticket_id +
           ",\"installation_id\":[34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34],"
           "\"broker_epoch\":[225,225,225,225,225,225,225,225,225,225,225,225,225,225,225,225],"
           "\"generation\":3,\"policy_revision\":7,\"stream_id\":" +
           stream_id + ",\"seq\":" + std::to_string(seq) + ",\"kind\":\"" + kind + "\",\"body\":" + body + "}";
  };
  const std::string terminal = R"({"status":"done","code":""})";
  // The well-formed second envelope passes: the table's rows differ from it in one place each.
  {
    PairCodec command(t, false);
    ASSERT_TRUE(command.Decode(View(first)).has_value());
    EXPECT_TRUE(command.Decode(View(envelope(tid, ids16, 2, "terminal", terminal))).has_value());
  }
  {
    PairCodec command(t, false);
    ASSERT_TRUE(command.Decode(View(first)).has_value());
    Result<PairEnvelope> saved = command.Decode(
        View(envelope(tid, ids16, 2, "preview", R"({"v":1,"generation":1,"sequence":1,"type":"pair-saved"})")));
    EXPECT_TRUE(saved.has_value()) << saved.error().Text();
  }
  struct Case {
    std::string name;
    std::string text;
  };
  std::string base64_id = "\"" + encoding::Base64Encode(Bytes(16, std::byte{0x11})) + "\"";
  std::vector<Case> cases = {
      {"ticket id as base64", envelope(base64_id, ids16, 2, "terminal", terminal)},
      {"15 numbers", envelope("[17,17,17,17,17,17,17,17,17,17,17,17,17,17,17]", ids16, 2, "terminal", terminal)},
      {"17 numbers", envelope("[17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17]", ids16, 2, "terminal", terminal)},
      {"other ticket", envelope("[18,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17]", ids16, 2, "terminal", terminal)},
      {"other stream", envelope(tid, "[91,90,90,90,90,90,90,90,90,90,90,90,90,90,90,90]", 2, "terminal", terminal)},
      {"seq 3 after 1", envelope(tid, ids16, 3, "terminal", terminal)},
      {"seq repeated", envelope(tid, ids16, 1, "terminal", terminal)},
      {"answer from the service", envelope(tid, ids16, 2, "answer",
                                           R"({"approval_id":"00112233445566778899aabbccddeeff","request_digest":")" +
                                               std::string(64, 'a') + R"(","transaction_id":"txn-0123456789abcdef",)"
                                               R"("fingerprint":")" + std::string(64, 'b') + R"(","decision":"approve"})")},
      {"unknown kind", envelope(tid, ids16, 2, "hello", "{}")},
      {"body member in other case", envelope(tid, ids16, 2, "terminal", R"({"Status":"done","code":""})")},
      {"envelope member in other case", "{\"V\":2" + envelope(tid, ids16, 2, "terminal", terminal).substr(6)},
      {"terminal status", envelope(tid, ids16, 2, "terminal", R"({"status":"over","code":""})")},
      {"terminal code with an unlisted stage",
       envelope(tid, ids16, 2, "terminal", R"({"status":"failed","code":"pair:pair-nowhere:failed"})")},
      {"request approval id in upper case",
       envelope(tid, ids16, 2, "request",
                R"({"approval_id":"00112233445566778899AABBCCDDEEFF","request_digest":")" + std::string(64, 'a') +
                    R"(","host_id":"h","transaction_id":"txn-0123456789abcdef","principal":")" + kPrincipal +
                    R"(","label":"Laptop","fingerprint":")" + std::string(64, 'b') + R"(","expires_at":1700000500})")},
      {"version 1", "{\"v\":1" + envelope(tid, ids16, 2, "terminal", terminal).substr(6)},
      // Relayed preview records that fail the wire's checks, each with its own text there: the
      // relay refuses all of them alike.
      {"preview record header", envelope(tid, ids16, 2, "preview", R"({"v":2,"generation":1,"sequence":1,"type":"pair-saved"})")},
      {"preview secret", envelope(tid, ids16, 2, "preview",
                                  R"({"v":1,"generation":1,"sequence":1,"type":"pair-saved","code":"ABCD-EFGH"})")},
      {"preview error code", envelope(tid, ids16, 2, "preview",
                                      R"({"v":1,"generation":1,"sequence":1,"type":"error","error":"broke"})")},
      {"preview route", envelope(tid, ids16, 2, "preview",
                                 R"({"v":1,"generation":1,"sequence":1,"type":"pair-saved","route":"tunnel"})")},
      {"preview member in other case", envelope(tid, ids16, 2, "preview",
                                                R"({"v":1,"generation":1,"sequence":1,"Type":"pair-saved"})")},
      {"request without a transaction",
       envelope(tid, ids16, 2, "request",
                R"({"approval_id":"00112233445566778899aabbccddeeff","request_digest":")" + std::string(64, 'a') +
                    R"(","host_id":"h","transaction_id":"short","principal":")" + kPrincipal +
                    R"(","label":"Laptop","fingerprint":")" + std::string(64, 'b') + R"(","expires_at":1700000500})")},
      {"trailing data", envelope(tid, ids16, 2, "terminal", terminal) + " {}"},
  };
  for (const Case& c : cases) {
    PairCodec command(t, false);
    ASSERT_TRUE(command.Decode(View(first)).has_value());
    Result<PairEnvelope> r = command.Decode(View(c.text));
    EXPECT_FALSE(r.has_value()) << c.name;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), hm::ErrAuthorityRefused())) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r.error().Text(), "machine sharing authority refused") << c.name;
    }
    EXPECT_EQ(command.received(), 1u) << c.name << ": a refused envelope must not advance the count";
  }
}

TEST(PairCodec, TerminalCodeWithListedStageAndClassPasses) {
  MigrationTicket t = Ticket(Time::FromUnixSeconds(1'700'000'600));
  PairCodec service(t, true);
  EXPECT_TRUE(service.Encode("terminal", Body(R"({"status":"failed","code":"pair:pair-import-ticket:denied"})")));
  EXPECT_FALSE(service.Encode("terminal", Body(R"({"status":"failed","code":"pair:pair-import-ticket:bad"})")));
  // A sender's own Encode holds it to its end's kinds too.
  EXPECT_FALSE(service.Encode("cancel", Body(R"({"reason":"detach"})")));
  EXPECT_EQ(service.sent(), 1u);
}

// ---- fence ----

class FenceTest : public ::testing::Test {
 protected:
  FenceTest() : ticket_(Ticket(clock_.Now() + 600s)) {
    stream_.fill(0x5A);
    device_ = crypto::Ed25519Generate();
    host_ = crypto::Ed25519Generate();
    request_.Capability = std::string(p2p::pairing::kAccessDeviceCapability);
    request_.TransactionID = "txn-0123456789abcdef";
    request_.Rendezvous = "abcd";
    request_.ExpiresAt = (clock_.Now() + 300s).UnixSeconds();
    request_.ExpectedHead = Bytes(32);
    request_.Principal = kPrincipal;
    request_.ConnectorPub = Bytes(host_.public_key.begin(), host_.public_key.end());
    request_.HostID = p2p::hostid::deriveHostID(request_.ConnectorPub);
    request_.DevicePub = Bytes(device_.public_key.begin(), device_.public_key.end());
    request_.Label = "Laptop";
  }

  std::unique_ptr<PairApprovalFence> Fence() {
    return std::make_unique<PairApprovalFence>(ticket_, stream_, SourcePeer(ticket_), clock_, [this]() -> Status {
      ++checks_;
      return live_ ? Ok() : Fail(hm::ErrAuthorityRefused());
    });
  }

  PairAnswer AnswerTo(const PairRequest& r, std::string decision = "approve") {
    return PairAnswer{r.Approval_id, r.Request_digest, r.Transaction_id, r.Fingerprint, std::move(decision)};
  }

  FakeClock clock_;
  MigrationTicket ticket_;
  ID16 stream_{};
  crypto::Ed25519KeyPair device_;
  crypto::Ed25519KeyPair host_;
  p2p::pairing::AccessDeviceRequest request_;
  bool live_ = true;
  int checks_ = 0;
};

TEST_F(FenceTest, ApprovedRequestCommitsWithItsAuthorization) {
  auto fence = Fence();
  Context ctx = Context::Background(clock_);
  Result<PairRequest> shown = fence->Begin(ctx, request_);
  ASSERT_TRUE(shown.has_value()) << shown.error().Text();
  EXPECT_EQ(shown->Fingerprint, p2p::registry::DeviceID(request_.DevicePub));
  crypto::Sha256Digest d = p2p::pairing::AccessDeviceRequestDigest(request_);
  EXPECT_EQ(shown->Request_digest, encoding::HexEncode(ByteView(d.data(), d.size())));
  EXPECT_EQ(fence->state(), "awaiting");
  ASSERT_TRUE(fence->Answer(ctx, SourcePeer(ticket_), AnswerTo(*shown)));
  ASSERT_TRUE(fence->Wait(ctx));
  PairAuthorization seen;
  bool durable_ran = false;
  Status committed = fence->Commit(
      ctx, [&](const PairAuthorization& a) { seen = a; return Ok(); },
      [&]() -> Status { durable_ran = true; return Ok(); }, request_);
  ASSERT_TRUE(committed) << committed.error().Text();
  EXPECT_TRUE(durable_ran);
  EXPECT_EQ(seen.StreamID, stream_);
  EXPECT_EQ(seen.ApprovalID, shown->Approval_id);
  EXPECT_EQ(seen.RequestDigest, shown->Request_digest);
  EXPECT_EQ(fence->state(), "durable");
}

TEST_F(FenceTest, RequestExpiringAfterTheTicketIsRefused) {
  auto fence = Fence();
  request_.ExpiresAt = ticket_.Deadline.UnixSeconds() + 1;
  EXPECT_FALSE(fence->Begin(Context::Background(clock_), request_).has_value());
  EXPECT_EQ(fence->state(), "cancelled");
  request_.ExpiresAt = ticket_.Deadline.UnixSeconds();
  EXPECT_FALSE(fence->Begin(Context::Background(clock_), request_).has_value()) << "cancelled is final";
}

TEST_F(FenceTest, DenyCancelsAndWaitEndsOnlyWithItsContext) {
  auto fence = Fence();
  Context bg = Context::Background(clock_);
  Result<PairRequest> shown = fence->Begin(bg, request_);
  ASSERT_TRUE(shown.has_value());
  EXPECT_FALSE(fence->Answer(bg, SourcePeer(ticket_), AnswerTo(*shown, "deny")));
  EXPECT_EQ(fence->state(), "cancelled");
  auto [ctx, cancel] = WithTimeout(bg, 2s);
  std::thread t([&, &c = ctx] { clock_.WaitForTimers(1); clock_.Advance(2s); (void)c; });
  Status waited = fence->Wait(ctx);
  t.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), DeadlineExceeded())) << waited.error().Text();
}

TEST_F(FenceTest, AnswerFromAnotherProcessInstanceOrSessionIsRefused) {
  struct Case {
    const char* name;
    std::function<void(hm::Peer&)> change;
  };
  std::vector<Case> cases = {
      {"other start time", [](hm::Peer& p) { p.Instance.Start += 1; }},
      {"other logon session", [](hm::Peer& p) { p.Identity.Logon += 1; }},
      {"SYSTEM", [](hm::Peer& p) { p.roles = hm::RoleFlags{hm::Role::System}; }},
  };
  for (const Case& c : cases) {
    auto fence = Fence();
    Context ctx = Context::Background(clock_);
    Result<PairRequest> shown = fence->Begin(ctx, request_);
    ASSERT_TRUE(shown.has_value());
    hm::Peer from = SourcePeer(ticket_);
    c.change(from);
    EXPECT_FALSE(fence->Answer(ctx, from, AnswerTo(*shown))) << c.name;
    EXPECT_EQ(fence->state(), "cancelled") << c.name;
  }
}

TEST_F(FenceTest, CommitRefusesAnotherRequestAndAFailedAuthorization) {
  Context ctx = Context::Background(clock_);
  {
    auto fence = Fence();
    Result<PairRequest> shown = fence->Begin(ctx, request_);
    ASSERT_TRUE(fence->Answer(ctx, SourcePeer(ticket_), AnswerTo(*shown)));
    p2p::pairing::AccessDeviceRequest other = request_;
    other.Label = "Phone";
    bool called = false;
    EXPECT_FALSE(fence->Commit(
        ctx, [&](const PairAuthorization&) { called = true; return Ok(); }, [] { return Ok(); }, other));
    EXPECT_FALSE(called);
    EXPECT_EQ(fence->state(), "cancelled");
  }
  {
    auto fence = Fence();
    Result<PairRequest> shown = fence->Begin(ctx, request_);
    ASSERT_TRUE(fence->Answer(ctx, SourcePeer(ticket_), AnswerTo(*shown)));
    bool durable_ran = false;
    Status s = fence->Commit(
        ctx, [](const PairAuthorization&) -> Status { return Fail(Error::New("broker said no")); },
        [&]() -> Status { durable_ran = true; return Ok(); }, request_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "broker said no");
    EXPECT_FALSE(durable_ran);
    EXPECT_EQ(fence->state(), "cancelled");
  }
}

TEST_F(FenceTest, WithCurrentRefusesOnceTheTicketIsGoneOrTheDeadlinePassed) {
  Context ctx = Context::Background(clock_);
  auto fence = Fence();
  int ran = 0;
  EXPECT_TRUE(fence->WithCurrent(ctx, [&] { ++ran; return Ok(); }));
  live_ = false;
  EXPECT_FALSE(fence->WithCurrent(ctx, [&] { ++ran; return Ok(); }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(fence->state(), "cancelled");
  live_ = true;
  auto late = Fence();
  clock_.Advance(601s);
  EXPECT_FALSE(late->WithCurrent(ctx, [&] { ++ran; return Ok(); }));
  EXPECT_EQ(ran, 1);
}

// ---- the command's stream over a real pipe ----

class PairStreamTest : public hm::pipetest::BrokerPipeTest {};

TEST_F(PairStreamTest, DeadlineOtherThanTheTicketsIsRefusedBeforeAnyByte) {
  auto server = Server("\\\\.\\pipe\\KIVHost.Service.Import.a1.b2.v1");
  ASSERT_TRUE(server);
  MigrationTicket t = Ticket(SystemClock().Now() + 60s);
  std::atomic<bool> got_bytes{false};
  std::thread broker([&] {
    if (!server->Accept()) return;
    hm::Frame hello = hm::pipetest::HelloFrame();
    (void)server->WriteFrame(hello, 2s);
    Result<Bytes> m = server->ReadMessage(128, 2s);
    got_bytes = m.has_value();
  });
  Context bg = Context::Background();
  auto client = hm::Client::NewClientContext(bg, env_, "\\\\.\\pipe\\KIVHost.Service.Import.a1.b2.v1", hm::pipetest::SelfAuth());
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto [ctx, cancel] = WithTimeout(bg, 61s);
  Status s = PairStreamV2(**client, ctx, [](const PairSend&, const PairEnvelope&) { return Ok(); }, t);
  EXPECT_FALSE(s);
  broker.join();
  EXPECT_FALSE(got_bytes) << "the request frame was written";
}

TEST_F(PairStreamTest, CommandAnswersAndEndsOnTheTerminal) {
  auto server = Server("\\\\.\\pipe\\KIVHost.Service.Import.c3.d4.v1");
  ASSERT_TRUE(server);
  MigrationTicket t = Ticket(SystemClock().Now() + 60s);
  std::string answer_kind;
  std::thread service([&] {
    if (!server->Accept()) return;
    hm::Frame hello = hm::pipetest::HelloFrame();
    ASSERT_TRUE(server->WriteFrame(hello, 2s));
    Result<hm::Frame> req = server->ReadFrame(2s);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->Operation, kPairStreamOperation);
    EXPECT_EQ(req->Challenge, hello.Challenge);
    EXPECT_FALSE(hm::IsZero(req->RequestID));
    PairCodec codec(t, true);
    ASSERT_TRUE(server->WriteMessage(*codec.Encode("window", Body(kWindow))));
    Result<Bytes> in = server->ReadMessage(16384, 2s);
    ASSERT_TRUE(in.has_value());
    Result<PairEnvelope> e = codec.Decode(*in);
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    answer_kind = e->Kind;
    ASSERT_TRUE(server->WriteMessage(*codec.Encode("terminal", Body(R"({"status":"done","code":""})"))));
  });
  Context bg = Context::Background();
  auto client = hm::Client::NewClientContext(bg, env_, "\\\\.\\pipe\\KIVHost.Service.Import.c3.d4.v1", hm::pipetest::SelfAuth());
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // The hello's epoch, revision and generation are the ticket's.
  auto [ctx, cancel] = WithDeadline(bg, SystemClock().Monotonic() + (t.Deadline - SystemClock().Now()));
  std::vector<std::string> kinds;
  Status s = PairStreamV2(
      **client, ctx,
      [&](const PairSend& send, const PairEnvelope& e) -> Status {
        kinds.push_back(e.Kind);
        if (e.Kind == "window") return send("cancel", Body(R"({"reason":"owner-cancel"})"));
        return Fail(ErrEndOfStream());
      },
      t);
  service.join();
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_EQ(kinds, (std::vector<std::string>{"window", "terminal"}));
  EXPECT_EQ(answer_kind, "cancel");
}

}  // namespace
}  // namespace kiv::host::linkpipes
