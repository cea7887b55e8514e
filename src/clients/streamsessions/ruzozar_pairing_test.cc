// The link pairing companion against a real pairing ceremony: the test signalling service on
// loopback, the host played through a real pairing window, the pins and credentials in the real
// vault, the paired computer in the real device library, and the page's commands through the
// web-view transport.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/library_write.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/accountcomposition/sync_custody.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/identity/leases.h"
#include "clients/identity/account_writes_testing.h"
#include "clients/identity/permits_testing.h"
#include "clients/identity/secrets.h"
#include "clients/ingress/ingress_testing.h"
#include "clients/nativeconnect/catalog.h"
#include "clients/nativeconnect/native_window_testing.h"
#include "clients/profile/metadata.h"
#include "clients/providers/providers.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/errors.h"
#include "clients/streamsessions/ruzozar_pairing_exposure.h"
#include "clients/streamsessions/ruzozar_pairing_transport.h"
#include "clients/streamsessions/stream_runtime.h"
#include "clients/uiprocessor/processor_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store_testing.h"
#include "contract/contract.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "p2p/pairing/exchange_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::streamsessions {
namespace {

namespace cp = p2p::clientpairing;
namespace rp = contract::ruzozarpairingv1;
namespace ac = accountcomposition;
namespace pt = identity::permits_testing;
using namespace std::chrono_literals;

constexpr std::string_view kOp1 = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr std::string_view kOp2 = "1a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr std::string_view kNamespace = "com.brimwater.connect";

std::string Principal() { return std::string(pt::kTenant) + ":" + std::string(pt::kObject); }

using TestAccount = identity::permits_testing::FakeAccountWrites;

// The sign-in's library affiliation over the same coordinator.
struct TestAffiliation final : identity::LibraryAffiliationSource {
  explicit TestAffiliation(std::shared_ptr<pt::FakeCoordinator> owner) : owner(std::move(owner)) {}
  Result<identity::LibraryAffiliationPermit> PrepareLibraryAffiliation(const Context* ctx) override {
    return identity::PrepareLibraryAffiliation(owner, ctx);
  }
  std::shared_ptr<pt::FakeCoordinator> owner;
};

// Signalling tokens of the signed-in principal, counted.
struct TestTokens final : identity::SignalTokenSource {
  Result<std::shared_ptr<identity::SignalTokenLease>> LeaseSignalToken(const Context&) override {
    ++leased;
    return std::make_shared<identity::SignalTokenLease>(std::weak_ptr<identity::AccountAuthority>{},
                                                        Secret(AsBytes("signal-bearer")), Principal(),
                                                        SystemClock().Now() + std::chrono::hours(1), signin::Epoch{});
  }
  std::atomic<int> leased{0};
};

struct TestCanvas final : desktopstate::CanvasHost {
  void Close() override {}
  Status CloseError() override { return Ok(); }
  void Revoke(const std::string&, std::uint64_t) override {}
};

// The page's window as the transport reaches it: it keeps every script it was asked to run.
class PageWindow final : public nativeconnect::QuietNativeWindow {
 public:
  PageWindow() : QuietNativeWindow(7, "main") {}
  void ExecJS(const std::string& script) override {
    std::lock_guard hold(mu);
    scripts.push_back(script);
  }
  std::vector<std::string> Take() {
    std::lock_guard hold(mu);
    return std::exchange(scripts, {});
  }
  std::mutex mu;
  std::vector<std::string> scripts;
};

struct NoCalls final : nativeconnect::RuntimeCallProcessor {
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context&,
                                                                          const nativeconnect::RuntimeRequest&) override {
    return {std::nullopt, Fail(Error::New("no runtime calls here"))};
  }
};

rp::Request BeginRequest(std::string_view op, std::string code) {
  rp::Request r;
  r.Operation = std::string(op);
  r.Code = std::move(code);
  return r;
}

