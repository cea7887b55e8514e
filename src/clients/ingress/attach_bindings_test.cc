#include "clients/ingress/attach_bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/ingress/sync_records.h"
#include "clients/uiprocessor/processor_testing.h"
#include "shell/application/bindings.h"

namespace kiv::clients::ingress {
namespace {

namespace up = uiprocessor;

const std::string kToken = encoding::Base64UrlEncode(Bytes(32, std::byte{1}));
const std::string kPathID = encoding::Base64UrlEncode(Bytes(16, std::byte{2}));

class AttachHost : public up::Host,
                   public desktopstate::NativeAttacher,
                   public desktopstate::NativeVNCAttacher,
                   public desktopstate::NativeAutomationReadiness {
 public:
  Result<up::DesktopReplyResult> Execute(const Context&, up::NativeDocument&, const up::DesktopConnectCommand&) override {
    return Fail(Error::New("not here"));
  }
  Result<Descriptor> AttachNative(up::NativeDocument&, std::string_view id) override {
    asked.push_back("terminal:" + std::string(id));
    return descriptor;
  }
  Result<Descriptor> AttachVNCNative(up::NativeDocument&, std::string_view id) override {
    asked.push_back("vnc:" + std::string(id));
    return descriptor;
  }
  Result<AutomationReadiness> AutomationReadinessNative(up::NativeDocument&, std::string_view id) override {
    asked.push_back("ready:" + std::string(id));
    return readiness;
  }
  Result<Descriptor> descriptor = Descriptor{"ws://127.0.0.1:4100/terminal", kToken, "", 1};
  Result<AutomationReadiness> readiness = AutomationReadiness{"sess-1", 2, "vnc", true, ""};
  std::vector<std::string> asked;
};

// A host that offers no attach operation.
class PlainHost : public up::Host {
 public:
  Result<up::DesktopReplyResult> Execute(const Context&, up::NativeDocument&, const up::DesktopConnectCommand&) override {
    return Fail(Error::New("not here"));
  }
};

class AttachTest : public ::testing::Test {
 protected:
  AttachTest() {
    host = std::make_shared<AttachHost>();
    processor = *up::Processor::NewProcessorV3(
        nullptr, false, false, host, [](const up::NativeDocumentIdentity& id) { return up::testing::DesktopAuthority(id); },
        &clock, "desktop-ssh-v3", std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {})));
    document = up::testing::Rig::NewDocument(window);
    EXPECT_TRUE(processor->RegisterDocument(document));
    ctx = up::WithCallingWindow(Context::Background(), window);
    view = ProcessorForBindings(processor, host);
  }
  FakeClock clock;
  std::shared_ptr<AttachHost> host;
  std::shared_ptr<up::Processor> processor;
  std::shared_ptr<up::testing::FakeWindow> window = std::make_shared<up::testing::FakeWindow>(7, "main");
  std::shared_ptr<up::NativeDocument> document;
  Context ctx = Context::Background();
  std::shared_ptr<BindingProcessor> view;
};

