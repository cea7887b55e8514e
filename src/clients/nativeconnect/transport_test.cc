#include "clients/nativeconnect/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/catalog.h"
#include "clients/contract/desktopconnectaiv3/catalog.h"
#include "clients/contract/desktopconnectv3/selection.h"
#include "contract/contract.h"

namespace kiv::clients::nativeconnect {
namespace {

const std::string kURL = "dravo://localhost/";
const std::vector<Method> kRows{{0xC3020001, "Bootstrap", "desktop.bootstrap", "ipc.desktop-connect-v2.bootstrap"},
                                {0xC3020002, "Snapshot", "desktop.snapshot", "ipc.desktop-connect-v2.snapshot"},
                                {0xC3020007, "Read", "desktop.delivery.read", "ipc.desktop-connect-v2.delivery-read"}};
constexpr std::uint32_t kBootstrap = 0xC3020001, kSnapshot = 0xC3020002, kDirect = 0xC3020101;

std::string Envelope(const std::string& command, const std::string& nonce = "n-1") {
  return R"({"v":2,"messageType":"command","opId":"op-1","command":")" + command + R"(","request":{"requestNonce":")" +
         nonce + R"("}})";
}
std::string Wire(const std::string& envelope) { return encoding::Base64Encode(AsBytes(envelope)); }
std::string Call(std::uint32_t method, const std::string& wire, const std::string& call_id = "c-1") {
  return R"({"object":0,"method":0,"args":{"call-id":")" + call_id + R"(","methodID":)" + std::to_string(method) +
         R"(,"args":[")" + wire + R"("]}})";
}
std::string Reply(const std::string& command, const std::string& method, const std::string& nonce = "n-1",
                  std::size_t pad = 0) {
  std::string head = R"({"messageType":"reply","command":")" + command + R"(","method":")" + method +
                     R"(","requestNonce":")" + nonce + R"(","pad":")";
  return head + std::string(pad, 'p') + "\"}";
}
std::string Rejected(const std::string& id = "c-1", const std::string& code = "runtime call rejected") {
  return R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":")" + id + R"(","ok":false,"error":")" + code + R"("});)";
}

class FakeWindow final : public NativeWindow {
 public:
  FakeWindow(std::uint64_t id, std::string name) : id_(id), name_(std::move(name)) {}
  std::uint64_t ID() const override { return id_; }
  std::string Name() const override { return name_; }
  void ExecJS(const std::string& script) override { scripts.push_back(script); }
  void HandleMessage(const std::string& message) override { handled.push_back(message); }
  void Fullscreen() override {
    ++changes, fullscreen = true;
    if (on_fullscreen) on_fullscreen();
  }
  void UnFullscreen() override { ++changes, fullscreen = false; }
  bool IsFullscreen() override { return fullscreen; }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowClosing(std::function<void()> handler) override {
    closing.push_back(std::move(handler));
    return [] {};
  }
  void Rename(std::string name) { name_ = std::move(name); }

  std::vector<std::string> scripts, handled;
  std::vector<std::function<void()>> closing;
  std::function<void()> on_fullscreen;
  bool fullscreen = false;
  int changes = 0;

 private:
  std::uint64_t id_;
  std::string name_;
};

class FakeProcessor final : public RuntimeCallProcessor {
 public:
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context& ctx,
                                                                          const RuntimeRequest& request) override {
    requests.push_back(request);
    auto attempt = std::static_pointer_cast<std::uint64_t>(ctx.Value(attemptKey()));
    attempts.push_back(attempt ? static_cast<int>(*attempt) : -1);
    if (error) return {std::nullopt, Fail(*error)};
    return {result, Ok()};
  }
  std::vector<RuntimeRequest> requests;
  std::vector<int> attempts;
  std::optional<json::Value> result;
  std::optional<Error> error;
};

NativeDocumentIdentity Identity(std::uint64_t window = 7, std::string name = "main") {
  return {window, std::move(name), kURL, "ctx-1", 1, 2, 3};
}

// One transport over a version-2 catalogue with tasks run when the test says, a window, a
// processor and a signer recording what it signed.
struct Rig {
  std::shared_ptr<DravoTransport> transport;
  std::deque<std::function<void()>> tasks;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(7, "main");
  std::shared_ptr<FakeProcessor> processor = std::make_shared<FakeProcessor>();
  std::vector<NativeReplyFields> signed_fields;
  std::vector<std::string> codes;
  std::vector<std::string> revoked;
  std::size_t carrier_size = 0;  // 0: "carrier:" and the reply
  NativeDocumentRegistration registration;

  explicit Rig(bool register_window = true, NativeReplyValidator reply_validator = nullptr,
               const std::vector<Method>& rows = kRows) {
    auto catalog = NewNativeCatalog(2, "entries/desktop-connect/v2/command", rows, {0xC3020007});
    EXPECT_TRUE(catalog);
    EXPECT_TRUE((*catalog)->SetDirectMethod("terminal.attach", "TerminalAttach", kDirect, "native.terminal-attach"));
    auto ok = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) { return Ok(); };
    auto made = NewCatalogDravoTransport(std::move(*catalog), "entries/desktop-connect/v2/reply", ok,
                                         reply_validator ? reply_validator : ok);
    EXPECT_TRUE(made);
    transport = std::move(*made);
    transport->SetTaskRunner([this](std::function<void()> task) { tasks.push_back(std::move(task)); });
    EXPECT_TRUE(transport->SetQualificationDiagnostic([this](std::string_view code) { codes.emplace_back(code); }));
    EXPECT_TRUE(transport->SetDocumentLifecycle([](const NativeDocumentIdentity&) { return Ok(); },
                                                [this](const NativeDocumentIdentity& id) {
                                                  revoked.push_back(id.ContextID + "@" + std::to_string(id.WindowID));
                                                }));
    EXPECT_TRUE(transport->Start(Context::Background(), processor));
    if (register_window) registration = Register(window.get());
  }
  NativeReplySigner Signer() {
    return [this](const NativeReplyFields& fields, ByteView reply) -> Result<std::string> {
      signed_fields.push_back(fields);
      if (carrier_size != 0) return std::string(carrier_size, 'c');
      return "carrier:" + std::string(AsText(reply));
    };
  }
  NativeDocumentRegistration Register(NativeWindow* w, NativeDocumentIdentity id = Identity()) {
    NativeWindow* const windows[] = {w};
    auto r = transport->registerNativeDocumentRecord(Signer(), windows, id);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : NativeDocumentRegistration{};
  }
  void Post(const std::string& message, NativeMessageProvenance from = {kURL, true, false}) {
    transport->HandleNativeMessage(window, from, message);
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

TEST(DravoTransport, ConstructionRefusals) {
  auto ok = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) { return Ok(); };
  auto rrv = [](std::string_view, ByteView, ByteView, const NativeDocumentIdentity&) { return Ok(); };
  auto catalog = [] { return std::move(*NewNativeCatalog(2, "entries/x/command", kRows)); };
  auto workspace = [] {
    return std::move(*NewWorkspaceNativeCatalog(3, "entries/x/command", WorkspaceFamily::kDesktopConnectV3, false, "",
                                                {{0xC3030011, "ConnectSession", "sessions.connect", "ipc.x"}}));
  };
  auto text = [](const Result<std::shared_ptr<DravoTransport>>& r) { return r ? "ok" : r.error().Text(); };
  EXPECT_EQ(text(NewCatalogDravoTransport(nullptr, "r", ok, ok)), "incomplete native product transport");
  EXPECT_EQ(text(NewCatalogDravoTransport(catalog(), "", ok, ok)), "incomplete native product transport");
  EXPECT_EQ(text(NewCatalogDravoTransport(catalog(), "r", nullptr, ok)), "incomplete native product transport");
  EXPECT_EQ(text(NewCatalogDravoTransport(catalog(), "r", ok, nullptr)), "incomplete native product transport");
  EXPECT_EQ(text(NewCatalogDravoTransport(catalog(), "r", ok, ok, {rrv, rrv})), "ambiguous request reply validator");
  EXPECT_EQ(text(NewCatalogDravoTransport(workspace(), "r", ok, ok)), "selected request reply validator required");
  EXPECT_EQ(text(NewCatalogDravoTransport(workspace(), "r", ok, ok, {rrv})), "ok");
  auto t = std::move(*NewCatalogDravoTransport(catalog(), "r", ok, ok));
  EXPECT_EQ(Text(t->Start(Context::Background(), nullptr)), "nil Dravo message processor");
  EXPECT_TRUE(t->JSClient().empty());
  auto dispatch = [](const Context&, const ProductDispatchRoute&, const std::shared_ptr<ValidatedProductCall>&) -> Result<ProductDispatchOutcome> {
    return ProductDispatchOutcome{};
  };
  EXPECT_EQ(Text(t->SetProductDispatcher(nullptr)), "product dispatcher unavailable");
  EXPECT_EQ(Text(t->SetProductDispatcher(dispatch)), "ok");
  EXPECT_EQ(Text(t->SetProductDispatcher(dispatch)), "product dispatcher already installed");
  EXPECT_EQ(Text(t->SetQualificationDiagnostic(nullptr)), "qualification diagnostic unavailable");
  EXPECT_EQ(Text(t->SetQualificationDiagnostic([](std::string_view) {})), "ok");
  EXPECT_EQ(Text(t->SetQualificationDiagnostic([](std::string_view) {})), "qualification diagnostic already installed");
  EXPECT_EQ(Text(t->SetDocumentLifecycle(nullptr, [](const NativeDocumentIdentity&) {})), "document lifecycle unavailable");
}

