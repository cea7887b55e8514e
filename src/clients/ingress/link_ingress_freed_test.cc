// The host code a person typed into a pairing command leaves no copy in freed memory on its way
// through the pairing ingress: the call's admission (the page message's route, its command
// bytes), the transport's command check (the contract's checks and the decode), the dispatch's
// second check and decode, and the hand-over to the workflow, which takes it into a Secret. This
// binary runs on the scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/encoding/encoding.h"
#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "clients/ingress/ingress_testing.h"
#include "clients/ingress/link_ingress.h"
#include "clients/nativeconnect/admission.h"
#include "clients/nativeconnect/call_admission.h"
#include "clients/nativeconnect/native_window_testing.h"
#include "clients/nativeconnect/transport.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::ingress {
namespace {

namespace up = uiprocessor;
namespace rp = contract::ruzozarpairingv1;

// A display code's shape (rendezvous, four symbols, four symbols); it shares no eight-byte run
// with the command's names or values.
constexpr std::string_view kCode = "Q7WX-M4RB-ZP2K";
constexpr std::string_view kOp = "0b6f5c1e-8d2a-4c3b-9e4f-1a2b3c4d5e6f";

// Takes the code into a Secret, as the composition's pairing workflow does.
class SecretPairing final : public RuzOzarPairingWorkflow {
 public:
  Status Begin(const Context&, const rp::Request& r) override {
    code = Secret(AsBytes(r.Code.view()));
    return Ok();
  }
  Status Cancel(std::string_view) override { return Ok(); }
  void Retire() override {}
  Status SetCredential(const Context&, const rp::Request&) override { return Ok(); }
  Result<LinkWorkflowSnapshot<rp::StatusRecord>> Snapshot() override {
    return LinkWorkflowSnapshot<rp::StatusRecord>{std::nullopt, 1};
  }
  Secret code;
};

std::shared_ptr<up::NativeDocument> NewDocument() {
  up::NativeDocumentOptions o;
  o.ContextID = "ctx-1";
  o.DocumentURL = WindowsDocumentURL();
  o.ProcessGeneration = 1;
  o.ContextGeneration = 5;
  o.SubscriptionGeneration = 2;
  return *up::newNativeDocumentForTarget(std::make_shared<up::testing::FakeWindow>(7, "main"), "", o);
}

std::string BeginCommand(std::string_view nonce, std::string_view code) {
  return R"({"v":3,"messageType":"command","opId":"op-1","command":"ruzozar.pairing.begin",)"
         R"("request":{"contextGeneration":5,"requestNonce":")" +
         std::string(nonce) + R"(","operation":")" + std::string(kOp) + R"(","kind":"begin","code":")" +
         std::string(code) + R"("}})";
}

TEST(PairingIngressFreed, TheHostCodeLeavesNoCopyInFreedMemory) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  auto document = NewDocument();
  AdmittedCalls calls(document->TransportIdentity());
  auto workflow = std::make_shared<SecretPairing>();
  auto made = NewRuzOzarPairingIngress(
      {document, *RuzOzarPairingCatalog(), [](const nativeconnect::NativeDocumentIdentity& id) {
         return up::testing::DesktopAuthority(id);
       },
       workflow, nullptr});
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<RuzOzarPairingIngress> ingress = *made;

  // Warm-up: whatever the checks make once per process (tables, compiled patterns) is made here,
  // with another code, before the scan.
  {
    const std::string warm = BeginCommand("w-1", "H3JT-N8VC-L5YD");
    ASSERT_TRUE(ingress->ValidateCommand("ipc.ruzozar-pairing.begin", rp::kCommandEntry, AsBytes(warm),
                                         document->TransportIdentity()));
    std::shared_ptr<nativeconnect::ValidatedProductCall> call =
        calls.Call(0xC3070001, "ruzozar.pairing.begin", warm);
    nativeconnect::ProductDispatchRoute route{"ruzozar.pairing.begin", "BeginRuzOzarPairing", "w-1", ToBytes(warm)};
    ASSERT_TRUE(ingress->Dispatch(Context::Background(), route, call));
  }

  const std::string bytes = BeginCommand("b-1", kCode);
  // The admitted call and the route are the transport's (their bytes are wiped by the dispatch).
  std::shared_ptr<nativeconnect::ValidatedProductCall> call = calls.Call(0xC3070001, "ruzozar.pairing.begin", bytes);
  nativeconnect::ProductDispatchRoute route{"ruzozar.pairing.begin", "BeginRuzOzarPairing", "b-1", ToBytes(bytes)};
  {
    ::kiv::testing::FreedMemoryScan scan(AsBytes(kCode));
    ASSERT_TRUE(ingress->ValidateCommand("ipc.ruzozar-pairing.begin", rp::kCommandEntry, AsBytes(bytes),
                                         document->TransportIdentity()));
    EXPECT_EQ(scan.Hits(), 0u) << "the command check: " << scan.Report();
  }
  {
    ::kiv::testing::FreedMemoryScan scan(AsBytes(kCode));
    {
      auto got = ingress->Dispatch(Context::Background(), route, call);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_NE(got->reply.find(R"("status":"ok")"), std::string::npos) << got->reply;
      EXPECT_EQ(got->reply.find(std::string(kCode)), std::string::npos);
      call.reset();
    }
    EXPECT_EQ(scan.Hits(), 0u) << "the dispatch: " << scan.Report();
  }
  // The code reached the workflow whole.
  EXPECT_TRUE(workflow->code.Equals(AsBytes(kCode)));
}

