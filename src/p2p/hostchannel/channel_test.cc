// The host channel on a registered loopback connection to the scripted v3 service: routing,
// pending sessions and their release, the kinds that end the channel, sending, closing and the
// setup timers on the fake clock.
#include <atomic>
#include <future>
#include <thread>

#include "p2p/hostchannel/channel_testing.h"

namespace kiv::p2p::hostchannel {
namespace {

using testing::ChannelFixture;
using testing::SidOf;
using testing::V3Service;

class ContractsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

class ChannelTest : public ChannelFixture {
 protected:
  // Opens that wait until the test releases them through `releases`.
  std::mutex mu;
  std::map<std::string, std::function<Status(std::string_view)>> releases;
  std::map<std::string, std::string> opens;
  void HoldOpens() {
    admission->on_open = [this](const Context& ctx, const std::string& sid, const std::string& frame,
                                const std::function<Status(std::string_view)>& release) -> Status {
      {
        std::lock_guard l(mu);
        releases[sid] = release;
        opens[sid] = frame;
      }
      std::unique_lock<std::mutex> held(held_mu);
      (void)ctx.Wait(held, held_cv, [] { return false; });
      return Fail(Error::New("open ended"));
    };
  }
  std::mutex held_mu;
  std::condition_variable_any held_cv;
  bool OpenArrived(const std::string& sid) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mu);
        if (releases.count(sid)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  Status ReleaseOpen(const std::string& sid, std::string bytes = {}) {
    std::function<Status(std::string_view)> r;
    {
      std::lock_guard l(mu);
      r = releases[sid];
      if (bytes.empty()) bytes = opens[sid];
    }
    return r(bytes);
  }
  std::string OpenFrame(const std::string& sid) { return V3Service::SessionOpen(sid, testing::LeaseFor(sid, Host())); }
};

TEST_F(ChannelTest, ReleaseHandsOverTheOpenThenItsBufferedFramesThenLaterOnes) {
  HoldOpens();
  Open();
  const std::string sid = SidOf(1);
  peer->Send(V3Service::Offer(sid, 1));  // before its open: dropped
  peer->Send(OpenFrame(sid));
  ASSERT_TRUE(OpenArrived(sid));
  for (int i = 0; i < 3; ++i) peer->Send(V3Service::Candidate(sid, "c" + std::to_string(i)));
  ASSERT_TRUE(PendingBecomes(1));
  // A second open of the same sid is dropped, and the channel stays open.
  peer->Send(OpenFrame(sid));
  peer->Send(V3Service::Offer(sid, 2));
  Sync();
  ASSERT_TRUE(ReleaseOpen(sid));
  peer->Send(V3Service::Candidate(sid, "late"));
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    auto f = NextInbound();
    ASSERT_TRUE(f) << "frame " << i;
    got.push_back(*ruzozarwirev3::Decode(*f).map([](const ruzozarwirev3::Message& m) { return m.Kind(); }));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"session-open-v3", "candidate-v3", "candidate-v3", "candidate-v3",
                                           "offer-v3", "candidate-v3"}));
  // Released once only, and only with the stored bytes.
  EXPECT_FALSE(ReleaseOpen(sid));
  EXPECT_FALSE(channel->Done());
}

TEST_F(ChannelTest, ReleaseRefusesWhatItCannotHandOverWhole) {
  HoldOpens();
  Open();
  const std::string a = SidOf(1), b = SidOf(2), c = SidOf(3);
  for (const auto& sid : {a, b, c}) peer->Send(OpenFrame(sid));
  ASSERT_TRUE(OpenArrived(a) && OpenArrived(b) && OpenArrived(c));
  EXPECT_FALSE(ReleaseOpen(a, OpenFrame(a) + " "));  // other bytes
  // A full buffer of 64 frames is released whole.
  for (int i = 0; i < 64; ++i) peer->Send(V3Service::Candidate(a, "a" + std::to_string(i)));
  for (int i = 0; i < 2; ++i) peer->Send(V3Service::Candidate(b, "b" + std::to_string(i)));
  Sync();
  ASSERT_TRUE(ReleaseOpen(a));
  // Inbound now holds 65: b's open and two frames find no room, and nothing of b goes in.
  EXPECT_FALSE(ReleaseOpen(b));
  EXPECT_EQ(channel->Inbound().Size(), 65u);
  // The zero deadline never releases.
  admission->deadline_seconds = 0;
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(NextInbound());
  EXPECT_FALSE(ReleaseOpen(c));
  admission->deadline_seconds = -1;
  ASSERT_TRUE(ReleaseOpen(b));
  EXPECT_EQ(channel->Inbound().Size(), 3u);
}