TEST(DravoTransport, RegistrationTokensAndRefusals) {
  Rig rig;
  EXPECT_EQ(rig.registration.token, 1u);
  EXPECT_EQ(rig.registration.window, rig.window.get());
  auto signer = rig.Signer();
  EXPECT_EQ(Text(rig.transport->RegisterNativeSignedDocument(Identity(), signer)), "native document already registered");
  EXPECT_EQ(Text(rig.transport->RegisterNativeDocument(Identity(8))), "incomplete native product identity");
  EXPECT_EQ(Text(rig.transport->RegisterNativeSignedDocument(Identity(8), nullptr)), "nil native document signer");
  struct Row {
    const char* name;
    NativeDocumentIdentity id;
    const char* want;
  };
  auto with = [](auto change) {
    NativeDocumentIdentity id = Identity(9);
    change(id);
    return id;
  };
  const Row rows[] = {
      {"window id 0", with([](auto& i) { i.WindowID = 0; }), "invalid native document identity"},
      {"no name", with([](auto& i) { i.Name.clear(); }), "invalid native document identity"},
      {"a foreign URL", with([](auto& i) { i.DocumentURL = "https://example.invalid/"; }), "invalid native document identity"},
      {"no final slash", with([](auto& i) { i.DocumentURL = "dravo://localhost"; }), "invalid native document identity"},
      {"no context", with([](auto& i) { i.ContextID.clear(); }), "invalid native document identity"},
      {"process generation 0", with([](auto& i) { i.ProcessGeneration = 0; }), "invalid native document identity"},
      {"subscription generation 0", with([](auto& i) { i.SubscriptionGeneration = 0; }), "invalid native document identity"},
      {"context generation 0", with([](auto& i) { i.ContextGeneration = 0; }), "incomplete native product identity"},
      {"the Windows row", with([](auto& i) { i.DocumentURL = "http://dravo.invalid/"; }), "ok"},
  };
  for (const Row& row : rows) EXPECT_EQ(Text(rig.transport->RegisterNativeSignedDocument(row.id, signer)), row.want) << row.name;
  NativeWindow* const two[] = {rig.window.get(), rig.window.get()};
  EXPECT_EQ(rig.transport->registerNativeDocumentRecord(signer, two, Identity(10)).error().Text(),
            "native document unavailable");
  EXPECT_EQ(rig.transport->Documents(), 2u);
  // The lifecycle can no longer be installed once a document is registered.
  EXPECT_EQ(Text(rig.transport->SetDocumentLifecycle([](const NativeDocumentIdentity&) { return Ok(); },
                                                     [](const NativeDocumentIdentity&) {})),
            "document lifecycle already installed");

  // A revocation holding an older registration of a re-registered window changes nothing.
  const NativeDocumentRegistration first = rig.registration;
  rig.transport->revokeNativeRegistration(first);
  EXPECT_EQ(rig.revoked, (std::vector<std::string>{"ctx-1@7"}));
  const NativeDocumentRegistration second = rig.Register(rig.window.get());
  EXPECT_EQ(second.token, 3u);  // after the Windows-row document's 2: tokens only rise
  rig.transport->revokeNativeRegistration(first);
  EXPECT_TRUE(rig.transport->nativeDocumentRegistrationCurrent(7, "main", second));
  EXPECT_FALSE(rig.transport->nativeDocumentRegistrationCurrent(7, "main", first));
  EXPECT_FALSE(rig.transport->nativeDocumentRegistrationCurrent(7, "renamed", second));
  EXPECT_EQ(rig.revoked.size(), 1u);
  rig.transport->RevokeNativeDocument(7);
  EXPECT_EQ(rig.revoked.size(), 2u);
}

TEST(DravoTransport, AFailingRegisteredHookRevokesTheDocumentAgain) {
  Rig rig(false);
  auto ok = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) { return Ok(); };
  auto t = std::move(*NewCatalogDravoTransport(std::move(*NewNativeCatalog(2, "e/command", kRows)), "e/reply", ok, ok));
  std::vector<std::string> seen;
  ASSERT_TRUE(t->SetDocumentLifecycle([](const NativeDocumentIdentity&) { return Status(Fail(Error::New("refused"))); },
                                      [&](const NativeDocumentIdentity& id) { seen.push_back(id.ContextID); }));
  EXPECT_EQ(Text(t->RegisterNativeSignedDocument(Identity(), rig.Signer())), "refused");
  EXPECT_EQ(t->Documents(), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"ctx-1"}));
}

TEST(DravoTransport, CapacityOfDocumentsAndOfTheIngressRegistry) {
  Rig rig(false);
  auto signer = rig.Signer();
  for (std::uint64_t id = 1; id <= kMaxNativeDocuments; ++id) {
    ASSERT_TRUE(rig.transport->RegisterNativeSignedDocument(Identity(id), signer));
  }
  EXPECT_EQ(Text(rig.transport->RegisterNativeSignedDocument(Identity(kMaxNativeDocuments + 1), signer)),
            "native document capacity");
  // Ingress records fill the process's table to its bound; the next gets id 0.
  std::vector<std::uint64_t> ids;
  std::vector<std::shared_ptr<FakeWindow>> windows;
  const std::size_t room = kMaxNativeIngressRecords - NativeIngressRecords();
  for (std::size_t i = 0; i < room; ++i) {
    const std::uint64_t wid = i + 1;
    windows.push_back(std::make_shared<FakeWindow>(wid, "main"));
    auto stored = NativeDocumentRegistration{nullptr, Identity(wid), wid};
    const std::uint64_t id = registerNativeIngressForRegistration(rig.transport, windows.back(), stored);
    ASSERT_NE(id, 0u) << i;
    if (!ids.empty()) {
      EXPECT_GT(id, ids.back());
    }
    ids.push_back(id);
  }
  auto last = std::make_shared<FakeWindow>(1, "main");
  EXPECT_EQ(registerNativeIngressForRegistration(rig.transport, last, {nullptr, Identity(1), 1}), 0u);
  unregisterNativeIngress(ids.back());
  const std::uint64_t again = registerNativeIngressForRegistration(rig.transport, last, {nullptr, Identity(1), 1});
  EXPECT_GT(again, ids.back());  // ids are never reused
  ids.push_back(again);
  for (std::uint64_t id : ids) unregisterNativeIngress(id);
  // A registration that is not current gets no record.
  EXPECT_EQ(registerNativeIngressForRegistration(rig.transport, last, {nullptr, Identity(1), 99}), 0u);
}

