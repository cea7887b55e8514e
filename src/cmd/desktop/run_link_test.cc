// The program's run and the link: runDesktop's composition configures the link runtime with the
// device-key protection of the program's own data root, and a protection that cannot be made is
// kept (and written) as the custody diagnostic while the rest of the program runs.
//
// The run's roots are a temporary folder of the test, so the data protection the custody stands on
// never reaches the user's own key store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "clients/accountcomposition/link_runtime.h"
#include "clients/vault/devicekey/custody.h"
#include "clients/vault/devicekey/platformroot.h"
#include "cmd/desktop/custody.h"
#include "cmd/desktop/run.h"
#include "cmd/desktop/run_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/application/app.h"

namespace kiv::cmd::desktop {
namespace {

namespace ac = clients::accountcomposition;
namespace app = shell::application;
namespace devicekey = clients::vault::devicekey;

// What the platform hook saw of the link the composition configured.
struct LinkSeen {
  bool configured = false;
  bool diagnosed_protection = false;
  bool management = true;
  std::optional<devicekey::RuzOzarCustodyDiagnostic> failure;
  std::optional<clients::contract::desktopconnectv2::DesktopAccessDeviceProtection> status;
};

struct Case {
  const char* name;
  bool block_custody_folder;  // a plain file where the custody's private folder goes
  bool protection;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DesktopRunLinkTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto made = platform::TempRoot::Make();
    ASSERT_TRUE(made);
    root.emplace(std::move(*made));
    diagnostics = testing::DiagnosticsTo();
  }

  // Runs the program until its application runs, then quits it; answers what the run answered.
  StartTaken RunOnce(const std::string& data) {
    DesktopRunSystem s = testing::FakeRunSystem(diagnostics.get(), data, running);
    s.roots = &root->roots();
    s.custody = &custody;
    s.runtime_configured = [this](clients::desktopstate::Runtime& rt) {
      std::shared_ptr<const ac::ruzOzarRuntime> link = ac::RuzOzarRuntimeOf(rt);
      if (!link) return;
      seen.configured = true;
      seen.diagnosed_protection =
          dynamic_cast<devicekey::DiagnosedRuzOzarProtection*>(link->deps.DeviceKeyProtection.get()) != nullptr;
      seen.management = link->env.ManagementEnabled;
      seen.failure = link->deps.DeviceKeyProtectionFailure;
      seen.status = ac::accessDeviceProtectionStatus(rt);
    };
    return testing::RunUntilItRuns(std::move(s), running);
  }

  std::optional<platform::TempRoot> root;
  std::unique_ptr<LifecycleDiagnostics> diagnostics;
  UnsyncedCustody custody;
  std::atomic<app::App*> running{nullptr};
  LinkSeen seen;
};

TEST_P(DesktopRunLinkTest, TheRunConfiguresTheLinkWithTheDataRootsProtection) {
  const Case& c = GetParam();
  const std::string data = root->path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const std::string folder = data + "/" + std::string(devicekey::kRuzOzarFolder);
  if (c.block_custody_folder) std::ofstream(folder) << "not a folder";

  ::testing::internal::CaptureStderr();
  StartTaken taken = RunOnce(data);
  const std::string err = ::testing::internal::GetCapturedStderr();

  // Either way the program ran to its end and answered no failure.
  EXPECT_TRUE(taken.handled);
  EXPECT_TRUE(taken.error) << taken.error.error().Text();
  ASSERT_TRUE(seen.configured) << "the run configured no link";
  EXPECT_FALSE(seen.management) << "access devices stay off";
  EXPECT_EQ(seen.diagnosed_protection, c.protection);
  const std::string custody_line =
      "KIV_RURI_CUSTODY state=unavailable mechanism=none reason=native-unavailable stage=initialization "
      "status=not-recorded cleanup=none";
  if (c.protection) {
    EXPECT_FALSE(seen.failure);
    // The custody's private folder under the program's own data root.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Its new root is sealed with the user key under the test's own roots, not the user's.
    Result<std::string> own_key =
        platform::DataProtection(root->roots()).KeyPath(platform::DataProtectionScope::kUser);
    ASSERT_TRUE(own_key) << own_key.error().Text();
    EXPECT_TRUE(std::filesystem::exists(*own_key)) << *own_key;
    EXPECT_EQ(err.find(custody_line), std::string::npos) << err;
    // No key storage provider here: the root is sealed with the data protection.
    EXPECT_NE(err.find("KIV_RURI_CUSTODY state=ready mechanism=windows-dpapi"), std::string::npos) << err;
  } else {
    ASSERT_TRUE(seen.failure);
    EXPECT_EQ(*seen.failure,
              (devicekey::RuzOzarCustodyDiagnostic{"unavailable", "none", "native-unavailable", "initialization", ""}));
    ASSERT_TRUE(seen.status) << "the access-device status shows the custody diagnostic";
    EXPECT_EQ(seen.status->State, "unavailable");
    EXPECT_EQ(seen.status->Reason, "native-unavailable");
    EXPECT_NE(err.find(custody_line), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Custody, DesktopRunLinkTest,
                         ::testing::Values(Case{"Made", false, true}, Case{"CannotBeMade", true, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::cmd::desktop
