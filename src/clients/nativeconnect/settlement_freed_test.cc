// A direct method's result carries the session's token: nothing the transport frees while
// settling it still holds the token.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/json/json.h"
#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "clients/nativeconnect/native_window_testing.h"
#include "clients/nativeconnect/settlement.h"
#include "clients/nativeconnect/transport.h"

namespace kiv::clients::nativeconnect {
namespace {

constexpr std::string_view kToken = "tK3n-Zq9_vW2xY7aB4cD6eF8gH0iJ1kL5mN7oP9qR2s";
constexpr std::uint32_t kDirect = 0xC3020101;

class Window final : public QuietNativeWindow {
 public:
  Window() : QuietNativeWindow(7, "main") {}
  void ExecJS(const std::string& script) override { settled_with_token += script.find(kToken) != std::string::npos; }
  int settled_with_token = 0;
};

// Answers every call with a terminal attachment whose token is built in place (never copied).
class Processor final : public RuntimeCallProcessor {
 public:
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context&,
                                                                          const RuntimeRequest&) override {
    json::Object o;
    o.reserve(3);
    o.push_back(json::Member{"wsUrl", json::Value("ws://127.0.0.1:1/terminal")});
    std::string token(kToken);
    o.push_back(json::Member{"token", json::Value(std::move(token))});
    o.push_back(json::Member{"generation", json::Value(1)});
    return {json::Value(std::move(o)), Ok()};
  }
};

TEST(DirectSettlement, TheTokenIsLeftInNoFreedBlock) {
  const std::vector<Method> rows{{0xC3020001, "Bootstrap", "desktop.bootstrap", "ipc.desktop-connect-v2.bootstrap"}};
  auto catalog = NewNativeCatalog(2, "entries/desktop-connect/v2/command", rows);
  ASSERT_TRUE(catalog);
  ASSERT_TRUE((*catalog)->SetDirectMethod("terminal.attach", "TerminalAttach", kDirect, "native.terminal-attach"));
  auto ok = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) { return Ok(); };
  auto made = NewCatalogDravoTransport(std::move(*catalog), "entries/desktop-connect/v2/reply", ok, ok);
  ASSERT_TRUE(made);
  auto transport = *made;
  std::deque<std::function<void()>> tasks;
  transport->SetTaskRunner([&](std::function<void()> task) { tasks.push_back(std::move(task)); });
  ASSERT_TRUE(transport->Start(Context::Background(), std::make_shared<Processor>()));
  auto window = std::make_shared<Window>();
  NativeWindow* const windows[] = {window.get()};
  auto signer = [](const NativeReplyFields&, ByteView) -> Result<std::string> { return std::string("c"); };
  ASSERT_TRUE(transport->registerNativeDocumentRecord(signer, windows,
                                                      {7, "main", "dravo://localhost/", "ctx-1", 1, 2, 3}));
  const std::string call =
      R"({"object":0,"method":0,"args":{"call-id":"c-1","methodID":)" + std::to_string(kDirect) +
      R"(,"args":["session-1"]}})";
  testing::FreedMemoryScan scan(AsBytes(kToken));
  transport->HandleNativeMessage(window, {"dravo://localhost/", true, false}, call);
  ASSERT_EQ(tasks.size(), 1u);
  tasks.front()();
  tasks.clear();
  EXPECT_EQ(window->settled_with_token, 1);
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

TEST(DirectSettlement, StatementsAndWipedValuesLeaveNoCopyBehind) {
  // Long call ids and values make the statement as long as it can get, escapes included.
  const std::string id(128, '\x01');
  testing::FreedMemoryScan scan(AsBytes(kToken));
  {
    std::string text;
    text.reserve(kToken.size() + 300);
    text.append(kToken);
    text.append(300, '\n');
    json::Object o;
    o.push_back(json::Member{"token", json::Value(std::move(text))});
    std::optional<json::Value> value(json::Value(std::move(o)));
    std::string statement = SettleStatement("__S__", id, value, std::nullopt);
    EXPECT_NE(statement.find(kToken), std::string::npos);
    Wipe(statement);
    json::WipeTexts(*value);
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