json::Value Decode(std::string_view text) {
  Result<json::Value> v = json::DecodeStrict(
      text, json::Limits(262144, 32, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The members are public: the refusal table's rows act on them.
class PairingCompanionTest : public vault::testing::VaultFolderTest {
 public:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }

  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime_->Vault = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    ASSERT_TRUE(runtime_->Vault->Unlock(Context::Background(), true, AsBytes("correct horse battery")));
    runtime_->SetNativeEngineEligibleForTesting(true);
    runtime_->SetRDPCanvas(std::make_shared<TestCanvas>());
    account_->coordinator->SignIn(pt::kObject, std::chrono::hours(1));

    ac::RuzOzarDependencies deps;
    deps.DeviceKeyProtection = ruri::testing::NewTestProtection(qualified_);
    deps.Account = account_;
    deps.Tokens = tokens_;
    deps.Deployment = {"signal.test", "stun.test", "https://signal.test", ""};
    (void)ac::ConfigureRuzOzar(*runtime_, deps);
    ASSERT_TRUE(ConfigureRuzOzarSessions(*runtime_, nullptr, nullptr,
                                         [](const std::shared_ptr<desktopstate::Document>&, const std::string&,
                                            std::uint64_t, std::uint64_t) -> Result<RuzOzarCapture> {
                                           return Fail(ruri::ErrUnavailable());
                                         }));
    ASSERT_TRUE(RuzOzarAvailable(*runtime_));

    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    const std::string dir = root_->path() + "/data";
    ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(dir));
    auto secrets = identity::NewSyncSecretStoreIn(dir + "/secrets", kNamespace, platform::DataProtection(root_->roots()));
    ASSERT_TRUE(secrets);
    ac::SyncCustodyOptions options = ac::DefaultSyncCustodyOptions();
    options.tenant_id = std::string(pt::kTenant);
    options.managed.vault = vault::testing::kCheap;
    auto custody = ac::newSyncAccountCustody(dir, std::shared_ptr<identity::SyncSecretStore>(std::move(*secrets)), options);
    ASSERT_TRUE(custody) << custody.error().Text();
    library_ = *custody;
    scopes_ = std::make_shared<ac::syncLibraryScopes>(library_, std::make_shared<TestAffiliation>(account_->coordinator));
    runtime_->libraryScopes = scopes_;

    uiprocessor::NativeDocumentOptions o;
    o.ContextID = "ctx-1";
    o.DocumentURL = ingress::WindowsDocumentURL();
    o.ProcessGeneration = 1;
    o.ContextGeneration = 5;
    o.SubscriptionGeneration = 2;
    native_ = *uiprocessor::newNativeDocumentForTarget(std::make_shared<uiprocessor::testing::FakeWindow>(7, "main"), "", o);
    document_ = desktopstate::DocumentForNative(native_);
  }
  void TearDown() override {
    for (const auto& exposure : Exposures()) exposure->Close();
    if (runtime_) runtime_->Close();
    if (library_) library_->closeDeviceMetadata();
  }

  // The ceremony over the test signalling service, in the link runtime's access-device mode.
  PairingLink Link() {
    PairingLink link;
    link.pairing = [this](std::shared_ptr<ruri::TokenSource> tokens, std::shared_ptr<ruri::VaultCustody> custody,
                          const ac::ruzOzarRuntime& runtime) {
      ruri::Environment env = runtime.env;
      env.SignalURL = service_.URL();
      env.OutboundPolicy = cp::testing::fixture::Trusting(service_);
      env.Lease.Pub = cp::testing::SignalKey().pub;
      return ruri::Pairing::NewPairing(std::move(tokens), std::move(custody), env);
    };
    return link;
  }
  std::shared_ptr<RuzOzarPairingExposure> Expose() {
    Result<std::shared_ptr<RuzOzarPairingExposure>> made = newRuzOzarPairingExposure(*runtime_, native_, document_, Link());
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    return made ? *made : nullptr;
  }
  std::vector<std::shared_ptr<RuzOzarPairingExposure>> Exposures() {
    std::vector<std::shared_ptr<RuzOzarPairingExposure>> out;
    if (!runtime_) return out;
    runtime_->mu.ReadLock();
    for (const auto& e : runtime_->ruzOzarExposures) {
      if (auto p = std::dynamic_pointer_cast<RuzOzarPairingExposure>(e)) out.push_back(p);
    }
    runtime_->mu.ReadUnlock();
    return out;
  }
  rp::StatusRecord Record(const std::shared_ptr<RuzOzarPairingExposure>& exposure) {
    auto snap = exposure->Snapshot();
    EXPECT_TRUE(snap) << (snap ? "" : snap.error().Text());
    return snap && snap->record ? *snap->record : rp::StatusRecord{};
  }

  // The host's side of an access-device enrolment, from the device's first message to pair-ok.
  bool HostEnrols() {
    if (!host_.ThroughHostPayload()) return false;
    std::optional<p2p::pairing::DeviceOffer> device = host_.ReadDevicePayload();
    if (!device) return false;
    p2p::registry::HostAccessState ledger = host_.EmptyLedger(Principal());
    p2p::pairing::AccessDeviceRequest request = host_.OfferFor(*device, ledger, "enroll-transaction-0001");
    if (!host_.SendOffer(request)) return false;
    auto claim = host_.ReadAccessClaim(request);
    if (!claim) return false;
    const p2p::registry::HostAccessEvent event = host_.EnrollEvent(ledger, request);
    p2p::signal::AccessDeviceCommit commit{claim->authorization, event, {}};
    host_.SendAccept(claim->accept, &commit);
    const p2p::signal::AccessDeviceBundle bundle = host_.BundleFor(event, cp::testing::SignalKey());
    host_.SendPairOK(&bundle);
    return true;
  }

  // The device library's profiles and revision, read as the page's library would.
  std::pair<std::vector<profile::ConnectionProfile>, std::uint64_t> Library() {
    Result<ac::DeviceAccess> access = scopes_->deviceAccess(Context::Background());
    EXPECT_TRUE(access) << (access ? "" : access.error().Text());
    if (!access) return {};
    Result<accountgraph::LibraryRead> read = access->access.LibraryView->Library();
    EXPECT_TRUE(read);
    if (!read) return {};
    return {read->Library.Profiles, read->Generation};
  }
  std::size_t Pins() {
    std::shared_ptr<const ac::ruzOzarRuntime> installed = ac::RuzOzarRuntimeOf(*runtime_);
    auto custody = ac::newRuzOzarCustody(runtime_->Vault.get(), runtime_->Vault->State().Epoch, installed->hosts);
    if (!custody) return 0;
    auto pins = (*custody)->Pins(Context::Background(), Principal());
    return pins ? pins->size() : 0;
  }
  Status StoreCredential(std::string id, std::string_view password, bool with_user) {
    credentials::Record record = credentials::testing::PasswordRecord(std::move(id), password);
    if (with_user) record.Metadata.Username = json::Field<std::string>(std::string("alice"));
    const std::uint64_t epoch = runtime_->Vault->State().Epoch;
    return runtime_->Vault->Update(epoch, [&](vault::Tx& tx) { return credentials::Put(&tx, record); });
  }

  cp::testing::fixture::Service service_{cp::testing::fixture::Options{.tls = false}};
  FakeClock clock_{SystemClock().Now()};
  cp::testing::ScriptedHost host_{clock_, service_};
  std::shared_ptr<std::atomic<bool>> qualified_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<TestAccount> account_ = std::make_shared<TestAccount>();
  std::shared_ptr<TestTokens> tokens_ = std::make_shared<TestTokens>();
  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::optional<platform::TempRoot> root_;
  std::shared_ptr<ac::syncAccountCustody> library_;
  std::shared_ptr<ac::syncLibraryScopes> scopes_;
  std::shared_ptr<uiprocessor::NativeDocument> native_;
  std::shared_ptr<desktopstate::Document> document_;
};

