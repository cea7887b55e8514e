#include "platform/module/module.h"

#include <dlfcn.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

class PackageModuleTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/kivmod-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir + "/shadow");
    // A copy of a system library the test program itself links, as a package member.
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", dir + "/shadow/zcopy.dll");
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", dir + "/shadow/zother.dll");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(PackageModuleTest, AMemberLoadsApartFromTheProgramsOwnCopy) {
  const std::string path = dir + "/shadow/zcopy.dll";
  EXPECT_FALSE(PackageModuleLoaded(path));
  auto m = LoadPackageModule(path);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto name = PackageModuleFileName(*m);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, path);
  void* version = PackageModuleSymbol(*m, "zlibVersion");
  ASSERT_NE(version, nullptr);
  // The program's own zlib is another module: the member's export is not the program's.
  EXPECT_NE(version, reinterpret_cast<void*>(&::zlibVersion));
  using Version = const char* (*)();
  EXPECT_STREQ(reinterpret_cast<Version>(version)(), ::zlibVersion());
  EXPECT_EQ(PackageModuleSymbol(*m, "no_such_export"), nullptr);
  EXPECT_TRUE(PackageModuleLoaded(path));
  // Asking does not load: another copy stays unloaded.
  EXPECT_FALSE(PackageModuleLoaded(dir + "/shadow/zother.dll"));
  EXPECT_FALSE(PackageModuleLoaded(dir + "/shadow/zother.dll"));
  // A second member joins the same namespace.
  auto other = LoadPackageModule(dir + "/shadow/zother.dll");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(PackageModuleLoaded(dir + "/shadow/zother.dll"));
}

TEST_F(PackageModuleTest, AMissingOrBrokenFileIsTheLoadersError) {
  auto missing = LoadPackageModule(dir + "/shadow/missing.dll");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("missing.dll"), std::string::npos) << missing.error().Text();
  const std::string junk = dir + "/shadow/junk.dll";
  FILE* f = std::fopen(junk.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a library", f);
  std::fclose(f);
  EXPECT_FALSE(LoadPackageModule(junk).has_value());
  EXPECT_FALSE(PackageModuleLoaded(junk));
}

}  // namespace
}  // namespace kiv::platform
