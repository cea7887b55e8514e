// Demonstrations for review: hostile input against the routing read and the lenient decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "p2p/signal/envelope.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::signal {
namespace {

using Clock = std::chrono::steady_clock;

// Builds a frame of about `size` bytes: the envelope, then `member` repeated.
std::string Frame(std::size_t size, const std::string& member) {
  std::string s = R"({"v":1,"type":"candidate","sid":"s")";
  while (s.size() + member.size() + 2 < size) s += "," + member;
  s += "}";
  return s;
}

template <class F>
double Millis(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Hostile {
  const char* name;
  std::string member;
};

// Time must grow with the input, not faster: a frame 8 times longer may take at most about
// 8 times as long (a factor of 20 leaves room for noise), and a full 65,536-byte frame stays
// well under a second even under the sanitizers.
TEST(ReviewTest, HostileFramesCostTimeInProportionToTheirSize) {
  const Hostile cases[] = {
      {"tiny members", R"("a":0)"},
      {"duplicate candidate", R"("candidate":"x")"},
      {"duplicate folded name", R"("CANDIDATE":"x")"},
      {"long-s name", "\"\xC5\xBF" "dp\":0"},
      {"escaped names", R"("\u0063andidate":"\u0078")"},
      {"empty objects", R"("a":{})"},
      {"nested arrays", R"("a":[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]])"},
  };
  for (const auto& c : cases) {
    std::string small = Frame(8192, c.member), big = Frame(65536, c.member);
    double ts = 0, tb = 0;
    for (int i = 0; i < 3; ++i) {
      ts += Millis([&] { (void)Peek(small); (void)Unmarshal<Candidate>(small); (void)Unmarshal<ConnectOK>(small); });
      tb += Millis([&] { (void)Peek(big); (void)Unmarshal<Candidate>(big); (void)Unmarshal<ConnectOK>(big); });
    }
    RecordProperty(c.name, fmt::format("{:.2f}ms/{:.2f}ms", ts / 3, tb / 3));
    EXPECT_LT(tb, 20 * ts + 30) << c.name << ": 8 KiB " << ts / 3 << " ms, 64 KiB " << tb / 3 << " ms";
    EXPECT_LT(tb / 3, 1000.0) << c.name;
  }
}

// Deep nesting in a member value: refused or read, within the same bound, never a stack
// overflow.
TEST(ReviewTest, DeepNestingIsBoundedInTimeAndStack) {
  for (std::size_t depth : {1000u, 30000u}) {
    std::string s = R"({"v":1,"type":"candidate","sid":"s","candidate":)" + std::string(depth, '[') +
                    std::string(depth, ']') + "}";
    double t = Millis([&] {
      (void)Peek(s);
      (void)Unmarshal<Candidate>(s);
      (void)Unmarshal<ConnectOK>(s);
    });
    EXPECT_LT(t, 1000.0) << depth;
  }
}

// A malformed record must not echo the secret beside the fault in its error text.
TEST(ReviewTest, DecodingErrorsNeverCarryTheSecrets) {
  const std::string cases[] = {
      R"({"v":1,"type":"connect-ok","turn":{"credential":"SECRET-TURN-CRED","username":5}})",
      R"({"v":1,"type":"connect-ok","turn":{"username":"SECRET-TURN-USER","credential":[1]}})",
      R"({"v":1,"type":"connect-ok","turn":{"credential":"SECRET-TURN-CRED",)",
      R"({"v":1,"type":"hello","token":"SECRET-TOKEN","token":7})",
      R"({"v":1,"type":"hello","token":"SECRET-TOKEN)",
      "{\"v\":1,\"type\":\"hello\",\"token\":\"SECRET-TOKEN\xff\",\"x\":tru}",
  };
  for (const auto& c : cases) {
    for (std::string text : {Unmarshal<ConnectOK>(c) ? std::string() : Unmarshal<ConnectOK>(c).error().Text(),
                             Unmarshal<Hello>(c) ? std::string() : Unmarshal<Hello>(c).error().Text(),
                             Peek(c) ? std::string() : Peek(c).error().Text()}) {
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
    auto ok = Unmarshal<ConnectOK>(c);
    if (ok) {
      EXPECT_EQ(fmt::format("{}", *ok).find("SECRET"), std::string::npos);
    }
    auto hello = Unmarshal<Hello>(c);
    if (hello) {
      EXPECT_EQ(fmt::format("{}", *hello).find("SECRET"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::signal

namespace kiv::p2p::signal {
namespace {

// A repeated member keeps its last value: a repeated list is replaced, never appended to, so
// thousands of repeats cost no more memory than the last one.
TEST(ReviewTest, ARepeatedListMemberKeepsOnlyTheLastValue) {
  std::string turn = R"({"v":1,"type":"connect-ok","gen":1,"turn":{"username":"u")";
  for (int i = 0; i < 1200; ++i) turn += R"(,"urls":["turns:a.test:443","turns:b.test:443"])";
  turn += R"(,"URLS":["turns:last.test:443"]}})";
  ASSERT_LE(turn.size(), 65536u);
  auto ok = Unmarshal<ConnectOK>(turn);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(ok->Turn);
  EXPECT_EQ(ok->Turn->Urls, std::vector<std::string>{"turns:last.test:443"});
}

}  // namespace
}  // namespace kiv::p2p::signal
