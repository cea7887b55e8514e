#include "clients/desktop/runtime_start.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/signal.h"
#include "clients/localattach/broker.h"

namespace kiv::clients::desktop {
namespace {

constexpr const char* kOrigin = "http://127.0.0.1:8080";

struct NoControls final : platform::secureinput::SecureControls {
  Result<platform::secureinput::SecureResult> Request(const Context&,
                                                      const platform::secureinput::SecureRequest&) override {
    return Fail(Error::New("no dialogs here"));
  }
};

struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> steps;
  void Add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
    cv.notify_all();
  }
  void WaitFor(const std::string& step) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return std::find(steps.begin(), steps.end(), step) != steps.end(); });
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu);
    return steps;
  }
};

struct FakeAuthority final : desktopstate::DeviceAuthority {
  explicit FakeAuthority(Log& log) : log(log) {}
  void retire() override { log.Add("authority-retired"); }
  Log& log;
};

struct FakeAccount final : desktopstate::SyncAccountCustody {
  explicit FakeAccount(Log& log) : log(log) {}
  void closeDeviceMetadata() override { log.Add("device-metadata-closed"); }
  Log& log;
};

// Once cancelled, finishes on its own task only after the Runtime's close has retired the device
// authority (its last step), so only a caller that waits sees it finished.
struct FakePurge final : desktopstate::DevicePurgeWorker {
  explicit FakePurge(Log& log) : log(log) {}
  ~FakePurge() override {
    if (task.joinable()) task.join();
  }
  void cancel() override {
    log.Add("purge-cancelled");
    task = std::thread([this] {
      log.WaitFor("authority-retired");
      finished = true;
      done_->Fire();
    });
  }
  std::shared_ptr<sync::Signal> done() override { return done_; }
  void kick() override {}
  Log& log;
  std::atomic<bool> finished{false};
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  std::thread task;
};

struct FakeAuto final : desktopstate::VaultAutoRuntime {
  std::shared_ptr<sync::Signal> Retire() override { return nullptr; }
};

// The account composition's services; `fail` names the one that refuses.
struct FakeCustody final : desktopstate::CustodyServices {
  std::string fail;
  Log log;
  std::shared_ptr<FakePurge> purge;

  Result<std::shared_ptr<desktopstate::VaultAutoRuntime>> NewVaultAuto(desktopstate::Runtime&, std::shared_ptr<void>) override {
    log.Add("vault-auto");
    return std::make_shared<FakeAuto>();
  }
  Result<std::shared_ptr<desktopstate::LocalVaultCustody>> newLocalVaultCustody(const std::string&,
                                                                                 std::shared_ptr<void>) override {
    log.Add("local-custody");
    if (fail == "local-custody") return Fail(Error::New("local custody refused"));
    return std::make_shared<desktopstate::LocalVaultCustody>();
  }
  std::shared_ptr<desktopstate::DeviceMetadataSecrets> DeviceMetadataSecretsFor(const std::string&) override {
    log.Add("secrets");
    return std::make_shared<desktopstate::DeviceMetadataSecrets>();
  }
  Result<std::shared_ptr<desktopstate::DeviceAuthority>> newDeviceAuthority(
      const std::string&, std::shared_ptr<desktopstate::DeviceMetadataSecrets>) override {
    log.Add("authority");
    if (fail == "authority") return Fail(Error::New("authority refused"));
    return std::make_shared<FakeAuthority>(log);
  }
  Result<std::shared_ptr<desktopstate::SyncAccountCustody>> newSharedSyncAccountCustody(
      const std::string&, std::shared_ptr<desktopstate::DeviceAuthority>,
      std::shared_ptr<desktopstate::DeviceMetadataSecrets>) override {
    log.Add("account-custody");
    if (fail == "account-custody") return Fail(Error::New("account custody refused"));
    return std::make_shared<FakeAccount>(log);
  }
  std::shared_ptr<desktopstate::DevicePurgeWorker> newDevicePurgeWorker(desktopstate::Runtime&) override {
    log.Add("purge");
    purge = std::make_shared<FakePurge>(log);
    return purge;
  }
  Result<std::shared_ptr<desktopstate::LibraryScopes>> NewLibraryScopes(
      std::shared_ptr<desktopstate::SyncAccountCustody>, std::shared_ptr<desktopstate::DeviceAuthority>) override {
    log.Add("selector");
    if (fail == "selector") return Fail(Error::New("selector refused"));
    return std::make_shared<desktopstate::LibraryScopes>();
  }
  Status lockRuzOzarVault(desktopstate::Runtime&) override {
    log.Add("close:link-vault");
    return Ok();
  }
};

class RuntimeStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("kiv-desktop-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  RuntimeOptions Options() {
    RuntimeOptions options;
    options.VaultPath = (dir / "credentials.vault").string();
    options.AttachOrigin = kOrigin;
    options.Controls = &controls;
    options.Router.Platform = "linux";
    options.LocalVaultKeys = std::make_shared<int>(1);
    return options;
  }

  std::filesystem::path dir;
  NoControls controls;
};

