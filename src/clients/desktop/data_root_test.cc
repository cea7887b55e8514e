#include "clients/desktop/data_root.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::desktop {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DesktopDataRootTest, AnOrdinaryHomeFolderIsOnlyReadFrom) {
  for (mode_t home_mode : {0755, 0750}) {
    SCOPED_TRACE(home_mode);
    auto root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    auto home = root->roots().UserProfile();
    ASSERT_TRUE(home);
    fs::create_directories(*home);
    ASSERT_EQ(::chmod(home->c_str(), home_mode), 0);
    const std::string data_dir = root->path() + "/appdata/KivConnect";

    auto paths = PrepareDesktopData(data_dir, root->roots());
    ASSERT_TRUE(paths) << paths.error().Text();
    EXPECT_EQ(paths->VaultPath, data_dir + "/credentials.vault");
    EXPECT_EQ(paths->KnownHostsPath, *home + "/.ssh/known_hosts");
    EXPECT_EQ(Mode(data_dir), 0700u) << "the data root is made private";
    EXPECT_EQ(Mode(*home), home_mode) << "the home folder is left as it is";
    EXPECT_FALSE(fs::exists(*home + "/.ssh"));
  }
}

TEST(DesktopDataRootTest, AMissingHomeIsNotCreatedAndARelativeDataRootIsRefused) {
  auto root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  auto home = root->roots().UserProfile();
  ASSERT_TRUE(home);
  auto paths = PrepareDesktopData(root->path() + "/data", root->roots());
  ASSERT_TRUE(paths) << paths.error().Text();
  EXPECT_FALSE(fs::exists(*home)) << "a missing home stays missing: nothing is read until an SSH session needs it";

  auto relative = PrepareDesktopData("data", root->roots());
  ASSERT_FALSE(relative);
  EXPECT_TRUE(Is(relative.error(), platform::secureinput::ErrNativeSecureInputFailed()));
}

TEST(DesktopDataRootTest, RuntimeOptionsOfTheComposition) {
  DesktopDataPaths paths{"/d/credentials.vault", "/h/.ssh/known_hosts"};
  struct NoControls final : platform::secureinput::SecureControls {
    Result<platform::secureinput::SecureResult> Request(const Context&,
                                                        const platform::secureinput::SecureRequest&) override {
      return Fail(Error::New("none"));
    }
  } controls;
  auto protection = std::make_shared<int>(7);
  RuntimeOptions options =
      DesktopRuntimeOptions(paths, "dravo://app", false, true, &controls, protection, "windows");
  EXPECT_FALSE(options.VNC);
  EXPECT_TRUE(options.RDP);
  EXPECT_EQ(options.VaultPath, "/d/credentials.vault");
  EXPECT_EQ(options.KnownHostsPath, "/h/.ssh/known_hosts");
  EXPECT_EQ(options.AttachOrigin, "dravo://app");
  EXPECT_EQ(options.Controls, &controls);
  EXPECT_EQ(options.AutoUnlock, protection);
  EXPECT_EQ(options.Router.Platform, "windows");
  EXPECT_FALSE(options.Providers.Configured());
  EXPECT_FALSE(options.LocalVaultKeys);
  EXPECT_FALSE(options.Mobile);
}

}  // namespace
}  // namespace kiv::clients::desktop
