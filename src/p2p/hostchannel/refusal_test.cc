// Refusals of failed opens: the route a lease names, and exactly one "session-cancel-v3" per
// refused open, none once the session has moved on, as the scripted service receives them.
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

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

TEST(RefusalRouteTest, OnlyClaimsOfThisSessionAndHostNameARoute) {
  const std::string host = "0123456789abcdefghjkmnpqrstvwxyz", sid = SidOf(1);
  std::string route;
  const std::string lease = testing::LeaseFor(sid, host, &route);
  const std::string payload = lease.substr(lease.find('.') + 1, lease.rfind('.') - lease.find('.') - 1);
  struct Case {
    const char* name;
    std::string jws, sid;
    bool routed;
  } cases[] = {
      {"its own claims", lease, sid, true},
      {"two parts", "h." + payload, sid, false},
      {"four parts", lease + ".x", sid, false},
      {"payload not base64url", "h.%%%.s", sid, false},
      {"payload not lease claims", "h." + encoding::Base64UrlEncode(AsBytes(R"({"v":3})")) + ".s", sid, false},
      {"claims of another session", lease, SidOf(2), false},
      {"claims of another host", testing::LeaseFor(sid, std::string(32, 'z')), sid, false},
  };
  for (const auto& c : cases) {
    ruzozarwirev3::SessionOpenV3 open{3, "session-open-v3", c.sid, c.jws};
    EXPECT_EQ(RefusalRoute(open, host), c.routed ? route : "") << c.name;
  }
  EXPECT_EQ(route.size(), 43u);
}

class RefusalTest : public ChannelFixture {
 protected:
  // Every cancel the service received before the host's marker frame.
  std::vector<std::string> CancelsSeen() {
    const std::string marker = V3Service::Answer(SidOf(999), 1);
    EXPECT_TRUE(channel->send(Context::Background(), marker));
    std::vector<std::string> cancels;
    for (;;) {
      auto m = peer->Next(std::chrono::seconds(5));
      if (!m || *m == marker) break;
      cancels.push_back(*m);
    }
    return cancels;
  }
  std::string Open1(const std::string& sid, std::string* route) {
    return V3Service::SessionOpen(sid, testing::LeaseFor(sid, Host(), route));
  }
};

TEST_F(RefusalTest, AFailedOpenIsRefusedOnceWithItsRoute) {
  std::promise<void> done;
  admission->on_open = [&](const Context& ctx, const std::string& sid, const std::string& frame,
                           const std::function<Status(std::string_view)>&) -> Status {
    auto token = admission->Begin(ctx, sid);
    EXPECT_TRUE(token);
    EXPECT_FALSE(admission->Begin(ctx, sid));  // one token per pending session
    auto open = ruzozarwirev3::Decode(frame)->AsSessionOpen().first.Value;
    const std::string route = RefusalRoute(open, Host());
    admission->refuse(token, route);
    admission->refuse(token, route);  // a second failure of the same open
    done.set_value();
    return Fail(Error::New("lease refused"));
  };
  Open();
  std::string route;
  peer->Send(Open1(SidOf(1), &route));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(PendingBecomes(0));
  auto cancels = CancelsSeen();
  ASSERT_EQ(cancels.size(), 1u);
  auto m = ruzozarwirev3::Decode(cancels[0]);
  ASSERT_TRUE(m) << m.error().Text();
  auto [cancel, ok] = m->AsSessionCancel();
  ASSERT_TRUE(ok);
  EXPECT_EQ(cancel.Body.SID, SidOf(1));
  EXPECT_EQ(cancel.Body.AuthorizationDigestBase64, route);
  EXPECT_EQ(cancel.Body.Reason, "local-unavailable");
  // The frame as the service reads it.
  EXPECT_EQ(cancels[0], R"({"v":3,"type":"session-cancel-v3","body":{"sid":")" + SidOf(1) +
                            R"(","authorizationDigestBase64":")" + route + R"(","reason":"local-unavailable"}})");
  std::lock_guard l(admission->mu);
  EXPECT_EQ(admission->retired_opens, (std::vector<std::string>{SidOf(1)}));
}