template <class T>
bool Fails(const T& outcome, const Error& e) {
  return !outcome && Is(outcome.error(), e);
}

// ---- the page's commands through the web-view transport ----

class PairingTransportTest : public PairingCompanionTest {
 protected:
  void SetUp() override {
    PairingCompanionTest::SetUp();
    if (HasFatalFailure()) return;
    {
      std::lock_guard hold(runtime_->domainHostMu);
      runtime_->placement = reinterpret_cast<desktop::DomainHost*>(&placed_);  // compared, never used
    }
    transport_ = NewTransport();
    ASSERT_TRUE(transport_);
    Status installed = InstallRuzOzarPairing(*runtime_, Parts(transport_));
    ASSERT_TRUE(installed) << installed.error().Text();
    transport_->SetTaskRunner([this](std::function<void()> task) { tasks_.push_back(std::move(task)); });
    ASSERT_TRUE(transport_->Start(Context::Background(), std::make_shared<NoCalls>()));
    nativeconnect::NativeReplySigner signer = [](const nativeconnect::NativeReplyFields&,
                                                 ByteView reply) -> Result<std::string> {
      return std::string(AsText(reply));
    };
    ASSERT_TRUE(transport_->RegisterNativeSignedDocument(native_->TransportIdentity(), signer));
  }
  void TearDown() override {
    if (transport_) (void)transport_->Stop();
    PairingCompanionTest::TearDown();
  }

  static std::shared_ptr<nativeconnect::DravoTransport> NewTransport() {
    const std::vector<nativeconnect::Method> rows{
        {0xC3020001, "Bootstrap", "desktop.bootstrap", "ipc.desktop-connect-v2.bootstrap"},
        {0xC3020007, "Read", "desktop.delivery.read", "ipc.desktop-connect-v2.delivery-read"}};
    auto catalog = nativeconnect::NewNativeCatalog(3, "entries/desktop-connect/v2/command", rows, {0xC3020007});
    EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().Text());
    if (!catalog) return nullptr;
    auto ok = [](std::string_view, std::string_view, ByteView, const nativeconnect::NativeDocumentIdentity&) {
      return Ok();
    };
    auto made = nativeconnect::NewCatalogDravoTransport(std::move(*catalog), "entries/desktop-connect/v2/reply", ok, ok);
    return made ? *made : nullptr;
  }
  RuzOzarPairingParts Parts(std::shared_ptr<nativeconnect::DravoTransport> transport) {
    RuzOzarPairingParts p;
    p.host = reinterpret_cast<desktop::DomainHost*>(&placed_);
    p.document = [this](const std::shared_ptr<uiprocessor::NativeDocument>& n)
        -> Result<std::shared_ptr<desktopstate::Document>> {
      if (n == native_) return document_;
      return desktopstate::DocumentForNative(n);
    };
    p.native = [this](const nativeconnect::NativeDocumentIdentity& id) -> std::shared_ptr<uiprocessor::NativeDocument> {
      ++lookups_;
      return id == native_->TransportIdentity() ? native_ : nullptr;
    };
    p.transport = std::move(transport);
    p.contexts = [](const nativeconnect::NativeDocumentIdentity& id) { return uiprocessor::testing::DesktopAuthority(id); };
    p.link = Link();
    return p;
  }

  // One page message of `command` with the request's members after the nonce; the settled
  // script's reply, or none when the call was rejected.
  std::optional<json::Value> Send(std::uint32_t method, std::string_view command, const std::string& tail = "") {
    const std::string nonce = "nonce-" + std::to_string(++sent_);
    const std::string envelope =
        R"({"v":3,"messageType":"command","opId":"op-)" + std::to_string(sent_) + R"(","command":")" +
        std::string(command) + R"(","request":{"contextGeneration":)" + std::to_string(native_->ContextGeneration) +
        R"(,"requestNonce":")" + nonce + "\"" + tail + "}}";
    const std::string call = R"({"object":0,"method":0,"args":{"call-id":"c-)" + std::to_string(sent_) +
                             R"(","methodID":)" + std::to_string(method) + R"(,"args":[")" +
                             encoding::Base64Encode(AsBytes(envelope)) + R"("]}})";
    transport_->HandleNativeMessage(window_, {native_->DocumentURL, true, false}, call);
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
    std::vector<std::string> scripts = window_->Take();
    EXPECT_EQ(scripts.size(), 1u) << command;
    if (scripts.size() != 1) return std::nullopt;
    const std::string& script = scripts[0];
    const std::size_t open = script.find('('), close = script.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close <= open) return std::nullopt;
    json::Value settled = Decode(std::string_view(script).substr(open + 1, close - open - 1));
    const json::Value* ok = settled.Find("ok");
    if (!ok || !ok->if_bool() || !*ok->if_bool()) return std::nullopt;
    const std::string* value = settled.Find("value") ? settled.Find("value")->if_string() : nullptr;
    if (!value) return std::nullopt;
    return Decode(*value);
  }
  static std::string Text(const std::optional<json::Value>& reply, std::string_view member) {
    if (!reply) return "<rejected>";
    const json::Value* result = reply->Find("result");
    const json::Value* record = result ? result->Find("record") : nullptr;
    const json::Value* found = record ? record->Find(member) : nullptr;
    const std::string* text = found ? found->if_string() : nullptr;
    return text ? *text : "";
  }
  static std::string StatusOf(const std::optional<json::Value>& reply) {
    if (!reply || !reply->Find("status") || !reply->Find("status")->if_string()) return "<rejected>";
    return *reply->Find("status")->if_string();
  }
  static std::uint64_t WatermarkOf(const std::optional<json::Value>& reply) {
    const json::Value* result = reply ? reply->Find("result") : nullptr;
    const json::Value* w = result ? result->Find("watermark") : nullptr;
    return w && w->ToUint64() ? *w->ToUint64() : 0;
  }
  std::optional<json::Value> StatusCall() { return Send(0xC3070003, "ruzozar.pairing.status"); }
  std::optional<json::Value> BeginOver(std::string_view op, const std::string& code) {
    return Send(0xC3070001, "ruzozar.pairing.begin",
                R"(,"operation":")" + std::string(op) + R"(","kind":"begin","code":")" + code + "\"");
  }
  std::optional<json::Value> CancelOver(std::string_view op) {
    return Send(0xC3070002, "ruzozar.pairing.cancel", R"(,"operation":")" + std::string(op) + R"(","kind":"cancel")");
  }
  void AwaitPairing() {
    for (const auto& exposure : Exposures()) exposure->WaitIdleForTesting();
  }

  int placed_ = 0;
  int sent_ = 0;
  int lookups_ = 0;
  std::shared_ptr<nativeconnect::DravoTransport> transport_;
  std::deque<std::function<void()>> tasks_;
  std::shared_ptr<PageWindow> window_ = std::make_shared<PageWindow>();
};