TEST(DravoTransport, NativeHandlesTeardownsAndTheIngressRoad) {
  Rig rig;
  const std::size_t records = NativeIngressRecords();
  const std::uint64_t ingress = registerNativeIngressForRegistration(rig.transport, rig.window, rig.registration);
  ASSERT_NE(ingress, 0u);
  int teardowns = 0;
  const std::function<void()> teardown[] = {[&] { ++teardowns; }};
  const std::function<void()> two[] = {teardown[0], teardown[0]};
  EXPECT_EQ(Text(rig.transport->attachNativeHandleForRegistration(0, teardown, rig.registration)),
            "native document handle unavailable");
  EXPECT_EQ(Text(rig.transport->attachNativeHandleForRegistration(ingress, two, rig.registration)),
            "native document teardown unavailable");
  ASSERT_EQ(Text(rig.transport->attachNativeHandleForRegistration(ingress, teardown, rig.registration)), "ok");
  EXPECT_EQ(Text(rig.transport->attachNativeHandleForRegistration(ingress + 1, teardown, rig.registration)),
            "native document handle unavailable");

  // A message through the ingress id reaches the routing of its registration.
  dispatchNativeIngress(ingress, "dravo:runtime:ready", kURL, true, false);
  rig.RunTasks();
  EXPECT_EQ(rig.window->handled, (std::vector<std::string>{"dravo:runtime:ready"}));

  rig.window->closing.clear();
  rig.transport->revokeNativeRegistration(rig.registration);
  EXPECT_EQ(teardowns, 1);
  EXPECT_EQ(NativeIngressRecords(), records);
  EXPECT_EQ(rig.revoked, (std::vector<std::string>{"ctx-1@7"}));
  // An unregistered id is ignored.
  dispatchNativeIngress(ingress, "dravo:runtime:ready", kURL, true, false);
  rig.RunTasks();
  EXPECT_EQ(rig.window->handled.size(), 1u);
}

TEST(DravoTransport, StopConsultsTheFenceThenEmptiesEverything) {
  Rig rig;
  const std::uint64_t ingress = registerNativeIngressForRegistration(rig.transport, rig.window, rig.registration);
  int teardowns = 0;
  const std::function<void()> teardown[] = {[&] { ++teardowns; }};
  ASSERT_TRUE(rig.transport->attachNativeHandleForRegistration(ingress, teardown, rig.registration));
  int fenced = 0;
  rig.transport->SetShutdownFence([&]() -> Status {
    ++fenced;
    if (fenced == 1) return Fail(Error::New("client busy"));
    return Ok();
  });
  const std::size_t records = NativeIngressRecords();
  EXPECT_EQ(Text(rig.transport->Stop()), "client busy");
  EXPECT_EQ(rig.transport->Documents(), 1u);
  EXPECT_EQ(NativeIngressRecords(), records);
  EXPECT_EQ(teardowns, 0);

  EXPECT_EQ(Text(rig.transport->Stop()), "ok");
  EXPECT_EQ(rig.transport->Documents(), 0u);
  EXPECT_EQ(NativeIngressRecords(), records - 1);
  EXPECT_EQ(teardowns, 1);
  EXPECT_EQ(rig.revoked, (std::vector<std::string>{"ctx-1@7"}));
  EXPECT_EQ(Text(rig.transport->Stop()), "ok");
  EXPECT_EQ(fenced, 3);
  EXPECT_EQ(rig.revoked.size(), 1u);
}

// With the desktop-connect v2 reply validator a reply settles signed only once it passes as a v2
// reply: its schema and the delivery read's nonces, which the route check alone does not see.
TEST(DravoTransport, TheV2ReplyValidatorChecksEveryReply) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  const kiv::contract::boundary::AuthenticatedInputContext ctx{"acct", "peer", "sess", "1", "attempt"};
  const std::vector<Method> rows = contract::desktopconnectv2::BaseMethods();
  std::uint32_t read = 0;
  for (const Method& m : rows) {
    if (m.Command == "desktop.delivery.read") read = m.ID;
  }
  ASSERT_NE(read, 0u);
  auto delivery = [](const std::string& nonce) {
    return R"({"direction":"host-to-web-reply","contextId":"ctx","processGeneration":1,"contextGeneration":2,)"
           R"("subscriptionGeneration":3,"endpoint":"reply","topic":"","topicSequence":0,"deliveryId":"d-1",)"
           R"("command":"sessions.get","method":"GetSession","requestNonce":")" + nonce + R"(","readNonce":")" +
           nonce + R"(","payloadLength":2,"payloadSha256":")" +
           encoding::HexEncode(crypto::Sha256(AsBytes(std::string("{}")))) +
           R"(","payloadBase64":"e30=","signatureBase64":")" + encoding::Base64Encode(Bytes(64, std::byte{7})) +
           R"("})";
  };
  auto reply = [](const std::string& result) {
    return R"({"v":2,"messageType":"reply","reply":"desktop.delivery.read.reply","command":"desktop.delivery.read",)"
           R"("method":"DesktopReadDeliveries","requestNonce":"n-1","ok":true,"result":)" + result + "}";
  };
  struct Row {
    const char* name;
    std::string reply;
    bool settles_signed;
  };
  const Row table[] = {
      {"an empty read", reply(R"({"deliveries":[],"resyncRequired":false})"), true},
      {"a read of one delivery", reply(R"({"deliveries":[)" + delivery("n-1") + R"(],"resyncRequired":false})"), true},
      {"a delivery read under another nonce",
       reply(R"({"deliveries":[)" + delivery("n-2") + R"(],"resyncRequired":false})"), false},
      {"a result the schema refuses", reply(R"({"deliveries":[]})"), false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    Rig rig(true, DesktopConnectV2ReplyValidator(ctx, ctx), rows);
    rig.processor->result = json::Value(row.reply);
    rig.Post(Call(read, Wire(Envelope("desktop.delivery.read"))));
    rig.RunTasks();
    ASSERT_EQ(rig.window->scripts.size(), 1u);
    if (row.settles_signed) {
      EXPECT_EQ(rig.signed_fields.size(), 1u);
      EXPECT_NE(rig.window->scripts[0].find(R"("ok":true)"), std::string::npos) << rig.window->scripts[0];
    } else {
      EXPECT_TRUE(rig.signed_fields.empty());
      EXPECT_EQ(rig.window->scripts[0], Rejected());
    }
    EXPECT_TRUE(rig.transport->UpdateIdle());
  }
}

TEST(DravoTransport, ASignedReplyIsSettledWithItsCarrier) {
  Rig rig;
  rig.processor->result = json::Value(Reply("desktop.snapshot", "Snapshot"));
  rig.Post(Call(kSnapshot, Wire(Envelope("desktop.snapshot"))));
  ASSERT_EQ(rig.tasks.size(), 1u);
  rig.RunTasks();
  ASSERT_EQ(rig.processor->requests.size(), 1u);
  const RuntimeRequest& req = rig.processor->requests[0];
  EXPECT_EQ(req.WebviewWindowID, 7u);
  EXPECT_EQ(req.WebviewWindowName, "main");
  EXPECT_EQ(req.Args, R"({"call-id":"c-1","methodID":)" + std::to_string(kSnapshot) + R"(,"args":[")" +
                          Wire(Envelope("desktop.snapshot")) + R"("]})");
  EXPECT_EQ(rig.processor->attempts, (std::vector<int>{0}));
  std::string value;
  json::AppendString(value, "carrier:" + Reply("desktop.snapshot", "Snapshot"), {});
  EXPECT_EQ(rig.window->scripts,
            (std::vector<std::string>{R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":"c-1","ok":true,"value":)" + value +
                                      "});"}));
  ASSERT_EQ(rig.signed_fields.size(), 1u);
  NativeReplyFields want{"host-to-web-reply", "ctx-1", 1, 2, 3, "reply", "", 0, "native-reply-1-1", "desktop.snapshot",
                         "Snapshot", "n-1", "n-1"};
  EXPECT_EQ(rig.signed_fields[0], want);
  EXPECT_TRUE(rig.transport->UpdateIdle());  // the slot is free again
  EXPECT_EQ(rig.transport->IngressStats().InnerDecodeEntries, 1u);
  EXPECT_EQ(rig.transport->IngressStats().ContractEntries, 1u);

  // Delivery numbers rise across the documents of the transport.
  auto other = std::make_shared<FakeWindow>(8, "other");
  rig.Register(other.get(), Identity(8, "other"));
  rig.transport->HandleNativeMessage(other, {kURL, true, false}, Call(kSnapshot, Wire(Envelope("desktop.snapshot")), "c-9"));
  rig.RunTasks();
  ASSERT_EQ(rig.signed_fields.size(), 2u);
  EXPECT_EQ(rig.signed_fields[1].DeliveryID, "native-reply-2-2");
}

