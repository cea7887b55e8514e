#include "native/streamagent/args.h"

#include <gtest/gtest.h>

namespace kiv::native::streamagent {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef";
const std::string kPipe = std::string(kAgentPipePrefix) + kHex;

std::optional<HelperArgs> Parse(const std::vector<std::string>& v) {
  std::vector<std::string_view> views(v.begin(), v.end());
  return ParseHelperArgs(views, kAgentPipeOption, kAgentPipePrefix);
}

TEST(HelperArgs, TheSixArgumentsParse) {
  ASSERT_EQ(kPipe.size(), 70u);
  auto a = Parse({"--agent-pipe", kPipe, "--broker", "4321:1d9a0b2c3d4e5f6", "--nonce", kHex});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->pipe_name, kPipe);
  EXPECT_EQ(a->broker_pid, 4321u);
  EXPECT_EQ(a->broker_creation, 0x1d9a0b2c3d4e5f6u);
  EXPECT_EQ(a->nonce[0], 0x01);
  EXPECT_EQ(a->nonce[1], 0x23);
  EXPECT_EQ(a->nonce[15], 0xef);
  auto edges = Parse({"--agent-pipe", kPipe, "--broker", "4294967295:fffffffffffffffe", "--nonce", kHex});
  ASSERT_TRUE(edges.has_value());
  EXPECT_EQ(edges->broker_pid, 4294967295u);
  EXPECT_EQ(edges->broker_creation, 0xfffffffffffffffeu);
  EXPECT_TRUE(Parse({"--agent-pipe", kPipe, "--broker", "1:1", "--nonce", kHex}).has_value());
}

TEST(HelperArgs, EverythingElseIsRefused) {
  std::string upper = kHex;
  upper[10] = 'A';
  std::string other = kHex;
  other[31] = '0';
  std::string zeros(32, '0');
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  } cases[] = {
      {"five", {"--agent-pipe", kPipe, "--broker", "1:1", "--nonce"}},
      {"seven", {"--agent-pipe", kPipe, "--broker", "1:1", "--nonce", kHex, "x"}},
      {"order", {"--broker", "1:1", "--agent-pipe", kPipe, "--nonce", kHex}},
      {"spelling", {"--agent-pipe=", kPipe, "--broker", "1:1", "--nonce", kHex}},
      {"upper-case pipe", {"--agent-pipe", std::string(kAgentPipePrefix) + upper, "--broker", "1:1", "--nonce", upper}},
      {"69 characters", {"--agent-pipe", kPipe.substr(0, 69), "--broker", "1:1", "--nonce", kHex}},
      {"71 characters", {"--agent-pipe", kPipe + "0", "--broker", "1:1", "--nonce", kHex}},
      {"other prefix", {"--agent-pipe", "\\\\.\\pipe\\KIVHost.Service.Stream.Agenz." + kHex, "--broker", "1:1", "--nonce", kHex}},
      {"nonce differs", {"--agent-pipe", kPipe, "--broker", "1:1", "--nonce", other}},
      {"zero nonce", {"--agent-pipe", std::string(kAgentPipePrefix) + zeros, "--broker", "1:1", "--nonce", zeros}},
      {"pid 0", {"--agent-pipe", kPipe, "--broker", "0:1", "--nonce", kHex}},
      {"pid too big", {"--agent-pipe", kPipe, "--broker", "4294967296:1", "--nonce", kHex}},
      {"pid signed", {"--agent-pipe", kPipe, "--broker", "+5:1", "--nonce", kHex}},
      {"pid negative", {"--agent-pipe", kPipe, "--broker", "-5:1", "--nonce", kHex}},
      {"pid empty", {"--agent-pipe", kPipe, "--broker", ":1", "--nonce", kHex}},
      {"pid not consumed", {"--agent-pipe", kPipe, "--broker", "12x:1", "--nonce", kHex}},
      {"creation 0", {"--agent-pipe", kPipe, "--broker", "5:0", "--nonce", kHex}},
      {"creation all ones", {"--agent-pipe", kPipe, "--broker", "5:ffffffffffffffff", "--nonce", kHex}},
      {"creation too long", {"--agent-pipe", kPipe, "--broker", "5:10000000000000000", "--nonce", kHex}},
      {"creation signed", {"--agent-pipe", kPipe, "--broker", "5:+1", "--nonce", kHex}},
      {"creation 0x", {"--agent-pipe", kPipe, "--broker", "5:0x1", "--nonce", kHex}},
      {"creation empty", {"--agent-pipe", kPipe, "--broker", "5:", "--nonce", kHex}},
      {"no colon", {"--agent-pipe", kPipe, "--broker", "5", "--nonce", kHex}},
      {"two colons", {"--agent-pipe", kPipe, "--broker", "5:1:2", "--nonce", kHex}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Parse(c.argv).has_value()) << c.what;
}

}  // namespace
}  // namespace kiv::native::streamagent
