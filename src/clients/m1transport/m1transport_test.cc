#include "clients/m1transport/m1transport.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "base/encoding/encoding.h"
#include "contract/contractset/files.h"

namespace kiv::clients::m1transport {
namespace {

namespace boundary = ::kiv::contract::boundary;
namespace contractset = ::kiv::contract::contractset;
namespace validation = ::kiv::contract::validation;
using contractset::ContractId;

const std::string kURL = "dravo://dravo/";
const std::string kEntry = ContractId("/contracts/client/entries/v1/ipc-envelope");
constexpr std::uint32_t kSnapshot = 0xC3000002, kRead = 0xC3000008;

// A contract set of one trusted entry: the first generation's command envelope, whose "command"
// is one of three (so the contract check can refuse a call the envelope admits).
struct ContractFixture {
  ContractFixture() {
    files = contractset::InMemory({
        {"schemas/tooling/schema-registry.json",
         R"({"offlineOnly":true,"resources":[{"id":")" + kEntry +
             R"(","path":"clients/contract/entries/v1/ipc-envelope.schema.json"}],"trustedEntries":[{"uri":")" + kEntry +
             R"(","path":"clients/contract/entries/v1/ipc-envelope.schema.json"}]})"},
        {"schemas/entries/v1/ipc-envelope.schema.json",
         R"({"type":"object","additionalProperties":false,"required":["v","messageType","opId","command","request"],
             "properties":{"v":{"type":"integer"},"messageType":{"type":"string"},"opId":{"type":"string"},
               "command":{"type":"string","enum":["shell.snapshot","shell.resync","ipc.delivery.read"]},
               "request":{"type":["object","array"],"additionalProperties":false,"maxItems":0}}})"},
    });
    registry = validation::Registry::Load(files);
    EXPECT_TRUE(registry) << (registry ? "" : registry.error().Text());
    policy = boundary::NumericPolicy::Decode(R"({"rows":[{"entryUri":")" + kEntry +
                                             R"(","instancePointerPattern":"/v","numericKind":"integer","minimum":1,"maximum":1}]})")
                 .value();
    schemas = boundary::LoadSecuritySchemas(files).value();
  }
  boundary::Contracts Get() const {
    return boundary::Contracts{registry ? Result<const validation::Registry*>(registry->get())
                                        : Fail(registry.error()),
                               &policy, &schemas};
  }
  contractset::FileSource files;
  Result<std::unique_ptr<validation::Registry>> registry = nullptr;
  boundary::NumericPolicy policy;
  boundary::SecuritySchemas schemas;
};

std::string Envelope(const std::string& command, const std::string& v = "1", const std::string& request = "{}") {
  return R"({"v":)" + v + R"(,"messageType":"command","opId":"op-1","command":")" + command + R"(","request":)" +
         request + "}";
}
std::string Call(std::uint32_t method, const std::string& envelope, const std::string& id = "c-1") {
  return R"({"object":0,"method":0,"args":{"call-id":")" + id + R"(","methodID":)" + std::to_string(method) +
         R"(,"args":[")" + encoding::Base64Encode(AsBytes(envelope)) + R"("]}})";
}

class Window final : public NativeWindow {
 public:
  std::uint64_t ID() const override { return 3; }
  std::string Name() const override { return "m1"; }
  void ExecJS(const std::string& script) override { scripts.push_back(script); }
  void HandleMessage(const std::string& message) override { handled.push_back(message); }
  void Fullscreen() override {}
  void UnFullscreen() override {}
  bool IsFullscreen() override { return false; }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowClosing(std::function<void()>) override { return [] {}; }
  std::vector<std::string> scripts, handled;
};

class Processor final : public RuntimeCallProcessor {
 public:
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context&,
                                                                          const nativeconnect::RuntimeRequest& r) override {
    requests.push_back(r);
    if (fail) return {std::nullopt, Fail(nativeconnect::NewFixedSettlementError("ATTEMPT_CANCELLED", Error::New("x")))};
    return {json::Value("raw result"), Ok()};
  }
  std::vector<nativeconnect::RuntimeRequest> requests;
  bool fail = false;
};

struct Rig {
  ContractFixture contracts;
  Transport transport{[this] { return contracts.Get(); }};
  std::deque<std::function<void()>> tasks;
  std::shared_ptr<Window> window = std::make_shared<Window>();
  std::shared_ptr<Processor> processor = std::make_shared<Processor>();
  Rig() {
    transport.SetTaskRunner([this](std::function<void()> t) { tasks.push_back(std::move(t)); });
    EXPECT_TRUE(transport.Start(Context::Background(), processor));
    EXPECT_TRUE(transport.RegisterNativeDocument({3, "m1", kURL, "ctx", 1, 1}));
  }
  std::string Admit(const std::string& message, NativeMessageProvenance from = {kURL, true, false}) {
    auto a = transport.AdmitNativeCall(3, "m1", from, message);
    if (!a) return a.error().Text();
    a->release();
    return "ok " + a->route.Command;
  }
  void RunTasks() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
};