TEST_F(PairingTransportTest, APairingOverThePageSavesTheComputerAndBindsItsCredential) {
  std::optional<json::Value> fresh = StatusCall();
  ASSERT_EQ(StatusOf(fresh), "ok");
  EXPECT_EQ(WatermarkOf(fresh), 1u);
  EXPECT_TRUE(fresh->Find("result")->Find("record")->is_null());

  std::optional<json::Value> begun = BeginOver(kOp1, host_.code().Typed);
  ASSERT_EQ(StatusOf(begun), "ok");
  EXPECT_EQ(Text(begun, "operation"), kOp1);
  EXPECT_EQ(Text(begun, "mode"), "hostAccessDevice");
  EXPECT_EQ(WatermarkOf(begun), 2u);
  ASSERT_TRUE(HostEnrols());
  AwaitPairing();

  std::optional<json::Value> paired = StatusCall();
  ASSERT_EQ(StatusOf(paired), "ok");
  ASSERT_EQ(Text(paired, "state"), "paired") << Text(paired, "reason");
  EXPECT_EQ(Text(paired, "reason"), "none");
  EXPECT_EQ(Text(paired, "target"), "rdp") << "the host offers vnc and rdp; rdp comes first";
  EXPECT_EQ(Text(paired, "hostName"), "Lab Box");
  const std::string computer = Text(paired, "computerId");
  ASSERT_TRUE(PairingOperationID(computer)) << computer;
  // signaling, pairing (stage 2), saving, paired.
  EXPECT_EQ(WatermarkOf(paired), 5u);
  EXPECT_EQ(Pins(), 1u);

  auto [profiles, revision] = Library();
  ASSERT_EQ(profiles.size(), 1u);
  Result<profile::ConnectionProfileMetadata> saved = profile::ConnectionProfileMetadataOf(&profiles[0]);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ID, computer);
  EXPECT_EQ(saved->Provider, "rdp");
  ASSERT_TRUE(saved->Target.Ruri);
  EXPECT_EQ(saved->Target.Ruri->Tag, "rdp");
  EXPECT_EQ(saved->Name, "Lab Box");

  ASSERT_TRUE(StoreCredential("cred-1", "hunter2", true));
  std::optional<json::Value> bound =
      Send(0xC3070005, "ruzozar.pairing.credential",
           R"(,"operation":")" + std::string(kOp1) + R"(","computerId":")" + computer +
               R"(","credentialId":"cred-1","expectedLibraryRevision":)" + std::to_string(revision));
  ASSERT_EQ(StatusOf(bound), "ok");
  auto [after, later] = Library();
  ASSERT_EQ(after.size(), 1u);
  ASSERT_TRUE(after[0].RDP);
  ASSERT_TRUE(after[0].RDP->Credential.present() && !after[0].RDP->Credential.is_null());
  // The device library keeps the credential under an id of its own.
  const std::string device_credential = after[0].RDP->Credential.value().CredentialID;
  EXPECT_FALSE(device_credential.empty());
  EXPECT_GT(later, revision);

  // A second binding at the revision the page saw before is refused by the library edit.
  ASSERT_TRUE(StoreCredential("cred-2", "hunter3", true));
  std::optional<json::Value> stale =
      Send(0xC3070005, "ruzozar.pairing.credential",
           R"(,"operation":")" + std::string(kOp1) + R"(","computerId":")" + computer +
               R"(","credentialId":"cred-2","expectedLibraryRevision":)" + std::to_string(revision));
  EXPECT_EQ(StatusOf(stale), "unavailable");
  EXPECT_EQ(Library().first[0].RDP->Credential.value().CredentialID, device_credential);
}

TEST_F(PairingTransportTest, TheDocumentKeepsOneExposureAndASecondBeginIsRefused) {
  ASSERT_EQ(StatusOf(BeginOver(kOp1, host_.code().Typed)), "ok");
  ASSERT_TRUE(host_.Connected());
  EXPECT_EQ(StatusOf(BeginOver(kOp2, host_.code().Typed)), "unavailable");
  EXPECT_EQ(Exposures().size(), 1u);
  std::optional<json::Value> status = StatusCall();
  EXPECT_EQ(Text(status, "operation"), kOp1);
  ASSERT_EQ(StatusOf(CancelOver(kOp1)), "ok");
  AwaitPairing();
  EXPECT_EQ(Text(StatusCall(), "state"), "cancelled");
  EXPECT_EQ(Pins(), 0u);
  EXPECT_TRUE(Library().first.empty());
}

