#include "p2p/ruri/streamcontrol.h"

#include <condition_variable>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/json/json.h"
#include "p2p/transport/channel_testing.h"

namespace kiv::p2p::ruri {
namespace {

const std::string kID(32, 'a');
const std::string kEpoch = "0123456789abcdef0123456789abcdef";

StreamControlFrame Caps() {
  StreamControlFrame f;
  f.V = 2;
  f.Kind = "stream-capabilities";
  f.Epoch = kEpoch;
  f.Generation = 7;
  f.Capabilities = StreamCapabilities{2, true, true, true, 1};
  return f;
}

StreamControlFrame Status(std::string request, std::uint64_t seq, std::uint32_t valid_ms = 200, std::uint32_t lease_ms = 100) {
  StreamControlFrame f;
  f.V = 2;
  f.Kind = "stream-status";
  f.Epoch = kEpoch;
  f.Generation = 7;
  f.Sequence = seq;
  f.ValidForMS = valid_ms;
  f.Request = std::move(request);
  f.State = "default";
  f.Attendance = "attended";
  f.Consent = StreamConsent{true, 1, 3};
  f.SAS = StreamSASCapability{"supported", true, 5, lease_ms};
  return f;
}

StreamControlFrame Simple(std::uint32_t v, std::string kind, std::string request) {
  StreamControlFrame f;
  f.V = v;
  f.Kind = std::move(kind);
  f.Request = std::move(request);
  return f;
}

TEST(StreamControlFrameTest, Validity) {
  struct Case {
    const char* name;
    std::function<StreamControlFrame()> make;
    bool want;
  };
  auto result = [](std::string outcome, bool accepted) {
    StreamControlFrame f = Simple(1, "sas-result", kID);
    f.Outcome = std::move(outcome);
    f.Accepted = accepted;
    return f;
  };
  auto desktop = [](std::uint32_t v) {
    StreamControlFrame f = Simple(v, "desktop-state", "");
    f.State = "locked";
    f.Attendance = "unattended";
    f.Generation = 1;
    return f;
  };
  const std::vector<Case> cases = {
      {"sas-request", [] { return Simple(2, "sas-request", kID); }, true},
      {"status-request v2", [] { return Simple(2, "status-request", kID); }, true},
      {"status-request v1", [] { return Simple(1, "status-request", kID); }, false},
      {"upper-case id", [] { return Simple(2, "sas-request", std::string(32, 'A')); }, false},
      {"31 digits", [] { return Simple(2, "sas-request", std::string(31, 'a')); }, false},
      {"33 digits", [] { return Simple(2, "sas-request", std::string(33, 'a')); }, false},
      {"32 zeros", [] { return Simple(2, "sas-request", std::string(32, '0')); }, false},
      {"v3", [] { return Simple(3, "sas-request", kID); }, false},
      {"unknown with accepted", [&] { return result("unknown", true); }, true},
      {"unknown without", [&] { return result("unknown", false); }, true},
      {"accepted without accepted", [&] { return result("accepted", false); }, false},
      {"observed with accepted", [&] { return result("observed", true); }, true},
      {"denied with accepted", [&] { return result("denied", true); }, false},
      {"other outcome", [&] { return result("maybe", false); }, false},
      {"desktop-state v1", [&] { return desktop(1); }, true},
      {"desktop-state v2", [&] { return desktop(2); }, false},
      {"desktop-state bad state", [&] { auto f = desktop(1); f.State = "asleep"; return f; }, false},
      {"capabilities", [] { return Caps(); }, true},
      {"capabilities two clients", [] { auto f = Caps(); f.Capabilities->MaxClients = 2; return f; }, false},
      {"capabilities with a request", [] { auto f = Caps(); f.Request = kID; return f; }, false},
      {"status", [] { return Status(kID, 1); }, true},
      {"status valid 251 ms", [] { return Status(kID, 1, 251); }, false},
      {"status consent allowed version 0", [] { auto f = Status(kID, 1); f.Consent->Version = 0; return f; }, false},
      {"status consent refused version 0", [] { auto f = Status(kID, 1); f.Consent = StreamConsent{false, 0, 1}; return f; }, true},
      {"status eligible without epoch", [] { auto f = Status(kID, 1); f.SAS->ControlEpoch = 0; return f; }, false},
      {"status eligible unsupported", [] { auto f = Status(kID, 1); f.SAS->Support = "unsupported"; return f; }, false},
      {"status lease 251 ms", [] { return Status(kID, 1, 200, 251); }, false},
      {"status sequence 2^53", [] { return Status(kID, std::uint64_t{1} << 53); }, false},
      {"status without sas", [] { auto f = Status(kID, 1); f.SAS.reset(); return f; }, false},
      {"status v1", [] { auto f = Status(kID, 1); f.V = 1; return f; }, false},
  };
  for (const Case& tc : cases) EXPECT_EQ(valid(tc.make()), tc.want) << tc.name;
}

TEST(StreamControlFrameTest, WrittenCompactInOrderWithEmptyMembersLeftOut) {
  EXPECT_EQ(json::EncodeRecord(Simple(2, "sas-request", kID), json::WriteOptions{}),
            R"({"v":2,"kind":"sas-request","request":")" + kID + R"("})");
  EXPECT_EQ(json::EncodeRecord(Caps(), json::WriteOptions{}),
            R"({"epoch":")" + kEpoch +
                R"(","capabilities":{"contract":2,"desktopState":true,"sasRequests":true,"fullReplacement":true,"maxClients":1},"v":2,"kind":"stream-capabilities","generation":7})");
}

