#include "clients/localattach/vnc/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "clients/localattach/page_testing.h"
#include "clients/rfbproxy/conn_testing.h"
#include "clients/rfbproxy/scripted_testing.h"

namespace kiv::clients::localattach::vnc {
namespace {

using rfbproxy::testing::Msg;
using rfbproxy::testing::ScriptedServer;
using testing::AuthMessage;
using testing::Page;
using testing::RawStatus;
using testing::TargetOf;
using testing::UpgradeRequest;
namespace websocket = testing::websocket;

constexpr std::string_view kOrigin = "https://app.kiv.test";
constexpr unsigned kW = 8, kH = 4;

Bytes B(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}

// A VNC server that completes the handshake and reads the relay's SetPixelFormat.
void Greet(ScriptedServer& s) {
  s.Send(Msg().Text("RFB 003.008\n").U8(1).U8(1).bytes()).Read(13).Send(Msg().U32(0).bytes()).Read(1);
  s.Send(Msg().U16(kW).U16(kH).Append(rfbproxy::kRelayPixelFormat).U32(4).Text("desk").bytes());
}

// Reads n bytes of the RFB stream from the page's binary messages.
Bytes ReadStream(Page& page, std::size_t n, Bytes& spare) {
  while (spare.size() < n) {
    auto r = page.Read();
    if (!r.ok || r.text) return {};
    spare.insert(spare.end(), r.data.begin(), r.data.end());
  }
  Bytes out(spare.begin(), spare.begin() + static_cast<std::ptrdiff_t>(n));
  spare.erase(spare.begin(), spare.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// The viewer's half of the RFB 3.8 local handshake; the ServerInit the page received.
Bytes Handshake(Page& page) {
  Bytes spare;
  if (ReadStream(page, 12, spare) != B("RFB 003.008\n")) return {};
  page.SendBinary(B("RFB 003.008\n"));
  if (ReadStream(page, 2, spare) != Msg().U8(1).U8(1).bytes()) return {};
  page.SendBinary(Msg().U8(1).bytes());
  if (ReadStream(page, 4, spare) != Msg().U32(0).bytes()) return {};
  page.SendBinary(Msg().U8(1).bytes());
  return ReadStream(page, 24 + 4, spare);
}

struct Rig {
  explicit Rig(Clock& clock = SystemClock(), std::optional<HostProfile> profile = std::nullopt)
      : clock(clock), lifetime(WithCancel(Context::Background(clock))) {
    Lookup lookup = [this](const Owner&) -> Result<LookupResult> {
      looked.fetch_add(1);
      std::unique_lock lock(mu);
      held.wait(lock, [this] { return !hold; });
      if (!remote) return Fail(ErrUnavailable());
      LookupResult r;
      r.remote = remote;
      r.viewer = viewer;
      r.policy.Viewer = viewer.get();
      return r;
    };
    Failure failure = [this](const Owner&) { failures.fetch_add(1); };
    auto s = profile ? ListenHostAttestedVNC(*profile, lookup, failure, clock) : Listen(kOrigin, lookup, failure, clock);
    EXPECT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    address = server->WebSocketOrigin().substr(5);
  }
  Owner MakeOwner(std::string session = "vnc-1") {
    Owner o;
    o.Document = "doc-1";
    o.Session = std::move(session);
    o.Epoch = 3;
    o.Generation = 1;
    o.Current = [] { return true; };
    o.Lifetime = lifetime.first;
    return o;
  }
  void HoldLookups(bool on) {
    {
      std::lock_guard lock(mu);
      hold = on;
    }
    held.notify_all();
  }
  Descriptor Mint(std::string session = "vnc-1") {
    auto d = server->Broker().MintVNC(MakeOwner(std::move(session)));
    EXPECT_TRUE(d) << d.error().Text();
    return *d;
  }
  std::unique_ptr<Page> Open(const Descriptor& d, unsigned* status = nullptr) {
    return Page::Open(address, TargetOf(d.WSURL), std::string(kOrigin), "kiv-vnc-v1", status);
  }
  // A remote over a scripted server (kept until the rig ends).
  void StartRemote(ScriptedServer& s) {
    rfbproxy::Options o;
    o.Policy = "none";
    auto r = rfbproxy::Connect(Context::Background(), s.Start(), std::move(o));
    ASSERT_TRUE(r) << r.error().Text();
    std::lock_guard lock(mu);
    remote = *r;
  }

  Clock& clock;
  std::pair<Context, Canceler> lifetime;
  std::unique_ptr<Server> server;
  std::string address;
  std::mutex mu;
  std::condition_variable held;
  bool hold = false;  // lookups wait while set
  std::shared_ptr<rfbproxy::Remote> remote;
  std::shared_ptr<rfbproxy::ViewerAttachment> viewer;
  std::atomic<int> looked{0};
  std::atomic<int> failures{0};
};

TEST(VNCAttach, UpgradeRefusals) {
  Rig rig;
  const Descriptor d = rig.Mint();
  const std::string path = TargetOf(d.WSURL);
  const std::string id = path.substr(5);
  const std::string host = rig.address, origin(kOrigin);
  using H = std::vector<std::pair<std::string, std::string>>;
  const H good = {{"Host", host}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "kiv-vnc-v1"}};
  struct Case {
    std::string name, method, target;
    H headers;
    unsigned want;
  };
  std::string escaped = path;
  escaped.replace(5, 1, "%" + fmt::format("{:02X}", static_cast<unsigned char>(id[0])));
  const std::vector<Case> cases = {
      {"post", "POST", path, good, 403},
      {"21 characters", "GET", "/vnc/" + id.substr(1), good, 403},
      {"23 characters", "GET", "/vnc/" + id + "A", good, 403},
      {"escaped", "GET", escaped, good, 403},
      {"bare ?", "GET", path + "?", good, 403},
      {"query", "GET", path + "?a=b", good, 403},
      {"no origin", "GET", path, {{"Host", host}, {"Sec-WebSocket-Protocol", "kiv-vnc-v1"}}, 403},
      {"two origins", "GET", path, {{"Host", host}, {"Origin", origin}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "kiv-vnc-v1"}}, 403},
      {"host localhost", "GET", path,
       {{"Host", "localhost:" + host.substr(host.find(':') + 1)}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "kiv-vnc-v1"}},
       403},
      {"capability listed", "GET", path,
       {{"Host", host}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "kiv-vnc-v1, kiv-vnc-cap." + std::string(43, 'A')}}, 403},
      {"two protocol headers", "GET", path,
       {{"Host", host}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "kiv-vnc-v1"}, {"Sec-WebSocket-Protocol", "kiv-vnc-v1"}}, 403},
      {"no protocol", "GET", path, {{"Host", host}, {"Origin", origin}}, 403},
      {"accepted", "GET", path, good, 101},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawStatus(rig.address, UpgradeRequest(c.method, c.target, c.headers)), c.want) << c.name;
  }
}

