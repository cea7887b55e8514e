// The desktop assembly's link configuration and the link access-devices companion: the assembly
// configures the link runtime before its platform hook, with access-device management only when
// asked for and a protection was made, and installs the companion only then; the product's
// options leave access devices off.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/accountcomposition/access_devices.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/contract/desktopconnectv2/records.h"
#include "clients/desktop/configure.h"
#include "clients/desktop/domain_host.h"
#include "clients/identity/account_writes_testing.h"
#include "clients/identity/leases.h"
#include "clients/identity/permits_testing.h"
#include "clients/ingress/link_ingress.h"
#include "clients/nativeconnect/transport.h"
#include "clients/uiprocessor/processor.h"
#include "clients/vault/devicekey/custody.h"
#include "clients/vault/devicekey/devicekey.h"
#include "cmd/desktop/companion_testing.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/composition_testing.h"
#include "cmd/desktop/custody.h"
#include "cmd/desktop/data_root_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace ac = clients::accountcomposition;
namespace cd = clients::desktop;
namespace devicekey = clients::vault::devicekey;
namespace pt = clients::identity::permits_testing;

constexpr char kPage[] = "<!doctype html><html><head></head><body></body></html>";

struct NoTokens final : clients::identity::SignalTokenSource {
  Result<std::shared_ptr<clients::identity::SignalTokenLease>> LeaseSignalToken(const Context&) override {
    return Fail(Error::New("no signalling here"));
  }
};

// A device-key protection that inspects as a qualified TPM key; nothing is wrapped here.
struct QualifiedProtection final : devicekey::DeviceKeyProtection {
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

// How the assembly's device-key protection factory answers.
enum class Protection { kNone, kQualified, kFailing };

class CompositionAccessDevicesTest : public testing::DataRootTest {
 protected:
  // The desktop client's target, access devices asked for or not; the hook records what the
  // assembly configured before it ran.
  cd::desktopConnectTarget Target(bool access_devices) {
    cd::desktopConnectTarget t =
        cd::DesktopClientTarget("frontend/dist", root->path() + "/data", "dravo://localhost", &controls, nullptr);
    t.EnableAccessDevices = access_devices;
    t.Configure = [this](cd::DesktopConfigureArgs& parts) -> Status {
      runtime = &parts.runtime;
      transport = parts.transport;
      link_at_configure = ac::RuzOzarRuntimeOf(parts.runtime);
      available_at_configure = ac::RuzOzarAccessDevicesAvailable(parts.runtime);
      // Composed once: a second configuration changes nothing.
      ac::RuzOzarDependencies again;
      again.DeviceKeyProtection = std::make_shared<QualifiedProtection>();
      again.EnableAccessDevices = true;
      again.Account = account;
      again.Tokens = std::make_shared<NoTokens>();
      second_configure = ac::ConfigureRuzOzar(parts.runtime, again);
      return Ok();
    };
    return t;
  }
  DesktopSystem System(Protection protection) {
    DesktopSystem s =
        testing::RecordingSystem(root->roots(), custody, AssetFolder::Of({{"host.html", kPage}}), steps);
    s.link_deployment = {"signal.test", "stun.test", "https://signal.test", ""};
    if (protection == Protection::kQualified) {
      s.device_key_protection = [this](const std::string& dir)
          -> Result<std::shared_ptr<devicekey::DeviceKeyProtection>> {
        protection_dir = dir;
        return std::shared_ptr<devicekey::DeviceKeyProtection>(std::make_shared<QualifiedProtection>());
      };
    } else if (protection == Protection::kFailing) {
      s.device_key_protection = [](const std::string&) -> Result<std::shared_ptr<devicekey::DeviceKeyProtection>> {
        return Fail(devicekey::RuzOzarCustodyFailureError(
            {"unavailable", "windows-tpm", "tpm-provider-open-refused", "key-probe", "80090030"}));
      };
    }
    return s;
  }

  // A second installation of the companion on the assembly's transport.
  Status InstallAgain() {
    auto parts = testing::CompanionPartsOn<ac::RuzOzarAccessDevicesParts>(*runtime, transport);
    parts.authority = [](const clients::nativeconnect::NativeDocumentIdentity&) {
      return clients::uiprocessor::AuthorityContexts{};
    };
    return ac::InstallRuzOzarAccessDevices(*runtime, std::move(parts));
  }

