#include "clients/localattach/terminal/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "clients/localattach/page_testing.h"
#include "clients/localattach/terminal/streamable_testing.h"

namespace kiv::clients::localattach::terminal {
namespace {

using testing::AuthMessage;
using testing::Page;
using testing::RawStatus;
using testing::TargetOf;
using testing::UpgradeRequest;
using testing::FakeTerminal;
namespace websocket = testing::websocket;

constexpr std::string_view kOrigin = "https://app.kiv.test";

Bytes B(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}

struct Rig {
  explicit Rig(Clock& clock = SystemClock()) : clock(clock), lifetime(WithCancel(Context::Background(clock))) {
    auto s = Listen(
        kOrigin,
        [this](const Owner& o) -> Result<std::shared_ptr<engine::Streamable>> {
          looked.fetch_add(1);
          if (refuse.load() || !o.Current()) return Fail(ErrUnavailable());
          return std::shared_ptr<engine::Streamable>(term);
        },
        {[this](const Owner&, const Loss& loss) {
          std::lock_guard lock(mu);
          losses.push_back(loss);
        }},
        clock);
    EXPECT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    address = server->WebSocketOrigin().substr(5);
  }

  Owner MakeOwner() {
    Owner o;
    o.Document = "doc-1";
    o.Session = "ssh-1";
    o.Epoch = 3;
    o.Generation = 1;
    o.Current = [this] { return current.load(); };
    o.Lifetime = lifetime.first;
    return o;
  }
  Descriptor Mint() {
    auto d = server->Broker().Mint(MakeOwner());
    EXPECT_TRUE(d) << d.error().Text();
    return *d;
  }
  // A page attached with a fresh ticket.
  std::unique_ptr<Page> Attach(int rcvbuf = 0) {
    Descriptor d = Mint();
    unsigned status = 0;
    auto page = Page::Open(address, TargetOf(d.WSURL), std::string(kOrigin), "kiv-terminal-v1", &status, rcvbuf);
    EXPECT_EQ(status, 101u);
    if (!page) return nullptr;
    EXPECT_TRUE(page->SendText(AuthMessage(d.Token)));
    return page;
  }
  std::vector<Loss> Losses() {
    std::lock_guard lock(mu);
    return losses;
  }
  bool WaitClosed() { return term->closed.Wait(Context::Background()).has_value(); }

  Clock& clock;
  std::pair<Context, Canceler> lifetime;
  std::shared_ptr<FakeTerminal> term = std::make_shared<FakeTerminal>();
  std::unique_ptr<Server> server;
  std::string address;
  std::atomic<bool> current{true};
  std::atomic<bool> refuse{false};
  std::atomic<int> looked{0};
  std::mutex mu;
  std::vector<Loss> losses;
};

TEST(TerminalControl, DecodeAndParseTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string type;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"type":"resize","cols":80,"rows":24})", true, "resize"},
      {R"({"rows":1000,"cols":1000,"type":"resize","v":1})", true, "resize"},
      {R"({"v":1,"type":"close"})", true, "close"},
      {R"( {"v":1,"type":"close"} )", true, "close"},
      {R"({"v":1,"type":"resize","cols":0,"rows":24})", false, ""},
      {R"({"v":1,"type":"resize","cols":80,"rows":1001})", false, ""},
      {R"({"v":1,"type":"resize","cols":80})", false, ""},
      {R"({"v":1,"type":"close","cols":80})", false, ""},
      {R"({"v":2,"type":"close"})", false, ""},
      {R"({"v":1.0,"type":"close"})", false, ""},
      {R"({"v":1,"type":"resize","cols":8e1,"rows":24})", false, ""},
      {R"({"v":"1","type":"close"})", false, ""},
      {R"({"v":1,"type":"close","v":1})", false, ""},
      {R"({"v":1,"type":"close","x":1})", false, ""},
      {R"({"v":1,"type":"close","cols":null})", false, ""},
      {R"({"v":1,"type":["close"]})", false, ""},
      {R"({"v":1,"type":true})", false, ""},
      {R"({"v":1,"type":"close"}x)", false, ""},
      {R"({"v":1,"type":"close"}{})", false, ""},
      {R"([{"v":1,"type":"close"}])", false, ""},
      {R"({"type":"close"})", false, ""},
      {R"({"v":1,"type":"reset"})", false, ""},
      {R"({"v":1,"type":"resize","cols":80,"rows":24,"cols":81})", false, ""},
      {R"({"v":1,"type":"resize","cols":80,"rows":24,"a":"b","c":"d"})", false, ""},
      {R"({"v":1,"type":"resize","cols":99999999999999999999,"rows":24})", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto got = parseControl(B(c.text));
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(got->Type, c.type) << c.text;
    }
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrProtocol())) << c.text;
    }
  }
  // Six members are refused at the walk, before the strict decode; 4,097 bytes are refused whole.
  EXPECT_FALSE(decodeControl(B(R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1})")));
  std::string big = R"({"v":1,"type":"close")" + std::string(4096, ' ') + "}";
  EXPECT_FALSE(decodeControl(B(big)));
}