// The refusal frame as the service and later readers meet it, checked in under testdata for a
// fixed sid and route; KIV_WRITE_REFUSAL_GOLDEN=1 writes the file anew.
TEST_F(RefusalTest, TheRefusalFrameIsWrittenAsTheCheckedInGolden) {
  const std::string route = encoding::Base64UrlEncode(Bytes(32, std::byte{0x2a}));
  std::promise<void> done;
  admission->on_open = [&](const Context& ctx, const std::string& sid, const std::string&,
                           const std::function<Status(std::string_view)>&) -> Status {
    admission->refuse(admission->Begin(ctx, sid), route);
    done.set_value();
    return Fail(Error::New("test: refused"));
  };
  Open();
  peer->Send(Open1(SidOf(1), nullptr));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto cancels = CancelsSeen();
  ASSERT_EQ(cancels.size(), 1u);
  if (std::getenv("KIV_WRITE_REFUSAL_GOLDEN") != nullptr) {
    std::ofstream(KIV_REFUSAL_GOLDEN, std::ios::binary | std::ios::trunc) << cancels[0];
  }
  std::stringstream golden;
  golden << std::ifstream(KIV_REFUSAL_GOLDEN, std::ios::binary).rdbuf();
  EXPECT_EQ(cancels[0], golden.str());
  auto m = ruzozarwirev3::Decode(golden.str());
  ASSERT_TRUE(m) << m.error().Text();
  auto [cancel, ok] = m->AsSessionCancel();
  ASSERT_TRUE(ok);
  EXPECT_EQ(cancel.Body.SID, SidOf(1));
  EXPECT_EQ(cancel.Body.AuthorizationDigestBase64, route);
  EXPECT_EQ(cancel.Body.Reason, "local-unavailable");
}

