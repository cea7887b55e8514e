#include "clients/streamsessions/stream_ports.h"

#include <gtest/gtest.h>

#include <atomic>

#include "clients/ruri/errors.h"

namespace kiv::clients::streamsessions {
namespace {

// An admission fence that is current while `current` holds and remembers what it was asked for.
struct RecordingFence final : ruzozaradmission::Authority {
  Status CommitIfCurrent(const Context& ctx, const ruzozaradmission::Binding& b,
                         const std::function<Status()>& step) override {
    ++commits;
    seen = b;
    saw_done = ctx.Done();
    if (!current.load()) return Fail(Error::New("fence no longer current"));
    return step();
  }
  std::function<void()> OnRetired(const ruzozaradmission::Binding&, std::function<void()>) override {
    return [] {};
  }
  std::atomic<bool> current{true};
  std::atomic<int> commits{0};
  ruzozaradmission::Binding seen;
  bool saw_done = false;
};

TEST(StreamPortsTest, TheSASSendRunsInsideTheAdmissionFence) {
  auto fence = std::make_shared<RecordingFence>();
  ruzozaradmission::Binding refined;
  refined.SID = "sid-1";
  refined.HostID = "host-1";
  std::atomic<int> sends{0};
  // The client hands its send to the authoriser and answers with the send's result.
  StreamSASRequest client = [&](const Context&, const p2p::ruri::StreamAuthorizer& authorize) {
    StreamControlFrame f;
    f.Outcome = "accepted";
    return std::pair<StreamControlFrame, Status>{f, authorize([&] {
                                                   ++sends;
                                                   return Ok();
                                                 })};
  };
  StreamSASRequest request = StreamV3SASRequest(client, fence, refined);
  const Context ctx = Context::Background();

  std::atomic<int> authorized{0};
  auto caller = [&](const p2p::ruri::StreamSend& send) {
    ++authorized;
    return send();
  };
  auto [frame, status] = request(ctx, caller);
  ASSERT_TRUE(status);
  EXPECT_EQ(frame.Outcome, "accepted");
  EXPECT_EQ(sends.load(), 1);
  EXPECT_EQ(authorized.load(), 1);
  EXPECT_EQ(fence->commits.load(), 1);
  EXPECT_EQ(fence->seen, refined);

  // A fence that is no longer current refuses: neither the caller's authorisation nor the send
  // runs.
  fence->current = false;
  auto refused = request(ctx, caller);
  ASSERT_FALSE(refused.second);
  EXPECT_EQ(refused.second.error().Text(), "fence no longer current");
  EXPECT_EQ(sends.load(), 1);
  EXPECT_EQ(authorized.load(), 1);

  // Without a client or a fence nothing is asked.
  auto none = StreamV3SASRequest(nullptr, fence, refined)(ctx, caller);
  ASSERT_FALSE(none.second);
  EXPECT_TRUE(none.second.error().SameAs(ruri::ErrAuthorityRetired()));
  auto unfenced = StreamV3SASRequest(client, nullptr, refined)(ctx, caller);
  ASSERT_FALSE(unfenced.second);
  EXPECT_EQ(sends.load(), 1);
}

TEST(StreamPortsTest, TheEndpointsStatusFunctionsAsAPort) {
  EXPECT_EQ(StatusPortOf(std::optional<ruri::StreamStatusFunctions>{}), nullptr);
  std::atomic<int> requests{0};
  ruri::StreamStatusFunctions f;
  f.CurrentStreamStatus = [] {
    StreamControlFrame s;
    s.Sequence = 9;
    return std::pair<StreamControlFrame, bool>{s, true};
  };
  f.RequestStreamStatus = [&](const Context&) {
    ++requests;
    return std::pair<StreamControlFrame, Status>{StreamControlFrame{}, Ok()};
  };
  f.StreamSASEligible = [] { return true; };
  // One member missing: no port.
  EXPECT_EQ(StatusPortOf(std::optional<ruri::StreamStatusFunctions>(f)), nullptr);
  f.StreamStatusDeadlines = [](const StreamControlFrame&) {
    return std::tuple<Time, Time, bool>{Time::FromUnixSeconds(10), Time::FromUnixSeconds(5), true};
  };
  std::shared_ptr<StreamStatusPort> port = StatusPortOf(std::optional<ruri::StreamStatusFunctions>(f));
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->CurrentStreamStatus().first.Sequence, 9u);
  EXPECT_TRUE(port->RequestStreamStatus(Context::Background()).second);
  EXPECT_EQ(requests.load(), 1);
  EXPECT_TRUE(port->StreamSASEligible());
  EXPECT_EQ(std::get<0>(port->StreamStatusDeadlines(StreamControlFrame{})), Time::FromUnixSeconds(10));
  EXPECT_EQ(StatusPortOf(std::shared_ptr<ruzozaradmission::ClientV3>{}), nullptr);
}

}  // namespace
}  // namespace kiv::clients::streamsessions