  testing::NoControls controls;
  UnsyncedCustody custody;
  std::vector<std::string> steps;
  std::shared_ptr<pt::FakeAccountWrites> account = std::make_shared<pt::FakeAccountWrites>();
  clients::desktopstate::Runtime* runtime = nullptr;
  std::shared_ptr<clients::nativeconnect::DravoTransport> transport;
  std::shared_ptr<const ac::ruzOzarRuntime> link_at_configure;
  bool available_at_configure = false;
  Status second_configure = Ok();
  std::string protection_dir;
};

TEST_F(CompositionAccessDevicesTest, TheAssemblyConfiguresTheLinkRuntimeBeforeTheHookWithTheSignInAsItsSources) {
  auto composed = desktopConnectOptions(Target(true), System(Protection::kQualified));
  ASSERT_TRUE(composed) << composed.error().Text();
  ASSERT_NE(runtime, nullptr);
  ASSERT_TRUE(link_at_configure) << "the link runtime exists before the platform hook runs";
  EXPECT_EQ(link_at_configure->env.SignalURL, "wss://signal.test:443/ws");
  EXPECT_EQ(link_at_configure->env.EnrollmentMode, ac::kPairingEnrollmentMode);
  EXPECT_TRUE(link_at_configure->env.ManagementEnabled);
  EXPECT_TRUE(link_at_configure->deps.DeviceKeyProtection);
  EXPECT_EQ(protection_dir, root->path() + "/data");
  // The sign-in identity is both sources.
  EXPECT_TRUE(link_at_configure->deps.Account);
  EXPECT_TRUE(link_at_configure->deps.Tokens);
  EXPECT_NE(link_at_configure->deps.Account.get(), static_cast<clients::identity::AccountWriteSource*>(account.get()));
  ASSERT_FALSE(second_configure) << "configured once";
  EXPECT_EQ(ac::RuzOzarRuntimeOf(*runtime), link_at_configure) << "the second configuration changed nothing";
  ASSERT_TRUE(composed->close());
}

TEST_F(CompositionAccessDevicesTest, ComposedWithAccessDevicesTheCompanionIsOnTheWindowTransport) {
  auto composed = desktopConnectOptions(Target(true), System(Protection::kQualified));
  ASSERT_TRUE(composed) << composed.error().Text();
  ASSERT_NE(runtime, nullptr);
  EXPECT_TRUE(available_at_configure);
  // The assembly installed it already: the transport refuses the name a second time.
  Status again = InstallAgain();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), clients::nativeconnect::ErrDuplicateCompanion())) << again.error().Text();
  ASSERT_TRUE(composed->close());
}

// Access devices off (the product's choice), asked for without a protection, or with one that
// could not be made: the link runtime is there, its access-device management and companion are
// not; a failed protection is what the access-device status reports.
TEST_F(CompositionAccessDevicesTest, WithoutAccessDevicesOrAProtectionNoCompanionIsInstalled) {
  struct Row {
    const char* name;
    bool access_devices;
    Protection protection;
  };
  for (const Row& row : {Row{"access devices off", false, Protection::kQualified},
                         Row{"no protection", true, Protection::kNone},
                         Row{"the protection failed", true, Protection::kFailing}}) {
    SCOPED_TRACE(row.name);
    runtime = nullptr;
    link_at_configure.reset();
    auto composed = desktopConnectOptions(Target(row.access_devices), System(row.protection));
    ASSERT_TRUE(composed) << composed.error().Text();
    ASSERT_NE(runtime, nullptr);
    ASSERT_TRUE(link_at_configure);
    EXPECT_FALSE(link_at_configure->env.ManagementEnabled);
    EXPECT_FALSE(available_at_configure);
    EXPECT_FALSE(ac::RuzOzarAccessDevicesAvailable(*runtime));
    std::optional<clients::contract::desktopconnectv2::DesktopAccessDeviceProtection> status =
        ac::accessDeviceProtectionStatus(*runtime);
    if (row.protection == Protection::kFailing) {
      EXPECT_FALSE(link_at_configure->deps.DeviceKeyProtection);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->Reason, "tpm-provider-open-refused");
      EXPECT_EQ(status->Stage, "key-probe");
    }
    Status refused = InstallAgain();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), clients::ingress::ErrRuzOzarAccessDevicesUnavailable())) << refused.error().Text();
    ASSERT_TRUE(composed->close());
  }
}

}  // namespace
}  // namespace kiv::cmd::desktop
