#include "clients/ingress/link_ingress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "clients/ingress/ingress_testing.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::ingress {
namespace {

namespace up = uiprocessor;
namespace rp = contract::ruzozarpairingv1;
namespace ra = contract::ruzozaraccessdevicesv1;

const std::string kOp = "0b6f5c1e-8d2a-4c3b-9e4f-1a2b3c4d5e6f";

class FakePairing : public RuzOzarPairingWorkflow, public RuzOzarPairingProtection {
 public:
  Status Begin(const Context&, const rp::Request& r) override {
    calls.push_back("begin:" + std::string(r.Code.view()));
    return begin;
  }
  Status Cancel(std::string_view op) override {
    calls.push_back("cancel:" + std::string(op));
    return Ok();
  }
  void Retire() override { ++retired; }
  Status SetCredential(const Context&, const rp::Request&) override {
    calls.push_back("credential");
    return Ok();
  }
  Result<LinkWorkflowSnapshot<rp::StatusRecord>> Snapshot() override {
    ++snapshots;
    return snapshot;
  }
  std::string ProtectionMechanism() override { return "windows-tpm"; }
  Status begin = Ok();
  Result<LinkWorkflowSnapshot<rp::StatusRecord>> snapshot = LinkWorkflowSnapshot<rp::StatusRecord>{std::nullopt, 9};
  std::vector<std::string> calls;
  int retired = 0;
  int snapshots = 0;
};

class FakeAccessDevices : public RuzOzarAccessDevicesWorkflow {
 public:
  Status Execute(const Context&, std::string_view command, const ra::Request&) override {
    calls.push_back(std::string(command));
    return Ok();
  }
  void Retire() override { ++retired; }
  Result<LinkWorkflowSnapshot<ra::StatusRecord>> Snapshot(const ra::Request&) override {
    return LinkWorkflowSnapshot<ra::StatusRecord>{std::nullopt, 4};
  }
  std::vector<std::string> calls;
  int retired = 0;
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

up::Authority TestAuthority() {
  return [](const nativeconnect::NativeDocumentIdentity& id) { return up::testing::DesktopAuthority(id); };
}

std::string PairingDoc(const std::string& command, const std::string& nonce, const std::string& tail,
                       std::uint64_t generation = 5) {
  return R"({"v":3,"messageType":"command","opId":"op-1","command":")" + command +
         R"(","request":{"contextGeneration":)" + std::to_string(generation) + R"(,"requestNonce":")" + nonce + "\"" +
         tail + "}}";
}
std::string Status(const std::string& nonce) {
  return PairingDoc("ruzozar.pairing.status", nonce, "");
}

class PairingIngressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
  PairingIngressTest() : document(NewDocument()), calls(document->TransportIdentity()) {
    workflow = std::make_shared<FakePairing>();
    auto made = NewRuzOzarPairingIngress({document, *RuzOzarPairingCatalog(), TestAuthority(), workflow, nullptr});
    EXPECT_TRUE(made);
    ingress = *made;
  }
  Result<nativeconnect::ProductDispatchOutcome> Send(std::uint32_t id, const std::string& name,
                                                     const std::string& command, const std::string& bytes) {
    std::shared_ptr<nativeconnect::ValidatedProductCall> call = calls.Call(id, command, bytes);
    nativeconnect::ProductDispatchRoute route{command, name, NonceOf(bytes), ToBytes(bytes)};
    return ingress->Dispatch(Context::Background(), route, call);
  }
  Result<nativeconnect::ProductDispatchOutcome> SendStatus(const std::string& nonce) {
    return Send(0xC3070003, "RuzOzarPairingStatus", "ruzozar.pairing.status", Status(nonce));
  }
  static std::string NonceOf(const std::string& bytes) {
    auto v = json::DecodeStrict(bytes, json::Limits(65536, 16, {json::DepthRule::Scalars::kDoNotCount,
                                                                json::DepthRule::Root::kLevel0}));
    return *v->Find("request")->Find("requestNonce")->if_string();
  }
  static json::Value Reply(const Result<nativeconnect::ProductDispatchOutcome>& r) {
    return *json::DecodeStrict(r->reply, json::Limits(65536, 16, {json::DepthRule::Scalars::kDoNotCount,
                                                                   json::DepthRule::Root::kLevel0}));
  }
  static bool Unavailable(const Result<nativeconnect::ProductDispatchOutcome>& r) {
    return !r && r.error().Text() == "RUZOZAR_PAIRING_UNAVAILABLE";
  }
  std::shared_ptr<up::NativeDocument> document;
  AdmittedCalls calls;
  std::shared_ptr<FakePairing> workflow;
  std::shared_ptr<RuzOzarPairingIngress> ingress;
};

TEST(LinkCatalogs, DigestsAreTheHeldOnes) {
  EXPECT_EQ(nativeconnect::nativeCatalogDigest(3, rp::Methods(), ""), kRuzOzarPairingCatalogDigest);
  EXPECT_EQ(nativeconnect::nativeCatalogDigest(3, ra::Methods(), ""), kRuzOzarAccessDevicesCatalogDigest);
  EXPECT_NE(kRuzOzarPairingCatalogDigest, kRuzOzarAccessDevicesCatalogDigest);
  auto pairing = RuzOzarPairingCatalog();
  ASSERT_TRUE(pairing);
  EXPECT_EQ((*pairing)->ReadMethods(), std::vector<std::uint32_t>{0xC3070003});
  EXPECT_TRUE((*pairing)->DirectMethods().empty());
  auto devices = RuzOzarAccessDevicesCatalog();
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)->ReadMethods(), std::vector<std::uint32_t>{0xC3070084});
}

