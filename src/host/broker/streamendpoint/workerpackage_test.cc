#include "host/broker/streamendpoint/workerpackage.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "host/custody/fixture_testing.h"
#include "host/custody/services.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {
namespace {

constexpr uint32_t kRuntimeUid = 7401;

// An installed package of a scope, its owned services, and the worker service as provisioning
// configures it.
struct Installed {
  explicit Installed(std::string scope) {
    f = custody::testing::PackageFixture::Make(std::move(scope));
    if (!f) return;
    f->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
    f->env.ids.service_accounts[kRuntimeUid + 1] = "KIVHostStreamWorker";
    Result<custody::Package> p = custody::OpenPackage(f->env, "installed.json", false);
    if (!p) return;
    package.emplace(std::move(*p));
    if (!custody::testing::MakeOwnedServices(*f, kRuntimeUid, manager)) manager.reset();
  }
  std::unique_ptr<custody::testing::PackageFixture> f;
  std::optional<custody::Package> package;
  std::optional<platform::FileServiceManager> manager;
};

TEST(StreamWorkerPackage, TheProvisionedWorkerPassesAndEveryDeviationIsRefused) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> change;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"as provisioned", [](Installed&) {}, true},
      {"the image lost its signature",
       [](Installed& i) { i.f->WriteFile(i.f->dir + "/KIVHostStreamWorker.exe", "unsigned image"); }, false},
      {"the service runs another image",
       [](Installed& i) {
         ASSERT_TRUE(i.manager
                         ->Reconfigure("KIVHostStreamWorker",
                                       [&](platform::ServiceConfig& c, platform::ServiceSettings&) -> Status {
                                         c.image = i.f->dir + "/KIVHostBroker.exe";
                                         return Ok();
                                       })
                         .has_value());
       },
       false},
      {"the service starts automatically",
       [](Installed& i) {
         ASSERT_TRUE(i.manager
                         ->Reconfigure("KIVHostStreamWorker",
                                       [](platform::ServiceConfig&, platform::ServiceSettings& s) -> Status {
                                         s.start_type = platform::kServiceAutoStart;
                                         return Ok();
                                       })
                         .has_value());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed i{std::string(authority::kScopeAttendedStream)};
    ASSERT_TRUE(i.package && i.manager);
    Status made = custody::ConfigureStreamWorker(i.f->env, *i.manager, *i.package);
    ASSERT_TRUE(made) << made.error().Text();
    c.change(i);
    const int calls = i.f->publisher->calls;
    Status checked = VerifyStreamWorkerPackage(*i.package, *i.manager);
    EXPECT_EQ(checked.has_value(), c.passes) << (checked ? "" : checked.error().Text());
    if (c.passes) {
      EXPECT_EQ(i.f->publisher->calls, calls + 1) << "the image's publisher was checked";
    }
  }
}

// A package of a scope without Stream, and a worker service never created, are refused.
TEST(StreamWorkerPackage, NoStreamPackageOrNoWorkerServiceIsRefused) {
  Installed native{std::string(authority::kScopeFreshDevNativeRDP)};
  ASSERT_TRUE(native.package && native.manager);
  EXPECT_FALSE(VerifyStreamWorkerPackage(*native.package, *native.manager).has_value());
  Installed stream{std::string(authority::kScopeAttendedStream)};
  ASSERT_TRUE(stream.package && stream.manager);
  EXPECT_FALSE(VerifyStreamWorkerPackage(*stream.package, *stream.manager).has_value()) << "not provisioned";
}

}  // namespace
}  // namespace kiv::host::broker
