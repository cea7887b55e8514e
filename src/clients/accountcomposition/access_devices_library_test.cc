// The access-devices exposure's resolution of a saved computer to its link reference, read from
// the device library on real files through the library scope selector the Runtime has installed.
// The link side (pin, management client) stands in for the host.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "clients/accountcomposition/access_devices.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/library_scopes_testing.h"
#include "clients/accountcomposition/sync_custody.h"
#include "clients/currentstate/frontier.h"
#include "clients/identity/account_writes_testing.h"
#include "clients/identity/permits_testing.h"
#include "clients/identity/secrets.h"
#include "clients/uiprocessor/processor_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace ad = contract::ruzozaraccessdevicesv1;
namespace devicekey = vault::devicekey;
namespace pt = identity::permits_testing;

constexpr std::string_view kNamespace = "com.brimwater.connect";
constexpr std::string_view kOp = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr std::string_view kComputer = "1a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr std::string_view kOtherComputer = "2a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr std::string_view kRef = "0b1c2d3e-4f50-4172-8394-a5b6c7d8e9f0";

struct FakeProtection final : devicekey::DeviceKeyProtection {
  devicekey::Inspection Inspect(const Context&) override {
    devicekey::DeviceKeyProperties p;
    p.Purpose = std::string(devicekey::kDeviceKeyPurpose);
    p.Mechanism = "windows-tpm";
    p.HardwareBacked = p.UserScoped = p.Available = p.LocalOnly = p.DeviceOnly = p.NonSynchronizing = p.NonBackup =
        true;
    return {p, std::nullopt};
  }
  Result<Secret> Unwrap(const Context&, ByteView, ByteView) override { return Fail(devicekey::ErrUnavailable()); }
  Result<Bytes> Wrap(const Context&, const Secret&, ByteView) override { return Fail(devicekey::ErrUnavailable()); }
};

struct NoTokens final : identity::SignalTokenSource {
  Result<std::shared_ptr<identity::SignalTokenLease>> LeaseSignalToken(const Context&) override {
    return std::shared_ptr<identity::SignalTokenLease>();
  }
};

// The host: records the link reference each list reached it with.
struct RecordingHost final : AccessDevicesClient {
  Result<std::vector<ruri::AccessDeviceView>> List(const Context&, const std::shared_ptr<ruri::Authority>&,
                                                  std::string_view ref) override {
    std::lock_guard hold(mu);
    refs.push_back(std::string(ref));
    ruri::AccessDeviceView v;
    v.DeviceID = "device-0";
    v.EnrollmentID = "enrollment-0";
    v.Fingerprint = "fp-0";
    v.Label = "Laptop";
    v.State = "active";
    v.CurrentDevice = true;
    return std::vector<ruri::AccessDeviceView>{v};
  }
  Result<ruri::RevokeOutcome> RevokeThisDevice(const Context&, const std::shared_ptr<ruri::Authority>&,
                                               std::string_view ref, std::string_view) override {
    std::lock_guard hold(mu);
    refs.push_back(std::string(ref));
    return ruri::RevokeOutcome{true, false};
  }
  std::vector<std::string> Refs() {
    std::lock_guard hold(mu);
    return refs;
  }
  std::mutex mu;
  std::vector<std::string> refs;
};

std::string LinkProfile(std::string_view id, std::string_view provider, std::string_view tag) {
  return R"({"id":")" + std::string(id) + R"(","schemaVersion":1,"provider":")" + std::string(provider) +
         R"(","name":"Studio","folderId":null,"tags":[],"target":{"kind":"ruri","deviceId":")" + std::string(kRef) +
         R"(","tag":")" + std::string(tag) + R"("},"promptPolicy":"ifMissing","templateId":null,"settings":{")" +
         std::string(provider) +
         R"(":{}},"session":{"reconnect":"off","onClose":"keep"},)"
         R"("automotive":{"exposed":false,"allowedActions":[]},"connectCount":0,)"
         R"("updatedAt":"2026-03-01T09:15:00.250Z"})";
}

profile::ConnectionProfile Decoded(const std::string& text) {
  Result<profile::LibrarySnapshot> decoded = json::DecodeLenient<profile::LibrarySnapshot>(
      R"({"profiles":[)" + text + R"(],"folders":[],"tags":[],"favorites":[],"templates":[]})");
  EXPECT_TRUE(decoded && decoded->Profiles.size() == 1) << (decoded ? "" : decoded.error().Text());
  return decoded && !decoded->Profiles.empty() ? decoded->Profiles.front() : profile::ConnectionProfile{};
}