TEST(StreamControlChannelTest, ConsumeRefusals) {
  auto [a, b] = transport::testing::NewFakeChannelPair();
  streamControlChannel ch(Context::Background(), a, 2);
  const std::string ok = R"({"v":2,"kind":"sas-result","request":")" + kID + R"(","outcome":"unknown"})";
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"valid", ok, true},
      {"white space after", ok + " \n", true},
      {"trailing value", ok + "{}", false},
      {"unknown member", R"({"v":2,"kind":"sas-result","request":")" + kID + R"(","outcome":"unknown","x":1})", false},
      {"name in another case", R"({"v":2,"Kind":"sas-result","request":")" + kID + R"(","outcome":"unknown"})", false},
      {"repeated member", R"({"v":2,"kind":"sas-result","kind":"sas-result","request":")" + kID + R"(","outcome":"unknown"})", false},
      {"over 1024 bytes", ok.substr(0, ok.size() - 1) + std::string(1100 - ok.size(), ' ') + "}", false},
      {"not valid", R"({"v":2,"kind":"sas-result","request":")" + kID + R"("})", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(static_cast<bool>(ch.consume(tc.text)), tc.want) << tc.name;
}

// The host end of a fake data channel: reads the client's control frames and writes its own.
struct HostEnd {
  std::shared_ptr<transport::testing::FakeChannelEnd> end;
  std::optional<StreamControlFrame> NextFrame() {
    std::byte buf[2048];
    auto n = end->Read(buf);
    if (!n || *n == 0 || buf[0] != std::byte{kStreamControlKind}) return std::nullopt;
    auto f = json::DecodeRecord<StreamControlFrame>(
        std::string_view(reinterpret_cast<const char*>(buf) + 1, *n - 1),
        json::Limits(4096, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
    if (!f) return std::nullopt;
    return *f;
  }
  // Whether the frame was written (not once the client's end has closed the channel).
  bool TrySend(const StreamControlFrame& f) {
    const std::string json = json::EncodeRecord(f, json::WriteOptions{});
    Bytes msg{std::byte{kStreamControlKind}};
    for (char c : json) msg.push_back(static_cast<std::byte>(c));
    return static_cast<bool>(end->Write(msg));
  }
  void Send(const StreamControlFrame& f) { ASSERT_TRUE(TrySend(f)); }
};

// The client's channel with its reader (the bridge's pump) running on its own task.
struct ClientEnd {
  explicit ClientEnd(Clock& clock, std::uint32_t version = 2) {
    auto [a, b] = transport::testing::NewFakeChannelPair();
    mine = a;
    host.end = b;
    ch = withClientStreamControl(ctx_cancel.first, mine, "stream",
                                 [this](const StreamControlFrame& f) {
                                   std::lock_guard<std::mutex> l(mu);
                                   observed.push_back(f);
                                   cv.notify_all();
                                 },
                                 slot, version);
    reader = std::thread([this] {
      std::byte buf[65536];
      for (;;) {
        auto n = ch->Read(buf);
        std::lock_guard<std::mutex> l(mu);
        cv.notify_all();
        if (!n) {
          read_end = n.error().Text();
          return;
        }
        data.emplace_back(reinterpret_cast<const char*>(buf), *n);
      }
    });
    (void)clock;
  }
  ~ClientEnd() {
    (void)ch->Close();
    reader.join();
  }
  std::pair<Context, Canceler> ctx_cancel = WithCancel(Context::Background(clock_ref()));
  static Clock& clock_ref();
  std::shared_ptr<transport::testing::FakeChannelEnd> mine;
  HostEnd host;
  StreamControlSlot slot;
  std::shared_ptr<streamControlChannel> ch;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<StreamControlFrame> observed;
  std::vector<std::string> data;
  std::optional<std::string> read_end;
  std::thread reader;

  // Waits (real time, bounded) until the reader's record satisfies pred.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, pred);
  }
};

FakeClock* g_clock = nullptr;
Clock& ClientEnd::clock_ref() { return *g_clock; }

class StreamControlProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { g_clock = &clock; }
  FakeClock clock;
};

