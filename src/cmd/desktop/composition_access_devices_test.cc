// The desktop assembly and the link access-devices companion: installed while the link runtime
// was configured with access-device management (the test configures it in its configuration
// hook), and not otherwise, as in the product, whose options leave access devices off.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/accountcomposition/access_devices.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/desktop/configure.h"
#include "clients/desktop/domain_host.h"
#include "clients/identity/account_writes_testing.h"
#include "clients/identity/leases.h"
#include "clients/identity/permits_testing.h"
#include "clients/ingress/link_ingress.h"
#include "clients/nativeconnect/transport.h"
#include "clients/uiprocessor/processor.h"
#include "clients/vault/devicekey/devicekey.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/composition_testing.h"
#include "cmd/desktop/custody.h"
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

// Configures the link runtime on the Runtime with or without access-device management.
Status ConfigureLink(clients::desktopstate::Runtime& rt, std::shared_ptr<pt::FakeAccountWrites> account,
                     bool access_devices) {
  ac::RuzOzarDependencies deps;
  deps.DeviceKeyProtection = std::make_shared<QualifiedProtection>();
  deps.EnableAccessDevices = access_devices;
  deps.Account = std::move(account);
  deps.Tokens = std::make_shared<NoTokens>();
  deps.Deployment = {"signal.test", "stun.test", "https://signal.test", ""};
  // Without link sessions the answer is "session engine unavailable"; the runtime is installed.
  (void)ac::ConfigureRuzOzar(rt, deps);
  if (!ac::RuzOzarRuntimeOf(rt)) return Fail(Error::New("link runtime not installed"));
  return Ok();
}

enum class Hook { kNone, kAccessDevicesOff, kAccessDevicesOn };

class CompositionAccessDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempRoot::Make();
    ASSERT_TRUE(made);
    root.emplace(std::move(*made));
    ::setenv("KIV_REMOTE_DATA_DIR", (root->path() + "/data").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KIV_REMOTE_DATA_DIR"); }

  // The desktop client's target; `hook` says how the configuration hook configures the link.
  cd::desktopConnectTarget Target(Hook hook) {
    cd::desktopConnectTarget t =
        cd::DesktopClientTarget("frontend/dist", root->path() + "/data", "dravo://localhost", &controls, nullptr);
    t.Configure = [this, hook](cd::DesktopConfigureArgs& parts) -> Status {
      runtime = &parts.runtime;
      transport = parts.transport;
      if (hook != Hook::kNone) {
        if (Status configured = ConfigureLink(parts.runtime, account, hook == Hook::kAccessDevicesOn); !configured) {
          return configured;
        }
      }
      available_at_configure = ac::RuzOzarAccessDevicesAvailable(parts.runtime);
      return Ok();
    };
    return t;
  }
  DesktopSystem System() {
    return testing::RecordingSystem(root->roots(), custody, AssetFolder::Of({{"host.html", kPage}}), steps);
  }

  // A second installation of the companion on the assembly's transport.
  Status InstallAgain() {
    ac::RuzOzarAccessDevicesParts parts;
    {
      std::lock_guard lock(runtime->domainHostMu);
      parts.host = runtime->placement;
    }
    parts.document = [](const std::shared_ptr<clients::uiprocessor::NativeDocument>&)
        -> Result<std::shared_ptr<clients::desktopstate::Document>> { return Fail(Error::New("unused")); };
    parts.native = [](const clients::nativeconnect::NativeDocumentIdentity&) {
      return std::shared_ptr<clients::uiprocessor::NativeDocument>();
    };
    parts.transport = transport;
    parts.authority = [](const clients::nativeconnect::NativeDocumentIdentity&) {
      return clients::uiprocessor::AuthorityContexts{};
    };
    return ac::InstallRuzOzarAccessDevices(*runtime, std::move(parts));
  }

  std::optional<platform::TempRoot> root;
  testing::NoControls controls;
  UnsyncedCustody custody;
  std::vector<std::string> steps;
  std::shared_ptr<pt::FakeAccountWrites> account = std::make_shared<pt::FakeAccountWrites>();
  clients::desktopstate::Runtime* runtime = nullptr;
  std::shared_ptr<clients::nativeconnect::DravoTransport> transport;
  bool available_at_configure = false;
};

TEST_F(CompositionAccessDevicesTest, ComposedWithAccessDevicesTheCompanionIsOnTheWindowTransport) {
  auto composed = desktopConnectOptions(Target(Hook::kAccessDevicesOn), System());
  ASSERT_TRUE(composed) << composed.error().Text();
  ASSERT_NE(runtime, nullptr);
  EXPECT_TRUE(available_at_configure);
  // The assembly installed it already: the transport refuses the name a second time.
  Status again = InstallAgain();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), clients::nativeconnect::ErrDuplicateCompanion())) << again.error().Text();
  ASSERT_TRUE(composed->close());
}

TEST_F(CompositionAccessDevicesTest, WithoutAccessDevicesNoCompanionIsInstalled) {
  auto composed = desktopConnectOptions(Target(Hook::kNone), System());
  ASSERT_TRUE(composed) << composed.error().Text();
  ASSERT_NE(runtime, nullptr);
  EXPECT_FALSE(available_at_configure);
  // Configuring access devices only now shows the name still free on the transport.
  ASSERT_TRUE(ConfigureLink(*runtime, account, true));
  ASSERT_TRUE(ac::RuzOzarAccessDevicesAvailable(*runtime));
  Status installed = InstallAgain();
  EXPECT_TRUE(installed) << installed.error().Text();
  ASSERT_TRUE(composed->close());
}

TEST_F(CompositionAccessDevicesTest, ALinkRuntimeWithAccessDevicesOffComposesWithoutTheCompanion) {
  // The product's choice: the link runtime is there, its access-device management is not.
  auto composed = desktopConnectOptions(Target(Hook::kAccessDevicesOff), System());
  ASSERT_TRUE(composed) << composed.error().Text();
  ASSERT_NE(runtime, nullptr);
  EXPECT_FALSE(available_at_configure);
  EXPECT_FALSE(ac::RuzOzarAccessDevicesAvailable(*runtime));
  Status refused = InstallAgain();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), clients::ingress::ErrRuzOzarAccessDevicesUnavailable())) << refused.error().Text();
  ASSERT_TRUE(composed->close());
}

}  // namespace
}  // namespace kiv::cmd::desktop