TEST_F(RuntimeStartTest, AFailingStartStepClosesInOrderAndWaitsForThePurgeWorker) {
  struct Row {
    const char* name;
    std::string fail;  // a custody service that refuses, or empty
    std::function<void(RuntimeOptions&)> arrange;
    bool desktop;
    std::string error;
    std::vector<std::string> want;  // the custody log
  } rows[] = {
      {"2 local custody", "local-custody", nullptr, true, "local custody refused",
       {"local-custody", "close:link-vault"}},
      {"4 device authority", "authority", nullptr, true, "authority refused",
       {"local-custody", "secrets", "authority", "close:link-vault"}},
      {"5 sync-account custody", "account-custody", nullptr, true, "account custody refused",
       {"local-custody", "secrets", "authority", "account-custody", "authority-retired", "close:link-vault"}},
      {"7 library scope selector", "selector", nullptr, true, "selector refused",
       {"local-custody", "secrets", "authority", "account-custody", "purge", "selector", "purge-cancelled",
        "close:link-vault", "device-metadata-closed", "authority-retired"}},
      {"11 terminal attach server", "", [](RuntimeOptions& o) { o.AttachOrigin = "ftp://nowhere"; }, true,
       localattach::ErrUnavailable().Text(),
       {"local-custody", "secrets", "authority", "account-custody", "purge", "selector", "purge-cancelled",
        "close:link-vault", "device-metadata-closed", "authority-retired"}},
      {"12 VNC attach server without desktop", "",
       [](RuntimeOptions& o) {
         o.VNC = true;
         o.VNCListen = localattach::HostProfile{};
       },
       false, localattach::ErrUnavailable().Text(),
       {"local-custody", "secrets", "authority", "account-custody", "purge", "selector", "purge-cancelled",
        "close:link-vault", "device-metadata-closed", "authority-retired"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCustody custody;
    custody.fail = row.fail;
    RuntimeOptions options = Options();
    if (row.arrange) row.arrange(options);
    auto runtime = newRuntime(row.desktop, options, custody);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().Text(), row.error);
    EXPECT_EQ(custody.log.Steps(), row.want);
    if (custody.purge) {
      EXPECT_TRUE(custody.purge->finished.load()) << "newRuntime waited for the purge worker";
    }
  }
}

TEST_F(RuntimeStartTest, StartsTheterminal_serverAndMarksVNCUnavailableInTheDesktopClient) {
  FakeCustody custody;
  RuntimeOptions options = Options();
  options.VNC = true;
  options.VNCListen = localattach::HostProfile{};  // refused by the VNC attach server
  auto runtime = newRuntime(true, options, custody);
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_TRUE((*runtime)->Terminal);
  EXPECT_FALSE((*runtime)->VNC);
  EXPECT_EQ((*runtime)->sessionUnavailable.at("vnc"), kVNCAttachUnavailable);
  EXPECT_EQ((*runtime)->sessionUnavailable.at("stream"), kStreamUnavailable);
  EXPECT_FALSE((*runtime)->managerOnly);
  EXPECT_TRUE((*runtime)->certificateVerifier) << "VNC planned: the system roots verifier is the default";
  (*runtime)->Close();
  EXPECT_TRUE((*runtime)->CloseError());
}

TEST_F(RuntimeStartTest, RDPInTheDesktopClientNeedsTheMissingNativeEngine) {
  FakeCustody custody;
  RuntimeOptions options = Options();
  options.RDP = true;
  options.Router.Platform = "windows";
  auto runtime = newRuntime(true, options, custody);
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_EQ((*runtime)->sessionUnavailable.at("rdp"), kRDPNativeMissing);
  EXPECT_EQ((*runtime)->sessionUnavailable.at("stream"), kStreamUnavailable);
  EXPECT_FALSE((*runtime)->sessionUnavailable.contains("vnc"));
  EXPECT_FALSE((*runtime)->VNC);

  FakeCustody second;
  auto refused = newRuntime(false, options, second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrSessionEngineUnavailable()));
  EXPECT_TRUE(second.log.Steps().empty()) << "refused before anything is opened";
}

TEST_F(RuntimeStartTest, NothingPlannedIsManagerOnly) {
  FakeCustody custody;
  RuntimeOptions options = Options();
  options.Providers = *providers::NewProviderSet("android", false, false, true);
  auto runtime = newRuntime(true, options, custody);
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_TRUE((*runtime)->managerOnly);
  EXPECT_FALSE((*runtime)->Terminal);
  EXPECT_FALSE((*runtime)->VNC);
  EXPECT_TRUE((*runtime)->Prompts);
}

TEST_F(RuntimeStartTest, RefusalsBeforeAnythingIsBuilt) {
  struct Row {
    const char* name;
    std::function<void(RuntimeOptions&)> arrange;
    std::string error;
  } rows[] = {
      {"no controls", [](RuntimeOptions& o) { o.Controls = nullptr; }, "DOCUMENT_AUTHORITY_REVOKED"},
      {"no vault path", [](RuntimeOptions& o) { o.VaultPath.clear(); }, "DOCUMENT_AUTHORITY_REVOKED"},
      {"mobile VNC",
       [](RuntimeOptions& o) {
         o.Mobile = true;
         o.VNC = true;
       },
       "session engine unavailable"},
      {"mobile set with RDP",
       [](RuntimeOptions& o) {
         o.Mobile = true;
         o.Providers = *providers::NewProviderSet("ios", true, false, true);
       },
       "session engine unavailable"},
      {"unknown platform", [](RuntimeOptions& o) { o.Router.Platform = "plan9"; }, "provider integration unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCustody custody;
    RuntimeOptions options = Options();
    row.arrange(options);
    auto runtime = newRuntime(true, options, custody);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().Text(), row.error);
    EXPECT_TRUE(custody.log.Steps().empty());
  }
}

TEST(ServicePlanForTest, FollowsTheSet) {
  EXPECT_EQ(ServicePlanFor(providers::ProviderSet{}), ServicePlan{});
  ServicePlan linux_plan = ServicePlanFor(*providers::NewProviderSet("linux", false, true, true));
  EXPECT_EQ(linux_plan, (ServicePlan{false, true, true, true, true, true}));
  ServicePlan windows_rdp = ServicePlanFor(*providers::NewProviderSet("windows", true, false, true));
  EXPECT_EQ(windows_rdp, (ServicePlan{true, false, true, true, true, false}));
}

}  // namespace
}  // namespace kiv::clients::desktop