TEST(TerminalServer, UpgradeRefusals) {
  Rig rig;
  const std::string host = rig.address;
  const std::string origin(kOrigin);
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, method, target;
    H headers;
    unsigned want;
  };
  const H good = {{"Host", host}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "kiv-terminal-v1"}};
  const std::vector<Case> cases = {
      {"post", "POST", "/terminal", good, 403},
      {"other path", "GET", "/terminals", good, 403},
      {"query", "GET", "/terminal?x=1", good, 403},
      {"host localhost", "GET", "/terminal",
       {{"Host", "localhost:" + host.substr(host.find(':') + 1)}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "kiv-terminal-v1"}},
       403},
      {"origin case", "GET", "/terminal", {{"Host", host}, {"Origin", "https://App.kiv.test"}, {"Sec-WebSocket-Protocol", "kiv-terminal-v1"}}, 403},
      {"origin slash", "GET", "/terminal", {{"Host", host}, {"Origin", origin + "/"}, {"Sec-WebSocket-Protocol", "kiv-terminal-v1"}}, 403},
      {"no origin", "GET", "/terminal", {{"Host", host}, {"Sec-WebSocket-Protocol", "kiv-terminal-v1"}}, 403},
      {"two origins", "GET", "/terminal",
       {{"Host", host}, {"Origin", origin}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "kiv-terminal-v1"}}, 403},
      {"no protocol", "GET", "/terminal", {{"Host", host}, {"Origin", origin}}, 400},
      {"protocol list", "GET", "/terminal", {{"Host", host}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "kiv-terminal-v1, chat"}}, 400},
      {"two protocols", "GET", "/terminal",
       {{"Host", host}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "kiv-terminal-v1"}, {"Sec-WebSocket-Protocol", "kiv-terminal-v1"}},
       400},
      {"other protocol", "GET", "/terminal", {{"Host", host}, {"Origin", origin}, {"Sec-WebSocket-Protocol", "kiv-vnc-v1"}}, 400},
      {"accepted", "GET", "/terminal", good, 101},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawStatus(rig.address, UpgradeRequest(c.method, c.target, c.headers)), c.want) << c.name;
  }
  EXPECT_EQ(rig.looked.load(), 0);
}

