// The installer of stage packages: wixl packages laid out as msiextract lays them out and
// recorded under the product's uninstall key, removed with their record; hostile packages and
// bad command lines refused with nothing written, each with its exit code.
#include "cmd/kiv-msiexec/installer.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "host/custody/fixture_testing.h"
#include "host/maintenance/extract_testing.h"
#include "host/maintenance/staging.h"
#include "platform/registry/registry.h"

namespace kiv::cmd::msiexec {
namespace {

namespace fs = std::filesystem;
namespace mt = host::maintenance;
using mt::testing::StagePackageRecipe;

constexpr const char* kLockTable =
    "CREATE TABLE `MsiLockPermissionsEx` (`MsiLockPermissionsEx` CHAR(72) NOT NULL, `LockObject` CHAR(72) NOT NULL, "
    "`Table` CHAR(32) NOT NULL, `SDDLText` CHAR(255) NOT NULL, `Condition` CHAR(255) PRIMARY KEY "
    "`MsiLockPermissionsEx`)";

std::string LockRow(const std::string& key, const std::string& file, const std::string& sddl) {
  return "INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('" +
         key + "', '" + file + "', 'File', '" + sddl + "')";
}

constexpr const char* kProductCode = "{11111111-2222-3333-4444-555555555555}";

StagePackageRecipe BaseRecipe() {
  StagePackageRecipe recipe;
  recipe.package_id = "pkg-31";
  recipe.files = {{"bin/kiv-host", "the host program\n"},
                  {"bin/lib/libkiv.so", std::string(90000, 'y') + "!"},
                  {"manifest.json", "{\"files\": 4}\n"},
                  {"share/kiv/notes.txt", "notes"}};
  return recipe;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = host::custody::testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    dir_ = f_->root().path() + "/packages";
    fs::create_directories(dir_);
    scratch_ = ScratchFolder(f_->root().roots());
    fs::create_directories(scratch_);
  }
  InstallerSetup Setup(const StagePackageRecipe& recipe) {
    InstallerSetup setup{f_->root().roots(), f_->env, nullptr, mt::testing::ParseStageIdentity};
    const mt::SignedIdentity identity = mt::testing::StageIdentity(recipe);
    setup.verify = [identity](const std::string&) -> Result<mt::SignedIdentity> { return identity; };
    return setup;
  }
  std::string Build(const StagePackageRecipe& recipe) {
    Result<std::string> msi = mt::testing::BuildStagePackage(dir_, recipe);
    EXPECT_TRUE(msi) << msi.error().Text();
    return msi ? *msi : std::string();
  }
  platform::Registry Machine() const { return platform::Registry(f_->root().roots().RegistryStore()); }
  bool Recorded(std::string_view product) const {
    return static_cast<bool>(
        Machine().Open(platform::Hive::LocalMachine(), std::string(kUninstallKey) + "\\" + std::string(product)));
  }
  // Nothing below the scratch folder and no product record.
  void ExpectNothingWritten() const {
    EXPECT_TRUE(fs::is_empty(scratch_));
    EXPECT_FALSE(Machine().Open(platform::Hive::LocalMachine(), kUninstallKey));
  }
  std::unique_ptr<host::custody::testing::PackageFixture> f_;
  std::string dir_, scratch_;
};

TEST_F(InstallerTest, InstallsWhatMsiextractGivesRecordsItAndRemovesBoth) {
  const StagePackageRecipe recipe = BaseRecipe();
  const std::string msi = Build(recipe);
  const InstallerSetup setup = Setup(recipe);
  ASSERT_EQ(RunInstaller({"/i", msi, "/qn", "/norestart"}, setup), kExitSuccess);

  const std::string folder = scratch_ + "/" + recipe.package_id;
  Result<std::map<std::string, std::string>> oracle =
      mt::testing::MsiextractPayload(msi, f_->root().path() + "/oracle", recipe.package_id);
  ASSERT_TRUE(oracle) << oracle.error().Text();
  const std::map<std::string, std::string> ours = mt::testing::FilesBelow(folder + "/payload");
  EXPECT_EQ(ours, *oracle);
  EXPECT_EQ(ours, recipe.files);
  for (const auto& file : recipe.files) {
    EXPECT_EQ(fs::status(folder + "/payload/" + file.first).permissions() & fs::perms::others_all, fs::perms::none);
  }
  // Only the payload stays: no cabinet copy or partial folder.
  EXPECT_EQ(mt::testing::FilesBelow(folder).size(), recipe.files.size());

  Result<platform::RegistryKey> record =
      Machine().Open(platform::Hive::LocalMachine(), std::string(kUninstallKey) + "\\" + kProductCode);
  ASSERT_TRUE(record) << record.error().Text();
  Result<std::string> location = record->QueryString(kInstallLocationValue);
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, folder);