TEST_F(PairingTransportTest, AMessageOfNoCurrentDocumentCreatesNothing) {
  auto stranger = native_->TransportIdentity();
  stranger.ContextID = "ctx-other";
  nativeconnect::NativeReplySigner signer = [](const nativeconnect::NativeReplyFields&,
                                               ByteView reply) -> Result<std::string> { return std::string(AsText(reply)); };
  transport_->RevokeNativeDocument(native_->WindowID);
  ASSERT_TRUE(transport_->RegisterNativeSignedDocument(stranger, signer));
  const int before = lookups_;
  EXPECT_FALSE(StatusCall()) << "the call is rejected";
  EXPECT_GT(lookups_, before) << "the companion was asked";
  EXPECT_TRUE(Exposures().empty());
}

TEST_F(PairingTransportTest, InstallationNeedsComposedLinkSessionsAndEveryPart) {
  const Error& unavailable = ingress::ErrRuzOzarPairingUnavailable();
  auto twice = NewTransport();
  ASSERT_TRUE(InstallRuzOzarPairing(*runtime_, Parts(twice)));
  EXPECT_TRUE(Fails(InstallRuzOzarPairing(*runtime_, Parts(twice)), nativeconnect::ErrDuplicateCompanion()))
      << "a second companion of the name";
  struct Row {
    std::string name;
    std::function<void(RuzOzarPairingParts&)> change;
  } rows[] = {
      {"no host", [](RuzOzarPairingParts& p) { p.host = nullptr; }},
      {"another host", [](RuzOzarPairingParts& p) { p.host = reinterpret_cast<desktop::DomainHost*>(&p); }},
      {"no document", [](RuzOzarPairingParts& p) { p.document = nullptr; }},
      {"no processor", [](RuzOzarPairingParts& p) { p.native = nullptr; }},
      {"no transport", [](RuzOzarPairingParts& p) { p.transport = nullptr; }},
      {"no input contexts", [](RuzOzarPairingParts& p) { p.contexts = nullptr; }},
  };
  for (const Row& row : rows) {
    auto fresh = NewTransport();
    RuzOzarPairingParts parts = Parts(fresh);
    row.change(parts);
    EXPECT_TRUE(Fails(InstallRuzOzarPairing(*runtime_, parts), unavailable)) << row.name;
    EXPECT_FALSE(fresh->catalog().CompanionOwner(0xC3070001)) << row.name;
  }
  runtime_->SetNativeEngineEligibleForTesting(false);
  auto fresh = NewTransport();
  EXPECT_TRUE(Fails(InstallRuzOzarPairing(*runtime_, Parts(fresh)), unavailable));
  EXPECT_FALSE(fresh->catalog().CompanionOwner(0xC3070001)) << "nothing registered";
  EXPECT_FALSE(transport_->catalog().ReadyCompanionDigests().contains("ruzozar-pairing"))
      << "the installed companion is ready only while a native engine is eligible";
}

TEST_F(PairingTransportTest, HostileRepeatedCommandsKeepTheStateBounded) {
  ASSERT_EQ(StatusOf(BeginOver(kOp1, host_.code().Typed)), "ok");
  // Once the device's first leg arrives, the ceremony has reported its connection.
  ASSERT_TRUE(host_.AnswerPakeA());
  std::shared_ptr<RuzOzarPairingExposure> exposure = Exposures().at(0);
  const std::uint64_t watermark = exposure->WatermarkForTesting();
  auto id = [](int i) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", i);
    return std::string(text);
  };
  // Begins while a pairing runs change nothing.
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(StatusOf(BeginOver(id(i), "123-456")), "unavailable") << i;
  EXPECT_EQ(exposure->UsedForTesting(), 1u);
  EXPECT_EQ(exposure->WatermarkForTesting(), watermark);
  // Reservations fill the 128 ids and then are refused, as is every later begin.
  int reserved = 0;
  for (int i = 100; i < 400; ++i) {
    if (StatusOf(CancelOver(id(i))) == "ok") ++reserved;
  }
  EXPECT_EQ(reserved, 127);
  EXPECT_EQ(exposure->UsedForTesting(), 128u);
  EXPECT_EQ(exposure->WatermarkForTesting(), watermark) << "a reservation changes no record";
  ASSERT_EQ(StatusOf(CancelOver(kOp1)), "ok");
  AwaitPairing();
  EXPECT_EQ(StatusOf(BeginOver(id(500), host_.code().Typed)), "unavailable");
  EXPECT_EQ(Text(StatusCall(), "state"), "cancelled");
  EXPECT_EQ(Exposures().size(), 1u);
}

// ---- refusals of the exposure: each code as given, nothing committed ----

struct RefusalRow {
  friend void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }
  std::string name;
  // Runs with a fresh exposure; returns the Begin's status.
  std::function<Status(PairingCompanionTest&, RuzOzarPairingExposure&)> run;
  std::string begin_error;  // empty: Begin succeeds
  std::string state, reason;
};

class PairingRefusalTest : public PairingCompanionTest, public ::testing::WithParamInterface<RefusalRow> {};

