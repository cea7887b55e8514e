// The terminal attach server in front of the SSH terminal engine and OpenSSH's sshd: what the page
// types reaches a shell, "stty size" follows the page's resizes, and the page's close ends the
// session.
#include <gtest/gtest.h>

#include "clients/localattach/page_testing.h"
#include "clients/localattach/terminal/server.h"
#include "clients/sshclient/sshd_testing.h"
#include "clients/terminal/terminal.h"

namespace kiv::clients::localattach::terminal {
namespace {

using testing::AuthMessage;
using testing::Page;
using testing::TargetOf;

constexpr std::string_view kOrigin = "https://app.kiv.test";

Bytes B(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}

// Reads the page's output until it holds `want` (the output so far, or empty when it ended first).
bool ReadUntil(Page& page, std::string& seen, const std::string& want) {
  while (seen.find(want) == std::string::npos) {
    auto r = page.Read();
    if (!r.ok) return false;
    seen.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
  }
  return true;
}

TEST(TerminalSSH, TypesResizesAndCloses) {
  sshclient::testing::Sshd sshd;
  auto engine = clients::terminal::NewSSH(clients::terminal::SSHConfig{
      [&](const Context& ctx) { return sshclient::Connect(ctx, {sshd.Hop()}, nullptr); }, "xterm", 80, 24});
  ASSERT_TRUE(engine);
  auto opened = (*engine)->Open(Context::Background());
  ASSERT_TRUE(opened) << opened.error().Text();
  auto stream = std::dynamic_pointer_cast<engine::Streamable>(*opened);
  ASSERT_NE(stream, nullptr);
  auto lifetime = WithCancel(Context::Background());
  auto server = Listen(kOrigin, [&](const Owner&) -> Result<std::shared_ptr<engine::Streamable>> { return stream; });
  ASSERT_TRUE(server);
  Owner o;
  o.Document = "doc";
  o.Session = "ssh";
  o.Epoch = 1;
  o.Generation = 1;
  o.Current = [] { return true; };
  o.Lifetime = lifetime.first;
  auto d = (*server)->Broker().Mint(o);
  ASSERT_TRUE(d);
  auto page = Page::Open((*server)->WebSocketOrigin().substr(5), TargetOf(d->WSURL), std::string(kOrigin), "kiv-terminal-v1");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->SendText(AuthMessage(d->Token)));
  std::string seen;
  // The answers are computed by the shell, so an echo of the command line does not match them.
  ASSERT_TRUE(page->SendBinary(B("stty size; echo sum=$((6*7))\n")));
  EXPECT_TRUE(ReadUntil(*page, seen, "24 80")) << seen;
  EXPECT_TRUE(ReadUntil(*page, seen, "sum=42")) << seen;
  ASSERT_TRUE(page->SendText(R"({"v":1,"type":"resize","cols":132,"rows":43})"));
  ASSERT_TRUE(page->SendBinary(B("stty size\n")));
  EXPECT_TRUE(ReadUntil(*page, seen, "43 132")) << seen;
  page->Close(1000, "");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto outcome = (*opened)->Done()->Receive(ctx);
  ASSERT_TRUE(outcome) << outcome.error().Text();
  EXPECT_EQ(outcome->Code, "closed");
  EXPECT_TRUE((*server)->Close().has_value());
}

}  // namespace
}  // namespace kiv::clients::localattach::terminal