TEST_F(StreamControlProtocolTest, StatusGrantsSecureAttentionForItsShorterWindow) {
  ClientEnd c(clock);
  EXPECT_EQ(c.slot.get(), c.ch);
  EXPECT_FALSE(c.ch->requestStatus(c.ctx_cancel.first).second) << "no capabilities yet";
  c.host.Send(Caps());
  Bytes data{std::byte{0}, std::byte{'x'}};
  ASSERT_TRUE(c.host.end->Write(data));
  ASSERT_TRUE(c.WaitFor([&] { return !c.data.empty(); }));
  {
    std::lock_guard<std::mutex> l(c.mu);
    ASSERT_EQ(c.observed.size(), 1u) << "the capabilities reach the observer";
    EXPECT_EQ(c.data[0], std::string("\0x", 2)) << "bridge messages pass";
  }

  auto status = std::async(std::launch::async, [&] { return c.ch->requestStatus(c.ctx_cancel.first); });
  auto req = c.host.NextFrame();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Kind, "status-request");
  EXPECT_EQ(req->V, 2u);
  c.host.Send(Status(req->Request, 1, 200, 100));
  auto [got, err] = status.get();
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(got.Request, req->Request);
  EXPECT_TRUE(c.ch->sasEligible());
  auto [until, sas_until, ok] = c.ch->statusDeadlines(got);
  EXPECT_TRUE(ok);
  EXPECT_EQ(until - sas_until, std::chrono::milliseconds(100));

  clock.Advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(c.ch->sasEligible()) << "the lease window of 100 ms has passed";
  auto [refused, why] = c.ch->requestSAS(c.ctx_cancel.first, nullptr);
  EXPECT_FALSE(why);
  EXPECT_TRUE(refused.Outcome.empty()) << "refused before sending: an empty result";
  EXPECT_TRUE(c.slot.CurrentStreamStatus().second) << "the status itself lasts 200 ms";
  clock.Advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(c.slot.CurrentStreamStatus().second);

  // A fresh status, then a secure-attention request answered in time.
  status = std::async(std::launch::async, [&] { return c.ch->requestStatus(c.ctx_cancel.first); });
  req = c.host.NextFrame();
  ASSERT_TRUE(req);
  c.host.Send(Status(req->Request, 2));
  ASSERT_TRUE(status.get().second);
  bool authorised = false;
  StreamAuthorizer authorize = [&](const StreamSend& send) {
    authorised = true;
    return send();
  };
  auto sas = std::async(std::launch::async, [&] { return c.slot.RequestStreamSASAuthorized(c.ctx_cancel.first, authorize); });
  auto sreq = c.host.NextFrame();
  ASSERT_TRUE(sreq);
  EXPECT_EQ(sreq->Kind, "sas-request");
  StreamControlFrame answer = Simple(2, "sas-result", sreq->Request);
  answer.Outcome = "accepted";
  answer.Accepted = true;
  c.host.Send(answer);
  auto [result, serr] = sas.get();
  ASSERT_TRUE(serr) << serr.error().Text();
  EXPECT_TRUE(authorised);
  EXPECT_EQ(result.Outcome, "accepted");
  std::lock_guard<std::mutex> l(c.mu);
  for (const auto& f : c.observed) EXPECT_NE(f.Kind, "sas-result") << "answers never reach the observer";
}