std::vector<RefusalRow> RefusalRows() {
  return {
      {"stale document",
       [](PairingCompanionTest& t, RuzOzarPairingExposure& e) {
         t.document_->Revoke();
         return e.Begin(Context::Background(), BeginRequest(kOp1, t.host_.code().Typed));
       },
       "ruri unavailable", "", ""},
      {"signed out",
       [](PairingCompanionTest& t, RuzOzarPairingExposure& e) {
         t.account_->coordinator->Lapse();
         return e.Begin(Context::Background(), BeginRequest(kOp1, t.host_.code().Typed));
       },
       "", "failed", "signInRequired"},
      {"vault locked before",
       [](PairingCompanionTest& t, RuzOzarPairingExposure& e) {
         EXPECT_TRUE(t.runtime_->Vault->Lock());
         return e.Begin(Context::Background(), BeginRequest(kOp1, t.host_.code().Typed));
       },
       "", "failed", "vaultLocked"},
      {"vault locked mid-ceremony",
       [](PairingCompanionTest& t, RuzOzarPairingExposure& e) {
         Status s = e.Begin(Context::Background(), BeginRequest(kOp1, t.host_.code().Typed));
         EXPECT_TRUE(t.host_.ThroughHostPayload());
         EXPECT_TRUE(lockRuzOzarVault(
             t.runtime_->ruzOzarVaultMu, [] {}, [&t] { return RuzOzarVaultLockExposures(*t.runtime_); },
             *t.runtime_->Vault));
         return s;
       },
       "", "failed", "vaultLocked"},
      {"the Runtime's vault lock mid-ceremony",
       [](PairingCompanionTest& t, RuzOzarPairingExposure& e) {
         Status s = e.Begin(Context::Background(), BeginRequest(kOp1, t.host_.code().Typed));
         EXPECT_TRUE(t.host_.ThroughHostPayload());
         EXPECT_TRUE(lockRuzOzarVault(*t.runtime_));
         EXPECT_FALSE(t.runtime_->Vault->State().Unlocked);
         // The worker has ended before the lock returned: the record is final already.
         auto snap = e.Snapshot();
         EXPECT_TRUE(snap && snap->record && snap->record->State == "failed");
         return s;
       },
       "", "failed", "vaultLocked"},
      {"device protection no longer qualifies",
       [](PairingCompanionTest& t, RuzOzarPairingExposure& e) {
         t.qualified_->store(false);
         return e.Begin(Context::Background(), BeginRequest(kOp1, t.host_.code().Typed));
       },
       "", "failed", "deviceProtectionUnavailable"},
      {"cancel mid-ceremony",
       [](PairingCompanionTest& t, RuzOzarPairingExposure& e) {
         Status s = e.Begin(Context::Background(), BeginRequest(kOp1, t.host_.code().Typed));
         EXPECT_TRUE(t.host_.ThroughHostPayload());
         EXPECT_TRUE(e.Cancel(kOp1));
         return s;
       },
       "", "cancelled", "none"},
      {"a wrong code",
       [](PairingCompanionTest& t, RuzOzarPairingExposure& e) {
         // The device was given the host's code one symbol off; the host answers with the real one.
         std::string wrong = t.host_.code().Secret;
         wrong[0] = wrong[0] == '7' ? '8' : '7';
         Status s = e.Begin(Context::Background(), BeginRequest(kOp1, t.host_.rendezvous() + wrong));
         p2p::pairing::testing::ManualHost manual(t.host_.rendezvous(), t.host_.code().Secret,
                                                  p2p::pairing::testing::KeyFromSeed(0x10));
         auto a = t.host_.Expect(p2p::signal::kTypePakeA);
         if (!a) return s;
         auto pa = p2p::signal::Unmarshal<p2p::pairing::PakeA>(a->payload);
         if (!pa) return s;
         const p2p::pairing::PakeBMembers b = manual.AnswerA(p2p::pairing::PakeAMembers{pa->Rendezvous, pa->Principal, pa->PA});
         t.host_.SendLeg(p2p::signal::kTypePakeB, p2p::pairing::PakeB{b.Rendezvous, b.PB, b.Pub});
         EXPECT_TRUE(t.host_.Expect(p2p::signal::kTypePakeConfirm));
         t.host_.SendLeg(p2p::signal::kTypePakeConfirm,
                         p2p::pairing::PakeConfirm{t.host_.rendezvous(), "b", manual.ConfirmB()});
         return s;
       },
       "", "failed", "codeIncorrectOrExpired"},
      {"an empty code", [](PairingCompanionTest&, RuzOzarPairingExposure& e) { return e.Begin(Context::Background(), BeginRequest(kOp1, "")); },
       "ruri unavailable", "", ""},
      {"a code of 4097 bytes",
       [](PairingCompanionTest&, RuzOzarPairingExposure& e) {
         return e.Begin(Context::Background(), BeginRequest(kOp1, std::string(4097, '1')));
       },
       "ruri unavailable", "", ""},
      {"a code that is not UTF-8",
       [](PairingCompanionTest&, RuzOzarPairingExposure& e) {
         return e.Begin(Context::Background(), BeginRequest(kOp1, "12\xff-456"));
       },
       "ruri unavailable", "", ""},
      {"an upper-case operation id",
       [](PairingCompanionTest& t, RuzOzarPairingExposure& e) {
         return e.Begin(Context::Background(), BeginRequest("9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D", t.host_.code().Typed));
       },
       "ruri unavailable", "", ""},
  };
}