TEST(LinkIngressConstruction, Refusals) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  auto document = NewDocument();
  auto workflow = std::make_shared<FakePairing>();
  std::shared_ptr<const nativeconnect::NativeCatalog> pairing = *RuzOzarPairingCatalog();
  std::shared_ptr<const nativeconnect::NativeCatalog> devices = *RuzOzarAccessDevicesCatalog();
  std::shared_ptr<const nativeconnect::NativeCatalog> other_entry =
      *nativeconnect::NewNativeCatalog(3, "entries/ruzozar-access-devices/v1/command", rp::Methods(), {0xC3070003});
  ASSERT_EQ(other_entry->Digest(), kRuzOzarPairingCatalogDigest);
  auto revoked = NewDocument();
  revoked->Revoke();
  struct Case {
    std::string name;
    RuzOzarPairingOptions options;
  } cases[] = {
      {"no document", {nullptr, pairing, TestAuthority(), workflow, nullptr}},
      {"revoked document", {revoked, pairing, TestAuthority(), workflow, nullptr}},
      {"no authority", {document, pairing, nullptr, workflow, nullptr}},
      {"no workflow", {document, pairing, TestAuthority(), nullptr, nullptr}},
      {"no catalogue", {document, nullptr, TestAuthority(), workflow, nullptr}},
      {"the other family's catalogue", {document, devices, TestAuthority(), workflow, nullptr}},
      {"the right digest under another entry", {document, other_entry, TestAuthority(), workflow, nullptr}},
  };
  for (auto& c : cases) {
    auto made = NewRuzOzarPairingIngress(c.options);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().Text(), "RUZOZAR_PAIRING_UNAVAILABLE") << c.name;
  }
  EXPECT_TRUE(NewRuzOzarPairingIngress({document, pairing, TestAuthority(), workflow, nullptr}));
}

TEST_F(PairingIngressTest, StatusAnswersTheSnapshot) {
  auto got = SendStatus("n-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->handled);
  const json::Value reply = Reply(got);
  EXPECT_EQ(*reply.Find("status")->if_string(), "ok");
  EXPECT_EQ(reply.Find("failure"), nullptr);
  EXPECT_EQ(*reply.Find("method")->if_string(), "RuzOzarPairingStatus");
  EXPECT_EQ(*reply.Find("result")->Find("protectionMechanism")->if_string(), "windows-tpm");
  EXPECT_EQ(*reply.Find("result")->Find("watermark")->ToUint64(), 9u);
  EXPECT_TRUE(workflow->calls.empty());
  // A failing snapshot answers "unavailable" in a valid reply.
  workflow->snapshot = Fail(Error::New("no status"));
  auto failed = SendStatus("n-2");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*Reply(failed).Find("status")->if_string(), "unavailable");
  EXPECT_EQ(*Reply(failed).Find("failure")->if_string(), "unavailable");
  EXPECT_EQ(Reply(failed).Find("result"), nullptr);
}