TEST(DirectSessionID, Rules) {
  struct Case {
    std::string name, id;
    bool ok;
  } cases[] = {
      {"plain", "sess-1", true},
      {"255 bytes", std::string(255, 's'), true},
      {"256 bytes", std::string(256, 's'), false},
      {"empty", "", false},
      {"zero-width space", "a\u200Bb", false},
      {"soft hyphen", "a\u00ADb", false},
      {"byte order mark", "\uFEFFab", false},
      {"bidi isolate", "a\u2066b", false},
      {"tag character", "a\U000E0041b", false},
      {"tab", "a\tb", false},
      {"DEL", "a\x7F" "b", false},
      {"NEL", "a\u0085b", false},
      {"line separator", "a\u2028b", false},
      {"paragraph separator", "a\u2029b", false},
      {"invalid UTF-8", "a\xC3", false},
      {"letters beyond ASCII", "s\u00E9ance-\u6F22", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validDirectSessionID(c.id), c.ok) << c.name;
}

TEST(AttachDescriptor, TerminalAndVNCRules) {
  const std::string vnc_url = "ws://127.0.0.1:5900/vnc/" + kPathID;
  struct Case {
    std::string name;
    Descriptor d;
    bool terminal, vnc;
  } cases[] = {
      {"terminal", {"ws://127.0.0.1:4100/terminal", kToken, "", 1}, true, false},
      {"vnc", {vnc_url, kToken, "", 1}, false, true},
      {"vnc with capability", {vnc_url, kToken, kToken, 1}, false, true},
      {"vnc with 42-character capability", {vnc_url, kToken, kToken.substr(0, 42), 1}, false, false},
      {"port 0", {"ws://127.0.0.1:0/terminal", kToken, "", 1}, false, false},
      {"port 65536", {"ws://127.0.0.1:65536/terminal", kToken, "", 1}, false, false},
      {"no port", {"ws://127.0.0.1/terminal", kToken, "", 1}, false, false},
      {"empty port", {"ws://127.0.0.1:/terminal", kToken, "", 1}, false, false},
      {"leading zero, terminal", {"ws://127.0.0.1:04100/terminal", kToken, "", 1}, true, false},
      {"leading zero, vnc", {"ws://127.0.0.1:05900/vnc/" + kPathID, kToken, "", 1}, false, false},
      {"signed port", {"ws://127.0.0.1:+4100/terminal", kToken, "", 1}, false, false},
      {"localhost", {"ws://localhost:4100/terminal", kToken, "", 1}, false, false},
      {"IPv6 loopback", {"ws://[::1]:4100/terminal", kToken, "", 1}, false, false},
      {"wss", {"wss://127.0.0.1:4100/terminal", kToken, "", 1}, false, false},
      {"query", {"ws://127.0.0.1:4100/terminal?x=1", kToken, "", 1}, false, false},
      {"empty query", {"ws://127.0.0.1:4100/terminal?", kToken, "", 1}, false, false},
      {"fragment", {"ws://127.0.0.1:4100/terminal#f", kToken, "", 1}, false, false},
      {"user information", {"ws://u@127.0.0.1:4100/terminal", kToken, "", 1}, false, false},
      {"escaped path", {"ws://127.0.0.1:4100/%74erminal", kToken, "", 1}, false, false},
      {"other path", {"ws://127.0.0.1:4100/terminal/", kToken, "", 1}, false, false},
      {"vnc path id of 21 characters", {"ws://127.0.0.1:5900/vnc/" + kPathID.substr(1), kToken, "", 1}, false, false},
      {"token with spare bits", {"ws://127.0.0.1:4100/terminal", kToken.substr(0, 42) + "B", "", 1}, false, false},
      {"token of 42 characters", {"ws://127.0.0.1:4100/terminal", kToken.substr(0, 42), "", 1}, false, false},
      {"generation 0", {"ws://127.0.0.1:4100/terminal", kToken, "", 0}, false, false},
      {"generation 2^53-1", {"ws://127.0.0.1:4100/terminal", kToken, "", kMaxSafeInteger}, true, false},
      {"generation 2^53", {"ws://127.0.0.1:4100/terminal", kToken, "", kMaxSafeInteger + 1}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidTerminalDescriptor(c.d), c.terminal) << c.name;
    EXPECT_EQ(ValidVNCDescriptor(c.d), c.vnc) << c.name;
  }
}

TEST_F(AttachTest, TerminalAttachChecksAndRefuses) {
  auto bindings = NewTerminalBindings(view);
  ASSERT_TRUE(bindings);
  auto got = (*bindings)->TerminalAttach(ctx, "sess-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->WSURL, "ws://127.0.0.1:4100/terminal");
  // Refused before the DomainHost is asked.
  for (const std::string& id : {std::string(256, 's'), std::string(), std::string("a\u200Bb"), std::string("a\tb")}) {
    auto refused = (*bindings)->TerminalAttach(ctx, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "TERMINAL_ATTACHMENT_UNAVAILABLE");
  }
  // A call from no registered window.
  EXPECT_FALSE((*bindings)->TerminalAttach(Context::Background(), "sess-1"));
  EXPECT_EQ(host->asked, std::vector<std::string>{"terminal:sess-1"});
  // The DomainHost's own error and a descriptor breaking a rule come out as the fixed text.
  host->descriptor = Fail(Error::New("session sess-1 is gone: private detail"));
  auto owner_error = (*bindings)->TerminalAttach(ctx, "sess-1");
  ASSERT_FALSE(owner_error);
  EXPECT_EQ(owner_error.error().Text(), "TERMINAL_ATTACHMENT_UNAVAILABLE");
  host->descriptor = Descriptor{"ws://localhost:4100/terminal", kToken, "", 1};
  EXPECT_FALSE((*bindings)->TerminalAttach(ctx, "sess-1"));
  // Once the document is revoked the DomainHost is not reached.
  host->descriptor = Descriptor{"ws://127.0.0.1:4100/terminal", kToken, "", 1};
  host->asked.clear();
  document->Revoke();
  auto revoked = (*bindings)->TerminalAttach(ctx, "sess-1");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Text(), "TERMINAL_ATTACHMENT_UNAVAILABLE");
  EXPECT_TRUE(host->asked.empty());
}

TEST_F(AttachTest, VncAttachUsesTheTerminalRefusal) {
  auto bindings = NewVncBindings(view);
  ASSERT_TRUE(bindings);
  host->descriptor = Descriptor{"ws://127.0.0.1:5900/vnc/" + kPathID, kToken, "", 3};
  ASSERT_TRUE((*bindings)->VncAttach(ctx, "sess-1"));
  host->descriptor = Descriptor{"ws://127.0.0.1:4100/terminal", kToken, "", 3};
  auto refused = (*bindings)->VncAttach(ctx, "sess-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrTerminalAttachmentUnavailable()));
  EXPECT_EQ(host->asked, (std::vector<std::string>{"vnc:sess-1", "vnc:sess-1"}));
}

TEST_F(AttachTest, ReadinessRules) {
  AutomationReadinessBindings bindings(view, host);
  struct Case {
    std::string name;
    AutomationReadiness answer;
    bool ok;
  } cases[] = {
      {"ready", {"sess-1", 2, "vnc", true, ""}, true},
      {"rdp not connected", {"sess-1", 2, "rdp", false, "notConnected"}, true},
      {"ready with a reason", {"sess-1", 2, "vnc", true, "notConnected"}, false},
      {"not ready without a reason", {"sess-1", 2, "vnc", false, ""}, false},
      {"unknown reason", {"sess-1", 2, "vnc", false, "busy"}, false},
      {"other session", {"sess-2", 2, "vnc", true, ""}, false},
      {"ssh", {"sess-1", 2, "ssh", true, ""}, false},
      {"generation 0", {"sess-1", 0, "vnc", true, ""}, false},
      {"generation 2^53", {"sess-1", kMaxSafeInteger + 1, "vnc", true, ""}, false},
  };
  for (const auto& c : cases) {
    host->readiness = c.answer;
    auto got = bindings.AutomationReadiness(ctx, "sess-1");
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().Text(), "automation readiness unavailable") << c.name;
    }
  }
  // Readiness takes no document commit, but a revoked document is no longer found.
  document->Revoke();
  host->readiness = AutomationReadiness{"sess-1", 2, "vnc", true, ""};
  EXPECT_FALSE(bindings.AutomationReadiness(ctx, "sess-1"));
}