TEST(VNCAttach, CapabilityOfferTable) {
  const std::string cap = std::string(42, 'A') + "A";
  const std::string entry = "kiv-vnc-cap." + cap;
  struct Case {
    std::vector<std::string> values;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"kiv-vnc-v1," + entry}, true},
      {{"kiv-vnc-v1, " + entry}, true},
      {{entry + ", kiv-vnc-v1"}, true},
      {{" " + entry + ",kiv-vnc-v1"}, true},
      {{"kiv-vnc-v1,  " + entry}, false},
      {{"kiv-vnc-v1 ," + entry}, false},
      {{"kiv-vnc-v1,\t" + entry}, false},
      {{"kiv-vnc-v1," + entry + ",x"}, false},
      {{entry + "," + entry}, false},
      {{"kiv-vnc-v1,kiv-vnc-v1"}, false},
      {{"kiv-vnc-v1"}, false},
      {{"kiv-vnc-v1,"}, false},
      {{"kiv-vnc-v1,kiv-vnc-cap." + std::string(42, 'A')}, false},
      {{"kiv-vnc-v1,kiv-vnc-cap." + std::string(42, 'A') + "B"}, false},  // spare bits set
      {{"kiv-vnc-v1,kiv-vnc-cap"}, false},
      {{"kiv-vnc-v1", entry}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto got = hostAttestedCapabilityOffer(c.values);
    EXPECT_EQ(got.has_value(), c.ok) << (c.values.empty() ? "none" : c.values.front());
    if (got) {
      EXPECT_EQ(*got, cap);
    }
  }
}