  // The same product again is refused, its files untouched.
  std::ofstream(folder + "/payload/bin/kiv-host", std::ios::trunc) << "kept";
  EXPECT_EQ(RunInstaller({"/i", msi, "/qn", "/norestart"}, setup), kExitInstallFailure);
  EXPECT_EQ(mt::testing::FilesBelow(folder + "/payload").at("bin/kiv-host"), "kept");
  EXPECT_TRUE(Recorded(kProductCode));

  // Removal takes the files and the record; the product codes compare without case.
  EXPECT_EQ(RunInstaller({"/X", "{11111111-2222-3333-4444-555555555555}", "/QN", "/norestart"}, setup), kExitSuccess);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(Recorded(kProductCode));
  EXPECT_TRUE(fs::is_directory(scratch_));
  EXPECT_EQ(RunInstaller({"/x", kProductCode, "/qn"}, setup), kExitUnknownProduct);

  // Removed, the package installs again.
  EXPECT_EQ(RunInstaller({"/i", msi, "/qn"}, setup), kExitSuccess);
  EXPECT_EQ(mt::testing::FilesBelow(folder + "/payload"), recipe.files);
}

TEST_F(InstallerTest, FilesTakeThePackagesLockPermissions) {
  StagePackageRecipe recipe = BaseRecipe();
  // F1 is bin/kiv-host (the files are numbered in name order): readable by every account.
  recipe.queries = {kLockTable, LockRow("L1", "F1", "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x001200a9;;;BU)")};
  const std::string msi = Build(recipe);
  ASSERT_EQ(RunInstaller({"/i", msi, "/qn", "/norestart"}, Setup(recipe)), kExitSuccess);
  const std::string payload = scratch_ + "/" + recipe.package_id + "/payload/";
  EXPECT_EQ(mt::testing::FilesBelow(payload), recipe.files);
  EXPECT_EQ(fs::status(payload + "bin/kiv-host").permissions() & fs::perms::others_all,
            fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(fs::status(payload + "manifest.json").permissions() & fs::perms::others_all, fs::perms::none);
}

TEST_F(InstallerTest, HostilePackagesAreRefusedWithNothingWritten) {
  const StagePackageRecipe base = BaseRecipe();
  std::vector<std::pair<std::string, std::string>> good;
  int i = 0;
  for (const auto& file : base.files) good.emplace_back("F" + std::to_string(++i), file.second);
  struct Case {
    const char* what;
    std::vector<std::string> queries;
    std::optional<std::vector<std::pair<std::string, std::string>>> cabinet;
  };
  std::vector<Case> cases = {
      {"a registry write", {"CREATE TABLE `Registry` (`Registry` CHAR(72) NOT NULL PRIMARY KEY `Registry`)"}, {}},
      {"a property outside the model", {"INSERT INTO `Property` (`Property`, `Value`) VALUES ('ALLUSERS2', 'x')"}, {}},
      {"a custom action in the sequence",
       {"INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RunMe', 1500)"}, {}},
      {"a file moved out of the payload", {"UPDATE `Directory` SET `DefaultDir` = 'elsewhere' WHERE `Directory` = 'PAYLOAD'"}, {}},
      {"a lock permission outside the two a stage may set",
       {kLockTable, LockRow("L1", "F1", "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)")}, {}},
      {"a cabinet file no row stages", {}, good},
  };
  cases.back().cabinet->emplace_back("F9", "extra");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StagePackageRecipe recipe = base;
    recipe.queries = c.queries;
    recipe.cabinet = c.cabinet;
    const std::string msi = Build(recipe);
    EXPECT_EQ(RunInstaller({"/i", msi, "/qn", "/norestart"}, Setup(recipe)), kExitInstallFailure);
    ExpectNothingWritten();
  }

  // A package of another id than its publisher vouches for.
  StagePackageRecipe other = base;
  other.package_id = "pkg-32";
  const std::string msi = Build(base);
  EXPECT_EQ(RunInstaller({"/i", msi, "/qn"}, Setup(other)), kExitInstallFailure);
  ExpectNothingWritten();
}