TEST_P(PairingRefusalTest, EndsWithItsReasonAndCommitsNothing) {
  const RefusalRow& row = GetParam();
  std::shared_ptr<RuzOzarPairingExposure> exposure = Expose();
  ASSERT_TRUE(exposure);
  Status begun = row.run(*this, *exposure);
  exposure->WaitIdleForTesting();
  if (!row.begin_error.empty()) {
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().Text(), row.begin_error);
    EXPECT_EQ(exposure->UsedForTesting(), 0u);
  } else {
    ASSERT_TRUE(begun) << begun.error().Text();
    rp::StatusRecord record = Record(exposure);
    EXPECT_EQ(record.Operation, kOp1);
    EXPECT_EQ(record.State, row.state);
    EXPECT_EQ(record.Reason, row.reason);
    EXPECT_TRUE(record.ComputerID.empty());
  }
  // The worker takes back its unit of update work after its completion signal; Close joins it.
  exposure->Close();
  EXPECT_EQ(runtime_->updateWork.load(), 0) << "the worker gave its unit back";
  if (runtime_->Vault->State().Unlocked) {
    EXPECT_EQ(Pins(), 0u);
  }
  EXPECT_TRUE(Library().first.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, PairingRefusalTest, ::testing::ValuesIn(RefusalRows()),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) {
                           std::string name;
                           for (char c : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

TEST_F(PairingCompanionTest, UsedIdsAreNeverBegunAgainAndAFinishedPairingMakesRoom) {
  std::shared_ptr<RuzOzarPairingExposure> exposure = Expose();
  ASSERT_TRUE(exposure);
  EXPECT_TRUE(exposure->Cancel(kOp2)) << "an id that has not begun is reserved";
  EXPECT_TRUE(Fails(exposure->Begin(Context::Background(), BeginRequest(kOp2, host_.code().Typed)), ruri::ErrUnavailable()));
  ASSERT_TRUE(exposure->Begin(Context::Background(), BeginRequest(kOp1, "111-222")));
  exposure->WaitIdleForTesting();
  const rp::StatusRecord failed = Record(exposure);
  EXPECT_TRUE(PairingStateFinal(failed.State)) << failed.State;
  EXPECT_TRUE(Fails(exposure->Begin(Context::Background(), BeginRequest(kOp1, host_.code().Typed)), ruri::ErrUnavailable()))
      << "a begun id";
  const std::string third = "2a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
  EXPECT_TRUE(exposure->Begin(Context::Background(), BeginRequest(third, host_.code().Typed)))
      << "after the previous worker ended";
  EXPECT_EQ(Record(exposure).Operation, third);
  ASSERT_TRUE(exposure->Cancel(third));
  exposure->WaitIdleForTesting();
}

TEST_F(PairingCompanionTest, ACancelAfterPairedKeepsTheRecordAndTheVaultLockLeavesItToo) {
  std::shared_ptr<RuzOzarPairingExposure> exposure = Expose();
  ASSERT_TRUE(exposure);
  ASSERT_TRUE(exposure->Begin(Context::Background(), BeginRequest(kOp1, host_.code().Typed)));
  ASSERT_TRUE(HostEnrols());
  exposure->WaitIdleForTesting();
  ASSERT_EQ(Record(exposure).State, "paired") << Record(exposure).Reason;
  const std::uint64_t watermark = exposure->WatermarkForTesting();
  EXPECT_TRUE(exposure->Cancel(kOp1));
  EXPECT_EQ(Record(exposure).State, "paired");
  EXPECT_TRUE(lockRuzOzarVault(runtime_->ruzOzarVaultMu, [] {}, [this] { return RuzOzarVaultLockExposures(*runtime_); },
                               *runtime_->Vault));
  EXPECT_EQ(Record(exposure).State, "paired");
  EXPECT_EQ(exposure->WatermarkForTesting(), watermark);
}

TEST_F(PairingCompanionTest, CredentialBindingRefusals) {
  std::shared_ptr<RuzOzarPairingExposure> exposure = Expose();
  ASSERT_TRUE(exposure);
  auto request = [](std::string op, std::string computer, std::string credential, std::optional<std::uint64_t> rev) {
    rp::Request r;
    r.Operation = std::move(op);
    r.ComputerID = std::move(computer);
    r.CredentialID = std::move(credential);
    r.ExpectedLibraryRevision = rev;
    return r;
  };
  EXPECT_TRUE(Fails(exposure->SetCredential(Context::Background(), request(std::string(kOp1), "c", "cred-1", std::nullopt)),
                    ruri::ErrUnavailable()));
  EXPECT_TRUE(Fails(exposure->SetCredential(Context::Background(), request(std::string(kOp1), "c", "", 1)),
                    ruri::ErrUnavailable()));
  EXPECT_TRUE(Fails(exposure->SetCredential(Context::Background(), request(std::string(kOp1), "c", "cred-1", 1)),
                    ruri::ErrAuthorityRetired()))
      << "no pairing";

  ASSERT_TRUE(exposure->Begin(Context::Background(), BeginRequest(kOp1, host_.code().Typed)));
  ASSERT_TRUE(HostEnrols());
  exposure->WaitIdleForTesting();
  const rp::StatusRecord paired = Record(exposure);
  ASSERT_EQ(paired.State, "paired") << paired.Reason;
  ASSERT_EQ(paired.Target, "rdp");
  const std::uint64_t revision = Library().second;
  ASSERT_TRUE(StoreCredential("no-user", "hunter2", false));
  ASSERT_TRUE(StoreCredential("expired", "hunter2", true));
  ASSERT_TRUE(runtime_->Vault->Update(runtime_->Vault->State().Epoch, [](vault::Tx& tx) {
    credentials::Record r = credentials::testing::PasswordRecord("expired", "hunter2");
    r.Metadata.Username = json::Field<std::string>(std::string("alice"));
    r.Metadata.ExpiresAt = json::Field<std::string>(std::string("2001-01-01T00:00:00Z"));
    return credentials::Put(&tx, r);
  }));
  struct Row {
    std::string name;
    rp::Request request;
    const Error* error;
  } rows[] = {
      {"another computer", request(std::string(kOp1), std::string(kOp2), "no-user", revision), &ruri::ErrAuthorityRetired()},
      {"another operation", request(std::string(kOp2), paired.ComputerID, "no-user", revision), &ruri::ErrAuthorityRetired()},
      {"an RDP credential without a user", request(std::string(kOp1), paired.ComputerID, "no-user", revision),
       &ruri::ErrUnavailable()},
      {"an expired RDP credential", request(std::string(kOp1), paired.ComputerID, "expired", revision),
       &ruri::ErrUnavailable()},
  };
  for (const Row& row : rows) {
    EXPECT_TRUE(Fails(exposure->SetCredential(Context::Background(), row.request), *row.error)) << row.name;
  }
  auto [profiles, after] = Library();
  ASSERT_EQ(profiles.size(), 1u);
  ASSERT_TRUE(profiles[0].RDP);
  EXPECT_FALSE(profiles[0].RDP->Credential.present() && !profiles[0].RDP->Credential.is_null()) << "nothing written";
  EXPECT_EQ(after, revision);
  // Signed out: the binding has no write permit.
  account_->coordinator->Lapse();
  EXPECT_TRUE(Fails(exposure->SetCredential(Context::Background(), request(std::string(kOp1), paired.ComputerID, "expired", revision)),
                    ruri::ErrAuthorityRetired()));
  EXPECT_EQ(account_->Registered(), 0u) << "the binding's account hook is gone";
}

TEST_F(PairingCompanionTest, TheCompanionIsDormantWithoutANativeEngine) {
  runtime_->SetNativeEngineEligibleForTesting(false);
  EXPECT_FALSE(RuzOzarAvailable(*runtime_));
  Result<std::shared_ptr<RuzOzarPairingExposure>> made = newRuzOzarPairingExposure(*runtime_, native_, document_, Link());
  ASSERT_FALSE(made);
  EXPECT_TRUE(Is(made.error(), ruri::ErrUnavailable()));
  EXPECT_TRUE(Exposures().empty());
}

TEST_F(PairingCompanionTest, RetiringTheDocumentRetiresTheExposureAndCloseLeavesTheRuntime) {
  std::shared_ptr<RuzOzarPairingExposure> exposure = Expose();
  ASSERT_TRUE(exposure);
  EXPECT_EQ(Exposures().size(), 1u);
  ASSERT_TRUE(exposure->Begin(Context::Background(), BeginRequest(kOp1, host_.code().Typed)));
  ASSERT_TRUE(host_.ThroughHostPayload());
  document_->Revoke();
  EXPECT_TRUE(Fails(exposure->Snapshot(), ruri::ErrAuthorityRetired()));
  EXPECT_TRUE(Fails(exposure->Cancel(kOp1), ruri::ErrUnavailable()));
  exposure->Close();
  EXPECT_TRUE(Exposures().empty());
  EXPECT_EQ(runtime_->updateWork.load(), 0);
  EXPECT_EQ(account_->Registered(), 0u);
  EXPECT_EQ(Pins(), 0u);
}

// A UI document's own factor Document: its identity, its commits under the UI document, its
// retirement with the UI document's end, and the exposure made over it.
TEST_F(PairingCompanionTest, TheFactorDocumentFollowsItsUIDocumentAndCarriesAnExposure) {
  EXPECT_TRUE(Fails(NewRuzOzarFactorDocument(nullptr), providers::ErrIntegrationUnavailable()));
  EXPECT_TRUE(Fails(NewRuzOzarPairingExposure(*runtime_, nullptr, Link()), providers::ErrIntegrationUnavailable()));

  Result<std::shared_ptr<desktopstate::Document>> factor = NewRuzOzarFactorDocument(native_);
  ASSERT_TRUE(factor) << factor.error().Text();
  EXPECT_EQ((*factor)->ID, "ctx-1");
  EXPECT_EQ((*factor)->Epoch, 5u);
  EXPECT_EQ((*factor)->Window, native_->NativeWindow);
  EXPECT_TRUE((*factor)->Current());
  EXPECT_TRUE((*factor)->Commit([] { return Ok(); }));
  bool retired = false;
  (void)(*factor)->OnRetired([&retired] { retired = true; });

  Result<std::shared_ptr<RuzOzarPairingExposure>> exposure = NewRuzOzarPairingExposure(*runtime_, native_, Link());
  ASSERT_TRUE(exposure) << exposure.error().Text();
  EXPECT_EQ(Exposures().size(), 1u);
  ASSERT_TRUE((*exposure)->Snapshot());

  // The UI document's end revokes the factor Document and retires the exposure.
  native_->Revoke();
  EXPECT_TRUE(retired);
  EXPECT_FALSE((*factor)->Current());
  EXPECT_TRUE(Fails((*exposure)->Snapshot(), ruri::ErrAuthorityRetired()));
  (*exposure)->Close();
  EXPECT_TRUE(Exposures().empty());
}

// What the desktop assembly hands the companion as its document lookup: the processor's
// registered UI document of exactly one identity.
TEST(PairingDocumentLookup, TheProcessorAnswersOnlyTheDocumentOfThatExactIdentity) {
  uiprocessor::testing::Rig rig;
  const nativeconnect::NativeDocumentIdentity id = rig.document->TransportIdentity();
  EXPECT_EQ(rig.processor->NativeDocumentForIdentity(id), rig.document);
  nativeconnect::NativeDocumentIdentity other = id;
  other.ContextGeneration += 1;
  EXPECT_EQ(rig.processor->NativeDocumentForIdentity(other), nullptr);
  other = id;
  other.ContextID = "ctx-elsewhere";
  EXPECT_EQ(rig.processor->NativeDocumentForIdentity(other), nullptr);
  rig.processor->RevokeDocument(rig.document);
  EXPECT_EQ(rig.processor->NativeDocumentForIdentity(id), nullptr);
}

}  // namespace
}  // namespace kiv::clients::streamsessions
