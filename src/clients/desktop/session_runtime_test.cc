#include "clients/desktop/session_runtime.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "clients/sshtrust/sshtrust.h"

namespace kiv::clients::desktop {
namespace {

constexpr std::string_view kLine = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIALOEyGX3kXuJI42+mTebhhveFZnNkvGojDKUVHgTb+M";

class ReadOpenSSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("kiv-known-hosts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir;
  sshclient::PublicKey key = *sshtrust::ParseAuthorizedKey(kLine);
};

TEST_F(ReadOpenSSHTest, AMissingFileKnowsNoHostAndAListedKeyIsKnown) {
  Result<sshtrust::OpenSSHCheck> missing = readOpenSSH((dir / "absent").string());
  ASSERT_TRUE(missing) << missing.error().Text();
  Status unknown = (*missing)("example.com", {}, key);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "known hosts key mismatch");

  Result<sshtrust::OpenSSHCheck> listed = readOpenSSH(Write("known_hosts", "example.com " + std::string(kLine) + "\n"));
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE((*listed)("example.com", {}, key));
}

TEST_F(ReadOpenSSHTest, ALinkAFolderOrAnOversizedFileFailsVerification) {
  const std::string target = Write("real", "example.com " + std::string(kLine) + "\n");
  std::filesystem::create_symlink(target, dir / "link");
  std::filesystem::create_directories(dir / "folder");
  const std::string exact = Write("exact", std::string(1048576, '#'));
  const std::string over = Write("over", std::string(1048577, '#'));
  EXPECT_TRUE(readOpenSSH(exact)) << "1,048,576 bytes are read";
  for (const std::string& path : {(dir / "link").string(), (dir / "folder").string(), over}) {
    Result<sshtrust::OpenSSHCheck> refused = readOpenSSH(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().Text(), "SSH host key verification failed") << path;
  }
}

}  // namespace
}  // namespace kiv::clients::desktop