TEST_F(ChannelTest, OverflowAbandonsTheSessionAndLimitsHold) {
  HoldOpens();
  Open();
  const std::string sid = SidOf(1);
  peer->Send(OpenFrame(sid));
  ASSERT_TRUE(OpenArrived(sid));
  std::shared_ptr<OpenToken> token;
  // The open's own context is the pending session's; a token belongs to it.
  for (int i = 0; i < 65; ++i) peer->Send(V3Service::Candidate(sid, "x" + std::to_string(i)));
  ASSERT_TRUE(PendingBecomes(0));
  EXPECT_FALSE(ReleaseOpen(sid));
  // The admission is told of the abandoned session, so that nothing of its open stays behind.
  EXPECT_EQ(RetiredSessionsBecome({sid}), std::vector<std::string>{sid});
  // 64 opens are held, the 65th is dropped; the channel stays open throughout.
  for (int i = 0; i < 65; ++i) peer->Send(OpenFrame(SidOf(100 + i)));
  Sync();
  EXPECT_EQ(channel->PendingSessions(), 64u);
  EXPECT_FALSE(channel->Done());
}

TEST_F(ChannelTest, SetupTimersRetireOnlyUncapturedSessions) {
  HoldOpens();
  Open();
  const std::string a = SidOf(1), b = SidOf(2);
  peer->Send(OpenFrame(a));
  peer->Send(OpenFrame(b));
  ASSERT_TRUE(OpenArrived(a) && OpenArrived(b));
  ASSERT_TRUE(ReleaseOpen(b));
  auto lifetime = admission->lifetime(b);
  ASSERT_TRUE(lifetime) << lifetime.error().Text();
  ASSERT_TRUE(lifetime->commit());
  // The lifetime is captured once; a second commit gets the channel's refusal.
  const Status again = lifetime->commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "hostadapter: server agreement required");
  EXPECT_FALSE(admission->lifetime(a));  // not released
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(channel->PendingSessions(), 2u);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(PendingBecomes(1));  // a retired; b is the continuation's
  clock.Advance(std::chrono::seconds(600));
  EXPECT_EQ(channel->PendingSessions(), 1u);
  lifetime->end();
  EXPECT_EQ(channel->PendingSessions(), 0u);
  const Status dropped = lifetime->commit();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Text(), "hostadapter: server agreement required");
  std::lock_guard l(admission->mu);
  EXPECT_EQ(admission->retired_sessions, (std::vector<std::string>{a, b}));
}

// The setup timer fires on the clock's thread, which every timer of the process shares: the drop
// and the admission's retirement run elsewhere, so a slow admission never holds the clock.
TEST_F(ChannelTest, ASetupTimerHandsItsDropOffTheClocksThread) {
  HoldOpens();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  admission->on_retire = [released] { released.wait(); };
  Open();
  const std::string a = SidOf(1);
  peer->Send(OpenFrame(a));
  ASSERT_TRUE(OpenArrived(a));
  auto advanced = std::async(std::launch::async, [this] { clock.Advance(std::chrono::seconds(60)); });
  const bool returned = advanced.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  advanced.wait();
  EXPECT_TRUE(returned) << "the clock waited for the admission";
  EXPECT_EQ(RetiredSessionsBecome({a}), std::vector<std::string>{a});
  EXPECT_TRUE(PendingBecomes(0));
}