TEST(DravoTransport, ReplyAndCarrierBoundsAndRouteChecks) {
  const std::size_t overhead = Reply("desktop.snapshot", "Snapshot").size();
  struct Row {
    const char* name;
    std::optional<json::Value> result;
    std::size_t carrier;
    bool signed_ok;
  };
  const Row rows[] = {
      {"a reply of 262,144 bytes", json::Value(Reply("desktop.snapshot", "Snapshot", "n-1", kMaxReplyBytes - overhead)), 0,
       true},
      {"a reply of 262,145 bytes",
       json::Value(Reply("desktop.snapshot", "Snapshot", "n-1", kMaxReplyBytes - overhead + 1)), 0, false},
      {"a carrier of 524,288 bytes", json::Value(Reply("desktop.snapshot", "Snapshot")), kMaxCarrierBytes, true},
      {"a carrier of 524,289 bytes", json::Value(Reply("desktop.snapshot", "Snapshot")), kMaxCarrierBytes + 1, false},
      {"another method", json::Value(Reply("desktop.snapshot", "Bootstrap")), 0, false},
      {"another nonce", json::Value(Reply("desktop.snapshot", "Snapshot", "n-2")), 0, false},
      {"a result that is not a text", json::Value(true), 0, false},
      {"no result", std::nullopt, 0, false},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.carrier_size = row.carrier;
    rig.processor->result = row.result;
    rig.Post(Call(kSnapshot, Wire(Envelope("desktop.snapshot"))));
    rig.RunTasks();
    ASSERT_EQ(rig.window->scripts.size(), 1u) << row.name;
    EXPECT_EQ(rig.window->scripts[0].find(R"("ok":true)") != std::string::npos, row.signed_ok) << row.name;
    if (!row.signed_ok) {
      EXPECT_EQ(rig.window->scripts[0], Rejected()) << row.name;
    }
    EXPECT_TRUE(rig.transport->UpdateIdle()) << row.name;
  }
}

TEST(DravoTransport, ErrorsSettleOnlyTheirCodesAndStartUpCallsReportThem) {
  struct Row {
    const char* name;
    std::uint32_t method;
    std::string command;
    Error err;
    std::string settled;
    std::vector<std::string> codes;
  };
  const Row rows[] = {
      {"a cancelled attempt", kSnapshot, "desktop.snapshot",
       NewFixedSettlementError("ATTEMPT_CANCELLED", Error::New("cancelled")), Rejected("c-1", "ATTEMPT_CANCELLED"), {}},
      {"a failing bootstrap", kBootstrap, "desktop.bootstrap", Error::New("desktop: snapshot unavailable"), Rejected(),
       {"NATIVE_START_DISPATCH_FAILED", "NATIVE_START_SNAPSHOT_FAILED"}},
      {"the same failure of another command", kSnapshot, "desktop.snapshot", Error::New("desktop: snapshot unavailable"),
       Rejected(), {}},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.processor->error = row.err;
    rig.Post(Call(row.method, Wire(Envelope(row.command))));
    rig.RunTasks();
    EXPECT_EQ(rig.window->scripts, (std::vector<std::string>{row.settled})) << row.name;
    EXPECT_EQ(rig.codes, row.codes) << row.name;
  }
  Rig rig;
  rig.processor->result = json::Value(Reply("desktop.bootstrap", "Bootstrap"));
  rig.Post(Call(kBootstrap, Wire(Envelope("desktop.bootstrap"))));
  rig.RunTasks();
  EXPECT_EQ(rig.codes, (std::vector<std::string>{"NATIVE_START_REPLY_SIGNED"}));
}

TEST(DravoTransport, RoutingByPrefix) {
  const std::string good = Call(kSnapshot, Wire(Envelope("desktop.snapshot")));
  struct Row {
    const char* name;
    std::string message;
    NativeMessageProvenance from;
    std::size_t tasks;
    std::vector<std::string> scripts;
    std::vector<std::string> codes;
  };
  const NativeMessageProvenance top{kURL, true, false};
  const std::vector<std::string> none;
  const Row rows[] = {
      {"a runtime call", good, top, 1, none, {}},
      {"a session-window message that is not JSON", "kiv-connect:session-window-v1:" + good, top, 0, none, {}},
      {"the bare session-window prefix", "kiv-connect:session-window-v1:", top, 0, none, {}},
      {"an overlay-manager message", "kiv-connect:overlay-manager-v1:" + good, top, 0, none, {}},
      {"a vault-bind diagnostic", "kiv-connect:qualification:vault-bind-v1:" + good, top, 0, none, {}},
      {"a withdrawal diagnostic", "kiv-connect:qualification:withdrawal-v1:x", top, 0, none, {}},
      {"a known sync-status code", "kiv-connect:qualification:sync-status:SYNC_STATUS_NATIVE_TIMEOUT", top, 0, none,
       {"SYNC_STATUS_NATIVE_TIMEOUT"}},
      {"an unknown sync-status code", "kiv-connect:qualification:sync-status:SYNC_STATUS_X", top, 0, none, {}},
      {"a sync-status code from a subframe", "kiv-connect:qualification:sync-status:SYNC_STATUS_NATIVE_TIMEOUT",
       {kURL, false, false}, 0, none, {}},
      {"the ready message", "dravo:runtime:ready", top, 1, none, {}},
      {"the ready message from a subframe", "dravo:runtime:ready", {kURL, false, false}, 0, none, {}},
      // Not the ready message: a runtime call the scanner refuses, without an answer.
      {"the ready message with a trailing blank", "dravo:runtime:ready ", top, 0, none,
       {"NATIVE_START_INGRESS_REJECTED"}},
      {"a call from a subframe", good, {kURL, false, false}, 0, none, {"NATIVE_START_INGRESS_REJECTED"}},
      {"a call from a foreign URL", good, {"https://example.invalid/", true, false}, 0, none,
       {"NATIVE_START_INGRESS_REJECTED"}},
      // Refused after its call id was read: answered.
      {"a command of another method", Call(kSnapshot, Wire(Envelope("desktop.bootstrap"))), top, 0, {Rejected()},
       {"NATIVE_START_INGRESS_REJECTED"}},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.Post(row.message, row.from);
    EXPECT_EQ(rig.tasks.size(), row.tasks) << row.name;
    EXPECT_EQ(rig.window->scripts, row.scripts) << row.name;
    EXPECT_EQ(rig.codes, row.codes) << row.name;
    rig.RunTasks();
    EXPECT_TRUE(rig.processor->requests.size() <= 1) << row.name;
    if (row.message == "dravo:runtime:ready" && row.tasks == 1) {
      EXPECT_EQ(rig.window->handled, (std::vector<std::string>{"dravo:runtime:ready"}));
    }
    if (row.message != good) {
      EXPECT_TRUE(rig.processor->requests.empty()) << row.name;
    }
  }
  // A renamed window is ignored whatever the message.
  Rig rig;
  rig.window->Rename("renamed");
  for (const std::string& m : {good, std::string("dravo:runtime:ready"),
                               std::string("kiv-connect:qualification:sync-status:SYNC_STATUS_NATIVE_TIMEOUT")}) {
    rig.Post(m);
  }
  EXPECT_TRUE(rig.tasks.empty());
  EXPECT_TRUE(rig.codes.empty());
  EXPECT_TRUE(rig.window->scripts.empty());
}

