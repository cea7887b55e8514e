#include "host/streamworker/nativepackage.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host/custody/custody.h"
#include "host/machineservice/launchpackage_testing.h"
#include "host/streamworker/nativebuild.h"
#include "host/streamworker/nativepackage_testing.h"
#include "host/streamworker/processruntime.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "platform/module/packagecopy.h"

// The worker keeps the package's OpenSSL providers loaded for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto-3-x64.dll\n"; }

namespace kiv::host::streamworker {
namespace {

namespace fs = std::filesystem;

bool IsCustody(const Result<platform::PackageModule>& r) {
  return !r && Is(r.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody));
}

constexpr const char* kSystemLibrary = "/usr/lib/x86_64-linux-gnu/libz.so.1";

class WorkerMemberTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/kivwmm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir + "/pkg/shadow");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(WorkerMemberTest, AListedMemberLoadsFromThePackage) {
  machineservice::testing::OneImagePackage pkg(dir + "/pkg", "shadow/winpr3.dll", kSystemLibrary);
  auto m = loadWorkerMember(pkg, "shadow/winpr3.dll");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_NE(platform::PackageModuleSymbol(*m, "zlibVersion"), nullptr);
  EXPECT_EQ(*platform::PackageModuleFileName(*m), dir + "/pkg/shadow/winpr3.dll");
}

TEST_F(WorkerMemberTest, MembersOutsideTheRules) {
  machineservice::testing::OneImagePackage pkg(dir + "/pkg", "shadow/freerdp3.dll", kSystemLibrary);
  // Not a member of the package.
  EXPECT_TRUE(IsCustody(loadWorkerMember(pkg, "shadow/other.dll")));
  EXPECT_TRUE(IsCustody(loadWorkerMember(pkg, "")));
  // A member whose file is gone: the loader's own error.
  fs::remove(dir + "/pkg/shadow/freerdp3.dll");
  auto missing = loadWorkerMember(pkg, "shadow/freerdp3.dll");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(IsCustody(missing));
}

// The member's file is one the process already loaded from another path: the loader hands back
// that module, recorded under its first path, and the member is refused.
TEST_F(WorkerMemberTest, AModuleLoadedFromElsewhereIsRefused) {
  fs::create_directories(dir + "/elsewhere");
  fs::copy_file(kSystemLibrary, dir + "/elsewhere/libcrypto-3-x64.dll");
  auto first = platform::LoadPackageModule(dir + "/elsewhere/libcrypto-3-x64.dll");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  machineservice::testing::OneImagePackage pkg(dir + "/pkg", "shadow/placeholder.dll", kSystemLibrary);
  ASSERT_EQ(::link((dir + "/elsewhere/libcrypto-3-x64.dll").c_str(), (dir + "/pkg/shadow/libcrypto-3-x64.dll").c_str()), 0);
  struct Listed final : machineservice::LaunchPackage {
    explicit Listed(const machineservice::LaunchPackage& p) : p_(p) {}
    Status RequireMember(std::string_view) const override { return Ok(); }
    const platform::PinnedHandle* Member(std::string_view m) const override { return p_.Member(m); }
    const std::string& Directory() const override { return p_.Directory(); }
    const platform::PinnedHandle* Folder() const override { return p_.Folder(); }
    const machineservice::LaunchPackage& p_;
  } listed(pkg);
  EXPECT_TRUE(IsCustody(loadWorkerMember(listed, "shadow/libcrypto-3-x64.dll")));
}

// The system's WinPR 2 stands for the package's WinPR member: its root logger is switched off,
// and a later change of its level by anything in the process is seen by the next currentness check.
TEST_F(WorkerMemberTest, TheWinPRRootLoggerIsSwitchedOffAndWatched) {
  machineservice::testing::OneImagePackage pkg(dir + "/pkg", "shadow/winpr3.dll", "/usr/lib/x86_64-linux-gnu/libwinpr2.so.2");
  auto trace = PrepareWorkerTrace(pkg);
  ASSERT_TRUE(trace.has_value()) << trace.error().Text();
  EXPECT_TRUE((*trace)());
  auto current = nativeCurrentCheck(false, true, *trace, [] { return Ok(); });
  EXPECT_TRUE(current.current);
  // Someone turns the root logger back on.
  auto module = platform::LoadPackageModule(dir + "/pkg/shadow/winpr3.dll");
  ASSERT_TRUE(module.has_value());
  using GetRoot = void* (*)();
  using SetLevel = int (*)(void*, uint32_t);
  auto get_root = reinterpret_cast<GetRoot>(platform::PackageModuleSymbol(*module, "WLog_GetRoot"));
  auto set_level = reinterpret_cast<SetLevel>(platform::PackageModuleSymbol(*module, "WLog_SetLogLevel"));
  ASSERT_TRUE(get_root != nullptr && set_level != nullptr);
  ASSERT_EQ(set_level(get_root(), 2), 1);
  EXPECT_FALSE((*trace)());
  current = nativeCurrentCheck(false, true, *trace, [] { return Ok(); });
  EXPECT_FALSE(current.current);
  EXPECT_EQ(current.failure, kNativeTraceFailure);
}