// The threads of this process.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// At most 32 connections are admitted at once: past that, connections that never present a
// ticket are refused and their connections end, so they hold no more threads than the 32 request
// threads. While a ticket waits, the page presenting it takes the longest-silent one's slot.
TEST(TerminalServer, SilentConnectionsHoldAtMostThirtyTwoSlotsAndYieldToATicket) {
  FakeClock clock;  // no first-message limit runs out during the test
  Rig rig(clock);
  const std::string request = UpgradeRequest(
      "GET", "/terminal", {{"Host", rig.address}, {"Origin", std::string(kOrigin)}, {"Sec-WebSocket-Protocol", "kiv-terminal-v1"}});
  const size_t base = Threads();
  std::vector<std::unique_ptr<testing::HeldUpgrade>> silent;
  size_t upgraded = 0, refused = 0;
  for (int i = 0; i < 1000; i++) {
    silent.push_back(std::make_unique<testing::HeldUpgrade>(rig.address, request));
    upgraded += silent.back()->status() == 101 ? 1 : 0;
    refused += silent.back()->status() == 503 ? 1 : 0;
  }
  EXPECT_EQ(upgraded, kMaxAdmitted);
  EXPECT_EQ(refused, 1000 - kMaxAdmitted);
  EXPECT_TRUE(silent.back()->Ended(10'000));  // a refused upgrade's connection ends
  // The refused requests' threads end; each admitted connection keeps one.
  size_t threads = Threads();
  for (int i = 0; i < 1000 && threads > base + kMaxAdmitted; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads = Threads();
  }
  EXPECT_LE(threads, base + kMaxAdmitted) << base << " threads before";

  // A page presenting a ticket attaches in the slot of the first silent connection (silent for
  // long enough to yield its slot).
  clock.Advance(wsserver::kSilentGrace);
  auto page = rig.Attach();
  ASSERT_TRUE(page);
  rig.term->out.Feed("hello");
  auto r = page->Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, B("hello"));
  EXPECT_TRUE(silent.front()->Ended(10'000));
  EXPECT_FALSE(silent[1]->Ended(0));
  // Every slot is taken again and no ticket waits: the next upgrade is refused.
  EXPECT_EQ(testing::HeldUpgrade(rig.address, request).status(), 503u);
  page->Cut();
  EXPECT_TRUE(rig.WaitClosed());
  silent.clear();
  EXPECT_TRUE(rig.server->Close().has_value());
}

// While a ticket waits, upgrades that come after the page's cannot take its slot before it has
// had time to present its ticket: the newcomers take the slots of the connections silent for
// longer, then are refused, and the page attaches and is served.
TEST(TerminalServer, APageIsNotDisplacedWhileItPresentsItsTicket) {
  FakeClock clock;  // no first-message limit runs out during the test
  Rig rig(clock);
  const std::string request = UpgradeRequest(
      "GET", "/terminal", {{"Host", rig.address}, {"Origin", std::string(kOrigin)}, {"Sec-WebSocket-Protocol", "kiv-terminal-v1"}});
  std::vector<std::unique_ptr<testing::HeldUpgrade>> silent;
  for (std::size_t i = 0; i < kMaxAdmitted; i++) {
    silent.push_back(std::make_unique<testing::HeldUpgrade>(rig.address, request));
    ASSERT_EQ(silent.back()->status(), 101u) << i;
  }
  clock.Advance(wsserver::kSilentGrace);
  Descriptor d = rig.Mint();
  unsigned status = 0;
  auto page = Page::Open(rig.address, TargetOf(d.WSURL), std::string(kOrigin), "kiv-terminal-v1", &status);
  ASSERT_TRUE(page) << status;
  // The ticket still waits: every newcomer may displace a silent connection, but not the page.
  std::size_t upgraded = 0;
  for (std::size_t i = 0; i < kMaxAdmitted; i++) {
    silent.push_back(std::make_unique<testing::HeldUpgrade>(rig.address, request));
    upgraded += silent.back()->status() == 101 ? 1 : 0;
  }
  EXPECT_EQ(upgraded, kMaxAdmitted - 1);
  ASSERT_TRUE(page->SendText(AuthMessage(d.Token)));
  rig.term->out.Feed("hello");
  auto r = page->Read();
  ASSERT_TRUE(r.ok) << "the page's connection was displaced";
  EXPECT_EQ(r.data, B("hello"));
  page->Cut();
  EXPECT_TRUE(rig.WaitClosed());
  silent.clear();
  EXPECT_TRUE(rig.server->Close().has_value());
}

TEST(TerminalServer, RelaysBothWaysAndResizes) {
  Rig rig;
  std::string accepted;
  Descriptor d = rig.Mint();
  unsigned status = 0;
  auto page = Page::Open(rig.address, TargetOf(d.WSURL), std::string(kOrigin), "kiv-terminal-v1", &status, 0, &accepted);
  ASSERT_TRUE(page);
  EXPECT_EQ(accepted, "kiv-terminal-v1");
  ASSERT_TRUE(page->SendText(AuthMessage(d.Token)));
  rig.term->out.Feed("hello ");
  auto r = page->Read();
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.text);
  EXPECT_EQ(r.data, B("hello "));
  rig.term->err.Feed("oops");
  r = page->Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, B("oops"));

  ASSERT_TRUE(page->SendBinary(B("")));  // ignored
  Bytes big(65536, std::byte{'k'});
  ASSERT_TRUE(page->SendBinary(big));
  ASSERT_TRUE(page->SendText(R"({"v":1,"type":"resize","cols":1000,"rows":1000})"));
  ASSERT_TRUE(page->SendBinary(B("ls\n")));
  ASSERT_TRUE(page->SendText(R"({"v":1,"type":"close"})"));
  ASSERT_TRUE(rig.WaitClosed());
  Bytes want = big;
  want.insert(want.end(), {std::byte{'l'}, std::byte{'s'}, std::byte{'\n'}});
  EXPECT_EQ(rig.term->in.got(), want);
  EXPECT_EQ(rig.term->in.writes(), (std::vector<size_t>{65536, 3}));
  EXPECT_EQ(rig.term->Sizes(), (std::vector<std::pair<int, int>>{{1000, 1000}}));
  // The attachment ended without a close handshake of the server's.
  auto end = page->Drain();
  EXPECT_FALSE(end.ok);
  EXPECT_NE(end.ec, websocket::error::closed);
  EXPECT_TRUE(rig.Losses().empty());
  // The ticket was one-shot: the same token is refused.
  auto again = Page::Open(rig.address, TargetOf(d.WSURL), std::string(kOrigin), "kiv-terminal-v1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->SendText(AuthMessage(d.Token)));
  EXPECT_FALSE(again->Read().ok);
  EXPECT_EQ(rig.looked.load(), 1);
  EXPECT_TRUE(rig.server->Close().has_value());
}

// Each of these ends the attachment, and the terminal with it.
TEST(TerminalServer, PageMessagesThatEndTheAttachment) {
  struct Case {
    std::string name;
    std::function<void(Page&)> send;
    uint16_t close_code;  // the server's close frame, 0 for none
  };
  const std::vector<Case> cases = {
      {"cols 0", [](Page& p) { p.SendText(R"({"v":1,"type":"resize","cols":0,"rows":5})"); }, 0},
      {"rows missing", [](Page& p) { p.SendText(R"({"v":1,"type":"resize","cols":5})"); }, 0},
      {"close with cols", [](Page& p) { p.SendText(R"({"v":1,"type":"close","cols":5})"); }, 0},
      {"text of 4,097 bytes", [](Page& p) { p.SendText(std::string(4097, ' ')); }, 0},
      {"binary of 65,537 bytes", [](Page& p) { p.SendBinary(Bytes(65537, std::byte{1})); }, 1009},
      {"page goes away", [](Page& p) { p.Cut(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto page = rig.Attach();
    ASSERT_TRUE(page) << c.name;
    rig.term->out.Feed("ready");
    ASSERT_TRUE(page->Read().ok) << c.name;
    c.send(*page);
    if (c.name != "page goes away") {
      auto end = page->Drain();
      EXPECT_EQ(end.close_code, c.close_code) << c.name << ": " << end.ec.message();
    }
    ASSERT_TRUE(rig.WaitClosed()) << c.name;
    EXPECT_TRUE(rig.term->in.got().empty()) << c.name;
    EXPECT_TRUE(rig.Losses().empty()) << c.name;
    EXPECT_TRUE(rig.server->Close().has_value()) << c.name;
  }
}

TEST(TerminalServer, FirstMessageRefusals) {
  struct Case {
    std::string name;
    std::function<void(Page&, const Descriptor&)> send;
    uint16_t close_code;
  };
  const std::vector<Case> cases = {
      {"binary", [](Page& p, const Descriptor& d) { p.SendBinary(B(AuthMessage(d.Token))); }, 0},
      {"malformed", [](Page& p, const Descriptor& d) { p.SendText(AuthMessage(d.Token) + "x"); }, 0},
      {"other token", [](Page& p, const Descriptor&) { p.SendText(AuthMessage(std::string(43, 'A'))); }, 0},
      {"over 4,096 bytes", [](Page& p, const Descriptor& d) { p.SendText(AuthMessage(d.Token) + std::string(4096, ' ')); }, 1009},
  };
  for (const auto& c : cases) {
    Rig rig;
    Descriptor d = rig.Mint();
    auto page = Page::Open(rig.address, TargetOf(d.WSURL), std::string(kOrigin), "kiv-terminal-v1");
    ASSERT_TRUE(page) << c.name;
    c.send(*page, d);
    auto end = page->Drain();
    EXPECT_EQ(end.close_code, c.close_code) << c.name << ": " << end.ec.message();
    if (c.close_code == 0) {
      EXPECT_NE(end.ec, websocket::error::closed) << c.name;
    }
    EXPECT_EQ(rig.looked.load(), 0) << c.name;
  }
  // A refusal of the lookup drops the connection too.
  Rig rig;
  rig.refuse.store(true);
  auto page = rig.Attach();
  ASSERT_TRUE(page);
  auto end = page->Drain();
  EXPECT_NE(end.ec, websocket::error::closed);
  EXPECT_EQ(rig.looked.load(), 1);
}

// Waits (on the real clock, bounded) until n timers are pending and stay so for 100 ms.
bool SettleAt(FakeClock& clock, size_t n) {
  for (int i = 0, steady = 0; i < 5000; i++) {
    steady = clock.PendingTimers() == n ? steady + 1 : 0;
    if (steady == 100) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(TerminalServer, LateFirstMessageDropsTheConnection) {
  FakeClock clock;
  Rig rig(clock);
  Descriptor d = rig.Mint();
  const size_t before = clock.PendingTimers();
  auto page = Page::Open(rig.address, TargetOf(d.WSURL), std::string(kOrigin), "kiv-terminal-v1");
  ASSERT_TRUE(page);
  // The request's own limits are gone once it is upgraded; what is left is the 5 s wait.
  ASSERT_TRUE(SettleAt(clock, before + 1));
  clock.Advance(std::chrono::milliseconds(4999));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(clock.PendingTimers(), before + 1);
  clock.Advance(std::chrono::milliseconds(1));
  auto end = page->Drain();
  EXPECT_FALSE(end.ok);
  EXPECT_NE(end.ec, websocket::error::closed);
  EXPECT_EQ(rig.looked.load(), 0);
}

// The page stops reading while output keeps coming: the writer's send and then the pump's offer
// to the full queue wait; at 10 s the stall procedure runs, once.
TEST(TerminalServer, OutputStall) {
  FakeClock clock;
  Rig rig(clock);
  const size_t before = clock.PendingTimers();
  auto page = rig.Attach(4096);
  ASSERT_TRUE(page);
  rig.term->out.Endless();
  ASSERT_TRUE(SettleAt(clock, before + 2));  // the send limit and the offer limit
  clock.Advance(std::chrono::milliseconds(9999));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(rig.Losses().empty());
  EXPECT_FALSE(rig.term->closed.Fired());
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(rig.WaitClosed());
  // The page reads again: every chunk the server had taken, then the close.
  Bytes all;
  auto end = page->Drain(&all);
  EXPECT_EQ(end.ec, websocket::error::closed);
  EXPECT_EQ(end.close_code, 1011);
  EXPECT_EQ(end.close_reason, "terminal output stalled");
  EXPECT_GT(all.size(), 0u);
  EXPECT_EQ(all.size() % kOutputChunk, 0u);
  EXPECT_EQ(rig.Losses(), (std::vector<Loss>{"output-stalled"}));
}

TEST(TerminalServer, PageReportedStallIsAFailure) {
  Rig rig;
  auto page = rig.Attach();
  ASSERT_TRUE(page);
  rig.term->out.Feed("x");
  ASSERT_TRUE(page->Read().ok);
  page->Close(1011, "terminal output stalled");
  ASSERT_TRUE(rig.WaitClosed());
  EXPECT_EQ(rig.Losses(), (std::vector<Loss>{"output-stalled"}));
  // Another 1011 reason is no stall.
  Rig other;
  auto p2 = other.Attach();
  ASSERT_TRUE(p2);
  other.term->out.Feed("x");
  ASSERT_TRUE(p2->Read().ok);
  p2->Close(1011, "something else");
  ASSERT_TRUE(other.WaitClosed());
  EXPECT_TRUE(other.Losses().empty());
}

// Input that cannot be written within 10 s closes the terminal; it is no output stall.
TEST(TerminalServer, InputStall) {
  FakeClock clock;
  Rig rig(clock);
  const size_t before = clock.PendingTimers();
  auto page = rig.Attach();
  ASSERT_TRUE(page);
  rig.term->out.Feed("x");
  ASSERT_TRUE(page->Read().ok);
  rig.term->in.Block();
  ASSERT_TRUE(page->SendBinary(B("typed")));
  ASSERT_TRUE(SettleAt(clock, before + 1));
  clock.Advance(std::chrono::milliseconds(9999));
  EXPECT_FALSE(rig.term->closed.Fired());
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(rig.WaitClosed());
  EXPECT_FALSE(page->Drain().ok);
  EXPECT_TRUE(rig.Losses().empty());
}

TEST(TerminalServer, OwnerEndsTheAttachment) {
  {
    Rig rig;
    auto page = rig.Attach();
    ASSERT_TRUE(page);
    rig.term->out.Feed("x");
    ASSERT_TRUE(page->Read().ok);
    rig.server->Broker().Revoke("doc-1", 3);
    ASSERT_TRUE(rig.WaitClosed());
    EXPECT_FALSE(page->Drain().ok);
  }
  {
    // An owner no longer current: the next input ends it without writing.
    Rig rig;
    auto page = rig.Attach();
    ASSERT_TRUE(page);
    rig.term->out.Feed("x");
    ASSERT_TRUE(page->Read().ok);
    rig.current.store(false);
    ASSERT_TRUE(page->SendBinary(B("rm -rf\n")));
    ASSERT_TRUE(rig.WaitClosed());
    EXPECT_TRUE(rig.term->in.got().empty());
  }
}

TEST(TerminalServer, CloseEndsLiveAttachments) {
  Rig rig;
  auto page = rig.Attach();
  ASSERT_TRUE(page);
  rig.term->out.Feed("x");
  ASSERT_TRUE(page->Read().ok);
  EXPECT_TRUE(rig.server->Close().has_value());
  EXPECT_TRUE(rig.term->closed.Fired());
  EXPECT_FALSE(page->Drain().ok);
  // Closed: nothing listens any more, and minting is refused.
  EXPECT_EQ(RawStatus(rig.address, UpgradeRequest("GET", "/terminal", {})), 0u);
  EXPECT_FALSE(rig.server->Broker().Mint(rig.MakeOwner()));
}

TEST(TerminalServer, ListenRefusals) {
  EXPECT_TRUE(Is(Listen(kOrigin, nullptr).error(), ErrUnavailable()));
  auto bad = Listen("not an origin", [](const Owner&) -> Result<std::shared_ptr<engine::Streamable>> {
    return Fail(ErrUnavailable());
  });
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace kiv::clients::localattach::terminal