// A setup timer's drop still inside the admission when the channel closes counts among the
// channel's tasks: Close returns only once it has finished and let go of the channel.
TEST_F(ChannelTest, CloseWaitsForASetupTimersDropInProgress) {
  HoldOpens();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  admission->on_retire = [&entered, released, first] {
    if (!first->exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  Open();
  const std::string a = SidOf(1);
  peer->Send(OpenFrame(a));
  ASSERT_TRUE(OpenArrived(a));
  clock.Advance(std::chrono::seconds(60));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto closed = std::async(std::launch::async, [this] { channel->Close(); });
  const bool early = closed.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  release.set_value();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(early) << "Close returned while the drop still held the channel";
  EXPECT_EQ(channel.use_count(), 1);
  EXPECT_EQ(RetiredSessionsBecome({a}), std::vector<std::string>{a});
}

TEST_F(ChannelTest, KindsTheServiceMayNotSendEndTheChannel) {
  const std::string d32 = encoding::Base64UrlEncode(Bytes(32, std::byte{1}));
  const std::string renew_ok =
      R"({"v":3,"type":"lease-renew-ok-v3","body":{"value":{"v":3,"type":"lease-renew-ok-v3","sid":")" + SidOf(1) +
      R"(","channelId":")" + encoding::Base64UrlEncode(Bytes(16, std::byte{1})) +
      R"(","reqId":"r1","authorizationDigestBase64":")" + d32 +
      R"(","leaseJws":"a.b.c","issuedAt":1800000000,"expiresAt":1800000030},"kid":"k","sigBase64":")" +
      encoding::Base64UrlEncode(Bytes(64, std::byte{1})) + "\"}}";
  struct Case {
    const char* name;
    std::function<std::string(ChannelTest&)> text;
    bool decodes;  // a well-formed frame: the channel ends on its kind, not on its form
    bool binary = false;
  } cases[] = {
      {"answer-v3", [](ChannelTest&) { return V3Service::Answer(SidOf(1), 1); }, true},
      {"wire-error-v3",
       [](ChannelTest&) { return std::string(R"({"v":3,"type":"wire-error-v3","body":{"requestId":null,"code":"unavailable"}})"); },
       true},
      {"lease-renew-v3",
       [&](ChannelTest&) {
         return R"({"v":3,"type":"lease-renew-v3","sid":")" + SidOf(1) + R"(","reqId":"r1","authorizationDigestBase64":")" +
                d32 + "\"}";
       },
       true},
      {"renewal the admission rejects", [&](ChannelTest&) { return renew_ok; }, true},
      {"forged invalidation",
       [](ChannelTest& t) { return t.service.Invalidation(t.Host(), t.info.ChannelID, 3, testing::kNow, true); }, true},
      {"verified invalidation",
       [](ChannelTest& t) { return t.service.Invalidation(t.Host(), t.info.ChannelID, 3, testing::kNow); }, true},
      {"undecodable", [](ChannelTest&) { return std::string("{"); }, false},
      {"binary", [](ChannelTest&) { return V3Service::Offer(SidOf(1), 1); }, true, true},
      {"over 32,768 bytes", [](ChannelTest&) { return std::string(32769, ' '); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel.reset();
    admission = std::make_shared<testing::ScriptedAdmission>();
    admission->on_renewal = [](std::string_view) { return Status(Fail(Error::New("bad renewal"))); };
    Open();
    const std::string text = c.text(*this);
    auto decoded = ruzozarwirev3::Decode(text);
    ASSERT_EQ(bool(decoded), c.decodes) << (decoded ? "" : decoded.error().Text());
    if (c.binary) {
      peer->SendBinary(text);
    } else {
      peer->Send(text);
    }
    ASSERT_TRUE(ClosesWithin()) << "still open";
    EXPECT_TRUE(peer->WaitClosed(std::chrono::seconds(5)).closed);
    EXPECT_TRUE(channel->Inbound().Closed());
  }
}

TEST_F(ChannelTest, AnInvalidationForAnotherChannelIsStillTheEnd) {
  Open();
  // Checked against this channel's snapshot: it fails verification, and that failure ends it too.
  peer->Send(service.Invalidation(Host(), encoding::Base64UrlEncode(Bytes(16, std::byte{9})), 3, testing::kNow));
  EXPECT_TRUE(ClosesWithin());
}

TEST_F(ChannelTest, SendingAndClosing) {
  Open();
  auto offer = V3Service::Offer(SidOf(1), 1);
  Status refused = channel->SendSessionV3(Context::Background(), offer);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), hostadapter::ErrServerAgreementRequired()));
  const std::string answer = V3Service::Answer(SidOf(1), 1);
  ASSERT_TRUE(ruzozarwirev3::Decode(answer)) << answer;
  ASSERT_TRUE(channel->SendSessionV3(Context::Background(), answer));
  auto seen = peer->Next(std::chrono::seconds(5));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, answer);  // the offer was never written
  EXPECT_FALSE(channel->SendSessionV3(Context::Background(), "{"));

  channel->Close();
  EXPECT_TRUE(channel->Done());
  EXPECT_TRUE(channel->Inbound().Closed());
  Status after = channel->send(Context::Background(), answer);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), hostadapter::ErrServerAgreementRequired()));
  EXPECT_TRUE(peer->WaitClosed(std::chrono::seconds(5)).closed);
}

