#include "p2p/ruriclient/channelv3.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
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
      {"Sun, 06 Nov 1994 24:49:37 GMT", later, Duration::zero()},  // no such hour
      {"Thu, 31 Feb 1994 08:49:37 GMT", Time::FromUnixSeconds(0), Duration::zero()},  // no such day
      {"Fri, 31 Dec 9999 23:59:59 GMT", later, Duration::zero()},  // beyond what a time holds
      {"Sat Mar 13 21:31:06 0743", later, Duration::zero()},
      {"Sun, 06 Nov 1994 08:49:37 UTC", later, Duration::zero()},
      {"Sun Nov 06 08:49:37 1994", later, std::chrono::seconds(90)},  // asctime's day zero-padded
      {"Sunday, 06-Nov-94 08:49:37 GMT", Time::FromUnixSeconds(0), std::chrono::seconds(784111777)},
  };
  for (const Case& tc : cases) EXPECT_EQ(clientRetryAfterV3(tc.value, tc.now), tc.want) << tc.value;
}

// The three date forms read the same under a locale whose day and month names are not English
// (a German one, compiled here from the system's locale sources).
TEST(RetryAfterTest, DatesReadTheSameUnderAnotherLocale) {
  char dir[] = "/tmp/kiv-locale-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string command = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_EQ(::setenv("LOCPATH", dir, 1), 0);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  // The locale is in force: its own names for the sixth of November 1994, a Sunday.
  std::tm tm{};
  tm.tm_mday = 6;
  tm.tm_mon = 10;
  tm.tm_year = 94;
  tm.tm_wday = 0;
  char own[64];
  ASSERT_GT(std::strftime(own, sizeof own, "%a %A %b", &tm), 0u);
  const Time date = Time::FromUnixSeconds(784111777);
  const Time now = date - std::chrono::seconds(90);
  std::vector<std::pair<std::string, Duration>> got;
  for (const char* value : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    got.emplace_back(value, clientRetryAfterV3(value, now));
  }
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  (void)std::system((std::string("rm -rf ") + dir).c_str());
  EXPECT_EQ(std::string(own), "So Sonntag Nov");
  for (const auto& [value, wait] : got) EXPECT_EQ(wait, std::chrono::seconds(90)) << value;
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