std::string Text(const Status& s) { return s ? "ok" : s.error().Text(); }

TEST(FirstGenerationTransport, Registration) {
  Rig rig;
  Transport& t = rig.transport;
  EXPECT_EQ(Text(t.RegisterNativeDocument({3, "m1", kURL, "ctx", 1, 1})), "native document already registered");
  EXPECT_EQ(Text(t.RegisterNativeDocument({4, "m1", "dravo://dravo", "ctx", 1, 1})), "invalid native document identity");
  EXPECT_EQ(Text(t.RegisterNativeDocument({4, "m1", "dravo://localhost/", "ctx", 1, 1})), "invalid native document identity");
  EXPECT_EQ(Text(t.RegisterNativeDocument({4, "", kURL, "ctx", 1, 1})), "invalid native document identity");
  EXPECT_EQ(Text(t.RegisterNativeDocument({4, "m1", kURL, "ctx", 0, 1})), "invalid native document identity");
  EXPECT_EQ(Text(t.RegisterNativeDocument({4, "m1", kURL, "ctx", 1, 0})), "invalid native document identity");
  t.RevokeNativeDocument(3);
  EXPECT_EQ(Text(t.RegisterNativeDocument({3, "m1", kURL, "ctx", 1, 1})), "ok");
  EXPECT_EQ(Text(t.Stop()), "ok");
  EXPECT_EQ(Text(t.RegisterNativeDocument({3, "m1", kURL, "ctx", 1, 1})), "native document already registered");
}

TEST(FirstGenerationTransport, DocumentURLs) {
  struct Row {
    const char* url;
    bool want;
  };
  const Row rows[] = {{"dravo://dravo/", true},        {"dravo://dravo/#part", true},  {"dravo://dravo/?", true},
                      {"dravo://dravo/?a=1", false},   {"dravo://dravo", false},       {"dravo://dravo/x", false},
                      {"dravo://u@dravo/", false},     {"dravo://dravo:1/", false},    {"https://dravo/", false},
                      {"dravo://localhost/", false}};
  for (const Row& row : rows) EXPECT_EQ(matchesPackagedDocumentURL(kURL, row.url), row.want) << row.url;
  EXPECT_FALSE(matchesPackagedDocumentURL("dravo://dravo", "dravo://dravo/"));
}

TEST(FirstGenerationTransport, AdmissionSteps) {
  Rig rig;
  const std::string good = Call(kSnapshot, Envelope("shell.snapshot"));
  std::string at_limit = good;
  at_limit.insert(1, std::string(nativeconnect::kMaxNativeMessageBytes - good.size(), ' '));
  struct Row {
    const char* name;
    std::string message;
    NativeMessageProvenance from;
    std::string want;
  };
  const NativeMessageProvenance top{kURL, true, false};
  const Row rows[] = {
      {"a good call", good, top, "ok shell.snapshot"},
      {"65,536 bytes", at_limit, top, "ok shell.snapshot"},
      {"65,537 bytes", " " + at_limit, top, "outer native message size"},
      {"a subframe", good, {kURL, false, false}, "untrusted native document"},
      {"another document", good, {"dravo://dravo/x", true, false}, "untrusted native document"},
      {"an unscannable call", "{", top, "outer scan: OBJECT_KEY"},
      {"v written 1.0", Call(kSnapshot, Envelope("shell.snapshot", "1.0")), top, "command envelope"},
      {"v written \"1\"", Call(kSnapshot, Envelope("shell.snapshot", "\"1\"")), top, "command envelope"},
      {"v 2", Call(kSnapshot, Envelope("shell.snapshot", "2")), top, "command envelope"},
      {"a null request", Call(kSnapshot, Envelope("shell.snapshot", "1", "null")), top, "command envelope"},
      // No object test and no nonce rule in this generation.
      {"an array request", Call(kSnapshot, Envelope("shell.snapshot", "1", "[]")), top, "ok shell.snapshot"},
      {"a sixth member", Call(kSnapshot, R"({"v":1,"messageType":"command","opId":"o","command":"shell.snapshot","request":{},"x":1})"),
       top, "command shape"},
      {"another method's command", Call(kSnapshot, Envelope("shell.resync")), top, "method command mismatch"},
      // A command operation needs the authenticated context, which only an authority gives.
      {"a command without an authority", Call(0xC3000009, Envelope("tasks.execute")), top,
       "pre-parse:AUTHENTICATED_CONTEXT_REQUIRED"},
  };
  for (const Row& row : rows) EXPECT_EQ(rig.Admit(row.message, row.from), row.want) << row.name;
  const boundary::AuthenticatedInputContext ctx{"acct", "peer", "sess", "1", "attempt"};
  std::vector<std::uint64_t> asked;
  rig.transport.SetAuthority([&](std::uint64_t window) {
    asked.push_back(window);
    return std::make_pair(std::optional(ctx), std::optional(ctx));
  });
  const std::string refused = rig.Admit(Call(0xC3000009, Envelope("tasks.execute")));
  EXPECT_EQ(refused.rfind("schema:", 0), 0u) << refused;  // "tasks.execute" is outside the schema's list
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{3}));
  // Every refusal after the slot gave it back: eight calls can still be held at once.
  std::vector<Release> held;
  for (int i = 0; i < 8; ++i) {
    auto a = rig.transport.AdmitNativeCall(3, "m1", top, good);
    ASSERT_TRUE(a) << i;
    held.push_back(a->release);
  }
  auto ninth = rig.transport.AdmitNativeCall(3, "m1", top, good);
  EXPECT_EQ(ninth ? "ok" : ninth.error().Text(), "document call limit");
  for (auto& r : held) r();
}