TEST_F(StreamControlProtocolTest, UnansweredRequestsTimeOut) {
  {
    // A status answer 300 ms late is ignored; the request fails with its deadline (or, when the
    // deadline meets the request still being sent, with the channel it closed).
    ClientEnd c(clock);
    c.host.Send(Caps());
    ASSERT_TRUE(c.WaitFor([&] { return !c.observed.empty(); }));
    auto status = std::async(std::launch::async, [&] { return c.ch->requestStatus(c.ctx_cancel.first); });
    auto req = c.host.NextFrame();
    ASSERT_TRUE(req);
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::milliseconds(300));
    auto [late, err] = status.get();
    ASSERT_FALSE(err);
    EXPECT_TRUE(Is(err.error(), DeadlineExceeded()) || (Is(err.error(), ErrAdmissionRefused()) && c.ch->closed()))
        << err.error().Text();
    (void)c.host.TrySend(Status(req->Request, 1));
    EXPECT_FALSE(c.slot.CurrentStreamStatus().second);
    EXPECT_FALSE(c.ch->sasEligible());
  }
  // A granted secure-attention request with no answer in 4 s: outcome "unknown", stream closed.
  ClientEnd c(clock);
  c.host.Send(Caps());
  ASSERT_TRUE(c.WaitFor([&] { return !c.observed.empty(); }));
  auto status = std::async(std::launch::async, [&] { return c.ch->requestStatus(c.ctx_cancel.first); });
  auto req = c.host.NextFrame();
  ASSERT_TRUE(req);
  c.host.Send(Status(req->Request, 2));
  ASSERT_TRUE(status.get().second);
  auto sas = std::async(std::launch::async, [&] { return c.slot.RequestStreamSAS(c.ctx_cancel.first); });
  ASSERT_TRUE(c.host.NextFrame());
  clock.Advance(std::chrono::seconds(4));
  auto [result, serr] = sas.get();
  EXPECT_FALSE(serr);
  EXPECT_EQ(result.Outcome, "unknown");
  EXPECT_EQ(result.Kind, "sas-result");
  EXPECT_TRUE(c.ch->closed());
}

