#include "host/custody/services.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "host/custody/fixture_test_util.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::custody {
namespace {

constexpr uint32_t kRuntimeUid = 4001;

class ServicesTest : public ::testing::Test {
 public:
  void SetUp() override {
    f_ = testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    f_->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
    Result<Package> p = OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(p);
    package_.emplace(std::move(*p));
    std::string folder = f_->root().path() + "/services";
    std::filesystem::create_directories(folder);
    manager_.emplace(folder);
    ASSERT_TRUE(manager_->Install({"KIVHostBroker", f_->dir + "/KIVHostBroker.exe", {}, 0, 0}));
    ASSERT_TRUE(manager_->Install({"RUZOzar", f_->dir + "/kiv-ruri.exe", {"service"}, kRuntimeUid, kRuntimeUid}));
  }
  std::unique_ptr<testing::PackageFixture> f_;
  std::optional<Package> package_;
  std::optional<platform::FileServiceManager> manager_;
};

TEST_F(ServicesTest, StoppedServicesWithTheirIdentityPass) {
  EXPECT_TRUE(RequireOwnedServicesStopped(f_->env, *manager_, *package_));
  std::vector<OwnedService> order = OwnedServices(*package_);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].name, "RUZOzar") << "the runtime stops before the broker";
}

TEST_F(ServicesTest, ARunningOrForeignServiceIsRefused) {
  struct Case {
    const char* name;
    std::function<void(ServicesTest&)> apply;
  } cases[] = {
      {"a running runtime",
       [](ServicesTest& t) {
         platform::ServiceStatus st;
         st.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
         st.pid = 4242;
         ASSERT_TRUE(t.manager_->SetStatus("RUZOzar", st));
       }},
      {"a broker image from elsewhere",
       [](ServicesTest& t) { ASSERT_TRUE(t.manager_->Install({"KIVHostBroker", "/usr/bin/KIVHostBroker.exe", {}, 0, 0})); }},
      {"a runtime under the system account",
       [](ServicesTest& t) { ASSERT_TRUE(t.manager_->Install({"RUZOzar", t.f_->dir + "/kiv-ruri.exe", {"service"}, 0, 0})); }},
      {"a runtime with other arguments",
       [](ServicesTest& t) {
         ASSERT_TRUE(t.manager_->Install({"RUZOzar", t.f_->dir + "/kiv-ruri.exe", {"run"}, kRuntimeUid, kRuntimeUid}));
       }},
      {"a missing service", [](ServicesTest& t) { ASSERT_TRUE(t.manager_->Remove("KIVHostBroker")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.apply(*this);
    EXPECT_FALSE(RequireOwnedServicesStopped(f_->env, *manager_, *package_));
  }
  Environment user = f_->env;
  user.process_token = [] { return Result<platform::TokenFacts>(testing::UserToken()); };
  TearDown();
  SetUp();
  EXPECT_FALSE(RequireOwnedServicesStopped(user, *manager_, *package_)) << "a caller without a maintenance token";
}

TEST_F(ServicesTest, StopSkipsStoppedServicesAndRefusesAnUnprovenProcess) {
  machineservice::KernelTokenSource tokens(f_->env.ids);
  std::vector<std::string> stopped;
  ServiceStop stop = [&](const Context&, const std::string& name) {
    stopped.push_back(name);
    return Ok();
  };
  ASSERT_TRUE(StopOwnedServices(f_->env, *manager_, tokens, stop, *package_));
  EXPECT_TRUE(stopped.empty()) << "nothing runs, nothing is stopped";
  // A status naming a process that is not the service's (this test process) is refused.
  platform::ServiceStatus st;
  st.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
  st.pid = static_cast<uint32_t>(getpid());
  ASSERT_TRUE(manager_->SetStatus("RUZOzar", st));
  EXPECT_FALSE(StopOwnedServices(f_->env, *manager_, tokens, stop, *package_));
  EXPECT_TRUE(stopped.empty());
}

}  // namespace
}  // namespace kiv::host::custody
