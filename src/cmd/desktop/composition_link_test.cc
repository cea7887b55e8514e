// The desktop assembly and the link pairing companion: installed while link sessions are composed
// on the link runtime the assembly configured (the test composes them in its configuration hook,
// with the native engine's eligibility set through its test switch), and not in the product,
// where no native engine is eligible.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/accountcomposition/link_runtime.h"
#include "clients/desktop/configure.h"
#include "clients/desktop/domain_host.h"
#include "clients/nativeconnect/transport.h"
#include "clients/ruri/errors.h"
#include "clients/streamsessions/ruzozar_pairing_exposure.h"
#include "clients/streamsessions/ruzozar_pairing_transport.h"
#include "clients/streamsessions/stream_runtime.h"
#include "clients/uiprocessor/processor.h"
#include "cmd/desktop/companion_testing.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/composition_testing.h"
#include "cmd/desktop/custody.h"
#include "cmd/desktop/data_root_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace cd = clients::desktop;
namespace ss = clients::streamsessions;

constexpr char kPage[] = "<!doctype html><html><head></head><body></body></html>";

struct TestCanvas final : clients::desktopstate::CanvasHost {
  void Close() override {}
  Status CloseError() override { return Ok(); }
  void Revoke(const std::string&, std::uint64_t) override {}
};

// Makes link sessions composed on the Runtime, as a build with a native engine would, over the
// link runtime the assembly configured.
Status ComposeLinkSessions(clients::desktopstate::Runtime& rt) {
  if (!clients::accountcomposition::RuzOzarRuntimeOf(rt)) return Fail(Error::New("the assembly configured no link"));
  rt.SetNativeEngineEligibleForTesting(true);
  rt.SetRDPCanvas(std::make_shared<TestCanvas>());
  return ss::ConfigureRuzOzarSessions(
      rt, nullptr, nullptr,
      [](const std::shared_ptr<clients::desktopstate::Document>&, const std::string&, std::uint64_t,
         std::uint64_t) -> Result<ss::RuzOzarCapture> { return Fail(clients::ruri::ErrUnavailable()); });
}

class CompositionLinkTest : public testing::DataRootTest {
 protected:
  // The desktop client's target with RDP (Stream needs it); `compose` runs in the hook.
  cd::desktopConnectTarget Target(bool compose) {
    cd::desktopConnectTarget t =
        cd::DesktopClientTarget("frontend/dist", root->path() + "/data", "dravo://localhost", &controls, nullptr);
    t.EnableRDP = true;
    t.Configure = [this, compose](cd::DesktopConfigureArgs& parts) -> Status {
      runtime = &parts.runtime;
      transport = parts.transport;
      processor = parts.processor;
      if (compose) {
        if (Status composed = ComposeLinkSessions(parts.runtime); !composed) return composed;
        available_at_configure = ss::RuzOzarAvailable(parts.runtime);
      }
      return Ok();
    };
    return t;
  }
  DesktopSystem System() {
    return testing::RecordingSystem(root->roots(), custody, AssetFolder::Of({{"host.html", kPage}}), steps);
  }

  // A second installation of the companion on the assembly's transport.
  Status InstallAgain() {
    auto parts = testing::CompanionPartsOn<ss::RuzOzarPairingParts>(*runtime, transport);
    parts.contexts = [](const clients::nativeconnect::NativeDocumentIdentity&) {
      return clients::uiprocessor::AuthorityContexts{};
    };
    return ss::InstallRuzOzarPairing(*runtime, std::move(parts));
  }

  testing::NoControls controls;
  UnsyncedCustody custody;
  std::vector<std::string> steps;
  clients::desktopstate::Runtime* runtime = nullptr;
  std::shared_ptr<clients::nativeconnect::DravoTransport> transport;
  std::shared_ptr<clients::uiprocessor::Processor> processor;
  bool available_at_configure = false;
};

TEST_F(CompositionLinkTest, ComposedLinkSessionsGetThePairingCompanionOnTheWindowTransport) {
  auto composed = desktopConnectOptions(Target(true), System());
  ASSERT_TRUE(composed) << composed.error().Text();
  ASSERT_NE(runtime, nullptr);
  EXPECT_TRUE(available_at_configure);
  // The assembly installed it already: the transport refuses the name a second time.
  Status again = InstallAgain();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), clients::nativeconnect::ErrDuplicateCompanion())) << again.error().Text();
  ASSERT_TRUE(composed->close());
}

TEST_F(CompositionLinkTest, WithoutAnEligibleNativeEngineNoCompanionIsInstalled) {
  auto composed = desktopConnectOptions(Target(false), System());
  ASSERT_TRUE(composed) << composed.error().Text();
  ASSERT_NE(runtime, nullptr);
  EXPECT_FALSE(ss::RuzOzarAvailable(*runtime));
  // Composing link sessions only now shows the name still free on the transport.
  ASSERT_TRUE(ComposeLinkSessions(*runtime));
  Status installed = InstallAgain();
  EXPECT_TRUE(installed) << installed.error().Text();
  ASSERT_TRUE(composed->close());
}

}  // namespace
}  // namespace kiv::cmd::desktop
