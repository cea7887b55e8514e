// A descriptor the attach bindings refuse leaves no copy of its one-time token in freed memory:
// neither the descriptor itself nor the text the token check re-encodes. This binary runs on the
// scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding/encoding.h"
#include "base/secret/freed_scan_testing.h"
#include "clients/ingress/attach_bindings.h"
#include "clients/uiprocessor/processor_testing.h"

namespace kiv::clients::ingress {
namespace {

namespace up = uiprocessor;

Bytes TokenBytes() {
  Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::byte>(0x35 + 7 * i);
  return b;
}

class Host final : public up::Host, public desktopstate::NativeAttacher, public desktopstate::NativeVNCAttacher {
 public:
  Result<up::DesktopReplyResult> Execute(const Context&, up::NativeDocument&, const up::DesktopConnectCommand&) override {
    return Fail(Error::New("not here"));
  }
  Result<Descriptor> AttachNative(up::NativeDocument&, std::string_view) override { return descriptor; }
  Result<Descriptor> AttachVNCNative(up::NativeDocument&, std::string_view) override { return descriptor; }
  Descriptor descriptor;
};

TEST(AttachFreed, ARefusedDescriptorLeavesNoCopyOfItsTokenInFreedMemory) {
  const std::string token = encoding::Base64UrlEncode(TokenBytes());
  const std::string path_id = encoding::Base64UrlEncode(Bytes(16, std::byte{2}));
  struct Case {
    const char* what;
    bool vnc;
    std::string url;
    std::uint64_t generation;
  } cases[] = {
      {"terminal, a foreign host", false, "ws://10.0.0.8:4100/terminal", 1},
      {"terminal, generation 0 (after the token check)", false, "ws://127.0.0.1:4100/terminal", 0},
      {"VNC, a foreign host", true, "ws://10.0.0.8:4100/vnc/" + path_id, 1},
      {"VNC, generation 0 (after the token check)", true, "ws://127.0.0.1:4100/vnc/" + path_id, 0},
  };
  FakeClock clock;
  auto host = std::make_shared<Host>();
  auto processor = *up::Processor::NewProcessorV3(
      nullptr, false, false, host, [](const up::NativeDocumentIdentity& id) { return up::testing::DesktopAuthority(id); },
      &clock, "desktop-ssh-v3", std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {})));
  auto window = std::make_shared<up::testing::FakeWindow>(7, "main");
  auto document = up::testing::Rig::NewDocument(window);
  ASSERT_TRUE(processor->RegisterDocument(document));
  const Context ctx = up::WithCallingWindow(Context::Background(), window);
  auto terminal = *NewTerminalBindings(ProcessorForBindings(processor, host));
  auto vnc = *NewVncBindings(ProcessorForBindings(processor, host));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host->descriptor = Descriptor{c.url, token, "", c.generation};
    ::kiv::testing::FreedMemoryScan scan(AsBytes(token));
    {
      Result<Descriptor> refused = c.vnc ? vnc->VncAttach(ctx, "sess-1") : terminal->TerminalAttach(ctx, "sess-1");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Text(), "TERMINAL_ATTACHMENT_UNAVAILABLE");
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::clients::ingress
