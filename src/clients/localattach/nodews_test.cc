// Both attach servers against a page on an independent WebSocket library: node's ws, and hand-made
// upgrades through node's own HTTP client.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "clients/localattach/terminal/server.h"
#include "clients/localattach/terminal/streamable_testing.h"
#include "clients/localattach/vnc/server.h"

namespace kiv::clients::localattach {
namespace {

constexpr std::string_view kOrigin = "https://app.kiv.test";

std::map<std::string, std::string> RunPage(const std::string& config) {
  std::string quoted;
  for (char c : config) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  const std::string cmd = "NODE_PATH=/usr/share/nodejs timeout 60 node " KIV_NODEWS_PAGE " '" + quoted + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::map<std::string, std::string> got;
  if (pipe == nullptr) return got;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    const auto space = l.find(' ');
    got[l.substr(0, space)] = space == std::string::npos ? "" : l.substr(space + 1);
  }
  got["exit"] = std::to_string(::pclose(pipe));
  return got;
}

TEST(AttachNodeWS, HandMadeUpgradesAndCloses) {
  auto lifetime = WithCancel(Context::Background());
  std::mutex mu;
  std::vector<std::string> losses;
  std::map<std::string, std::shared_ptr<testing::FakeTerminal>> terms;
  auto term_server = terminal::Listen(
      kOrigin,
      [&](const Owner& o) -> Result<std::shared_ptr<engine::Streamable>> {
        std::lock_guard lock(mu);
        auto t = std::make_shared<testing::FakeTerminal>();
        t->out.Feed("hi");
        terms[o.Session] = t;
        return std::shared_ptr<engine::Streamable>(t);
      },
      {[&](const Owner& o, const terminal::Loss& loss) {
        std::lock_guard lock(mu);
        losses.push_back(o.Session + ":" + loss);
      }});
  ASSERT_TRUE(term_server);
  auto vnc_server = vnc::Listen(kOrigin, [](const Owner&) -> Result<vnc::LookupResult> { return Fail(ErrUnavailable()); });
  ASSERT_TRUE(vnc_server);
  const auto owner = [&](const std::string& session) {
    Owner o;
    o.Document = "doc";
    o.Session = session;
    o.Epoch = 1;
    o.Generation = 1;
    o.Current = [] { return true; };
    o.Lifetime = lifetime.first;
    return o;
  };
  auto t1 = (*term_server)->Broker().Mint(owner("t1"));
  auto t2 = (*term_server)->Broker().Mint(owner("t2"));
  auto v1 = (*vnc_server)->Broker().MintVNC(owner("v1"));
  ASSERT_TRUE(t1 && t2 && v1);
  const std::string taddr = (*term_server)->WebSocketOrigin().substr(5);
  const std::string vaddr = (*vnc_server)->WebSocketOrigin().substr(5);
  const std::string vpath = v1->WSURL.substr(5 + vaddr.size());
  std::ostringstream cfg;
  cfg << R"({"terminal":")" << taddr << R"(","vnc":")" << vaddr << R"(","origin":")" << kOrigin << R"(","tokens":{)"
      << R"("term-4097":["/terminal",")" << t1->Token << R"("],"term-1011":["/terminal",")" << t2->Token
      << R"("],"vnc-escaped":[")" << vpath << R"(",")" << v1->Token << R"("]}})";
  auto got = RunPage(cfg.str());
  const std::map<std::string, std::string> want = {
      {"term-two-origins", "403"},
      {"term-two-protocols", "400"},
      {"term-host-localhost", "403"},
      {"term-list", "400"},
      {"term-good", "101"},
      {"vnc-escaped", "403"},
      {"vnc-two-origins", "403"},
      {"vnc-list", "403"},
      {"vnc-protocol", "kiv-vnc-v1"},
      {"vnc-257", "1009"},
      {"term-protocol", "kiv-terminal-v1"},
      {"term-output", "true:hi"},
      {"term-4097", "1006"},  // no close frame from the server
      {"term-1011", "1011"},
      {"exit", "0"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(got[k], v) << k;
  EXPECT_EQ(got.count("error"), 0u) << got["error"];
  EXPECT_TRUE((*term_server)->Close().has_value());
  std::lock_guard lock(mu);
  EXPECT_EQ(losses, (std::vector<std::string>{"t2:output-stalled"}));
  ASSERT_EQ(terms.count("t1"), 1u);
  EXPECT_TRUE(terms["t1"]->closed.Fired());
}

}  // namespace
}  // namespace kiv::clients::localattach
