#include "p2p/ruriclient/channelv3.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::p2p::ruriclient {
namespace {

TEST(RetryAfterTest, SecondsAndDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const Time date = Time::FromUnixSeconds(784111777);
  struct Case {
    std::string value;
    Time now;
    Duration want;
  };
  const Time later = date - std::chrono::seconds(90);
  const std::vector<Case> cases = {
      {"120", later, std::chrono::seconds(120)},
      {"0", later, Duration::zero()},
      {"-1", later, Duration::zero()},
      {"2147483647", later, std::chrono::seconds(2147483647)},
      {"2147483648", later, Duration::zero()},
      {"12s", later, Duration::zero()},
      {"", later, Duration::zero()},
      {"Sun, 06 Nov 1994 08:49:37 GMT", later, std::chrono::seconds(90)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", later, std::chrono::seconds(90)},
      {"Sun Nov  6 08:49:37 1994", later, std::chrono::seconds(90)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date + std::chrono::seconds(1), Duration::zero()},  // past
      {"Sun, 06 Nov 1994 08:49:37 GMT", date, Duration::zero()},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", later, Duration::zero()},
      {"tomorrow", later, Duration::zero()},
  };
  for (const Case& tc : cases) EXPECT_EQ(clientRetryAfterV3(tc.value, tc.now), tc.want) << tc.value;
}

TEST(SocketLossTest, Classes) {
  using K = SocketErrorKind;
  using V = LossVerdict;
  struct Case {
    const char* name;
    ChannelFacts channel;
    SocketFailure failure;
    V want;
  };
  const ChannelFacts live{};
  const std::vector<Case> cases = {
      {"end of stream", live, {K::kNetwork, std::nullopt, false}, V::kSocketLoss},
      {"close 1000", live, {K::kOther, 1000, false}, V::kSocketLoss},
      {"close 1001", live, {K::kOther, 1001, false}, V::kSocketLoss},
      {"close 1011", live, {K::kOther, 1011, false}, V::kFatal},
      {"message too big", live, {K::kTooBig, std::nullopt, false}, V::kFatal},
      {"owner ended", {false, true, false, false}, {K::kNetwork, std::nullopt, false}, V::kFatal},
      {"already fatal", {true, false, false, false}, {K::kNetwork, 1000, false}, V::kFatal},
      {"another error", live, {K::kOther, std::nullopt, false}, V::kFatal},
      {"closed channel, network error", {false, false, true, false}, {K::kNetwork, std::nullopt, false}, V::kNothing},
      {"closed channel, close 1011", {false, false, true, false}, {K::kOther, 1011, false}, V::kFatal},
      {"operation's context ended", live, {K::kCanceled, std::nullopt, true}, V::kFatal},
      {"channel's context ended", {false, false, false, true}, {K::kNetwork, std::nullopt, false}, V::kFatal},
      {"a cancellation with live contexts", live, {K::kCanceled, std::nullopt, false}, V::kFatal},
  };
  for (const Case& tc : cases) EXPECT_EQ(ClassifySocketFailure(tc.channel, tc.failure), tc.want) << tc.name;
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