TEST_F(PairingIngressTest, BeginFailureAndResync) {
  workflow->begin = Fail(Error::New("host unreachable"));
  auto begun = Send(0xC3070001, "BeginRuzOzarPairing", "ruzozar.pairing.begin",
                    PairingDoc("ruzozar.pairing.begin", "b-1", R"(,"operation":")" + kOp + R"(","kind":"begin","code":"123-456")"));
  ASSERT_TRUE(begun) << begun.error().Text();
  EXPECT_EQ(*Reply(begun).Find("status")->if_string(), "unavailable");
  EXPECT_EQ(Reply(begun).Find("result"), nullptr);
  EXPECT_EQ(workflow->calls, std::vector<std::string>{"begin:123-456"});
  EXPECT_EQ(begun->reply.find("123-456"), std::string::npos);
  const std::uint64_t before = document->CurrentSubscriptionGeneration();
  auto resync = Send(0xC3070004, "ResyncRuzOzarPairing", "desktop.resync", PairingDoc("desktop.resync", "r-1", ""));
  ASSERT_TRUE(resync) << resync.error().Text();
  EXPECT_EQ(document->CurrentSubscriptionGeneration(), before + 1);
  EXPECT_EQ(*Reply(resync).Find("result")->Find("subscriptionGeneration")->ToUint64(), before + 1);
}

TEST_F(PairingIngressTest, RouteMismatchesAreRefused) {
  const std::string bytes = Status("m-1");
  struct Case {
    std::string name;
    std::uint32_t id;
    nativeconnect::ProductDispatchRoute route;
  } cases[] = {
      {"route command", 0xC3070003, {"ruzozar.pairing.cancel", "RuzOzarPairingStatus", "m-1", ToBytes(bytes)}},
      {"method name of another row", 0xC3070003, {"ruzozar.pairing.status", "CancelRuzOzarPairing", "m-1", ToBytes(bytes)}},
      {"request nonce", 0xC3070003, {"ruzozar.pairing.status", "RuzOzarPairingStatus", "m-2", ToBytes(bytes)}},
      {"bytes", 0xC3070003, {"ruzozar.pairing.status", "RuzOzarPairingStatus", "m-1", ToBytes(bytes + " ")}},
      {"method id of another row", 0xC3070002, {"ruzozar.pairing.status", "RuzOzarPairingStatus", "m-1", ToBytes(bytes)}},
  };
  for (auto& c : cases) {
    std::shared_ptr<nativeconnect::ValidatedProductCall> call = calls.Call(c.id, "ruzozar.pairing.status", bytes);
    EXPECT_TRUE(Unavailable(ingress->Dispatch(Context::Background(), c.route, call))) << c.name;
    EXPECT_TRUE(std::all_of(c.route.CommandBytes.begin(), c.route.CommandBytes.end(),
                            [](std::byte b) { return b == std::byte{0}; }))
        << c.name;
  }
  EXPECT_EQ(workflow->snapshots, 0);
  EXPECT_EQ(calls.Released(), calls.Admitted());
  // The right route then runs: the refusals above spent no nonce.
  EXPECT_TRUE(SendStatus("m-1"));
}

TEST_F(PairingIngressTest, GenerationChecks) {
  const std::string bytes = PairingDoc("ruzozar.pairing.status", "g-1", "", 6);
  EXPECT_FALSE(ingress->ValidateCommand("ipc.ruzozar-pairing.status", rp::kCommandEntry, AsBytes(bytes),
                                        document->TransportIdentity()));
  EXPECT_TRUE(ingress->ValidateCommand("ipc.ruzozar-pairing.status", rp::kCommandEntry, AsBytes(Status("g-1")),
                                       document->TransportIdentity()));
  EXPECT_FALSE(ingress->ValidateCommand("ipc.ruzozar-pairing.status", ra::kCommandEntry, AsBytes(Status("g-1")),
                                        document->TransportIdentity()));
  auto other = document->TransportIdentity();
  other.ContextGeneration = 6;
  EXPECT_FALSE(ingress->ValidateCommand("ipc.ruzozar-pairing.status", rp::kCommandEntry, AsBytes(bytes), other));
  EXPECT_TRUE(Unavailable(Send(0xC3070003, "RuzOzarPairingStatus", "ruzozar.pairing.status", bytes)));
}