TEST(DravoTransport, TheNinthCallIsAnsweredAndAStaleCallIsDropped) {
  Rig rig;
  for (int i = 1; i <= 9; ++i) {
    rig.Post(Call(kSnapshot, Wire(Envelope("desktop.snapshot")), "c-" + std::to_string(i)));
  }
  EXPECT_EQ(rig.tasks.size(), 8u);
  EXPECT_EQ(rig.window->scripts, (std::vector<std::string>{Rejected("c-9")}));
  // The document goes while its calls wait: none is answered, every slot is released.
  rig.transport->RevokeNativeDocument(7);
  rig.RunTasks();
  EXPECT_EQ(rig.window->scripts.size(), 1u);
  EXPECT_TRUE(rig.processor->requests.empty());
  EXPECT_TRUE(rig.transport->UpdateIdle());

  // Renamed while the call runs: the processor ran, no settlement.
  Rig renamed;
  renamed.processor->result = json::Value(Reply("desktop.snapshot", "Snapshot"));
  renamed.Post(Call(kSnapshot, Wire(Envelope("desktop.snapshot"))));
  auto task = std::move(renamed.tasks.front());
  renamed.tasks.clear();
  renamed.window->Rename("other");
  task();
  EXPECT_TRUE(renamed.window->scripts.empty());
  EXPECT_TRUE(renamed.transport->UpdateIdle());
}

TEST(DravoTransport, TheDispatcherHandlesConsumesOrPassesOn) {
  struct Row {
    const char* name;
    bool handled;
    bool consume;
    bool keep_slot;  // the dispatcher holds the release it consumed
  };
  const Row rows[] = {{"handled", true, false, false},
                      {"handled and consumed", true, true, true},
                      {"not handled", false, false, false}};
  for (const Row& row : rows) {
    Rig rig;
    rig.processor->result = json::Value(Reply("desktop.snapshot", "Snapshot"));
    ValidatedProductCall* kept = nullptr;
    Release held;
    std::vector<ProductDispatchRoute> routes;
    ASSERT_TRUE(rig.transport->SetProductDispatcher(
        [&](const Context& ctx, const ProductDispatchRoute& route,
            const std::shared_ptr<ValidatedProductCall>& call) -> Result<ProductDispatchOutcome> {
          routes.push_back(route);
          EXPECT_TRUE(ctx.Value(attemptKey()));
          kept = call.get();
          if (row.consume) {
            auto consumed = call->Consume();
            EXPECT_TRUE(consumed);
            if (consumed) held = consumed->release;
          }
          return ProductDispatchOutcome{Reply("desktop.snapshot", "Snapshot"), row.handled};
        }));
    rig.Post(Call(kSnapshot, Wire(Envelope("desktop.snapshot"))));
    // Run the task by hand so the product call can be tried again before it goes.
    auto task = std::move(rig.tasks.front());
    rig.tasks.clear();
    task();
    ASSERT_EQ(routes.size(), 1u) << row.name;
    EXPECT_EQ(routes[0].Command, "desktop.snapshot");
    EXPECT_EQ(routes[0].Method, "Snapshot");
    EXPECT_EQ(routes[0].RequestNonce, "n-1");
    EXPECT_EQ(std::string(AsText(routes[0].CommandBytes)), Envelope("desktop.snapshot"));
    EXPECT_EQ(rig.processor->requests.size(), row.handled ? 0u : 1u) << row.name;
    ASSERT_EQ(rig.window->scripts.size(), 1u) << row.name;
    EXPECT_NE(rig.window->scripts[0].find(R"("ok":true)"), std::string::npos) << row.name;
    EXPECT_EQ(rig.transport->UpdateIdle(), !row.keep_slot) << row.name;
    if (held) held();
    EXPECT_TRUE(rig.transport->UpdateIdle()) << row.name;
  }
}

// The processor of a call the dispatcher passed on, trying to consume the kept product call.
class ConsumingProcessor final : public RuntimeCallProcessor {
 public:
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context&,
                                                                          const RuntimeRequest&) override {
    if (kept != nullptr) attempt = kept->Consume() ? "consumed" : kept->Consume().error().Text();
    return {json::Value(Reply("desktop.snapshot", "Snapshot")), Ok()};
  }
  ValidatedProductCall* kept = nullptr;
  std::string attempt;
};

TEST(DravoTransport, ADispatcherThatPassedCannotConsumeLater) {
  Rig rig;
  auto processor = std::make_shared<ConsumingProcessor>();
  ASSERT_TRUE(rig.transport->Stop());
  ASSERT_TRUE(rig.transport->Start(Context::Background(), processor));
  rig.Register(rig.window.get());
  ASSERT_TRUE(rig.transport->SetProductDispatcher(
      [&](const Context&, const ProductDispatchRoute&, const std::shared_ptr<ValidatedProductCall>& call) -> Result<ProductDispatchOutcome> {
        processor->kept = call.get();
        return ProductDispatchOutcome{"", false};
      }));
  rig.Post(Call(kSnapshot, Wire(Envelope("desktop.snapshot"))));
  rig.RunTasks();
  EXPECT_EQ(processor->attempt, "native product call unavailable");
  ASSERT_EQ(rig.window->scripts.size(), 1u);
  EXPECT_NE(rig.window->scripts[0].find(R"("ok":true)"), std::string::npos);
  EXPECT_TRUE(rig.transport->UpdateIdle());
}

TEST(DravoTransport, SessionWindowRequests) {
  struct Row {
    const char* name;
    std::string body;
    bool fullscreen_before;
    std::vector<std::string> scripts;
    int changes;
  };
  const std::string settle = "globalThis.__KIV_SESSION_WINDOW_SETTLE__(";
  const Row rows[] = {
      {"enter", R"({"id":"w-1","method":7})", false, {settle + R"({"id":"w-1","ok":true,"value":true});)"}, 1},
      {"ask on a fullscreen window", R"({"method":13,"id":"w-2"})", true,
       {settle + R"({"id":"w-2","ok":true,"value":true});)"}, 0},
      {"leave", R"({"id":"w-3","method":41})", true, {settle + R"({"id":"w-3","ok":true,"value":false});)"}, 1},
      {"a body of 513 bytes", R"({"id":"w","method":7})" + std::string(492, ' '), false, {}, 0},
      {"an id of 129 bytes", R"({"id":")" + std::string(129, 'i') + R"(","method":7})", false, {}, 0},
      {"method 8", R"({"id":"w","method":8})", false, {}, 0},
      {"method 7.0", R"({"id":"w","method":7.0})", false, {}, 0},
      {"an extra member", R"({"id":"w","method":7,"x":1})", false, {}, 0},
      {"two objects", R"({"id":"w","method":7}{"id":"w","method":7})", false, {}, 0},
      {"an empty body", "", false, {}, 0},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.window->fullscreen = row.fullscreen_before;
    rig.Post("kiv-connect:session-window-v1:" + row.body);
    rig.RunTasks();
    EXPECT_EQ(rig.window->scripts, row.scripts) << row.name;
    EXPECT_EQ(rig.window->changes, row.changes) << row.name;
    EXPECT_TRUE(rig.processor->requests.empty()) << row.name;
  }
  // The document revoked while the window goes fullscreen: no answer.
  Rig revoked;
  revoked.window->on_fullscreen = [&] { revoked.transport->RevokeNativeDocument(7); };
  revoked.Post(R"(kiv-connect:session-window-v1:{"id":"w","method":7})");
  revoked.RunTasks();
  EXPECT_EQ(revoked.window->changes, 1);
  EXPECT_TRUE(revoked.window->scripts.empty());
  // From a subframe: consumed and ignored.
  Rig rig;
  rig.Post(R"(kiv-connect:session-window-v1:{"id":"w","method":7})", {kURL, false, false});
  rig.RunTasks();
  EXPECT_EQ(rig.window->changes, 0);
  EXPECT_TRUE(rig.window->scripts.empty());
}