// Whoever saw Close return may tear down at once what the channel refers to (the supervisor's
// settings, its admission), so by then no task of the channel may still hold it: its last
// reference would be let go late, on that task's thread.
TEST_F(ChannelTest, AClosedChannelIsNoLongerHeldByItsTasks) {
  for (int round = 0; round < 100; ++round) {
    ASSERT_NO_FATAL_FAILURE(Open());
    channel->Close();
    const long held = channel.use_count();
    channel.reset();
    ASSERT_EQ(held, 1) << "round " << round;
  }
}

// A send whose context ends while it waits behind a held writer gets its context's error, is
// never written, and leaves the channel open.
TEST_F(ChannelTest, ASendWhoseContextEndsWhileQueuedIsAnsweredUnwritten) {
  Open();
  ASSERT_TRUE(StallWriter()) << "the writer was never held";
  const std::string abandoned = V3Service::Answer(SidOf(2), 7);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto sent = std::async(std::launch::async, [&, c = ctx] { return channel->send(c, abandoned); });
  ASSERT_EQ(sent.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "written past the held writer";
  cancel();
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Status s = sent.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), Canceled())) << s.error().Text();
  const int queued = filler_sent.load() + 1;  // the filler left waiting is written too
  auto after = Unstall(V3Service::Answer(SidOf(3), 1));
  EXPECT_EQ(after.fillers, queued);
  EXPECT_TRUE(after.others.empty()) << after.others.size() << " other frames, the first " << after.others[0];
  EXPECT_FALSE(channel->Done());
  EXPECT_TRUE(channel->send(Context::Background(), V3Service::Answer(SidOf(3), 2)));
}

TEST_F(ChannelTest, ATerminalTheAdmissionAcceptsDropsTheSession) {
  HoldOpens();
  std::atomic<bool> accept{false};
  std::atomic<int> renewals{0};
  admission->on_other = [&](std::string_view frame) -> Status {
    auto m = ruzozarwirev3::Decode(frame);
    if (m && m->Kind() == "session-terminal-v3" && !accept) return Fail(Error::New("terminal refused"));
    return Ok();
  };
  admission->on_renewal = [&](std::string_view) -> Status {
    renewals.fetch_add(1);
    return Ok();
  };
  Open();
  const std::string sid = SidOf(1);
  peer->Send(OpenFrame(sid));
  ASSERT_TRUE(OpenArrived(sid));
  const uint64_t now = static_cast<uint64_t>(clock.Now().UnixSeconds());
  peer->Send(service.Terminal(sid, Host(), info.ChannelID, now));  // refused: the session stays
  Sync();
  EXPECT_EQ(channel->PendingSessions(), 1u);
  accept = true;
  peer->Send(service.Terminal(sid, Host(), info.ChannelID, now));
  ASSERT_TRUE(PendingBecomes(0));
  EXPECT_EQ(RetiredSessionsBecome({sid}), (std::vector<std::string>{sid}));
  // A renewal the admission takes keeps the channel open.
  const std::string d32 = encoding::Base64UrlEncode(Bytes(32, std::byte{1}));
  peer->Send(R"({"v":3,"type":"lease-renew-ok-v3","body":{"value":{"v":3,"type":"lease-renew-ok-v3","sid":")" + sid +
             R"(","channelId":")" + info.ChannelID + R"(","reqId":"r1","authorizationDigestBase64":")" + d32 +
             R"(","leaseJws":"a.b.c","issuedAt":1800000000,"expiresAt":1800000030},"kid":"k","sigBase64":")" +
             encoding::Base64UrlEncode(Bytes(64, std::byte{1})) + "\"}}");
  Sync();
  EXPECT_EQ(renewals.load(), 1);
  EXPECT_FALSE(channel->Done());
}

TEST_F(ChannelTest, FramesForTheAdmissionReachItInOrder) {
  std::promise<void> terminal_seen;
  Open();
  const std::string sid = SidOf(7);
  auto pake = [&](int i) {
    return R"({"v":1,"purpose":"kiv-connect-factor-v1","sid":")" + sid + R"(","attemptIdBase64":")" +
           encoding::Base64UrlEncode(Bytes(16, std::byte(i))) + R"(","type":"pake-a","pA":")" +
           encoding::Base64UrlEncode(Bytes(32, std::byte{5})) + "\"}";
  };
  for (int i = 1; i <= 5; ++i) peer->Send(pake(i));
  for (int i = 0; i < 500 && admission->Others().size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto others = admission->Others();
  ASSERT_EQ(others.size(), 5u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(others[static_cast<size_t>(i - 1)], pake(i));
  EXPECT_FALSE(channel->Done());
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