// The same command as the page sends it, admitted by the call admission with the ingress as its
// command check, then dispatched as the transport hands it on.
TEST(PairingIngressFreed, TheAdmittedHostCodeLeavesNoCopyInFreedMemory) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  auto document = NewDocument();
  auto workflow = std::make_shared<SecretPairing>();
  Result<std::shared_ptr<nativeconnect::NativeCatalog>> catalog = RuzOzarPairingCatalog();
  ASSERT_TRUE(catalog);
  auto made = NewRuzOzarPairingIngress(
      {document, *catalog, [](const nativeconnect::NativeDocumentIdentity& id) {
         return up::testing::DesktopAuthority(id);
       },
       workflow, nullptr});
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<RuzOzarPairingIngress> ingress = *made;

  nativeconnect::NativeDocumentRegistration registration;
  registration.identity = document->TransportIdentity();
  registration.token = 7;
  nativeconnect::Admission slots({0xC3070003});
  nativeconnect::CallAdmissionHost host;
  host.stored_registration = [&registration](std::uint64_t) { return std::optional(registration); };
  host.Catalog = catalog->get();
  host.Slots = &slots;
  host.CommandValidator = [&ingress](std::string_view operation, std::string_view entry, ByteView bytes,
                                     const nativeconnect::NativeDocumentIdentity& id) {
    return ingress->ValidateCommand(operation, entry, bytes, id);
  };
  nativeconnect::NativeMessageProvenance provenance;
  provenance.DocumentURL = registration.identity.DocumentURL;
  provenance.MainFrame = true;
  auto message = [](std::string_view call_id, const std::string& command) {
    return R"({"object":0,"method":0,"args":{"call-id":")" + std::string(call_id) +
           R"(","methodID":3272015873,"args":[")" + encoding::Base64Encode(AsBytes(command)) + R"("]}})";
  };
  auto send = [&](const std::string& page_message) -> Result<nativeconnect::ProductDispatchOutcome> {
    Result<std::unique_ptr<nativeconnect::ValidatedProductCall>> admitted = nativeconnect::AdmitProductCall(
        host, registration.identity.WindowID, registration.identity.Name, provenance, page_message);
    if (!admitted) return Fail(admitted.error());
    std::shared_ptr<nativeconnect::ValidatedProductCall> call = std::move(*admitted);
    const nativeconnect::Route& r = call->Admitted().route;
    nativeconnect::ProductDispatchRoute route{r.Command, "BeginRuzOzarPairing", r.RequestNonce, r.CommandBytes};
    return ingress->Dispatch(Context::Background(), route, call);
  };

  const std::string warm = message("c-0", BeginCommand("w-1", "H3JT-N8VC-L5YD"));
  ASSERT_TRUE(send(warm));
  // The page's message carries the command in base64 only; the plain code appears once the
  // admission decodes it.
  const std::string page = message("c-1", BeginCommand("b-1", kCode));
  {
    ::kiv::testing::FreedMemoryScan scan(AsBytes(kCode));
    {
      Result<nativeconnect::ProductDispatchOutcome> got = send(page);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_NE(got->reply.find(R"("status":"ok")"), std::string::npos) << got->reply;
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  EXPECT_TRUE(workflow->code.Equals(AsBytes(kCode)));
  EXPECT_EQ(slots.Documents(), 0u) << "the call's slot was released";
}

// Refuses every runtime call: the pairing commands are product calls.
struct NoRuntimeCalls final : nativeconnect::RuntimeCallProcessor {
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(
      const Context&, const nativeconnect::RuntimeRequest&) override {
    return {std::nullopt, Fail(Error::New("no runtime calls here"))};
  }
};

// Watches what the transport settles on the page.
class Window final : public nativeconnect::QuietNativeWindow {
 public:
  Window() : QuietNativeWindow(7, "main") {}
  // A settled reply whose signed payload answers "ok".
  void ExecJS(const std::string& script) override {
    ++settled;
    constexpr std::string_view kPayload = R"(payloadBase64\":\")";
    const std::size_t at = script.find(kPayload);
    if (script.find(R"("ok":true)") == std::string::npos || at == std::string::npos) return;
    const std::size_t from = at + kPayload.size();
    Result<Bytes> payload = encoding::Base64Decode(script.substr(from, script.find('\\', from) - from));
    settled_ok += payload && AsText(*payload).find(R"("status":"ok")") != std::string_view::npos;
  }
  int settled = 0;
  int settled_ok = 0;
};

// The whole way the page's message takes on the ingress's own transport: the transport's
// admission and its runtime-call task, which hands the call to the ingress's dispatch.
TEST(PairingIngressFreed, TheTransportedHostCodeLeavesNoCopyInFreedMemory) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  auto document = NewDocument();
  auto workflow = std::make_shared<SecretPairing>();
  auto made = NewRuzOzarPairingIngress(
      {document, *RuzOzarPairingCatalog(), [](const nativeconnect::NativeDocumentIdentity& id) {
         return up::testing::DesktopAuthority(id);
       },
       workflow, nullptr});
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<RuzOzarPairingIngress> ingress = *made;
  const std::shared_ptr<nativeconnect::DravoTransport>& transport = ingress->Transport();
  ASSERT_NE(transport, nullptr);
  std::deque<std::function<void()>> tasks;
  transport->SetTaskRunner([&tasks](std::function<void()> task) { tasks.push_back(std::move(task)); });
  ASSERT_TRUE(transport->Start(Context::Background(), std::make_shared<NoRuntimeCalls>()));
  auto window = std::make_shared<Window>();
  const nativeconnect::NativeMessageProvenance provenance{document->TransportIdentity().DocumentURL, true, false};
  auto message = [](std::string_view call_id, const std::string& command) {
    return R"({"object":0,"method":0,"args":{"call-id":")" + std::string(call_id) +
           R"(","methodID":3272015873,"args":[")" + encoding::Base64Encode(AsBytes(command)) + R"("]}})";
  };
  auto send = [&](const std::string& page_message) {
    transport->HandleNativeMessage(window, provenance, page_message);
    while (!tasks.empty()) {
      std::function<void()> task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  };

  send(message("c-0", BeginCommand("w-1", "H3JT-N8VC-L5YD")));
  ASSERT_EQ(window->settled, 1) << "the warm-up call was never settled";
  const std::string page = message("c-1", BeginCommand("b-1", kCode));
  ::testing::internal::CaptureStderr();
  {
    ::kiv::testing::FreedMemoryScan scan(AsBytes(kCode));
    send(page);
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  // Nor is it in any line the transport or the ingress wrote.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find(std::string(kCode)), std::string::npos);
  EXPECT_EQ(window->settled, 2);
  EXPECT_EQ(window->settled_ok, 2) << "a pairing call was not answered ok";
  EXPECT_TRUE(workflow->code.Equals(AsBytes(kCode)));
}

}  // namespace
}  // namespace kiv::clients::ingress