TEST_F(PairingIngressTest, NonceWindowOf128) {
  ASSERT_TRUE(SendStatus("w-0"));
  EXPECT_TRUE(Unavailable(SendStatus("w-0")));
  for (int i = 1; i < 128; ++i) ASSERT_TRUE(SendStatus("w-" + std::to_string(i))) << i;
  EXPECT_TRUE(Unavailable(SendStatus("w-0")));  // 128 accepted: still remembered
  ASSERT_TRUE(SendStatus("w-128"));             // the 129th pushes the oldest out
  EXPECT_TRUE(SendStatus("w-0"));
  EXPECT_TRUE(Unavailable(SendStatus("w-128")));
}

TEST_F(PairingIngressTest, DocumentEndRetiresOnce) {
  document->Revoke();
  EXPECT_EQ(workflow->retired, 1);
  ingress->Retire();
  EXPECT_EQ(workflow->retired, 1);
  EXPECT_TRUE(Unavailable(SendStatus("z-1")));
  EXPECT_FALSE(ingress->ValidateCommand("ipc.ruzozar-pairing.status", rp::kCommandEntry, AsBytes(Status("z-2")),
                                        document->TransportIdentity()));
  EXPECT_EQ(workflow->snapshots, 0);
}

TEST(LinkIngressTransport, OwnTransportServesTheDocument) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  auto document = NewDocument();
  auto workflow = std::make_shared<FakePairing>();
  auto made = NewRuzOzarPairingIngress({document, *RuzOzarPairingCatalog(), TestAuthority(), workflow, nullptr});
  ASSERT_TRUE(made) << made.error().Text();
  const auto& own = (*made)->Transport();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->Documents(), 1u);
  own->RevokeNativeDocument(document->WindowID);
  EXPECT_EQ(own->Documents(), 0u);
  EXPECT_EQ(workflow->retired, 1);
  document->Revoke();
  EXPECT_EQ(workflow->retired, 1);
  // A given transport is used as it is.
  auto given = NewDocument();
  auto on_window = NewRuzOzarPairingIngress({given, *RuzOzarPairingCatalog(), TestAuthority(), workflow, own});
  ASSERT_TRUE(on_window);
  EXPECT_EQ((*on_window)->Transport(), own);
  EXPECT_EQ(own->Documents(), 0u);
}

TEST(AccessDevicesIngress, ExecuteAndReply) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  auto document = NewDocument();
  AdmittedCalls calls(document->TransportIdentity());
  auto workflow = std::make_shared<FakeAccessDevices>();
  auto made = NewRuzOzarAccessDevicesIngress({document, *RuzOzarAccessDevicesCatalog(), TestAuthority(), workflow, nullptr});
  ASSERT_TRUE(made);
  const std::string bytes =
      R"({"v":3,"messageType":"command","opId":"op-1","command":"ruzozar.access-devices.refresh","request":{"contextGeneration":5,"requestNonce":"a-1","operation":")" +
      kOp + R"(","ruriRef":"7c1d2e3f-4a5b-1c6d-8e7f-9a0b1c2d3e4f"}})";
  std::shared_ptr<nativeconnect::ValidatedProductCall> call = calls.Call(0xC3070082, "ruzozar.access-devices.refresh", bytes);
  nativeconnect::ProductDispatchRoute route{"ruzozar.access-devices.refresh", "RefreshRuzOzarAccessDevices", "a-1",
                                            ToBytes(bytes)};
  auto got = (*made)->Dispatch(Context::Background(), route, call);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(got->reply.find(R"("status":"ok")"), std::string::npos);
  EXPECT_EQ(workflow->calls, std::vector<std::string>{"ruzozar.access-devices.refresh"});
  // Replayed: refused with the family's error, the command not run again.
  call = calls.Call(0xC3070082, "ruzozar.access-devices.refresh", bytes);
  nativeconnect::ProductDispatchRoute again{"ruzozar.access-devices.refresh", "RefreshRuzOzarAccessDevices", "a-1",
                                            ToBytes(bytes)};
  auto replay = (*made)->Dispatch(Context::Background(), again, call);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Text(), "RUZOZAR_ACCESS_DEVICES_UNAVAILABLE");
  EXPECT_EQ(workflow->calls.size(), 1u);
}

}  // namespace
}  // namespace kiv::clients::ingress
