// The shadow folder laid out from this build: every library member follows the package's
// closure rule, and the worker's package checks pass on its real files, up to the shadow server
// library loaded with its exports.
#include "host/devinstall/shadowlayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "host/custody/custody.h"
#include "host/streamworker/nativepackage_testing.h"
#include "host/streamworker/processruntime.h"
#include "platform/elf/elf.h"
#include "platform/module/module.h"

// The worker keeps the package's OpenSSL providers loaded for the life of the process, and
// FreeRDP what its initialisation allocated; both are reachable only from the package's copies.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto-3-x64.dll\nleak:winpr3.dll\nleak:freerdp-server3.dll\n";
}

namespace kiv::host::devinstall {
namespace {

namespace fs = std::filesystem;


TEST(ShadowLayout, TheLaidOutFolderPassesTheWorkersPackageChecks) {
  char tmpl[] = "/tmp/kivshl-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string package = root + "/pkg";
  auto written = LayOutShadowFolder(root, package, {KIV_SHADOW_LIBRARY, KIV_BUILD_CONFIG_LIBRARY, KIV_EMPTY_OBJECT});
  ASSERT_TRUE(written.has_value()) << written.error().Text();

  // Every shadow member the stream scope requires, and nothing else.
  const std::set<std::string> got(written->begin(), written->end());
  const std::set<std::string> want = {
      "shadow/freerdp-shadow3.dll", "shadow/freerdp-shadow-subsystem3.dll", "shadow/freerdp3.dll",
      "shadow/freerdp-server3.dll", "shadow/winpr3.dll", "shadow/winpr-tools3.dll", "shadow/libcrypto-3-x64.dll",
      "shadow/libssl-3-x64.dll", "shadow/providers/legacy.dll", "shadow/cjson.dll", "shadow/z.dll",
      "shadow/vcruntime140.dll", "shadow/openssl.cnf", "shadow/licenses/FreeRDP-Apache-2.0.txt",
      "shadow/licenses/openssl.txt", "shadow/licenses/zlib.txt", "shadow/licenses/cjson.txt",
      "shadow/licenses/msvc-runtime.txt"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(written->size(), want.size());

  // Each library: x86-64, no search path of its own, every needed library the system's or a
  // member of its folder (the provider may use the folder above) by its exact file name.
  std::set<std::string> shadow_names, provider_names;
  for (const std::string& m : *written) {
    const std::string rest = m.substr(7);
    (rest.find('/') == std::string::npos ? shadow_names : provider_names).insert(fs::path(m).filename().string());
  }
  for (const std::string& m : *written) {
    if (fs::path(m).extension() != ".dll") continue;
    SCOPED_TRACE(m);
    struct stat st {};
    ASSERT_EQ(::stat((package + "/" + m).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    auto bytes = durable::ReadFileBounded(package + "/" + m, size_t{256} << 20);
    ASSERT_TRUE(bytes.has_value());
    auto image = platform::ParseELF(*bytes);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->machine, platform::kELFMachineX86_64);
    EXPECT_FALSE(image->rpath || image->runpath || image->executable_stack);
    const bool provider = m.rfind("shadow/providers/", 0) == 0;
    for (const std::string& needed : image->needed) {
      const bool member = shadow_names.count(needed) != 0 || (provider && provider_names.count(needed) != 0);
      EXPECT_TRUE(member || custody::StreamSystemLibrary(needed)) << needed;
      EXPECT_NE(needed.rfind("libcrypto", 0) == 0 && needed != "libcrypto-3-x64.dll", true) << needed;
      EXPECT_NE(needed.rfind("libssl", 0) == 0 && needed != "libssl-3-x64.dll", true) << needed;
      EXPECT_NE(needed.rfind("libwinpr", 0) == 0 || needed.rfind("libfreerdp", 0) == 0, true) << needed;
    }
  }
  auto cnf = durable::ReadFileBounded(package + "/shadow/openssl.cnf", 1024);
  ASSERT_TRUE(cnf.has_value());
  EXPECT_EQ(AsText(*cnf), custody::kShadowOpenSSLConfig);

  // The worker's checks, in its order: the package's OpenSSL with its legacy provider, the build
  // report, the WinPR logger switched off, the shadow server library and its exports.
  streamworker::testing::FolderPackage pkg(package);
  auto opened = streamworker::OpenPackageShadowLibrary(pkg);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_TRUE(platform::PackageModuleLoaded(package + "/shadow/providers/legacy.dll"));
  EXPECT_TRUE(platform::PackageModuleLoaded(package + "/shadow/freerdp-server3.dll"));
  EXPECT_FALSE(platform::PackageModuleLoaded("/usr/lib/x86_64-linux-gnu/libfreerdp2.so.2"));
  EXPECT_FALSE(platform::PackageModuleLoaded("/usr/lib/x86_64-linux-gnu/libwinpr2.so.2"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace kiv::host::devinstall