TEST(VNCAttach, LoopbackPeers) {
  for (const char* ip : {"127.0.0.1", "127.77.1.2", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopbackPeer(ip)) << ip;
  for (const char* ip : {"10.0.0.1", "::", "0.0.0.0", "localhost", "", "::ffff:10.0.0.1", "127.0.0.1:80"}) {
    EXPECT_FALSE(loopbackPeer(ip)) << ip;
  }
}

// The RFB stream crosses the WebSocket in binary messages; the page going away ends the relay.
TEST(VNCAttach, RelaysTheRemote) {
  Rig rig;
  ScriptedServer vnc;
  Greet(vnc);
  vnc.Read(20);  // the relay's SetPixelFormat
  vnc.Read(10).Send(Msg().U8(0).U8(0).U16(0).bytes()).Stall();
  rig.StartRemote(vnc);
  const Descriptor d = rig.Mint();
  std::string accepted;
  unsigned status = 0;
  auto page = Page::Open(rig.address, TargetOf(d.WSURL), std::string(kOrigin), "kiv-vnc-v1", &status, 0, &accepted);
  ASSERT_TRUE(page);
  EXPECT_EQ(accepted, "kiv-vnc-v1");
  ASSERT_TRUE(page->SendText(AuthMessage(d.Token)));
  Bytes init = Handshake(*page);
  ASSERT_EQ(init.size(), 28u);
  EXPECT_EQ(Bytes(init.begin(), init.begin() + 4), Msg().U16(kW).U16(kH).bytes());
  // A FramebufferUpdateRequest to the server; its empty update back to the page.
  ASSERT_TRUE(page->SendBinary(Msg().U8(3).U8(0).U16(0).U16(0).U16(kW).U16(kH).bytes()));
  Bytes spare;
  EXPECT_EQ(ReadStream(*page, 4, spare), Msg().U8(0).U8(0).U16(0).bytes());
  // A text message is refused: the relay ends.
  ASSERT_TRUE(page->SendText("{}"));
  auto outcome = rig.remote->Done()->Receive(Context::Background());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Code, "failed");
  EXPECT_FALSE(page->Drain().ok);
  // The handler reports the failure once the relay call has returned.
  for (int i = 0; i < 5000 && rig.failures.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.failures.load(), 1);
  EXPECT_TRUE(rig.server->Close().has_value());
}

TEST(VNCAttach, FirstMessageBounds) {
  Rig rig;
  {
    // 257 bytes: the library's message-too-big close.
    const Descriptor d = rig.Mint();
    auto page = rig.Open(d);
    ASSERT_TRUE(page);
    std::string msg = AuthMessage(d.Token);
    msg.insert(msg.size() - 1, std::string(257 - msg.size(), ' '));
    ASSERT_EQ(msg.size(), 257u);
    ASSERT_TRUE(page->SendText(msg));
    EXPECT_EQ(page->Drain().close_code, 1009);
  }
  {
    // 256 bytes, well formed: redeemed and looked up (no remote: dropped without a close).
    const Descriptor d = rig.Mint("vnc-2");
    auto page = rig.Open(d);
    ASSERT_TRUE(page);
    std::string msg = AuthMessage(d.Token);
    msg.insert(msg.size() - 1, std::string(256 - msg.size(), ' '));
    ASSERT_TRUE(page->SendText(msg));
    auto end = page->Drain();
    EXPECT_NE(end.ec, websocket::error::closed);
    EXPECT_EQ(rig.looked.load(), 1);
  }
  {
    const Descriptor d = rig.Mint("vnc-3");
    auto page = rig.Open(d);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->SendBinary(B(AuthMessage(d.Token))));
    EXPECT_NE(page->Drain().ec, websocket::error::closed);
    EXPECT_EQ(rig.looked.load(), 1);
  }
}

