// The terminal attach server with a browser's WebSocket: headless Chromium on a page served from
// 127.0.0.1 (the page's origin is the broker's), with the real subprotocol and first message.

#include <gtest/gtest.h>

#include <thread>

#include "clients/localattach/terminal/server.h"
#include "clients/localattach/browser_testing.h"
#include "clients/localattach/terminal/streamable_testing.h"

namespace kiv::clients::localattach::terminal {
namespace {

using testing::Browser;
using testing::PageServer;

TEST(TerminalChromium, TypesResizesAndCloses) {
  PageServer page;
  auto lifetime = WithCancel(Context::Background());
  auto term = std::make_shared<testing::FakeTerminal>();
  auto server = Listen(page.Origin(), [&](const Owner&) -> Result<std::shared_ptr<engine::Streamable>> {
    return std::shared_ptr<engine::Streamable>(term);
  });
  ASSERT_TRUE(server) << server.error().Text();
  Owner o;
  o.Document = "doc";
  o.Session = "ssh";
  o.Epoch = 1;
  o.Generation = 1;
  o.Current = [] { return true; };
  o.Lifetime = lifetime.first;
  auto d = (*server)->Broker().Mint(o);
  ASSERT_TRUE(d);
  term->out.Feed("hello from the shell");
  page.Serve(R"(<!doctype html><script>
const d = )" + d->ToJSON() + R"(;
const ws = new WebSocket(d.wsUrl, ['kiv-terminal-v1']);
ws.binaryType = 'arraybuffer';
let text = '';
const report = (q) => fetch('/report?' + q);
ws.onopen = () => ws.send(JSON.stringify({v: 1, type: 'auth', token: d.token}));
ws.onmessage = (e) => {
  text += new TextDecoder().decode(e.data);
  if (!text.includes('shell')) return;
  ws.send(new TextEncoder().encode('echo typed\n'));
  ws.send(JSON.stringify({v: 1, type: 'resize', cols: 132, rows: 43}));
  report('protocol=' + ws.protocol + '&out=' + encodeURIComponent(text));
};
ws.onclose = (e) => report('closed=' + e.code);
</script>)");
  Browser browser(page.Origin() + "/");
  ASSERT_GT(browser.pid, 0);
  EXPECT_EQ(page.Report(1), "protocol=kiv-terminal-v1&out=hello%20from%20the%20shell");
  for (int i = 0; i < 5000 && term->Sizes().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(term->in.got(), Bytes({std::byte{'e'}, std::byte{'c'}, std::byte{'h'}, std::byte{'o'}, std::byte{' '},
                                   std::byte{'t'}, std::byte{'y'}, std::byte{'p'}, std::byte{'e'}, std::byte{'d'},
                                   std::byte{'\n'}}));
  EXPECT_EQ(term->Sizes(), (std::vector<std::pair<int, int>>{{132, 43}}));
  // The terminal's session ends with the attachment: the page sees the connection go.
  (*server)->Broker().Revoke("doc", 1);
  EXPECT_EQ(page.Report(2), "closed=1006");
  EXPECT_TRUE(term->closed.Fired());
  EXPECT_TRUE((*server)->Close().has_value());
}

}  // namespace
}  // namespace kiv::clients::localattach::terminal