TEST(DravoTransport, DirectMethodsSettleRaw) {
  Rig rig;
  json::Object value{{"wsUrl", json::Value("ws://127.0.0.1:1/terminal")}};
  rig.processor->result = json::Value(value);
  rig.Post(Call(kDirect, "session-1"));
  rig.RunTasks();
  EXPECT_EQ(rig.window->scripts, (std::vector<std::string>{
                                     R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":"c-1","ok":true,"value":{"wsUrl":"ws://127.0.0.1:1/terminal"}});)"}));
  EXPECT_TRUE(rig.signed_fields.empty());
  EXPECT_EQ(rig.transport->IngressStats().ContractEntries, 0u);
}

TEST(DravoTransport, WithoutAProcessorCallsAreRejected) {
  Rig rig;
  ASSERT_TRUE(rig.transport->Stop());
  rig.Register(rig.window.get());
  rig.Post(Call(kSnapshot, Wire(Envelope("desktop.snapshot"))));
  rig.RunTasks();
  EXPECT_EQ(rig.window->scripts, (std::vector<std::string>{Rejected()}));
}

}  // namespace
}  // namespace kiv::clients::nativeconnect

namespace kiv::clients::nativeconnect {
namespace {

TEST(DravoTransport, CompanionsOnlyBeforeStartAndTheirCallsReachTheCompanion) {
  std::vector<std::string> seen;
  auto recorder = [&seen](std::string who) {
    return [&seen, who](std::string_view operation, std::string_view entry, ByteView, const NativeDocumentIdentity&) {
      seen.push_back(who + " " + std::string(operation) + " at " + std::string(entry));
      return Ok();
    };
  };
  auto t = std::move(*NewCatalogDravoTransport(std::move(*NewNativeCatalog(2, "main/command", kRows)), "main/reply",
                                               recorder("main command"), recorder("main reply")));
  const std::vector<Method> pairing_rows{{0xC3040001, "PairingBegin", "ruzozar.pairing.begin", "ipc.pairing.begin"}};
  auto pairing = std::move(*NewNativeCatalog(2, "pairing/command", pairing_rows));
  Companion companion{"ruzozar-pairing", pairing.get(), "pairing/reply", recorder("pairing command"),
                      recorder("pairing reply"),
                      [&seen](const Context&, const ProductDispatchRoute& r,
                              const std::shared_ptr<ValidatedProductCall>& call) -> Result<ProductDispatchOutcome> {
                        seen.push_back("pairing dispatch " + r.Command);
                        auto consumed = call->Consume();
                        if (consumed) consumed->release();
                        return ProductDispatchOutcome{
                            R"({"messageType":"reply","command":"ruzozar.pairing.begin","method":"PairingBegin","requestNonce":"n-1"})",
                            true};
                      }};
  ASSERT_EQ(Text(t->InstallCompanion(companion)), "ok");
  // The dispatcher slot is the companion's wrapper now.
  EXPECT_EQ(Text(t->SetProductDispatcher([](const Context&, const ProductDispatchRoute&, const std::shared_ptr<ValidatedProductCall>&)
                                             -> Result<ProductDispatchOutcome> { return ProductDispatchOutcome{}; })),
            "product dispatcher already installed");
  std::deque<std::function<void()>> tasks;
  t->SetTaskRunner([&](std::function<void()> task) { tasks.push_back(std::move(task)); });
  auto processor = std::make_shared<FakeProcessor>();
  processor->result = json::Value(Reply("desktop.snapshot", "Snapshot"));
  ASSERT_TRUE(t->Start(Context::Background(), processor));
  companion.name = "late";
  EXPECT_EQ(Text(t->InstallCompanion(companion)), "companion publication already started");

  auto window = std::make_shared<FakeWindow>(7, "main");
  NativeReplySigner signer = [](const NativeReplyFields& f, ByteView) -> Result<std::string> { return f.Method; };
  ASSERT_TRUE(t->RegisterNativeSignedDocument(Identity(), signer));
  t->HandleNativeMessage(window, {kURL, true, false}, Call(0xC3040001, Wire(Envelope("ruzozar.pairing.begin"))));
  t->HandleNativeMessage(window, {kURL, true, false}, Call(kSnapshot, Wire(Envelope("desktop.snapshot")), "c-2"));
  while (!tasks.empty()) {
    auto task = std::move(tasks.front());
    tasks.pop_front();
    task();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "pairing command ipc.pairing.begin at pairing/command",
                      "main command ipc.desktop-connect-v2.snapshot at main/command",
                      "pairing dispatch ruzozar.pairing.begin",
                      "pairing reply ipc.pairing.begin at pairing/reply",
                      "main reply ipc.desktop-connect-v2.snapshot at main/reply",
                  }));
  EXPECT_EQ(window->scripts,
            (std::vector<std::string>{R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":"c-1","ok":true,"value":"PairingBegin"});)",
                                      R"(globalThis.__KIV_C3_V2_RAW_SETTLE__({"id":"c-2","ok":true,"value":"Snapshot"});)"}));
  EXPECT_EQ(processor->requests.size(), 1u);
  EXPECT_TRUE(t->UpdateIdle());
  // The bootstrap of a document of the transport's catalogue.
  EXPECT_EQ(t->ProductDocumentBootstrap("", "", DocumentBootstrap{}).error().Text(), "native document catalog mismatch");
}

}  // namespace
}  // namespace kiv::clients::nativeconnect