TEST_F(WorkerMemberTest, AWinPRMemberWithoutTheLoggingExportsIsRefused) {
  machineservice::testing::OneImagePackage pkg(dir + "/pkg", "shadow/winpr3.dll", kSystemLibrary);
  auto trace = PrepareWorkerTrace(pkg);
  ASSERT_FALSE(trace.has_value());
  EXPECT_TRUE(Is(trace.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody)));
}

// The package's crypto library must be there and be an OpenSSL 3 with the init exports; the
// preparation stops before calling anything else.
TEST_F(WorkerMemberTest, ThePackagesOpenSSLMustBeThereWithItsExports) {
  struct Listed final : machineservice::LaunchPackage {
    explicit Listed(std::string dir) : dir_(std::move(dir)) {}
    Status RequireMember(std::string_view) const override { return Ok(); }
    const platform::PinnedHandle* Member(std::string_view) const override { return nullptr; }
    const std::string& Directory() const override { return dir_; }
    const platform::PinnedHandle* Folder() const override { return nullptr; }
    std::string dir_;
  } listed(dir + "/pkg");
  const Status missing = PrepareWorkerOpenSSL(listed);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody)));
  fs::copy_file(kSystemLibrary, dir + "/pkg/shadow/libcrypto-3-x64.dll");
  const Status no_exports = PrepareWorkerOpenSSL(listed);
  ASSERT_FALSE(no_exports);
  EXPECT_TRUE(Is(no_exports.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody)));
}


// The package's OpenSSL as the package lays it out: copies of Debian's libcrypto and legacy
// provider under the package's names, and the configuration of one comment line that custody
// fixes. The legacy provider is the package's "providers/legacy.dll"; without it the
// preparation is refused.
TEST_F(WorkerMemberTest, ThePackagesOpenSSLLoadsItsLegacyProviderFromThePackage) {
  const std::string shadow = dir + "/pkg/shadow";
  const std::string sys = "/usr/lib/x86_64-linux-gnu/";
  const std::vector<std::pair<std::string, std::string>> versions = {
      {platform::kSystemOpenSSLVersionPrefix, platform::kPackageOpenSSLVersionPrefix}};
  ASSERT_TRUE(platform::MakePackageCopy({sys + "libcrypto.so.3", shadow + "/libcrypto-3-x64.dll", false, {}, versions}));
  fs::create_directories(shadow + "/providers");
  ASSERT_TRUE(platform::MakePackageCopy({sys + "ossl-modules/legacy.so", shadow + "/providers/legacy.dll", true,
                                         {{"libcrypto.so.3", "libcrypto-3-x64.dll"}}, versions}));
  ASSERT_EQ(custody::kShadowOpenSSLConfig.size(), 75U);
  std::ofstream(shadow + "/openssl.cnf", std::ios::binary) << custody::kShadowOpenSSLConfig;
  testing::FolderPackage pkg(dir + "/pkg");
  const Status prepared = PrepareWorkerOpenSSL(pkg);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  EXPECT_TRUE(platform::PackageModuleLoaded(shadow + "/providers/legacy.dll"));

  // The same package without its provider module: refused, though the system has "legacy.so".
  const std::string other = dir + "/other/shadow";
  fs::create_directories(other + "/providers");
  ASSERT_TRUE(platform::MakePackageCopy({sys + "libcrypto.so.3", other + "/libcrypto-3-x64.dll", false, {}, versions}));
  std::ofstream(other + "/openssl.cnf", std::ios::binary) << custody::kShadowOpenSSLConfig;
  fs::copy_file(sys + "ossl-modules/legacy.so", other + "/providers/legacy.so");
  testing::FolderPackage without(dir + "/other");
  const Status refused = PrepareWorkerOpenSSL(without);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody)));
}

// The package's build report library passes the check as the member "shadow/freerdp3.dll";
// Debian's FreeRDP core in its place is refused on its own report.
TEST_F(WorkerMemberTest, ThePackagesBuildReportPassesAndDebiansIsRefused) {
  {
    machineservice::testing::OneImagePackage pkg(dir + "/pkg", kFreeRDPMember, KIV_BUILD_CONFIG_LIBRARY);
    const Status checked = CheckNativeBuild(pkg);
    EXPECT_TRUE(checked.has_value()) << checked.error().Text();
  }
  fs::create_directories(dir + "/debian/shadow");
  machineservice::testing::OneImagePackage debian(dir + "/debian", kFreeRDPMember, "/usr/lib/x86_64-linux-gnu/libfreerdp2.so.2");
  const Status refused = CheckNativeBuild(debian);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody)));
}

}  // namespace
}  // namespace kiv::host::streamworker