TEST_F(StreamControlProtocolTest, FramesThatCloseTheChannel) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::vector<StreamControlFrame> frames;
  };
  StreamControlFrame other_epoch = Status(kID, 5);
  other_epoch.Epoch = std::string(31, 'b') + "c";
  const std::vector<Case> cases = {
      {"second capabilities", 2, {Caps(), Caps()}},
      {"capabilities on a version 1 channel", 1, {Caps()}},
      {"status before capabilities", 2, {Status(kID, 1)}},
      {"sequence not above the last", 2, {Caps(), Status(kID, 3), Status(kID, 3)}},
      {"another epoch", 2, {Caps(), other_epoch}},
      {"a request from the host", 2, {Simple(2, "status-request", kID)}},
      {"version 1 after capabilities", 2, {Caps(), Simple(1, "sas-result", kID)}},
  };
  for (const Case& tc : cases) {
    ClientEnd c(clock, tc.version);
    for (const auto& f : tc.frames) c.host.Send(f);
    EXPECT_TRUE(c.WaitFor([&] { return c.read_end.has_value(); })) << tc.name;
    std::lock_guard<std::mutex> l(c.mu);
    EXPECT_EQ(c.read_end.value_or(""), ErrAdmissionRefused().Text()) << tc.name;
    EXPECT_TRUE(c.ch->closed()) << tc.name;
  }
  // An unknown request id is ignored but raises the sequence.
  ClientEnd c(clock);
  c.host.Send(Caps());
  c.host.Send(Status(kID, 4));
  ASSERT_TRUE(c.host.end->Write(Bytes{std::byte{0}, std::byte{'y'}}));
  ASSERT_TRUE(c.WaitFor([&] { return !c.data.empty() || c.read_end.has_value(); }));
  EXPECT_FALSE(c.WaitFor([&] { return c.read_end.has_value(); }, std::chrono::milliseconds(0)))
      << "a status for another request is ignored";
  c.host.Send(Status(kID, 3));
  EXPECT_TRUE(c.WaitFor([&] { return c.read_end.has_value(); })) << "but its sequence counts";
}

TEST(StreamControlSlotTest, NoChannelOperationsReportIt) {
  StreamControlSlot slot;
  auto [sas, err] = slot.RequestStreamSAS(Context::Background());
  EXPECT_EQ(sas.Outcome, "denied");
  EXPECT_EQ(err.error().Text(), "ruri: admission refused");
  EXPECT_EQ(slot.RequestStreamSASAuthorized(Context::Background(), {}).first.Outcome, "denied");
  EXPECT_FALSE(slot.RequestStreamStatus(Context::Background()).second);
  EXPECT_FALSE(slot.CurrentStreamStatus().second);
  EXPECT_FALSE(slot.StreamSASEligible());
  EXPECT_FALSE(std::get<2>(slot.StreamStatusDeadlines({})));
  auto [a, b] = transport::testing::NewFakeChannelPair();
  EXPECT_EQ(withClientStreamControl(Context::Background(), a, "rdp", {}, slot, 2), nullptr);
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(StreamChannelLabel("stream", 2), "ruzozar-stream-control/2");
  EXPECT_EQ(StreamChannelLabel("stream", 1), "stream-1");
  EXPECT_EQ(StreamChannelLabel("rdp", 2), "stream-1");
}

// A caller that took the control channel from the slot may use it after the session has let the
// data channel go: the control channel keeps it.
TEST(StreamControlSlotTest, TheControlChannelKeepsItsDataChannel) {
  StreamControlSlot slot;
  auto [a, b] = transport::testing::NewFakeChannelPair();
  ASSERT_NE(withClientStreamControl(Context::Background(), a, "stream", {}, slot, 2), nullptr);
  std::weak_ptr<transport::DetachedChannel> held = a;
  a.reset();
  auto ch = slot.get();
  ASSERT_NE(ch, nullptr);
  EXPECT_FALSE(held.expired());
  const Bytes msg{std::byte{0}, std::byte{'h'}, std::byte{'i'}};
  ASSERT_TRUE(ch->Write(msg));
  std::byte buf[16];
  auto n = b->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf, buf + *n), msg);
  slot.clearIf(ch);
  ch.reset();
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace kiv::p2p::ruri
