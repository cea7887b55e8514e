#include "platform/module/module.h"

#include <dlfcn.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  // A second member loads beside it.
  auto other = LoadPackageModule(dir + "/shadow/zother.dll");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(PackageModuleLoaded(dir + "/shadow/zother.dll"));
}

// What a member needs from its own folder is loaded from there first, under the name the member
// gives it; a broken library there refuses the member; a relative path is refused.
TEST_F(PackageModuleTest, WhatAMemberNeedsComesFromItsOwnFolder) {
  const std::string folder = dir + "/shadow";
  // A copy of the system's libpng, which needs libz.so.1: the folder's zcopy stands in for it.
  const std::string png = folder + "/png.dll";
  fs::copy_file("/usr/lib/x86_64-linux-gnu/libpng16.so.16", png);
  ASSERT_EQ(std::system(("/usr/bin/patchelf --replace-needed libz.so.1 zdep.dll " + png).c_str()), 0);
  fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", folder + "/zdep.dll");
  ASSERT_EQ(std::system(("/usr/bin/patchelf --set-soname zdep.dll " + folder + "/zdep.dll").c_str()), 0);
  EXPECT_FALSE(PackageModuleLoaded(folder + "/zdep.dll"));
  auto m = LoadPackageModule(png);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_TRUE(PackageModuleLoaded(folder + "/zdep.dll"));

  // The same library needing a broken one of its folder is refused, and loads nothing.
  fs::create_directories(dir + "/broken");
  fs::copy_file(png, dir + "/broken/png.dll");
  std::ofstream(dir + "/broken/zdep.dll") << "not a library";
  EXPECT_FALSE(LoadPackageModule(dir + "/broken/png.dll").has_value());
  EXPECT_FALSE(PackageModuleLoaded(dir + "/broken/png.dll"));
  EXPECT_FALSE(LoadPackageModule("shadow/png.dll").has_value());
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