namespace kiv::clients::nativeconnect {
namespace {

// A valid overlay-manager request of the Rig's document, with members replaced or added.
std::string OverlayRequest(std::vector<std::pair<std::string, std::string>> changes = {}) {
  std::vector<std::pair<std::string, std::string>> members{
      {"operation", R"("prepare")"}, {"nonce", R"("n-7")"}, {"startupNonce", "\"" + std::string(32, 's') + "\""},
      {"documentId", R"("ctx-1")"}, {"contextGeneration", "2"}, {"controlGeneration", "4"}, {"sequence", "7"},
      {"retiredThroughIntent", "0"}, {"receiptId", R"("r-1")"}, {"mounted", "true"}, {"visible", "true"},
      {"inputReady", "false"}, {"invalidation", "0"}, {"mapRevision", "3"}, {"stage", R"("x")"},
      {"reason", R"("y")"}, {"factA", "false"}, {"factB", "false"}, {"factC", "false"}, {"rendered", "true"}};
  for (auto& [name, value] : changes) {
    bool replaced = false;
    for (auto& m : members) {
      if (m.first == name) m.second = value, replaced = true;
    }
    if (!replaced) members.emplace_back(name, value);
  }
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (value.empty()) continue;  // left out
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + value;
  }
  return "kiv-connect:overlay-manager-v1:" + out + "}";
}

// A valid request whose body (after the prefix) has exactly `size` bytes.
std::string WithBody(std::size_t size) {
  const std::size_t prefix = std::string("kiv-connect:overlay-manager-v1:").size();
  const std::size_t base = OverlayRequest({{"stage", R"("")"}}).size() - prefix;
  return OverlayRequest({{"stage", "\"" + std::string(size - base, 'x') + "\""}});
}

struct OverlayRig : Rig {
  std::vector<std::string> lines;
  std::vector<OverlayManagerRequest> asked;
  OverlayRig() {
    transport->SetOverlayDiagnostics([this](std::string_view stage, std::string_view reason, std::string_view operation,
                                            std::uint64_t sequence, bool fact_a) {
      lines.push_back(std::string(stage) + "/" + std::string(reason) + "/" + std::string(operation) + "/" +
                      std::to_string(sequence) + (fact_a ? "/a" : ""));
    });
  }
  void Handle() {
    transport->SetOverlayManager([this](NativeWindow&, const NativeDocumentIdentity& id,
                                        const OverlayManagerRequest& r) {
      asked.push_back(r);
      OverlayManagerReceipt receipt;
      receipt.DocumentID = id.ContextID;
      receipt.ContextGeneration = id.ContextGeneration;
      receipt.Sequence = r.Sequence;
      receipt.Scope = r.Operation;
      receipt.Ready = true;
      return receipt;
    });
  }
};

TEST(OverlayManagerChannel, RefusalsLeaveTheirDiagnosticAndNoAnswer) {
  const std::string entered = "ingress-entered/none/diagnostic/0/a";
  struct Row {
    const char* name;
    std::string message;
    NativeMessageProvenance from;
    std::string refused;
  };
  const NativeMessageProvenance top{kURL, true, false};
  const Row rows[] = {
      {"the bare prefix", "kiv-connect:overlay-manager-v1:", top, "ingress-refused/stale-document/diagnostic/0"},
      {"a body of 2,048 bytes", WithBody(2048), top, "ingress-refused/missing-port/diagnostic/7"},
      {"a body of 2,049 bytes", WithBody(2049), top, "ingress-refused/stale-document/diagnostic/0"},
      {"a subframe", OverlayRequest(), {kURL, false, false}, "ingress-refused/stale-document/diagnostic/0"},
      {"a start-up nonce of 31 bytes", OverlayRequest({{"startupNonce", "\"" + std::string(31, 's') + "\""}}), top,
       "ingress-refused/stale-document/diagnostic/7"},
      {"sequence 0", OverlayRequest({{"sequence", "0"}}), top, "ingress-refused/stale-document/diagnostic/0"},
      {"sequence 2^53", OverlayRequest({{"sequence", "9007199254740992"}}), top,
       "ingress-refused/stale-document/diagnostic/9007199254740992"},
      {"another document", OverlayRequest({{"documentId", R"("ctx-2")"}}), top,
       "ingress-refused/stale-document/diagnostic/7"},
      {"another context generation", OverlayRequest({{"contextGeneration", "3"}}), top,
       "ingress-refused/stale-document/diagnostic/7"},
      {"an unknown operation", OverlayRequest({{"operation", R"("explode")"}}), top,
       "ingress-refused/stale-document/diagnostic/7"},
      {"an unknown member", OverlayRequest({{"x", "1"}}), top, "ingress-refused/stale-document/diagnostic/0"},
      {"a missing member", OverlayRequest({{"rendered", ""}}), top, "ingress-refused/stale-document/diagnostic/0"},
      {"an owner id of 129 bytes", OverlayRequest({{"ownerId", "\"" + std::string(129, 'o') + "\""}}), top,
       "ingress-refused/stale-document/diagnostic/7"},
      {"no handler", OverlayRequest(), top, "ingress-refused/missing-port/diagnostic/7"},
  };
  for (const Row& row : rows) {
    OverlayRig rig;
    rig.Post(row.message, row.from);
    EXPECT_TRUE(rig.tasks.empty()) << row.name;
    EXPECT_EQ(rig.lines, (std::vector<std::string>{entered, row.refused})) << row.name;
    EXPECT_TRUE(rig.window->scripts.empty()) << row.name;
  }
}

TEST(OverlayManagerChannel, AnsweredWithTheReceiptAndTheOwnerState) {
  OverlayRig rig;
  rig.Handle();
  // What follows the first JSON value is not read.
  rig.Post(OverlayRequest({{"dom", R"({"mounted":true,"managerPresent":true,"hidden":false,"inert":false,"protected":false,"route":"manager","opportunities":2})"},
                           {"regions", R"([{"id":"r","kind":"toolbar","role":"reserved","visualRect":{"left":0,"top":0,"width":10.5,"height":4}}])"}}) +
           " trailing {");
  ASSERT_EQ(rig.tasks.size(), 1u);
  rig.RunTasks();
  ASSERT_EQ(rig.asked.size(), 2u);
  EXPECT_EQ(rig.asked[0].Operation, "prepare");
  ASSERT_TRUE(rig.asked[0].DOM);
  EXPECT_EQ(rig.asked[0].DOM->Route, "manager");
  ASSERT_EQ(rig.asked[0].Regions.size(), 1u);
  EXPECT_EQ(rig.asked[0].Regions[0].VisualRect.Width, 10.5);
  // The owner-state request carries only these.
  OverlayManagerRequest owner;
  owner.Operation = "state";
  owner.DocumentID = "ctx-1";
  owner.ContextGeneration = 2;
  owner.StartupNonce = std::string(32, 's');
  owner.Sequence = 7;
  EXPECT_EQ(json::EncodeRecord(rig.asked[1], {}), json::EncodeRecord(owner, {}));
  const std::string receipt = [](const char* scope) {
    return std::string(R"({"documentId":"ctx-1","contextGeneration":2,"controlGeneration":0,"sequence":7,"receiptId":"","scope":")") +
           scope +
           R"(","retiredThroughIntent":0,"invalidation":0,"mapRevision":0,"owned":[],"sessions":[],"ownerUsable":false,"ownerStateKnown":false,"ready":true})";
  }("prepare");
  const std::string owner_receipt = std::string(receipt).replace(receipt.find("prepare"), 7, "state");
  EXPECT_EQ(rig.window->scripts, (std::vector<std::string>{"globalThis.__KIV_OVERLAP_MANAGER_SETTLE__?.({\"nonce\":\"n-7\",\"receipt\":" +
                                                           receipt + ",\"owner\":" + owner_receipt + "})"}));
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"ingress-entered/none/diagnostic/0/a"}));

  // A diagnostic request is handed over once and not answered.
  OverlayRig diag;
  diag.Handle();
  diag.Post(OverlayRequest({{"operation", R"("diagnostic")"}}));
  diag.RunTasks();
  EXPECT_EQ(diag.asked.size(), 1u);
  EXPECT_TRUE(diag.window->scripts.empty());
  // A document revoked before its task runs gets nothing.
  OverlayRig gone;
  gone.Handle();
  gone.Post(OverlayRequest());
  gone.transport->RevokeNativeDocument(7);
  gone.RunTasks();
  EXPECT_TRUE(gone.asked.empty());
  EXPECT_TRUE(gone.window->scripts.empty());
}

}  // namespace
}  // namespace kiv::clients::nativeconnect

namespace kiv::clients::nativeconnect {
namespace {

// Under an AI catalogue the reply bound is 786,432 bytes, yet a signed delivery carries at most
// 262,144 payload bytes and its carrier at most 524,288: a larger reply ends "runtime call
// rejected" even with a signer that would take it.
TEST(DravoTransport, AIRepliesKeepEveryBound) {
  std::vector<Method> ai = contract::desktopconnectaiv3::Methods();
  std::sort(ai.begin(), ai.end(), [](const Method& a, const Method& b) { return a.ID < b.ID; });
  const Method row = ai.front();
  struct Row {
    std::size_t reply;
    bool settled;
  };
  const Row rows[] = {
      {kMaxReplyBytes, true}, {kMaxReplyBytes + 1, false}, {400000, false}, {kMaxAIReplyBytes + 1, false}};
  for (const Row& r : rows) {
    auto catalog = NewNativeCatalog(3, contract::desktopconnectv3::AICommandEntryID(), ai);
    ASSERT_TRUE(catalog);
    ASSERT_TRUE((*catalog)->isAI());
    auto ok = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) { return Ok(); };
    auto t = std::move(*NewCatalogDravoTransport(std::move(*catalog), "ai/reply", ok, ok));
    std::deque<std::function<void()>> tasks;
    t->SetTaskRunner([&](std::function<void()> task) { tasks.push_back(std::move(task)); });
    auto processor = std::make_shared<FakeProcessor>();
    const std::string head = R"({"messageType":"reply","command":")" + row.Command + R"(","method":")" + row.Name +
                             R"(","requestNonce":"n-1","pad":")";
    processor->result = json::Value(head + std::string(r.reply - head.size() - 2, 'p') + "\"}");
    ASSERT_TRUE(t->Start(Context::Background(), processor));
    // A carrier as large as the signed-delivery form makes it: the reply in Base64 and a little.
    NativeReplySigner signer = [](const NativeReplyFields&, ByteView reply) -> Result<std::string> {
      return R"({"payloadBase64":")" + encoding::Base64Encode(reply) + "\"}";
    };
    ASSERT_TRUE(t->RegisterNativeSignedDocument(Identity(), signer));
    auto window = std::make_shared<FakeWindow>(7, "main");
    const std::string envelope = R"({"v":3,"messageType":"command","opId":"op-1","command":")" + row.Command +
                                 R"(","request":{"requestNonce":"n-1"}})";
    t->HandleNativeMessage(window, {kURL, true, false}, Call(row.ID, Wire(envelope)));
    ASSERT_EQ(tasks.size(), 1u) << r.reply;
    tasks.front()();
    ASSERT_EQ(window->scripts.size(), 1u) << r.reply;
    EXPECT_EQ(window->scripts[0].find(R"("ok":true)") != std::string::npos, r.settled) << r.reply;
    if (!r.settled) {
      EXPECT_EQ(window->scripts[0], Rejected()) << r.reply;
    }
  }
}

}  // namespace
}  // namespace kiv::clients::nativeconnect

