// The program's run and the deployment's settings: runDesktop reads "deployment.json" of its data
// root and gives the link runtime its services and the sign-in front its provider; without the
// file both stay off, and a file that fails its checks is said once and not used at all.
//
// The run's roots and KIV_REMOTE_DATA_DIR are temporary folders of the test, so neither the data
// protection nor the sign-in's token cache reaches the user's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/accountcomposition/link_runtime.h"
#include "cmd/desktop/deployment.h"
#include "cmd/desktop/run.h"
#include "cmd/desktop/run_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/application/app.h"

namespace kiv::cmd::desktop {
namespace {

namespace ac = clients::accountcomposition;
namespace app = shell::application;

constexpr char kSettings[] =
    R"({"signIn":{"authority":"https://login.example.com/tenant-1","clientId":"client-7",)"
    R"("backendApplicationId":"backend-9"},)"
    R"("link":{"signalHost":"signal.example.com","stunHost":"stun.example.com","leaseIssuer":"https://example.com",)"
    R"("leaseKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},"taskModelOrigin":"https://model.example.com"})";

class DesktopRunDeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempRoot::Make();
    ASSERT_TRUE(made);
    root.emplace(std::move(*made));
    data = root->path() + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ::setenv("KIV_REMOTE_DATA_DIR", data.c_str(), 1);
    diagnostics = testing::DiagnosticsTo([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  void TearDown() override { ::unsetenv("KIV_REMOTE_DATA_DIR"); }

  void WriteSettings(const std::string& text) {
    const std::string path = data + "/" + std::string(kDeploymentSettingsFile);
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }

  // Runs the program until its application runs, then quits it; keeps the link runtime's
  // deployment as the platform hook saw it.
  void RunOnce() {
    DesktopRunSystem s = testing::FakeRunSystem(diagnostics.get(), data, running);
    s.roots = &root->roots();
    s.runtime_configured = [this](clients::desktopstate::Runtime& rt) {
      if (std::shared_ptr<const ac::ruzOzarRuntime> link = ac::RuzOzarRuntimeOf(rt)) deployment = link->deps.Deployment;
    };
    ::testing::internal::CaptureStderr();
    StartTaken taken = testing::RunUntilItRuns(std::move(s), running);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(taken.handled);
    EXPECT_TRUE(taken.error) << taken.error.error().Text();
    diagnostics->FlushLifecycle();
  }

  bool Said(std::string_view prefix) {
    std::lock_guard lock(mu);
    for (const std::string& line : lines) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }

  std::optional<platform::TempRoot> root;
  std::string data;
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::unique_ptr<LifecycleDiagnostics> diagnostics;
  std::atomic<app::App*> running{nullptr};
  std::optional<ac::RuzOzarDeployment> deployment;
};

TEST_F(DesktopRunDeploymentTest, WithoutSettingsTheServicesStayOff) {
  RunOnce();
  ASSERT_TRUE(deployment) << "the run configured no link";
  EXPECT_TRUE(deployment->signal_host.empty() && deployment->stun_host.empty() && deployment->lease_issuer.empty() &&
              deployment->lease_key.empty());
  // No sign-in provider: the account's task records are unavailable.
  EXPECT_TRUE(Said("KIV_CONNECT_TASKS state=unavailable reason=taskLocalUnavailable"));
  EXPECT_FALSE(Said("KIV_CONNECT_DEPLOYMENT"));
}

TEST_F(DesktopRunDeploymentTest, TheSettingsReachTheLinkAndTheSignIn) {
  WriteSettings(kSettings);
  RunOnce();
  ASSERT_TRUE(deployment) << "the run configured no link";
  EXPECT_EQ(deployment->signal_host, "signal.example.com");
  EXPECT_EQ(deployment->stun_host, "stun.example.com");
  EXPECT_EQ(deployment->lease_issuer, "https://example.com");
  EXPECT_EQ(deployment->lease_key, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  // With the sign-in provider the account's sync owner exists, so the task records do too.
  EXPECT_FALSE(Said("KIV_CONNECT_TASKS state=unavailable reason=taskLocalUnavailable"));
  EXPECT_FALSE(Said("KIV_CONNECT_DEPLOYMENT"));
}

TEST_F(DesktopRunDeploymentTest, ASettingsFileThatFailsItsChecksIsNotUsed) {
  // The link group is good; the sign-in authority is not https, so nothing of the file is used.
  std::string bad = kSettings;
  bad.replace(bad.find("https://login"), 8, "http://");
  WriteSettings(bad);
  RunOnce();
  EXPECT_TRUE(Said("KIV_CONNECT_DEPLOYMENT state=invalid reason=settingsInvalid"));
  ASSERT_TRUE(deployment);
  EXPECT_TRUE(deployment->signal_host.empty());
  EXPECT_TRUE(Said("KIV_CONNECT_TASKS state=unavailable reason=taskLocalUnavailable"));
  // What the file held is never written out.
  std::lock_guard lock(mu);
  for (const std::string& line : lines) EXPECT_EQ(line.find("signal.example.com"), std::string::npos) << line;
}

}  // namespace
}  // namespace kiv::cmd::desktop