// The shell binds the readiness method under its id and hands the page the record's JSON form.
TEST_F(AttachTest, ReadinessIsBoundByTheShellUnderItsID) {
  namespace app = shell::application;
  auto bindings = std::make_shared<AutomationReadinessBindings>(view, host);
  auto unregister = RegisterAutomationReadinessMethodID(bindings);
  ASSERT_TRUE(unregister);
  app::Bindings bound(app::defaultMarshalError, {}, nullptr);
  ASSERT_TRUE(bound.Add(bindings.get(), nullptr));
  const app::BoundMethod* method = bound.GetByID(kAutomationReadinessMethodID);
  ASSERT_NE(method, nullptr);
  struct Case {
    AutomationReadiness answer;
    std::string page;
  } cases[] = {
      {{"sess-1", 2, "vnc", true, ""}, R"({"sessionId":"sess-1","generation":2,"protocol":"vnc","ready":true})"},
      {{"sess-1", 9, "rdp", false, "tasksUnavailable"},
       R"({"sessionId":"sess-1","generation":9,"protocol":"rdp","ready":false,"reason":"tasksUnavailable"})"},
  };
  for (const auto& c : cases) {
    host->readiness = c.answer;
    auto [value, status] = method->Call(ctx, {"\"sess-1\""}, nullptr);
    ASSERT_TRUE(status) << status.error().Text();
    ASSERT_TRUE(value);
    EXPECT_EQ(json::Encode(*value, {}), c.page);
  }
  (*unregister)();
}

TEST_F(AttachTest, ConstructionAndRegistration) {
  auto none = NewTerminalBindings(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "nil terminal bindings processor");
  auto plain = ProcessorForBindings(processor, std::make_shared<PlainHost>());
  auto no_attach = NewTerminalBindings(plain);
  ASSERT_FALSE(no_attach);
  EXPECT_EQ(no_attach.error().Text(), "terminal attachment unavailable");
  auto no_vnc = NewVncBindings(plain);
  ASSERT_FALSE(no_vnc);
  EXPECT_EQ(no_vnc.error().Text(), "VNC attachment unavailable");
  EXPECT_EQ(RegisterTerminalMethodID(nullptr).error().Text(), "nil terminal bindings");
  EXPECT_EQ(RegisterVncMethodID(nullptr).error().Text(), "nil VNC bindings");
  EXPECT_EQ(RegisterAutomationReadinessMethodID(nullptr).error().Text(), "automation readiness unavailable");

  namespace app = shell::application;
  const std::string terminal = app::MethodIdentity(&TerminalBindings::TerminalAttach);
  const std::string vnc = app::MethodIdentity(&VncBindings::VncAttach);
  const std::string ready = app::MethodIdentity(&AutomationReadinessBindings::AutomationReadiness);
  auto t = RegisterTerminalMethodID(*NewTerminalBindings(view));
  auto v = RegisterVncMethodID(*NewVncBindings(view));
  auto r = RegisterAutomationReadinessMethodID(std::make_shared<AutomationReadinessBindings>(view, host));
  ASSERT_TRUE(t && v && r);
  EXPECT_EQ(app::getRegisteredBindingMethodID(terminal), 0xC3030101u);
  EXPECT_EQ(app::getRegisteredBindingMethodID(vnc), 0xC3030102u);
  EXPECT_EQ(app::getRegisteredBindingMethodID(ready), 0xC3030103u);
  (*t)();
  (*v)();
  (*r)();
  EXPECT_FALSE(app::getRegisteredBindingMethodID(terminal));
  EXPECT_FALSE(app::getRegisteredBindingMethodID(vnc));
  EXPECT_FALSE(app::getRegisteredBindingMethodID(ready));
  EXPECT_EQ(TerminalAttachMethodID(2), 0xC3020101u);
  EXPECT_EQ(VncAttachMethodID(2), 0xC3020102u);
}

}  // namespace
}  // namespace kiv::clients::ingress