namespace kiv::clients::nativeconnect {
namespace {

// A window whose fullscreen question waits until the test lets it go; safe from any thread.
class BlockingWindow final : public NativeWindow {
 public:
  std::uint64_t ID() const override { return 7; }
  std::string Name() const override { return "main"; }
  void ExecJS(const std::string&) override {
    std::lock_guard lock(mu);
    ++settled;
    cv.notify_all();
  }
  void HandleMessage(const std::string&) override {}
  void Fullscreen() override {}
  void UnFullscreen() override {}
  bool IsFullscreen() override {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return false;
  }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowClosing(std::function<void()>) override {
    return [] {};
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0, settled = 0;
};

TEST(DravoTransport, SideChannelTasksOfADocumentStayWithinTheirBound) {
  const std::string ask = R"(kiv-connect:session-window-v1:{"id":"w","method":13})";
  {
    // Real worker threads, each stuck in IsFullscreen: only the bound's worth ever start.
    Rig rig(false);
    rig.transport->SetTaskRunner(nullptr);
    auto window = std::make_shared<BlockingWindow>();
    rig.Register(window.get());
    for (int i = 0; i < 10000; ++i) rig.transport->HandleNativeMessage(window, {kURL, true, false}, ask);
    std::unique_lock lock(window->mu);
    EXPECT_TRUE(window->cv.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return window->entered == kSideChannelTaskLimit; }));
    window->open = true;
    window->cv.notify_all();
    EXPECT_TRUE(window->cv.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return window->settled == kSideChannelTaskLimit; }));
    EXPECT_EQ(window->entered, kSideChannelTaskLimit);
  }
  // Queued tasks: the three side channels share the bound, another document has its own, and
  // a finished task gives its place back.
  OverlayRig rig;
  rig.Handle();
  for (int i = 0; i < 10000; ++i) rig.Post(ask);
  EXPECT_EQ(rig.tasks.size(), static_cast<std::size_t>(kSideChannelTaskLimit));
  rig.Post("dravo:runtime:ready");
  rig.lines.clear();
  rig.Post(OverlayRequest());
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"ingress-entered/none/diagnostic/0/a",
                                                 "ingress-refused/transport-capacity/diagnostic/7"}));
  auto other = std::make_shared<FakeWindow>(8, "other");
  rig.Register(other.get(), Identity(8, "other"));
  rig.transport->HandleNativeMessage(other, {kURL, true, false}, ask);
  EXPECT_EQ(rig.tasks.size(), static_cast<std::size_t>(kSideChannelTaskLimit) + 1);
  rig.RunTasks();
  EXPECT_EQ(rig.window->scripts.size(), static_cast<std::size_t>(kSideChannelTaskLimit));
  EXPECT_TRUE(rig.window->handled.empty());
  EXPECT_EQ(other->scripts.size(), 1u);
  rig.Post("dravo:runtime:ready");
  rig.RunTasks();
  EXPECT_EQ(rig.window->handled, (std::vector<std::string>{"dravo:runtime:ready"}));
}

TEST(DravoTransport, ATaskThatCannotStartIsRefused) {
  Rig rig;
  rig.transport->SetTaskRunner(
      [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
  EXPECT_NO_THROW(rig.Post(R"(kiv-connect:session-window-v1:{"id":"w","method":7})"));
  EXPECT_NO_THROW(rig.Post("dravo:runtime:ready"));
  EXPECT_NO_THROW(rig.Post(Call(kSnapshot, Wire(Envelope("desktop.snapshot")))));
  // The runtime call is answered as refused (as the call past the limit is) and its slot is back.
  EXPECT_EQ(rig.window->scripts, (std::vector<std::string>{Rejected()}));
  EXPECT_TRUE(rig.transport->UpdateIdle());
  EXPECT_EQ(rig.window->changes, 0);
  // The refused side messages hold no place: the whole bound is free again.
  rig.transport->SetTaskRunner([&rig](std::function<void()> task) { rig.tasks.push_back(std::move(task)); });
  for (int i = 0; i < kSideChannelTaskLimit + 1; ++i) rig.Post(R"(kiv-connect:session-window-v1:{"id":"w","method":13})");
  EXPECT_EQ(rig.tasks.size(), static_cast<std::size_t>(kSideChannelTaskLimit));
}

}  // namespace
}  // namespace kiv::clients::nativeconnect

namespace kiv::clients::nativeconnect {
namespace {

TEST(DravoTransport, AProductCallKeptPastItsTaskIsSpentNotFreed) {
  for (const bool handled : {true, false}) {
    Rig rig;
    rig.processor->result = json::Value(Reply("desktop.snapshot", "Snapshot"));
    std::shared_ptr<ValidatedProductCall> kept;
    ASSERT_TRUE(rig.transport->SetProductDispatcher(
        [&](const Context&, const ProductDispatchRoute&,
            const std::shared_ptr<ValidatedProductCall>& call) -> Result<ProductDispatchOutcome> {
          kept = call;
          return ProductDispatchOutcome{Reply("desktop.snapshot", "Snapshot"), handled};
        }));
    rig.Post(Call(kSnapshot, Wire(Envelope("desktop.snapshot"))));
    rig.RunTasks();
    ASSERT_NE(kept, nullptr);
    // The task is over: the call it lent out is spent, and using it touches no freed memory.
    auto late = kept->Consume();
    EXPECT_EQ(late ? "consumed" : late.error().Text(), "native product call unavailable") << handled;
    EXPECT_FALSE(kept->Identity()) << handled;
    EXPECT_TRUE(rig.transport->UpdateIdle()) << handled;
  }
}

}  // namespace
}  // namespace kiv::clients::nativeconnect

namespace kiv::clients::nativeconnect {
namespace {

TEST(DravoTransport, NoCompanionOnceStartedEvenAfterStop) {
  const std::vector<Method> pairing_rows{{0xC3040001, "PairingBegin", "ruzozar.pairing.begin", "ipc.pairing.begin"}};
  auto ok = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) { return Ok(); };
  for (const char* how : {"started and stopped", "a document registered and revoked"}) {
    Rig rig(false);
    if (std::string_view(how) == "a document registered and revoked") {
      rig.transport = std::move(*NewCatalogDravoTransport(
          std::move(*NewNativeCatalog(2, "entries/desktop-connect/v2/command", kRows)), "r", ok, ok));
      rig.Register(rig.window.get());
      rig.transport->RevokeNativeDocument(7);
    }
    ASSERT_TRUE(rig.transport->Stop());
    ASSERT_EQ(rig.transport->Documents(), 0u);
    auto pairing = std::move(*NewNativeCatalog(2, "pairing/command", pairing_rows));
    auto dispatch = [](const Context&, const ProductDispatchRoute&,
                       const std::shared_ptr<ValidatedProductCall>&) -> Result<ProductDispatchOutcome> {
      return ProductDispatchOutcome{};
    };
    Companion companion{"ruzozar-pairing", pairing.get(), "pairing/reply", ok, ok, dispatch};
    EXPECT_EQ(Text(rig.transport->InstallCompanion(companion)), "companion publication already started") << how;
    EXPECT_FALSE(rig.transport->catalog().MethodByID(0xC3040001)) << how;
  }
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