TEST_F(RefusalTest, NoRefusalOnceTheSessionHasMovedOn) {
  enum class Why { kReleased, kBareToken, kBindingReplaced, kEmptyRoute, kAbandoned, kOtherContext };
  for (Why why : {Why::kReleased, Why::kBareToken, Why::kBindingReplaced, Why::kEmptyRoute, Why::kAbandoned,
                  Why::kOtherContext}) {
    SCOPED_TRACE(static_cast<int>(why));
    if (channel) channel->Close();
    admission = std::make_shared<testing::ScriptedAdmission>();
    std::promise<void> began, finish;
    auto finished = finish.get_future().share();
    std::promise<void> done;
    admission->on_open = [&, why, finished](const Context& ctx, const std::string& sid, const std::string& frame,
                                            const std::function<Status(std::string_view)>& release) -> Status {
      std::shared_ptr<OpenToken> token;
      if (why == Why::kBareToken) {
        token = std::make_shared<OpenToken>(ctx, sid);
      } else if (why == Why::kOtherContext) {
        auto [child, cancel] = WithCancel(ctx);
        token = admission->Begin(child, sid);
        EXPECT_FALSE(token);  // the open must run under the pending session's own context
        token = std::make_shared<OpenToken>(child, sid);
      } else {
        token = admission->Begin(ctx, sid);
      }
      if (why == Why::kReleased) {
        EXPECT_TRUE(release(frame));
      }
      if (why == Why::kBindingReplaced) admission->binding_current = false;
      began.set_value();
      if (why == Why::kAbandoned) finished.wait();
      auto open = ruzozarwirev3::Decode(frame)->AsSessionOpen().first.Value;
      admission->refuse(token, why == Why::kEmptyRoute ? "" : RefusalRoute(open, Host()));
      done.set_value();
      return Fail(Error::New("open failed"));
    };
    Open();
    std::string route;
    peer->Send(Open1(SidOf(1), &route));
    ASSERT_EQ(began.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    if (why == Why::kAbandoned) {
      for (int i = 0; i < 65; ++i) peer->Send(V3Service::Candidate(SidOf(1), "c" + std::to_string(i)));
      ASSERT_TRUE(PendingBecomes(0));
    }
    finish.set_value();
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    if (why == Why::kReleased) {
      ASSERT_TRUE(NextInbound());
    }
    EXPECT_EQ(CancelsSeen().size(), 0u);
  }
}

// A refusal waits for the writer at most 1 s on the channel's clock: one queued for 1 s is
// dropped and its caller returns while the writer is still held; one queued for 1 s - 1 ns is
// written once the writer is free.
TEST_F(RefusalTest, ARefusalQueuedBehindAHeldWriterLivesOneSecond) {
  std::promise<void> refusing[2], refused[2];
  admission->on_open = [&](const Context& ctx, const std::string& sid, const std::string& frame,
                           const std::function<Status(std::string_view)>&) -> Status {
    const int i = sid == SidOf(1) ? 0 : 1;
    auto token = admission->Begin(ctx, sid);
    auto open = ruzozarwirev3::Decode(frame)->AsSessionOpen().first.Value;
    refusing[i].set_value();
    admission->refuse(token, RefusalRoute(open, Host()));
    refused[i].set_value();
    return Fail(Error::New("open failed"));
  };
  Open();
  std::string route[2];
  const std::string open[2] = {Open1(SidOf(1), &route[0]), Open1(SidOf(2), &route[1])};
  std::future<void> returned[2] = {refused[0].get_future(), refused[1].get_future()};
  ASSERT_TRUE(StallWriter()) << "the writer was never held";
  for (int i = 0; i < 2; ++i) {
    if (i == 1) clock.Advance(std::chrono::nanoseconds(1));
    peer->Send(open[i]);  // the service still sends while it does not read
    ASSERT_EQ(refusing[i].get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Queued: its caller waits on the writer.
    ASSERT_EQ(returned[i].wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << i;
  }
  clock.Advance(std::chrono::seconds(1) - std::chrono::nanoseconds(1));
  EXPECT_EQ(returned[0].wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a refusal queued for 1 s still waits";
  EXPECT_EQ(returned[1].wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "a refusal queued for 1 s - 1 ns was given up";
  const int queued = filler_sent.load() + 1;
  auto after = Unstall(V3Service::Answer(SidOf(999), 1));
  EXPECT_EQ(after.fillers, queued);
  ASSERT_EQ(after.others.size(), 1u);
  auto m = ruzozarwirev3::Decode(after.others[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->AsSessionCancel().first.Body.SID, SidOf(2));
  EXPECT_EQ(m->AsSessionCancel().first.Body.AuthorizationDigestBase64, route[1]);
  EXPECT_EQ(returned[1].wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(channel->Done());
}

TEST_F(RefusalTest, ARefusalWaitingOnAClosingChannelReturnsAtOnce) {
  std::promise<void> done;
  std::promise<std::shared_ptr<OpenToken>> captured;
  admission->on_open = [&](const Context& ctx, const std::string& sid, const std::string&,
                           const std::function<Status(std::string_view)>&) -> Status {
    captured.set_value(admission->Begin(ctx, sid));
    return Status(Ok());  // the open stays pending
  };
  Open();
  std::string route;
  peer->Send(Open1(SidOf(1), &route));
  auto token = captured.get_future().get();
  ASSERT_TRUE(token);
  channel->closeNow();
  EXPECT_TRUE(token->IsExternal());
  EXPECT_TRUE(signal::fixture::Within(std::chrono::seconds(2), [a = admission, token, route] { a->refuse(token, route); }));
  EXPECT_TRUE(ClosesWithin());
}

// The service closes the connection while an open still in setup is failing: the channel drops the
// session as it closes, before the open returns, and the open's token is retired once all the
// same, whichever of the two ends first.
TEST_F(RefusalTest, AnOpenFailingAfterThePeerClosedIsRetiredOnce) {
  std::promise<void> began, closed;
  auto peer_closed = closed.get_future().share();
  admission->on_open = [&, peer_closed](const Context& ctx, const std::string& sid, const std::string& frame,
                                        const std::function<Status(std::string_view)>&) -> Status {
    auto token = admission->Begin(ctx, sid);
    EXPECT_TRUE(token);
    began.set_value();
    peer_closed.wait();
    EXPECT_TRUE(token->IsExternal());
    auto open = ruzozarwirev3::Decode(frame)->AsSessionOpen().first.Value;
    admission->refuse(token, RefusalRoute(open, Host()));
    return Fail(Error::New("open failed"));
  };
  Open();
  peer->Send(Open1(SidOf(1), nullptr));
  ASSERT_EQ(began.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  peer->Close(1000, "done");
  const bool dropped = PendingBecomes(0);
  closed.set_value();
  ASSERT_TRUE(dropped) << "the channel kept the session of a closed connection";
  ASSERT_TRUE(ClosesWithin());
  std::lock_guard l(admission->mu);
  EXPECT_EQ(admission->retired_opens, (std::vector<std::string>{SidOf(1)}));
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