class AccessDevicesLibraryTest : public vault::testing::VaultFolderTest {
 public:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime_->Vault = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    ASSERT_TRUE(runtime_->Vault->Unlock(Context::Background(), true, AsBytes("correct horse battery")));
    account_->coordinator->SignIn(pt::kObject, std::chrono::hours(1));
    RuzOzarDependencies deps;
    deps.DeviceKeyProtection = std::make_shared<FakeProtection>();
    deps.EnableAccessDevices = true;
    deps.Account = account_;
    deps.Tokens = std::make_shared<NoTokens>();
    deps.Deployment = {"signal.test", "stun.test", "https://signal.test", ""};
    (void)ConfigureRuzOzar(*runtime_, deps);
    ASSERT_TRUE(RuzOzarAccessDevicesAvailable(*runtime_));

    // The device library on real files under its own data folder, signed in as the link's account.
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    libraryRoot_.emplace(std::move(*root));
    const std::string dir = libraryRoot_->path() + "/data";
    ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(dir));
    auto secrets =
        identity::NewSyncSecretStoreIn(dir + "/secrets", kNamespace, platform::DataProtection(libraryRoot_->roots()));
    ASSERT_TRUE(secrets);
    SyncCustodyOptions options = DefaultSyncCustodyOptions();
    options.tenant_id = std::string(pt::kTenant);
    options.managed.vault = vault::testing::kCheap;
    auto custody = newSyncAccountCustody(dir, std::shared_ptr<identity::SyncSecretStore>(std::move(*secrets)), options);
    ASSERT_TRUE(custody) << custody.error().Text();
    custody_ = *custody;
    scopes_ =
        std::make_shared<syncLibraryScopes>(custody_, std::make_shared<testing::Affiliation>(account_->coordinator));
    Install(scopes_);

    pin_.HostID = "host-1";
    pin_.HostName = "Studio PC";
    pin_.State = ruri::PinState::kServing;
    pin_.Enrollment.DeviceID = "enrolled-device-1";
    native_ = uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(1, "main"));
    document_ = desktopstate::DocumentForNative(native_);
  }
  void TearDown() override {
    if (exposure_) exposure_->Close();
    if (runtime_) runtime_->Close();
    if (custody_) custody_->closeDeviceMetadata();
  }

  void Install(std::shared_ptr<desktopstate::LibraryScopes> scopes) {
    runtime_->mu.Lock();
    runtime_->libraryScopes = std::move(scopes);
    runtime_->mu.Unlock();
  }

  // Saves the profile in the signed-in account's device library.
  void Save(const std::string& text) {
    Result<DeviceAccess> access = scopes_->deviceAccess(Context::Background());
    ASSERT_TRUE(access) << access.error().Text();
    Result<accountgraph::LibraryRead> before = access->access.LibraryView->Library();
    ASSERT_TRUE(before) << before.error().Text();
    profile::ConnectionProfile saved = Decoded(text);
    accountgraph::LibraryEditResult edited =
        access->access.GraphEditor->EditLibrary(before->Generation, [&](profile::LibrarySnapshot& library) {
          library.Profiles.push_back(saved);
          return Ok();
        });
    ASSERT_TRUE(edited.status) << edited.status.error().Text();
  }

  AccessDevicesLink Link() {
    AccessDevicesLink link = RuzOzarAccessDevicesLink();
    link.pin = [this](const Context&, ruri::VaultCustody&, std::string_view, std::string_view ref)
        -> Result<ruri::HostPinRecord> {
      std::lock_guard hold(pinMu_);
      pinRefs_.push_back(std::string(ref));
      ruri::HostPinRecord pin = pin_;
      pin.RuriRef = std::string(ref);
      return pin;
    };
    link.client = [this](std::shared_ptr<ruri::TokenSource>, std::shared_ptr<ruri::VaultCustody>,
                         const ruzOzarRuntime&) -> Result<std::shared_ptr<AccessDevicesClient>> {
      return std::shared_ptr<AccessDevicesClient>(host_);
    };
    return link;
  }

  // Lists the access devices of the saved computer; answers the operation's status record.
  ad::StatusRecord ListComputer(std::string_view computer) {
    if (!exposure_) {
      auto made = newRuzOzarAccessDevicesExposure(*runtime_, native_, document_, Link());
      EXPECT_TRUE(made) << (made ? "" : made.error().Text());
      if (!made) return {};
      exposure_ = *made;
    }
    ad::Request r;
    r.Operation = std::string(kOp);
    r.ComputerID = std::string(computer);
    Status started = exposure_->Execute(Context::Background(), kAccessDevicesList, r);
    EXPECT_TRUE(started) << (started ? "" : started.error().Text());
    exposure_->WaitIdleForTesting();
    auto snap = exposure_->Snapshot(r);
    EXPECT_TRUE(snap && snap->record) << (snap ? "no record" : snap.error().Text());
    return snap && snap->record ? *snap->record : ad::StatusRecord{};
  }
  // The computer's link reference in the installed selector's library, read directly.
  std::string RefInSelectorLibrary(std::string_view computer) {
    Result<DeviceAccess> access = scopes_->deviceAccess(Context::Background());
    if (!access) return "<" + access.error().Text() + ">";
    Result<accountgraph::LibraryRead> library = access->access.LibraryView->Library();
    if (!library) return "<" + library.error().Text() + ">";
    return accessDevicesRuriRef(computer, library->Library);
  }
  std::vector<std::string> PinRefs() {
    std::lock_guard hold(pinMu_);
    return pinRefs_;
  }

  std::shared_ptr<pt::FakeAccountWrites> account_ = std::make_shared<pt::FakeAccountWrites>();
  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::optional<platform::TempRoot> libraryRoot_;
  std::shared_ptr<syncAccountCustody> custody_;
  std::shared_ptr<syncLibraryScopes> scopes_;
  std::shared_ptr<uiprocessor::NativeDocument> native_;
  std::shared_ptr<desktopstate::Document> document_;
  std::shared_ptr<RuzOzarAccessDevicesExposure> exposure_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::mutex pinMu_;
  ruri::HostPinRecord pin_;              // guarded by pinMu_
  std::vector<std::string> pinRefs_;     // guarded by pinMu_
};