// 32 connections are admitted at once. With every slot held by a connection that has presented
// its ticket, the 33rd gets 503 even with a ticket of its own, until one finishes.
TEST(VNCAttach, AdmitsThirtyTwo) {
  Rig rig;
  rig.HoldLookups(true);
  std::vector<std::unique_ptr<Page>> pages;
  for (int i = 0; i < 32; i++) {
    const Descriptor d = rig.Mint("vnc-" + std::to_string(i));
    auto p = rig.Open(d);
    ASSERT_TRUE(p) << i;
    ASSERT_TRUE(p->SendText(AuthMessage(d.Token)));
    pages.push_back(std::move(p));
  }
  for (int i = 0; i < 5000 && rig.looked.load() < 32; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(rig.looked.load(), 32);
  const Descriptor d = rig.Mint("vnc-last");
  unsigned status = 0;
  EXPECT_FALSE(rig.Open(d, &status));
  EXPECT_EQ(status, 503u);
  rig.HoldLookups(false);  // no remote: the 32 end
  std::unique_ptr<Page> next;
  for (int i = 0; i < 200 && !next; i++) {
    next = rig.Open(d, &status);
    if (!next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(next);
}

// Connections that never present a ticket hold at most the 32 slots, and a request naming no
// waiting ticket is refused; a page whose path names its waiting ticket takes the slot of the
// longest-silent connection and is redeemed.
TEST(VNCAttach, SilentConnectionsYieldToATicket) {
  FakeClock clock;  // no first-message limit runs out during the test
  Rig rig(clock);
  const std::string no_ticket = UpgradeRequest(
      "GET", "/vnc/" + std::string(22, 'A'),
      {{"Host", rig.address}, {"Origin", std::string(kOrigin)}, {"Sec-WebSocket-Protocol", "kiv-vnc-v1"}});
  std::vector<std::unique_ptr<testing::HeldUpgrade>> silent;
  for (std::size_t i = 0; i < kMaxAdmitted; i++) {
    silent.push_back(std::make_unique<testing::HeldUpgrade>(rig.address, no_ticket));
    ASSERT_EQ(silent.back()->status(), 101u) << i;
  }
  clock.Advance(wsserver::kSilentGrace);  // silent for long enough to yield a slot
  const Descriptor d = rig.Mint();
  EXPECT_EQ(testing::HeldUpgrade(rig.address, no_ticket).status(), 503u);
  unsigned status = 0;
  auto page = rig.Open(d, &status);
  ASSERT_TRUE(page) << status;
  ASSERT_TRUE(page->SendText(AuthMessage(d.Token)));
  (void)page->Drain();  // redeemed and looked up (no remote: dropped)
  EXPECT_EQ(rig.looked.load(), 1);
  EXPECT_TRUE(silent.front()->Ended(10'000));
  EXPECT_FALSE(silent[1]->Ended(0));
  silent.clear();
  EXPECT_TRUE(rig.server->Close().has_value());
}

// Closing the server closes the tracked viewer owner, which ends the served attachment's
// connection: Close returns within 2 s without an error.
TEST(VNCAttach, CloseWithServedViewerAttachment) {
  Rig rig;
  ScriptedServer vnc;
  Greet(vnc);
  vnc.Stall();
  rig.StartRemote(vnc);
  auto owner = rfbproxy::NewViewerOwner(rig.remote, Context::Background());
  ASSERT_TRUE(owner) << owner.error().Text();
  auto reserved = (*owner)->Reserve(rfbproxy::ViewerAuthority{[] { return true; }, nullptr, nullptr});
  ASSERT_TRUE(reserved);
  {
    std::lock_guard lock(rig.mu);
    rig.viewer = *reserved;
  }
  ASSERT_TRUE(rig.server->TrackViewerOwner(*owner));
  EXPECT_TRUE(Is(rig.server->TrackViewerOwner(nullptr).error(), ErrUnavailable()));
  const Descriptor d = rig.Mint();
  auto page = rig.Open(d);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->SendText(AuthMessage(d.Token)));
  Bytes init = Handshake(*page);
  ASSERT_EQ(init.size(), 28u);
  const auto start = std::chrono::steady_clock::now();
  auto closed = rig.server->Close();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed.has_value()) << closed.error().Text();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE((*owner)->Done().Fired());
  EXPECT_FALSE(page->Drain().ok);
  auto outcome = rig.remote->Done()->Receive(Context::Background());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Code, "closed");
  EXPECT_EQ(rig.failures.load(), 0);
  EXPECT_TRUE(Is(rig.server->TrackViewerOwner(*owner).error(), ErrUnavailable()));
}

// Whoever saw the server go may tear down at once what the tracked owners refer to, so by then
// no tracking task still holds one.
TEST(VNCAttach, AGoneServerNoLongerHoldsItsTrackedOwners) {
  for (int round = 0; round < 20; ++round) {
    Rig rig;
    ScriptedServer vnc;
    Greet(vnc);
    vnc.Stall();
    rig.StartRemote(vnc);
    auto owner = rfbproxy::NewViewerOwner(rig.remote, Context::Background());
    ASSERT_TRUE(owner) << owner.error().Text();
    ASSERT_TRUE(rig.server->TrackViewerOwner(*owner));
    rig.server.reset();
    ASSERT_TRUE((*owner)->Done().Fired());
    ASSERT_EQ(owner->use_count(), 1) << "round " << round;
  }
}

HostProfile Profile() { return HostProfile{"page-7", "null", "", "", "dravo://localhost/", ""}; }

TEST(VNCAttach, HostAttested) {
  FakeClock clock;
  Rig rig(clock, Profile());
  const Descriptor d = rig.Mint();
  const Descriptor other = rig.Mint("vnc-2");
  ASSERT_FALSE(d.HostCapability.empty());
  const std::string path = TargetOf(d.WSURL);
  const auto open = [&](const std::string& protocol, unsigned* status, std::string* accepted = nullptr) {
    return Page::Open(rig.address, path, "null", protocol, status, 0, accepted);
  };
  unsigned status = 0;
  // The other ticket's capability fails at the reservation, and leaves that ticket intact.
  EXPECT_FALSE(open("kiv-vnc-v1, kiv-vnc-cap." + other.HostCapability, &status));
  EXPECT_EQ(status, 403u);
  EXPECT_FALSE(open("kiv-vnc-v1,  kiv-vnc-cap." + d.HostCapability, &status));
  EXPECT_EQ(status, 403u);
  // Capability first is accepted, and the answer names only the protocol.
  std::string accepted;
  auto page = open("kiv-vnc-cap." + d.HostCapability + ", kiv-vnc-v1", &status, &accepted);
  ASSERT_TRUE(page);
  EXPECT_EQ(accepted, "kiv-vnc-v1");
  // The first message never comes: at 5 s the reservation is abandoned and the ticket gone.
  // (Once the request's own limits are gone, the 5 s wait is armed.)
  for (int i = 0, steady = 0; i < 5000 && steady < 100; i++) {
    const size_t n = clock.PendingTimers();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    steady = clock.PendingTimers() == n ? steady + 1 : 0;
  }
  clock.Advance(std::chrono::seconds(5));
  EXPECT_NE(page->Drain().ec, websocket::error::closed);
  auto again = open("kiv-vnc-v1, kiv-vnc-cap." + d.HostCapability, &status);
  EXPECT_FALSE(again);
  EXPECT_EQ(status, 403u);
  // The other ticket still works with its own capability.
  auto second = Page::Open(rig.address, TargetOf(other.WSURL), "null", "kiv-vnc-v1, kiv-vnc-cap." + other.HostCapability,
                           &status);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->SendText(AuthMessage(other.Token)));
  EXPECT_NE(second->Drain().ec, websocket::error::closed);  // no remote: dropped after the lookup
  EXPECT_EQ(rig.looked.load(), 1);
}

}  // namespace
}  // namespace kiv::clients::localattach::vnc