TEST_F(InstallerTest, ExitCodesOfCommandLinesAndPackages) {
  const StagePackageRecipe recipe = BaseRecipe();
  const std::string msi = Build(recipe);
  const std::string text = dir_ + "/notes.msi";
  std::ofstream(text) << "not an installer database";
  fs::create_directories(dir_ + "/folder.msi");
  InstallerSetup refused = Setup(recipe);
  refused.verify = [](const std::string&) -> Result<mt::SignedIdentity> { return Fail(Error::New("unsigned")); };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool publisher_ok;
    int code;
  };
  const std::vector<Case> cases = {
      {"no words", {}, true, kExitInvalidCommandLine},
      {"no package", {"/i"}, true, kExitInvalidCommandLine},
      {"not quiet", {"/i", msi}, true, kExitInvalidCommandLine},
      {"an unknown option", {"/i", msi, "/qn", "/l*v"}, true, kExitInvalidCommandLine},
      {"quiet twice", {"/i", msi, "/qn", "/qn"}, true, kExitInvalidCommandLine},
      {"a lower-case property", {"/i", msi, "target=x", "/qn"}, true, kExitInvalidCommandLine},
      {"a property on removal", {"/x", kProductCode, "A=1", "/qn"}, true, kExitInvalidCommandLine},
      {"an unknown verb", {"/a", msi, "/qn"}, true, kExitInvalidCommandLine},
      {"a missing package", {"/i", dir_ + "/missing.msi", "/qn"}, true, kExitPackageUnopenable},
      {"a text file", {"/i", text, "/qn"}, true, kExitPackageUnopenable},
      {"a folder", {"/i", dir_ + "/folder.msi", "/qn"}, true, kExitPackageUnopenable},
      {"a publisher refused", {"/i", msi, "/qn"}, false, kExitInstallFailure},
      {"an unknown product", {"/x", "{AAAAAAAA-2222-3333-4444-555555555555}", "/qn"}, true, kExitUnknownProduct},
      {"a product code that is no GUID", {"/x", "{11111111-2222-3333-4444-55555555555}\\..", "/qn"}, true,
       kExitUnknownProduct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunInstaller(c.args, c.publisher_ok ? Setup(recipe) : refused), c.code);
    ExpectNothingWritten();
  }
  // Without the scratch folder the maintenance program makes first, nothing is laid out.
  fs::remove(scratch_);
  EXPECT_EQ(RunInstaller({"/i", msi, "/qn"}, Setup(recipe)), kExitInstallFailure);
  EXPECT_FALSE(fs::exists(scratch_));
  fs::create_directories(scratch_);

  // Properties are accepted, and the stage tree stays where the package puts it.
  EXPECT_EQ(RunInstaller({"/i", msi, "TARGETDIR=" + dir_, "/qn"}, Setup(recipe)), kExitSuccess);
  EXPECT_EQ(mt::testing::FilesBelow(scratch_ + "/" + recipe.package_id + "/payload"), recipe.files);

  // A record naming a folder outside the scratch folder removes nothing.
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kRecordSDDL);
  ASSERT_TRUE(sd);
  const std::string forged = std::string(kUninstallKey) + "\\{BBBBBBBB-2222-3333-4444-555555555555}";
  Result<platform::RegistryKey> key = Machine().Create(platform::Hive::LocalMachine(), forged, *sd);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->Set(kInstallLocationValue, platform::RegistryValue::String(dir_)));
  EXPECT_EQ(RunInstaller({"/x", "{BBBBBBBB-2222-3333-4444-555555555555}", "/qn"}, Setup(recipe)), kExitInstallFailure);
  EXPECT_TRUE(fs::exists(msi));
}

// The program itself, as msiexec.exe of a system folder, finds the platform root from SystemRoot
// and checks the publisher with the build's pins: an unsigned package is refused. Each failure
// reaches the maintenance program's caller as one.
TEST_F(InstallerTest, ProgramRefusesAnUnsignedPackageAndGivesItsExitCodes) {
  const StagePackageRecipe recipe = BaseRecipe();
  const std::string msi = Build(recipe);
  const std::string text = dir_ + "/notes.msi";
  std::ofstream(text) << "not an installer database";
  const std::string system = f_->root().roots().SystemFolder();
  fs::create_directories(system);
  fs::copy_file(KIV_MSIEXEC, system + "/msiexec.exe");
  // Run as the maintenance program runs it: from the system folder, with only SystemRoot.
  auto run = [&system](const std::vector<std::string>& args) {
    mt::InstallerRun r = mt::RunInstallerProgram(Context::Background(), system, args);
    EXPECT_FALSE(mt::MSICommandResult(r).has_value());
    return r.exit_status.value_or(-1);
  };
  // Exit codes travel as their low byte.
  EXPECT_EQ(run({"/i", msi, "/qn", "/norestart"}), kExitInstallFailure & 0xff);
  ExpectNothingWritten();
  EXPECT_EQ(run({"/i", text, "/qn", "/norestart"}), kExitPackageUnopenable & 0xff);
  EXPECT_EQ(run({"/x", kProductCode, "/qn", "/norestart"}), kExitUnknownProduct & 0xff);
  EXPECT_EQ(run({"/i", msi}), kExitInvalidCommandLine & 0xff);
  ExpectNothingWritten();
}

}  // namespace
}  // namespace kiv::cmd::msiexec