TEST(FirstGenerationTransport, RoutingAndRawSettlement) {
  Rig rig;
  rig.transport.HandleNativeMessage(rig.window, {kURL, true, false}, "dravo:runtime:ready");
  rig.transport.HandleNativeMessage(rig.window, {kURL, false, false}, "dravo:runtime:ready");
  // "dravo:drag" is a runtime call here: scanned, refused, never answered.
  rig.transport.HandleNativeMessage(rig.window, {kURL, true, false}, "dravo:drag");
  rig.transport.HandleNativeMessage(rig.window, {kURL, true, false}, Call(kSnapshot, Envelope("shell.resync"), "bad"));
  rig.transport.HandleNativeMessage(rig.window, {kURL, true, false}, Call(kSnapshot, Envelope("shell.snapshot")));
  ASSERT_EQ(rig.tasks.size(), 2u);
  rig.RunTasks();
  EXPECT_EQ(rig.window->handled, (std::vector<std::string>{"dravo:runtime:ready"}));
  EXPECT_EQ(rig.window->scripts,
            (std::vector<std::string>{R"(globalThis.__KIV_C3_RAW_SETTLE__({"id":"c-1","ok":true,"value":"raw result"});)"}));
  ASSERT_EQ(rig.processor->requests.size(), 1u);
  EXPECT_EQ(rig.processor->requests[0].WebviewWindowName, "m1");
  // Settlement codes are not passed on by this generation.
  rig.processor->fail = true;
  rig.transport.HandleNativeMessage(rig.window, {kURL, true, false}, Call(kRead, Envelope("ipc.delivery.read"), "c-2"));
  rig.RunTasks();
  EXPECT_EQ(rig.window->scripts.back(),
            R"(globalThis.__KIV_C3_RAW_SETTLE__({"id":"c-2","ok":false,"error":"runtime call rejected"});)");
  EXPECT_EQ(rig.transport.IngressStats().ContractEntries, 2u);
}

// A task runner that cannot start a thread refuses the call without throwing into the web
// view's callback, and the call's slot goes back: after eight such calls a ninth is still
// admitted and runs.
TEST(FirstGenerationTransport, AThreadThatCannotStartGivesTheSlotBack) {
  Rig rig;
  int refused = 0;
  rig.transport.SetTaskRunner([&](std::function<void()>) {
    ++refused;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  const std::string good = Call(kSnapshot, Envelope("shell.snapshot"));
  for (int i = 0; i < 8; ++i) {
    EXPECT_NO_THROW(rig.transport.HandleNativeMessage(rig.window, {kURL, true, false}, good)) << i;
  }
  EXPECT_EQ(refused, 8);
  EXPECT_TRUE(rig.window->scripts.empty());
  rig.transport.SetTaskRunner([&](std::function<void()> t) { rig.tasks.push_back(std::move(t)); });
  rig.transport.HandleNativeMessage(rig.window, {kURL, true, false}, good);
  ASSERT_EQ(rig.tasks.size(), 1u);
  rig.RunTasks();
  EXPECT_EQ(rig.window->scripts,
            (std::vector<std::string>{R"(globalThis.__KIV_C3_RAW_SETTLE__({"id":"c-1","ok":true,"value":"raw result"});)"}));
  // And every slot is free again.
  std::vector<Release> held;
  for (int i = 0; i < 8; ++i) {
    auto a = rig.transport.AdmitNativeCall(3, "m1", {kURL, true, false}, good);
    ASSERT_TRUE(a) << i;
    held.push_back(a->release);
  }
  for (auto& r : held) r();
}

}  // namespace
}  // namespace kiv::clients::m1transport