TEST_F(AccessDevicesLibraryTest, ASavedLinkComputerResolvesToItsDeviceAndListsItsHost) {
  Save(LinkProfile(kComputer, "rdp", "rdp"));
  ad::StatusRecord r = ListComputer(kComputer);
  EXPECT_EQ(r.State, "ready");
  EXPECT_EQ(r.RuriRef, kRef);
  EXPECT_EQ(r.HostName, "Studio PC");
  EXPECT_EQ(r.Total, 1u);
  EXPECT_EQ(PinRefs(), std::vector<std::string>{std::string(kRef)});
  EXPECT_EQ(host_->Refs(), std::vector<std::string>{std::string(kRef)});
}

// Each refusal ends the operation unavailable before the host pin is read or the host reached.
struct Refusal {
  const char* name;
  std::function<void(AccessDevicesLibraryTest&)> arrange;
  std::string_view computer;
};

const Refusal kRefusals[] = {
    {"NoSuchComputer", [](AccessDevicesLibraryTest& t) { t.Save(LinkProfile(kComputer, "rdp", "rdp")); },
     kOtherComputer},
    {"NoLinkComputer", [](AccessDevicesLibraryTest& t) { t.Save(LinkProfile(kComputer, "vnc", "vnc")); },
     kComputer},
    {"NoLibrarySelector",
     [](AccessDevicesLibraryTest& t) {
       t.Save(LinkProfile(kComputer, "rdp", "rdp"));
       t.Install(nullptr);
     },
     kComputer},
    // The device library's authority retired (the account custody closing) after the save.
    {"StaleLibrary",
     [](AccessDevicesLibraryTest& t) {
       t.Save(LinkProfile(kComputer, "rdp", "rdp"));
       t.custody_->device()->retire();
       EXPECT_FALSE(t.scopes_->deviceAccess(Context::Background())) << "the library is still readable";
     },
     kComputer},
    // The selector's library is another account's than the one the link operation runs for.
    {"AnotherAccountsLibrary",
     [](AccessDevicesLibraryTest& t) {
       auto other = std::make_shared<pt::FakeCoordinator>();
       other->SignIn("33333333-2222-4333-8444-555555555555", std::chrono::hours(1));
       t.scopes_ = std::make_shared<syncLibraryScopes>(t.custody_, std::make_shared<testing::Affiliation>(other));
       t.Save(LinkProfile(kComputer, "rdp", "rdp"));
       t.Install(t.scopes_);
       // That library does resolve the computer: only the account differs.
       EXPECT_EQ(t.RefInSelectorLibrary(kComputer), kRef);
     },
     kComputer},
};

void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

class AccessDevicesLibraryRefusalTest : public AccessDevicesLibraryTest,
                                        public ::testing::WithParamInterface<Refusal> {};

TEST_P(AccessDevicesLibraryRefusalTest, EndsUnavailableBeforeTheHost) {
  GetParam().arrange(*this);
  ASSERT_FALSE(HasFatalFailure());
  ad::StatusRecord r = ListComputer(GetParam().computer);
  EXPECT_EQ(r.State, "unavailable");
  EXPECT_EQ(r.RuriRef, "");
  EXPECT_TRUE(PinRefs().empty());
  EXPECT_TRUE(host_->Refs().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, AccessDevicesLibraryRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::clients::accountcomposition
